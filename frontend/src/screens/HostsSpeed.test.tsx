// How long a keystroke in the host search takes to show the filtered list,
// with 2,000 saved hosts and the program's search answered at once; the
// table draws only a window of the rows.

import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { HostView } from '../bridge';
import { App } from '../shell/App';
import { installBridge } from '../test/fakeBridge';
import { hostView, renderWithWidgets } from '../test/widgets';

const HOSTS: HostView[] = Array.from({ length: 2000 }, (_, i) =>
  hostView(`host-${String(i).padStart(4, '0')}`, { id: 'h' + i, address: `10.0.${i >> 8}.${i & 255}`, group: i % 3 ? 'web' : 'db' }));

describe('host search speed', () => {
  it('filters 2,000 hosts as the user types', async () => {
    installBridge({
      'sites.Sites.Hosts': (q: unknown) => HOSTS.filter((h) => h.name.includes(String(q)) || h.address.includes(String(q))),
      'sites.Sites.Groups': () => [{ name: 'db', count: 667 }, { name: 'web', count: 1333 }],
    });
    renderWithWidgets(<App />);
    await screen.findByText('2000 saved hosts across 2 groups', undefined, { timeout: 30_000 });
    const search = screen.getByRole('searchbox', { name: 'Search hosts' });
    const times: number[] = [];
    const typed = ['h', 'ho', 'hos', 'host', 'host-', 'host-1', 'host-19', 'host-199', 'host-19', 'host-1', 'host-'];
    for (const text of typed) {
      const start = performance.now();
      await act(async () => { fireEvent.change(search, { target: { value: text } }); });
      // The answer of the fake program is a resolved promise: one more turn
      // draws it.
      await act(async () => {});
      times.push(performance.now() - start);
      const expected = HOSTS.filter((h) => h.name.includes(text) || h.address.includes(text)).length;
      await waitFor(() => expect(screen.getByRole('table')).toHaveAttribute('aria-rowcount', String(expected + 1)), { timeout: 30_000 });
      expect(screen.getByText(`${expected} saved ${expected === 1 ? 'host' : 'hosts'} across 2 groups`)).toBeInTheDocument();
      // Only a window of rows is drawn: the first ones, in order, numbered
      // by their place in the whole list.
      const drawn = screen.getAllByRole('row').slice(1);
      expect(drawn.length).toBe(Math.min(expected, drawn.length));
      expect(drawn.length).toBeGreaterThan(Math.min(expected, 20) - 1);
      expect(drawn.length).toBeLessThanOrEqual(100);
      const want = HOSTS.filter((h) => h.name.includes(text) || h.address.includes(text)).slice(0, drawn.length);
      expect(drawn.map((r) => r.getAttribute('aria-label'))).toEqual(want.map((h) => h.name));
      expect(drawn.map((r) => r.getAttribute('aria-rowindex'))).toEqual(want.map((_, i) => String(i + 2)));
    }
    const sorted = [...times].sort((a, b) => a - b);
    console.log(`keystroke to updated list (jsdom, 2000 hosts): median ${sorted[sorted.length >> 1].toFixed(0)} ms, worst ${sorted.at(-1)!.toFixed(0)} ms`);
    // jsdom is far slower than a browser; this bound only catches a list that redraws in quadratic time.
    expect(sorted[sorted.length >> 1]).toBeLessThan(2000);
  }, 120_000);
});
