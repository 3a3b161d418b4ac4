// The hosts page with 2,000 saved hosts in Chromium, against the real program
// in browser mode with a real keychain: the time from a keystroke in the
// search field to the updated list on screen, and the program's share of it
// (the `Hosts` call alone).
//
//   node bench/hosts_page_bench.mjs [--program build/release/zq-connect] [--hosts 2000] [--passwords 400]
//
// Every host signs in with a password and `--passwords` of them have one saved
// in the keychain, so each list marks which hosts have one.
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { parseArgs, promisify } from 'node:util';
import { appDir, launchBrowser, startKeyring, startProgram } from '../e2e/harness.mjs';

const run = promisify(execFile);
const { values: opts } = parseArgs({
  options: {
    program: { type: 'string', default: path.resolve(import.meta.dirname, '../build/release/zq-connect') },
    hosts: { type: 'string', default: '2000' },
    passwords: { type: 'string', default: '400' },
    rounds: { type: 'string', default: '3' },
  },
});
const HOSTS = Number(opts.hosts);
const PASSWORDS = Math.min(HOSTS, Number(opts.passwords));

const GROUPS = ['', 'Production', 'staging', 'Customers', 'lab', 'Backups', 'eu-west', 'us-east'];
function makeHosts() {
  const stamp = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  return Array.from({ length: HOSTS }, (_, i) => ({
    id: randomBytes(8).toString('hex'),
    name: `server-${i}${i % 3 === 0 ? '-web' : '-db'}`,
    address: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`,
    port: 22,
    user: i % 2 ? 'deploy' : 'root',
    protocol: 'ssh',
    auth: 'password',
    group: GROUPS[i % GROUPS.length],
    tags: [`tier${i % 5}`, i % 2 ? 'linux' : 'bsd'],
    lastConnected: '0001-01-01T00:00:00Z',
    created: stamp,
    updated: stamp,
  }));
}

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { n: s.length, median: at(0.5), p95: at(0.95), max: s[s.length - 1] };
}
const fmt = (x) => `${x.toFixed(1).padStart(6)} ms`;

const dir = await mkdtemp(path.join(tmpdir(), 'zq-bench-hosts-'));
const stops = [() => rm(dir, { recursive: true, force: true })];
try {
  const keyring = await startKeyring(dir);
  stops.push(keyring.stop);
  const { env } = keyring;

  const hosts = makeHosts();
  mkdirSync(appDir(env), { recursive: true, mode: 0o700 });
  writeFileSync(path.join(appDir(env), 'hosts.json'), JSON.stringify({ version: 1, hosts }, null, 2), { mode: 0o600 });
  const saving = Date.now();
  for (let i = 0; i < PASSWORDS; i += 8) {
    await Promise.all(hosts.slice(i, Math.min(i + 8, PASSWORDS)).map((h) => {
      const child = run('/usr/bin/secret-tool', ['store', '--label=bench', 'service', 'Zenquor', 'username', `host/${h.id}/password`], { env });
      child.child.stdin.end('pw');
      return child;
    }));
  }
  console.log(`hosts page: ${HOSTS} hosts, ${PASSWORDS} passwords in the keychain (saved in ${((Date.now() - saving) / 1000).toFixed(1)} s)`);

  const program = await startProgram(env, { program: path.resolve(opts.program) });
  stops.push(async () => { program.child.kill('SIGTERM'); await program.exited; });
  const b = await launchBrowser(dir);
  stops.push(() => b.context.close());
  const { page } = b;
  await page.goto(program.link);
  const search = page.getByRole('searchbox', { name: 'Search hosts' });
  await search.waitFor();
  await page.getByText(`${HOSTS} saved hosts`).waitFor({ timeout: 60_000 });

  // Inside the page: the time of each keydown in the field, every `Hosts`
  // call's own time, and the frame that first shows the list of an answer
  // (the first change to the page after the answer arrived).
  await page.evaluate(() => {
    const field = document.querySelector('input[type=search]');
    const probe = { keyAt: 0, answeredAt: 0, calls: [], shown: null };
    window.__probe = probe;
    field.addEventListener('keydown', () => { probe.keyAt = performance.now(); probe.shown = null; }, true);
    const sites = window.go.sites.Sites;
    const hostsCall = sites.Hosts;
    sites.Hosts = async (...args) => {
      const start = performance.now();
      const got = await hostsCall(...args);
      probe.answeredAt = performance.now();
      probe.calls.push({ query: args[0], ms: probe.answeredAt - start, rows: got?.length ?? 0 });
      return got;
    };
    const observer = new MutationObserver(() => {
      if (probe.shown !== null || probe.answeredAt <= probe.keyAt) return;
      requestAnimationFrame(() => { if (probe.shown === null) probe.shown = performance.now(); });
    });
    observer.observe(document.querySelector('.zq-shell'), { childList: true, subtree: true, characterData: true });
  });

  // Keys go straight to the focused field: finding the field by its role
  // for every key would walk 2,000 rows in the page between keys.
  await search.focus();

  // Typing words and erasing them again: lists of 2,000 rows down to a few
  // and back. A keystroke whose list is the same as before changes nothing
  // on screen, so it counts only for the program's share.
  const words = ['server-12', 'web', '-db', 'tier3'];
  const keystroke = [];
  const programMs = [];
  let rows = HOSTS;
  for (let round = 0; round < Number(opts.rounds); round++) {
    for (const word of words) {
      const keys = [...word].concat([...word].map(() => 'Backspace'));
      let typed = '';
      for (const key of keys) {
        typed = key === 'Backspace' ? typed.slice(0, -1) : typed + key;
        const before = await page.evaluate(() => window.__probe.calls.length);
        await page.keyboard.press(key);
        const call = await (await page.waitForFunction(({ before, typed }) => (
          window.__probe.calls.slice(before).find((c) => c.query === typed) ?? null
        ), { before, typed }, { polling: 5, timeout: 30_000 })).jsonValue();
        programMs.push(call.ms);
        if (call.rows !== rows) {
          const total = await (await page.waitForFunction(() => {
            const p = window.__probe;
            return p.shown !== null ? p.shown - p.keyAt : null;
          }, null, { polling: 5, timeout: 30_000 })).jsonValue();
          keystroke.push(total);
          rows = call.rows;
        }
        await page.waitForTimeout(100);
      }
    }
  }
  // Scrolling the whole list of 2,000 rows: the gaps between frames while
  // the wheel moves it (16.7 ms is one frame at 60 Hz).
  await page.keyboard.press('Escape');
  await search.fill('');
  await page.getByText(`${HOSTS} saved hosts`).waitFor({ timeout: 30_000 });
  await page.mouse.move(700, 500);
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (now) => {
      window.__frames.push(now - last);
      last = now;
      if (window.__framing) requestAnimationFrame(tick);
    };
    window.__framing = true;
    requestAnimationFrame(tick);
  });
  const scroller = await page.evaluateHandle(() => document.querySelector('.zq-content'));
  for (let i = 0; i < 400; i++) {
    await page.mouse.wheel(0, 240);
    if (i % 20 === 19 && await scroller.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2)) break;
  }
  const scroll = await page.evaluate(() => {
    window.__framing = false;
    const el = document.querySelector('.zq-content');
    return { frames: window.__frames.slice(1), scrolled: el.scrollTop, rows: document.querySelectorAll('tbody tr').length };
  });
  const f = stats(scroll.frames);

  const k = stats(keystroke);
  const c = stats(programMs);
  console.log(`keystroke to updated list   median ${fmt(k.median)}  p95 ${fmt(k.p95)}  max ${fmt(k.max)}  (${k.n} keys; aim < 50 ms)`);
  console.log(`  of it the Hosts call      median ${fmt(c.median)}  p95 ${fmt(c.p95)}  max ${fmt(c.max)}`);
  console.log(`scrolling ${scroll.rows} rows (${scroll.scrolled} px)  frame gaps median ${fmt(f.median)}  p95 ${fmt(f.p95)}  max ${fmt(f.max)}  (${f.n} frames)`);
  console.log(`load average ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
} finally {
  for (const stop of stops.reverse()) await stop().catch(() => {});
}
