import { renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installBridge } from '../test/fakeBridge';
import { useLeaveGuard } from './leave';

function leave(): boolean {
  const event = new Event('beforeunload', { cancelable: true });
  window.dispatchEvent(event);
  return event.defaultPrevented;
}

describe('leaving the page', () => {
  it.each([
    ['browser mode with a live terminal', false, true, true],
    ['browser mode with no live terminal', false, false, false],
    ['the desktop window with a live terminal', true, true, false],
  ])('%s asks first: %s', (_what, desktop, live, asks) => {
    installBridge({}, { desktop });
    const { unmount } = renderHook(() => useLeaveGuard(live));
    expect(leave()).toBe(asks);
    unmount();
    expect(leave()).toBe(false);
  });

  it('stops asking when the last terminal ends', () => {
    installBridge();
    const { rerender, unmount } = renderHook(({ live }) => useLeaveGuard(live), { initialProps: { live: true } });
    expect(leave()).toBe(true);
    rerender({ live: false });
    expect(leave()).toBe(false);
    unmount();
  });
});
