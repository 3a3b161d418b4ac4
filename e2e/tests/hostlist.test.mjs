// A long host list in a real browser against the real program: the table
// draws only the rows near the visible part, and the keyboard, type-ahead and
// the scroll wheel still reach every host.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startApp } from '../harness.mjs';

const COUNT = 300;
const name = (i) => `host-${String(i).padStart(3, '0')}`;

function host(i) {
  return {
    id: '', name: name(i), address: `10.1.${i >> 8}.${i & 255}`, port: 22, user: 'deploy', protocol: 'ssh',
    auth: 'password', group: '', tags: [], notes: '',
    lastConnected: '0001-01-01T00:00:00Z', created: '0001-01-01T00:00:00Z', updated: '0001-01-01T00:00:00Z',
  };
}

/** The name of the focused row and whether it lies inside the scrolled page's visible part. */
function focusedRow(page) {
  return page.evaluate(() => {
    const row = document.activeElement?.closest('tr[data-row]');
    if (!row) return null;
    const box = row.getBoundingClientRect();
    const view = document.querySelector('.zq-content').getBoundingClientRect();
    return { name: row.getAttribute('aria-label'), visible: box.top >= view.top - 1 && box.bottom <= view.bottom + 1 };
  });
}

function drawnNames(page) {
  return page.evaluate(() => [...document.querySelectorAll('tbody tr[data-row]')].map((r) => r.getAttribute('aria-label')));
}

describe('a long host list', () => {
  let app;
  let page;
  const errors = [];

  before(async () => {
    app = await startApp();
    page = await app.open();
    page.on('pageerror', (err) => errors.push(err.message));
    await page.evaluate(async (hosts) => {
      for (const h of hosts) await window.go.sites.Sites.SaveHost(h, '', false);
    }, Array.from({ length: COUNT }, (_, i) => host(i)));
    // Searching for "" again fetches the saved hosts.
    const search = page.getByRole('searchbox', { name: 'Search hosts' });
    await search.fill('x');
    await search.fill('');
    await page.getByText(`${COUNT} saved hosts`, { exact: true }).waitFor();
  });

  after(async () => {
    await app?.stop();
  });

  test('draws a window of rows and tells assistive technology the whole count', async () => {
    assert.equal(await page.getByRole('table').getAttribute('aria-rowcount'), String(COUNT + 1));
    const drawn = await drawnNames(page);
    assert.ok(drawn.length >= 10 && drawn.length < COUNT / 2, `${drawn.length} rows drawn`);
    assert.deepEqual(drawn, Array.from({ length: drawn.length }, (_, i) => name(i)));
    // The table is as tall as the whole list, so the scroll bar tells its length.
    const height = await page.evaluate(() => document.querySelector('.zq-hosts-table').getBoundingClientRect().height);
    assert.ok(height > COUNT * 40, `table height ${height}`);
  });

  test('End, Home, Page keys and type-ahead reach rows that were not drawn', async () => {
    await page.getByRole('row', { name: name(0) }).locator('td').first().click();
    assert.deepEqual(await focusedRow(page), { name: name(0), visible: true });

    await page.keyboard.press('End');
    await page.waitForFunction((want) => document.activeElement?.getAttribute('aria-label') === want, name(COUNT - 1));
    assert.deepEqual(await focusedRow(page), { name: name(COUNT - 1), visible: true });
    assert.ok(!(await drawnNames(page)).includes(name(0)), 'the first rows are no longer drawn');

    await page.keyboard.press('Home');
    await page.waitForFunction((want) => document.activeElement?.getAttribute('aria-label') === want, name(0));
    assert.deepEqual(await focusedRow(page), { name: name(0), visible: true });

    await page.keyboard.press('PageDown');
    assert.deepEqual(await focusedRow(page), { name: name(10), visible: true });

    await page.keyboard.type('host-250');
    await page.waitForFunction((want) => document.activeElement?.getAttribute('aria-label') === want, name(250));
    assert.deepEqual(await focusedRow(page), { name: name(250), visible: true });
    // The arrows go on from a row reached this way.
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await focusedRow(page), { name: name(251), visible: true });
  });

  test('the wheel scrolls to the last host and back', async () => {
    await page.mouse.move(700, 500);
    for (let i = 0; i < 200; i++) {
      await page.mouse.wheel(0, 600);
      if ((await drawnNames(page)).includes(name(COUNT - 1))) break;
    }
    const bottom = await drawnNames(page);
    assert.ok(bottom.includes(name(COUNT - 1)), `the last host is drawn: ${bottom.at(-1)}`);
    assert.ok(!bottom.includes(name(0)));
    const last = page.getByRole('row', { name: name(COUNT - 1) });
    assert.ok(await last.isVisible());

    for (let i = 0; i < 200; i++) {
      await page.mouse.wheel(0, -600);
      if ((await drawnNames(page)).includes(name(0))) break;
    }
    assert.ok(await page.getByRole('row', { name: name(0) }).isVisible());
    assert.deepEqual(errors, []);
  });
});
