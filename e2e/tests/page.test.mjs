// The page in a real browser against the real program in browser mode: the
// launch link and its cookie, the shell, calls and events through the bridge,
// host search, the shortcuts overlay and the narrow layout.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { request } from 'playwright-core';
import { startApp, startProgram } from '../harness.mjs';

/** Names and arguments of the calls the page makes, in order. */
function recordCalls(page) {
  const calls = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/zq/call') calls.push(JSON.parse(req.postData() ?? '{}'));
  });
  return calls;
}

async function waitFor(check, what, limitMs = 5000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const got = check();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function host(name, address, group = '') {
  return {
    id: '', name, address, port: 22, user: 'deploy', protocol: 'ssh', auth: 'password', group, tags: [], notes: '',
    lastConnected: '0001-01-01T00:00:00Z', created: '0001-01-01T00:00:00Z', updated: '0001-01-01T00:00:00Z',
  };
}

describe('browser mode page', () => {
  let app;
  let origin;
  let calls;
  const streams = [];
  // Uncaught exceptions and console errors of the page.
  const problems = [];

  before(async () => {
    app = await startApp();
    origin = new URL(app.link).origin;
    calls = recordCalls(app.page);
    app.page.on('pageerror', (err) => problems.push(`uncaught: ${err.message}`));
    app.page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      // A call that the program answers with an error status shows up as a
      // failed resource; those calls are made on purpose below. The page
      // carries its own icon, so nothing else may fail (/favicon.ico included).
      const failed = msg.text().startsWith('Failed to load resource') ? new URL(msg.location().url).pathname : '';
      if (failed === '/zq/call') return;
      problems.push(`console: ${msg.text()} (${msg.location().url})`);
    });
    app.page.on('response', (res) => {
      if (new URL(res.url()).pathname === '/zq/events') streams.push(res);
    });
  });

  after(async () => {
    await app?.stop();
  });

  after(() => {
    assert.deepEqual(problems, [], 'the page had errors');
  });

  test('the launch link sets the session cookie and lands on the page', async () => {
    assert.ok(existsSync(path.join(app.appDir, 'window.json')), 'window.json while running');
    const instance = JSON.parse(readFileSync(path.join(app.appDir, 'window.json'), 'utf8'));
    assert.equal(instance.addr, new URL(app.link).host);

    const res = await app.page.goto(app.link);
    assert.equal(res.status(), 200);
    assert.equal(app.page.url(), `${origin}/`);
    // The redirect that set the cookie.
    const redirect = res.request().redirectedFrom();
    assert.ok(redirect, 'the launch link redirects');
    const first = await redirect.response();
    assert.equal(first.status(), 303);
    assert.equal(first.headers()['location'], '/');

    const cookies = await app.context.cookies(origin);
    assert.equal(cookies.length, 1);
    const [c] = cookies;
    assert.equal(c.name, `zqconnect_${new URL(app.link).port}`);
    assert.match(c.value, /^[0-9a-f]{64}$/);
    assert.equal(c.path, '/');
    assert.equal(c.httpOnly, true);
    assert.equal(c.sameSite, 'Strict');
    assert.equal(c.expires, -1, 'a browser-session cookie');
    // HttpOnly: the page's own script cannot read it.
    assert.equal(await app.page.evaluate(() => document.cookie), '');
  });

  test('the page renders its shell with the version in the side bar', async () => {
    const { page } = app;
    assert.equal(await page.title(), 'ZQ Connect');
    assert.equal(await page.getAttribute('html', 'lang'), 'en-GB');
    await page.getByRole('navigation', { name: 'Pages' }).waitFor();
    for (const name of ['Hosts', 'Terminals', 'Files', 'Port forwarding', 'Keys', 'Known hosts', 'Help']) {
      assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
    }
    assert.equal(await page.getByRole('button', { name: 'Hosts', exact: true }).getAttribute('aria-current'), 'page');
    await page.locator('.zq-version', { hasText: 'Version 1.0.0' }).waitFor();
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Hosts');
    assert.equal(await page.locator('.zq-page-head .zq-muted').textContent(), '0 saved hosts');
    // The page's own fonts are served from the embedded folder.
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family);
    });
    assert.ok(fonts.some((f) => f.includes('Inter')), `fonts loaded: ${fonts}`);
  });

  test('bound methods answer through window.go', async () => {
    const got = await app.page.evaluate(async () => ({
      version: await window.go.main.App.Version(),
      hosts: await window.go.sites.Sites.Hosts(''),
      groups: await window.go.sites.Sites.Groups(),
      missing: typeof window.go.main.App.NoSuchMethod,
      // A failing call rejects with the program's error text.
      failed: await window.go.sites.Sites.DeleteHost('no-such-host').then(() => 'resolved', (e) => e),
    }));
    assert.equal(got.version, '1.0.0');
    assert.deepEqual(got.hosts, []);
    assert.ok(got.groups === null || (Array.isArray(got.groups) && got.groups.length === 0), JSON.stringify(got.groups));
    assert.equal(got.missing, 'undefined');
    assert.equal(typeof got.failed, 'string');
    assert.notEqual(got.failed, 'resolved');
    assert.ok(got.failed.length > 0);
  });

  test('the event stream is open and the bridge delivers events to EventsOn listeners', async () => {
    const { page } = app;
    // The bridge opened its stream when the page loaded.
    const stream = await waitFor(() => streams.find((r) => r.status() === 200), 'the event stream');
    assert.equal(stream.headers()['content-type'], 'text/event-stream');
    assert.equal(stream.headers()['cache-control'], 'no-store');

    // Nothing in the program emits events yet without a remote session, so the
    // stream is read as the page reads it: its first bytes come through the
    // real server and hub.
    const head = await page.evaluate(async () => {
      const ctl = new AbortController();
      const res = await fetch('/zq/events', { signal: ctl.signal });
      const reader = res.body.getReader();
      let text = '';
      while (!text.includes('\n\n')) {
        const { value, done } = await reader.read();
        if (done) break;
        text += new TextDecoder().decode(value);
      }
      ctl.abort();
      return { status: res.status, type: res.headers.get('content-type'), text };
    });
    assert.deepEqual(head, { status: 200, type: 'text/event-stream', text: 'retry: 1000\n\n' });

    // Listeners: every call with the values as separate arguments, Once only
    // once, and the remover detaches.
    const seen = await page.evaluate(() => {
      const log = [];
      const off = window.runtime.EventsOn('zq-test', (...v) => log.push(['on', ...v]));
      window.runtime.EventsOnce('zq-test', (...v) => log.push(['once', ...v]));
      window.runtime.EventsEmit('zq-test', 1, 'two');
      window.runtime.EventsEmit('zq-test');
      off();
      window.runtime.EventsEmit('zq-test', 3);
      return log;
    });
    assert.deepEqual(seen, [['on', 1, 'two'], ['once', 1, 'two'], ['on']]);
  });

  test('a second visit of the launch link is refused, and so is a browser without the cookie', async () => {
    const second = await app.context.newPage();
    try {
      const res = await second.goto(app.link);
      assert.equal(res.status(), 403);
      assert.equal(await res.text(), 'This link has expired: open ZQ Connect again.\n');
      assert.equal(res.headers()['content-type'], 'text/plain; charset=utf-8');
    } finally {
      await second.close();
    }
    const stranger = await request.newContext();
    try {
      for (const p of ['/', '/zq/bridge.js', '/zq/events']) {
        const res = await stranger.get(`${origin}${p}`);
        assert.equal(res.status(), 403, p);
        assert.equal(await res.text(), 'Open ZQ Connect from its app icon.\n', p);
      }
    } finally {
      await stranger.dispose();
    }
  });

  test('a second start hands a fresh link to the running instance, which opens another page', async () => {
    // The second start opens the link in the first browser it finds on the
    // search path. A stand-in that only records its arguments is found first,
    // and the test opens the recorded link in the real browser.
    const bin = path.join(app.dir, 'bin');
    const opened = path.join(app.dir, 'opened');
    mkdirSync(bin, { recursive: true });
    writeFileSync(path.join(bin, 'google-chrome'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${opened}.part' && mv '${opened}.part' '${opened}'\n`);
    chmodSync(path.join(bin, 'google-chrome'), 0o755);
    const windowJSON = readFileSync(path.join(app.appDir, 'window.json'), 'utf8');

    const second = await startProgram({ ...app.env, PATH: `${bin}:${app.env.PATH}` }, { waitForLink: false });
    const { code } = await second.exited;
    assert.equal(code, 0, second.log.text);
    assert.doesNotMatch(second.log.text, /ZQ Connect:/, 'the second start prints no link of its own');
    assert.equal(readFileSync(path.join(app.appDir, 'window.json'), 'utf8'), windowJSON, 'window.json stays');

    const args = await waitFor(() => existsSync(opened) && readFileSync(opened, 'utf8').trim().split('\n'), 'the browser start');
    assert.equal(args.length, 3, args.join(' '));
    const link = /^--app=(.*)$/.exec(args[0])?.[1];
    assert.match(link ?? '', new RegExp(`^${origin}/\\?c=[0-9a-f]{32}$`));
    assert.notEqual(link, app.link);
    assert.deepEqual(args.slice(1), ['--window-size=1280,800', '--new-window']);

    const other = await app.context.newPage();
    try {
      const res = await other.goto(link);
      assert.equal(res.status(), 200);
      await other.locator('.zq-version', { hasText: 'Version 1.0.0' }).waitFor();
    } finally {
      await other.close();
    }
  });

  test('host search asks the program for hosts and groups', async () => {
    const { page } = app;
    const saved = await page.evaluate(async (hosts) => {
      const out = [];
      for (const h of hosts) out.push(await window.go.sites.Sites.SaveHost(h, '', false));
      return out;
    }, [host('web-01', '203.0.113.10', 'Production'), host('web-02', '203.0.113.11', 'Production'),
      host('db-main', '198.51.100.7', 'Databases'), host('backup', '192.0.2.44')]);
    assert.equal(saved.length, 4);
    for (const h of saved) assert.match(h.id, /.+/);

    const search = page.getByRole('searchbox', { name: 'Search hosts' });
    const cases = [
      // typed, hosts shown
      ['web', '2 saved hosts across 1 group'],
      ['db-main', '1 saved host across 1 group'],
      ['nothing-like-this', '0 saved hosts'],
      ['', '4 saved hosts across 2 groups'],
    ];
    for (const [typed, line] of cases) {
      const before = calls.length;
      await search.fill(typed);
      await page.locator('.zq-page-head .zq-muted', { hasText: new RegExp(`^${line}$`) }).waitFor();
      const made = calls.slice(before);
      assert.ok(made.some((c) => c.name === 'sites.Sites.Hosts' && c.args[0] === typed), `Hosts(${typed})`);
      assert.ok(made.some((c) => c.name === 'sites.Sites.Groups'), `Groups after ${typed}`);
    }
    // The groups appear in the side bar with their counts.
    await page.getByRole('button', { name: 'Production (2)' }).waitFor();
    await page.getByRole('button', { name: 'Databases (1)' }).waitFor();

    // Typing in the search field brings the hosts page back.
    await page.getByRole('button', { name: 'Help', exact: true }).click();
    await page.getByRole('heading', { name: 'Help', level: 1 }).waitFor();
    await search.fill('backup');
    await page.locator('.zq-page-head .zq-muted', { hasText: /^1 saved host$/ }).waitFor();
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Hosts');
    await search.fill('');
  });

  test('"?" and F1 open the shortcuts overlay; Escape and Close shut it', async () => {
    const { page } = app;
    const dialog = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    for (const key of ['?', 'F1']) {
      await page.locator('body').click({ position: { x: 600, y: 400 } });
      await page.keyboard.press(key);
      await dialog.waitFor();
      for (const group of ['Lists (hosts, keys, known hosts, forwarding)', 'Everywhere']) {
        assert.equal(await dialog.getByRole('region', { name: group }).count(), 1, group);
      }
      assert.match(await dialog.innerText(), /Show these shortcuts/);
      if (key === '?') await page.keyboard.press('Escape');
      else await dialog.getByRole('button', { name: 'Close' }).click();
      await dialog.waitFor({ state: 'detached' });
    }
    // Typed into the search field, "?" is text, not a shortcut.
    const search = page.getByRole('searchbox', { name: 'Search hosts' });
    await search.fill('');
    await search.press('?');
    assert.equal(await search.inputValue(), '?');
    assert.equal(await dialog.count(), 0);
    await search.fill('');
  });

  test('the theme follows the system, and data-theme overrides it', async () => {
    const { page } = app;
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const cases = [
      // system scheme, data-theme, page background
      ['light', null, 'rgb(255, 255, 255)'],
      ['dark', null, 'rgb(15, 17, 21)'],
      ['dark', 'light', 'rgb(255, 255, 255)'],
      ['light', 'dark', 'rgb(15, 17, 21)'],
    ];
    try {
      for (const [scheme, attr, want] of cases) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.evaluate((a) => {
          if (a) document.documentElement.setAttribute('data-theme', a);
          else document.documentElement.removeAttribute('data-theme');
        }, attr);
        assert.equal(await background(), want, `${scheme} / ${attr}`);
      }
    } finally {
      await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
      await page.emulateMedia({ colorScheme: 'light' });
    }
  });

  test('help links sit on their line and the shortcut descriptions line up', async () => {
    const { page } = app;
    await page.getByRole('button', { name: 'Help', exact: true }).click();
    await page.getByRole('heading', { name: 'Help', level: 1 }).waitFor();
    // The bottom of the label's text and of the description's text, per entry.
    const rows = await page.evaluate(() => [...document.querySelectorAll('.zq-help-links li')].map((li) => {
      const a = li.querySelector('a');
      const label = document.createRange();
      label.selectNodeContents(a.lastChild);
      const rest = document.createRange();
      rest.setStart(a.nextSibling, 0);
      rest.setEnd(li, li.childNodes.length);
      return [a.textContent, label.getClientRects()[0].bottom, rest.getClientRects()[0].bottom];
    }));
    assert.equal(rows.length, 6);
    for (const [label, labelBottom, restBottom] of rows) {
      assert.ok(Math.abs(labelBottom - restBottom) <= 1, `${label}: label ${labelBottom}, description ${restBottom}`);
    }

    await page.keyboard.press('F1');
    const dialog = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    await dialog.waitFor();
    const columns = await page.evaluate(() => [...document.querySelectorAll('.zq-shortcut-group')].map((g) =>
      [...new Set([...g.querySelectorAll('dd')].map((dd) => Math.round(dd.getBoundingClientRect().left)))]));
    assert.equal(columns.length, 2);
    for (const lefts of columns) assert.equal(lefts.length, 1, `description columns start at ${lefts}`);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Hosts', exact: true }).click();
  });

  test('below 760 pixels the side bar shows icons only', async () => {
    const { page } = app;
    const widths = [
      // viewport width, narrow
      [1280, false],
      [760, false],
      [759, true],
      [600, true],
    ];
    for (const [width, narrow] of widths) {
      await page.setViewportSize({ width, height: 800 });
      const side = page.locator('.zq-side');
      await page.waitForFunction((n) => document.querySelector('.zq-shell')?.classList.contains('zq-narrow') === n, narrow);
      const sideWidth = (await side.boundingBox()).width;
      if (narrow) {
        assert.equal(sideWidth, 60, `side bar at ${width}`);
        assert.equal(await page.locator('.zq-nav-label').count(), 0);
        assert.equal(await page.locator('.zq-version').count(), 0);
        assert.equal(await page.locator('.zq-side-heading').count(), 0);
        // Still reachable by name.
        assert.equal(await page.getByRole('button', { name: 'Known hosts' }).getAttribute('title'), 'Known hosts');
      } else {
        assert.equal(sideWidth, 216, `side bar at ${width}`);
        await page.locator('.zq-version', { hasText: 'Version 1.0.0' }).waitFor();
      }
      // Nothing sticks out sideways.
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `page wider than the window at ${width}: ${overflow}px`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});

// Ways to end the program with a page connected; each must end it with
// status 0 and without window.json (stop() checks both).
const endings = [
  ['SIGTERM', (app) => app.stop({ signal: 'SIGTERM' })],
  ['the page\'s own Quit', async (app) => {
    await app.page.evaluate(() => window.runtime.Quit());
    const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('no exit after Quit')), 10_000).unref());
    await Promise.race([app.program.exited, timer]);
    await app.stop();
  }],
];

for (const [how, end] of endings) {
  test(`${how} with a page connected ends the program with status 0 and removes window.json`, async () => {
    const app = await startApp();
    let ended = false;
    try {
      await app.open();
      await app.page.locator('.zq-version').waitFor();
      assert.ok(existsSync(path.join(app.appDir, 'window.json')));
      await end(app);
      ended = true;
    } finally {
      if (!ended) await app.stop({ signal: 'SIGKILL' }).catch(() => {});
    }
    assert.equal(app.program.child.exitCode, 0);
  });
}
