#!/usr/bin/env node
// The terminal as the user sees it: the real program in browser mode, its
// page in headless chromium and a terminal tab on a real OpenSSH server on
// this machine, each figure beside a reference measured in the same run.
//
//   output  `cat` of a text file in the tab, from the Enter key to the end
//           marker echoed after it being drawn by the terminal; beside the
//           same bytes written straight into a bare xterm.js of the same
//           version and options in the same browser, 32 KiB at a time.
//   echo    single keys typed at the shell prompt, from the keydown in the
//           page to the echoed character being drawn; beside OpenSSH's
//           `ssh -tt` over the same loopback, from a byte written to its
//           input to the echo read from its output.
//
// Times in the page are taken inside it with performance.now(): the start at
// the keydown (a capturing listener on the window, before the terminal sees
// the key), the end in a MutationObserver on the terminal's rows, which runs
// right after the renderer has changed them (before the browser paints).
// Beside the wall-clock figures, which a busy machine inflates, it prints the
// CPU time of the browser's processes per round, and for the echo its stages
// (the key's write call, its answer, the echo's output event, the next frame).
//
// By default the browser is driven over a debugging pipe with no Network
// domain (bench/cdp_pipe.mjs): playwright's would have the browser copy every
// event-stream message to the driver, which costs the page's output a good
// deal of CPU that a user's browser never spends. --driver playwright uses
// the e2e harness's browser instead; --profile and --trace need it.
//
// Usage: node bench/terminal_page_bench.mjs [--program PATH] [--megabytes N]
//          [--keys N] [--rounds N] [--driver pipe|playwright]
//          [--profile FILE] [--trace]
// (default: build/release/zq-connect, 50 MB, 200 keys, 3 rounds of output in
// turn in the page and the reference, each figure their median). --profile
// records a CPU profile of the page over the first output round into FILE
// (.cpuprofile) and prints where the time went; the profiler slows that
// round. --trace records a timeline of the first round of both and prints
// what their main threads spent the time on (script, style, layout, paint).
// Progress goes to standard error with ZQ_BENCH_VERBOSE=1.
// Needs root (or the test user zqtest) for the sshd, as the browser tests do.

import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync, readdirSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { cpus, loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { ROOT, startApp, startKeyring, startProgram } from '../e2e/harness.mjs';
import { launchPipeBrowser } from './cdp_pipe.mjs';
import { SSH_PASSWORD, SSH_USER, sshdUnavailable, startSshd } from '../e2e/sshd.mjs';

const MODULES = path.join(ROOT, 'frontend/node_modules');
const CHUNK = 32 * 1024;
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
const AIM_RATIO = 0.8;
const AIM_ECHO_MS = 10;
// The page's terminal (frontend/src/terminal/widget.ts and its default font size).
const FONT_SIZE = 13;
const TERMINAL_OPTIONS = {
  cursorBlink: true,
  fontFamily: "'JetBrains Mono', ui-monospace, Menlo, Consolas, monospace",
  fontSize: FONT_SIZE,
  scrollback: 10000,
  theme: { background: '#15171c', foreground: '#e5e7eb', cursor: '#d87858', selectionBackground: '#d8785855' },
  allowProposedApi: true,
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Progress on standard error with ZQ_BENCH_VERBOSE set.
const step = (what) => process.env.ZQ_BENCH_VERBOSE && console.error(`[${new Date().toISOString().slice(11, 23)}] ${what}`);

function parseArgs(argv) {
  const args = { program: path.join(ROOT, 'build/release/zq-connect'), megabytes: 50, keys: 200, rounds: 3, profile: '', trace: false, driver: 'pipe' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--program') args.program = path.resolve(value());
    else if (a === '--megabytes') args.megabytes = Number(value());
    else if (a === '--keys') args.keys = Number(value());
    else if (a === '--rounds') args.rounds = Number(value());
    else if (a === '--profile') args.profile = path.resolve(value());
    else if (a === '--trace') args.trace = true;
    else if (a === '--driver') args.driver = value();
    else throw new Error(`unknown argument ${a}`);
  }
  if (!['pipe', 'playwright'].includes(args.driver)) throw new Error('--driver is pipe or playwright');
  if (args.driver === 'pipe' && (args.trace || args.profile)) throw new Error('--trace and --profile need --driver playwright');
  if (!(args.megabytes > 0) || !(args.keys > 0) || !(args.rounds >= 1)) throw new Error('--megabytes, --keys and --rounds must be positive');
  return args;
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

function pct(values, p) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor(p * v.length))];
}

/**
 * Lines of printable text, 100 bytes each with the line end, `megabytes` MB
 * (10^6 bytes) in all: a line number and words drawn from a fixed list, so
 * that no two neighbouring lines are alike.
 */
function textFile(megabytes) {
  const words = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india', 'juliet',
    'kilo', 'lima', 'mike', 'november', 'oscar', 'papa', 'quebec', 'romeo', 'sierra', 'tango', 'uniform',
    'victor', 'whiskey', 'xray', 'yankee', 'zulu', '0123', '{x=1;}', 'a/b/c.txt', 'E=mc^2', '#42', '[ok]'];
  const lines = megabytes * 10000;
  const out = Buffer.alloc(lines * 100);
  let seed = 12345;
  let at = 0;
  for (let n = 0; n < lines; n++) {
    let line = String(n).padStart(8, '0');
    while (line.length < 99) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      line += ' ' + words[(seed >>> 16) % words.length];
    }
    out.write(line.slice(0, 99) + '\n', at, 'latin1');
    at += 100;
  }
  return out;
}

// In the page: the visible terminal's rows, a watcher of their changes and
// the timestamps the runs need. Installed once per page.
function installProbe() {
  const rowsEl = () => [...document.querySelectorAll('.xterm-rows')].find((el) => el.offsetParent !== null);
  const rows = rowsEl();
  if (!rows) throw new Error('no terminal is shown');
  const lastLine = () => {
    const kids = rows.children;
    for (let i = kids.length - 1; i >= 0; i--) {
      const t = kids[i].textContent.replace(/\u00a0/g, ' ').trimEnd();
      if (t !== '') return t;
    }
    return '';
  };
  const probe = {
    keydowns: [],
    calls: [], // performance.now() of each call to the program
    answers: [], // and of the answers' headers
    frames: [], // the frame after an echo's event
    eventTimes: null, // performance.now() of each output event, while an array
    watch: null, // { test(), resolve } while a run waits for something to be drawn
    mutations: 0,
    bytes: 0,
    events: 0,
    firstEvent: 0,
    lastEvent: 0,
    lastLine,
    /** Resolves with performance.now() once test() holds: at once, or at the first change of the rows after which it does. */
    until(test) {
      return new Promise((resolve) => {
        if (test()) resolve(performance.now());
        else probe.watch = { test, resolve };
      });
    },
    /** Starts waiting for test(); wait() answers with the time. Armed before the key that causes it is pressed. */
    arm(test) {
      probe.armed = probe.until(test);
    },
    wait() {
      return probe.armed;
    },
    countEvents(sid) {
      // Only counts: the tab's own listener decodes and writes.
      window.runtime.EventsOn('term:' + sid, (b64) => {
        const now = performance.now();
        if (!probe.firstEvent) probe.firstEvent = now;
        probe.events++;
        probe.bytes += (b64.length * 3) / 4;
        probe.lastEvent = now;
        if (probe.eventTimes) {
          probe.eventTimes.push(now);
          // The next frame after the event: what xterm's renderer waits for.
          if (probe.eventTimes.length === 1) requestAnimationFrame(() => probe.frames.push(performance.now()));
        }
      });
    },
  };
  new MutationObserver(() => {
    probe.mutations++;
    const w = probe.watch;
    if (w && w.test()) {
      probe.watch = null;
      w.resolve(performance.now());
    }
  }).observe(rows, { childList: true, subtree: true, characterData: true });
  window.addEventListener('keydown', () => probe.keydowns.push(performance.now()), true);
  // The bridge calls the program with fetch (typed keys go as App.Write).
  const fetch0 = window.fetch;
  window.fetch = function (...a) {
    probe.calls.push(performance.now());
    const answer = fetch0.apply(this, a);
    answer.then(() => probe.answers.push(performance.now()), () => {});
    return answer;
  };
  window.__zqb = probe;
}

async function pageProfile(cdp, file) {
  const { profile } = await cdp.send('Profiler.stop');
  await writeFile(file, JSON.stringify(profile));
  // Self time per function, the biggest first.
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const f = n.callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url ? path.basename(f.url.split('?')[0]) : ''}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i + 1] ?? 0) / 1000);
  }
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  console.log(`  page CPU profile (${file}): ${total.toFixed(0)} ms sampled; self time, top 25:`);
  for (const [k, ms] of [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25)) {
    console.log(`    ${ms.toFixed(0).padStart(7)} ms ${((100 * ms) / total).toFixed(1).padStart(5)}%  ${k}`);
  }
}

/** `promise`, or an error with the terminal's lines when it takes over `ms`. */
async function within(page, promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('late')), ms); });
  try {
    return await Promise.race([promise, late]);
  } catch (err) {
    if (err.message !== 'late') throw err;
    const screen = await page.evaluate(() => [...document.querySelectorAll('.xterm-rows')].find((el) => el.offsetParent !== null)
      ?.textContent.replace(/\u00a0/g, ' ')).catch(() => '?');
    throw new Error(`no ${what} within ${ms} ms; the terminal shows: ${screen}`);
  } finally {
    clearTimeout(timer);
  }
}

// ---- CPU time of processes, which a busy machine does not inflate as it does wall-clock time ----

function procStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'latin1');
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / TICKS };
  } catch {
    return null; // gone
  }
}

/** The browser started with `profileDir` and all its descendants. */
function browserPids(profileDir) {
  const all = new Map();
  let root = 0;
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const st = procStat(name);
    if (!st) continue;
    all.set(Number(name), st.ppid);
    if (!root) {
      try {
        const cmd = readFileSync(`/proc/${name}/cmdline`, 'latin1');
        if (cmd.includes(`--user-data-dir=${profileDir}\0`) && !cmd.includes('--type=')) root = Number(name);
      } catch {
        // gone
      }
    }
  }
  if (!root) throw new Error(`no browser with the profile ${profileDir}`);
  const pids = [root];
  for (let i = 0; i < pids.length; i++) for (const [pid, ppid] of all) if (ppid === pids[i]) pids.push(pid);
  return pids;
}

/** CPU seconds so far by kind of process: browser, renderer, gpu-process, utility (network), zygote. */
function cpuByKind(pids) {
  const out = {};
  for (const pid of pids) {
    let kind = 'browser';
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'latin1');
      const m = /--type=([a-z-]+)/.exec(cmd);
      if (m) kind = m[1];
      if (kind === 'utility') kind = /--utility-sub-type=network/.test(cmd) ? 'network' : 'utility';
    } catch {
      continue;
    }
    out[kind] = (out[kind] ?? 0) + (procStat(pid)?.cpu ?? 0);
  }
  return out;
}

function kindDelta(a, b) {
  return Object.entries(b).map(([k, v]) => [k, v - (a[k] ?? 0)]).filter(([, v]) => v >= 0.01)
    .sort((x, y) => y[1] - x[1]).map(([k, v]) => `${k} ${v.toFixed(2)}`).join(', ');
}

/** Seconds of CPU the processes have used so far (live ones; children that ended are not counted). */
function cpuSeconds(pids) {
  return pids.reduce((sum, pid) => sum + (procStat(pid)?.cpu ?? 0), 0);
}

// ---- where the page's main thread spends its time ------------------------------------

async function startTrace(cdp) {
  cdp.__events = [];
  cdp.on('Tracing.dataCollected', (e) => cdp.__events.push(...e.value));
  await cdp.send('Tracing.start', {
    categories: 'devtools.timeline,disabled-by-default-devtools.timeline,v8,blink',
    transferMode: 'ReportEvents',
  });
}

/**
 * Ends the trace; the busy time of the renderers' main threads and the self
 * time of each kind of work on them, the biggest first.
 */
async function stopTrace(cdp) {
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.end');
  await done;
  const events = cdp.__events;
  const main = new Set(events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !main.has(`${e.pid}:${e.tid}`) || typeof e.dur !== 'number') continue;
    const k = `${e.pid}:${e.tid}`;
    if (!byThread.has(k)) byThread.set(k, []);
    byThread.get(k).push(e);
  }
  const self = new Map();
  let busy = 0;
  let busiest = 0;
  for (const list of byThread.values()) {
    list.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    const stack = [];
    let threadBusy = 0;
    for (const e of list) {
      while (stack.length && stack.at(-1).end <= e.ts) stack.pop();
      const parent = stack.at(-1);
      if (parent) parent.children += e.dur;
      else threadBusy += e.dur;
      const node = { e, end: e.ts + e.dur, children: 0 };
      stack.push(node);
      e.__node = node;
    }
    for (const e of list) self.set(e.name, (self.get(e.name) ?? 0) + (e.dur - e.__node.children) / 1000);
    busy += threadBusy / 1000;
    busiest = Math.max(busiest, threadBusy / 1000);
  }
  const top = [...self.entries()].sort((a, b) => b[1] - a[1]).filter(([, ms]) => ms >= 1).slice(0, 14);
  return { busy, busiest, top };
}

function printTrace(label, t) {
  console.log(`  ${label}: main thread busy ${t.busiest.toFixed(0)} ms; self time by kind:`);
  console.log('    ' + t.top.map(([name, ms]) => `${name} ${ms.toFixed(0)}`).join(', '));
}

/** The sshd processes serving the test user's sessions, and the listener. */
function sshdPids() {
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'latin1');
      if (cmd.startsWith('sshd:') || cmd.startsWith('/usr/sbin/sshd')) pids.push(Number(name));
    } catch {
      // gone
    }
  }
  return pids;
}

// ---- the program's page ------------------------------------------------------

/** The program and its page in playwright's chromium (which copies every event-stream message to the driver). */
async function startPlaywrightApp(program) {
  const app = await startApp({ program });
  const page = await app.open();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  return {
    page,
    errors,
    profileDir: path.join(app.dir, 'chromium'),
    programPid: app.program.child.pid,
    newPage: () => app.context.newPage(),
    newCDPSession: (p) => app.context.newCDPSession(p),
    stop: () => app.stop(),
  };
}

/** The program and its page in a chromium driven over a pipe without the Network domain. */
async function startPipeApp(dir, program) {
  const home = path.join(dir, 'app');
  await mkdir(home);
  const keyring = await startKeyring(home);
  const cleanups = [keyring.stop];
  const stop = async () => {
    for (const c of cleanups.reverse()) await c().catch(() => {});
  };
  try {
    const prog = await startProgram(keyring.env, { program });
    cleanups.push(async () => {
      if (prog.child.exitCode !== null) return;
      prog.child.kill('SIGTERM');
      await prog.exited;
    });
    const browser = await launchPipeBrowser(home);
    cleanups.push(() => browser.close());
    const page = await browser.newPage(prog.link);
    await page.waitForFunction(() => document.querySelector('.zq-shell') !== null);
    return {
      page,
      profileDir: browser.profileDir,
      programPid: prog.child.pid,
      errors: page.errors,
      newPage: () => browser.newPage(),
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}

/** openTerminal for the pipe driver: the same steps through the page's DOM. */
async function openTerminalPipe(app, sshd) {
  const { page } = app;
  await page.evaluate(async ({ port, user, password }) => {
    await window.go.sites.Sites.SaveHost({
      id: '', name: 'bench', address: '127.0.0.1', port, user, protocol: 'ssh', auth: 'password',
    }, password, true);
  }, { port: sshd.port, user: SSH_USER, password: SSH_PASSWORD });
  await page.reload();
  await page.waitForFunction(() => [...document.querySelectorAll('tr, [role=row]')].some((r) => r.textContent.includes('bench')));
  const clicked = await page.evaluate(() => {
    const row = [...document.querySelectorAll('tr, [role=row]')].find((r) => r.textContent.includes('bench'));
    const name = (b) => (b.getAttribute('aria-label') || b.title || b.textContent).trim();
    const button = [...row.querySelectorAll('button')].find((b) => name(b) === 'Terminal');
    if (!button) return [...row.querySelectorAll('button')].map(name).join(', ');
    button.click();
    return '';
  });
  if (clicked) throw new Error(`no Terminal button on the host's row (${clicked})`);
  const trusted = await page.waitForFunction(() => {
    const d = [...document.querySelectorAll('[role=dialog]')].find((x) => x.textContent.includes('Unknown host key'));
    const b = d && [...d.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Trust and connect');
    if (!b) return false;
    b.click();
    return true;
  });
  if (!trusted) throw new Error('no host key question');
  await page.waitForFunction(() => [...document.querySelectorAll('[role=tab]')].some((t) => t.textContent.includes('bench')) &&
    [...document.querySelectorAll('.xterm-rows')].some((el) => el.offsetParent !== null));
  return preparedTerminal(page);
}

async function openTerminal(app, sshd) {
  const { page } = app;
  page.setDefaultTimeout(20_000);
  await page.evaluate(async ({ port, user, password }) => {
    await window.go.sites.Sites.SaveHost({
      id: '', name: 'bench', address: '127.0.0.1', port, user, protocol: 'ssh', auth: 'password',
    }, password, true);
  }, { port: sshd.port, user: SSH_USER, password: SSH_PASSWORD });
  await page.reload();
  await page.getByRole('row', { name: 'bench' }).getByRole('button', { name: 'Terminal' }).click();
  const hostKey = page.getByRole('dialog', { name: 'Unknown host key' });
  await hostKey.waitFor();
  await hostKey.getByRole('button', { name: 'Trust and connect' }).click();
  await page.getByRole('tab', { name: 'bench' }).waitFor();
  return preparedTerminal(page);
}

/** The probe in the page, the first prompt, the focus in the terminal and the output counted. */
async function preparedTerminal(page) {
  await page.evaluate(installProbe);
  // The first prompt.
  await page.waitForFunction(() => window.__zqb.lastLine() === '$');
  // The keys go to the terminal (the closed dialog may have put the focus back on its opener).
  await sleep(300);
  const focused = await page.evaluate(() => {
    const input = [...document.querySelectorAll('.zq-term-area .xterm-helper-textarea')].find((el) => el.closest('.xterm').offsetParent !== null);
    input?.focus();
    return input !== undefined && input === document.activeElement;
  });
  if (!focused) throw new Error('the terminal has no focus');
  const sessions = await page.evaluate(() => window.go.main.App.Sessions());
  if (sessions.length !== 1) throw new Error(`${sessions.length} sessions`);
  await page.evaluate((sid) => window.__zqb.countEvents(sid), sessions[0].id);
  return page;
}

/** Types a command line and waits until the shell has drawn its next prompt. */
async function command(page, text, waitFor) {
  // The typed line drawn first: the line the shell's answer is then told from.
  await page.keyboard.type(text);
  await within(page, page.evaluate((l) => window.__zqb.until(() => window.__zqb.lastLine() === `$ ${l}`.trimEnd()), text),
    10_000, `the typed line ${JSON.stringify(text)}`);
  await page.evaluate((re) => window.__zqb.arm(() => new RegExp(re).test(window.__zqb.lastLine())), waitFor);
  await page.keyboard.press('Enter');
  return within(page, page.evaluate(() => window.__zqb.wait()), 20_000, `/${waitFor}/ after ${JSON.stringify(text)}`);
}

async function termSize(page) {
  await command(page, "clear; echo SI''ZE $(stty size)", '^\\$$');
  const lines = await page.evaluate(() => [...document.querySelectorAll('.xterm-rows')].find((el) => el.offsetParent)
    .textContent.replace(/\u00a0/g, ' '));
  const m = /SIZE (\d+) (\d+)/.exec(lines);
  if (!m) throw new Error(`no stty size in ${lines}`);
  return { rows: Number(m[1]), cols: Number(m[2]) };
}

let markers = 0;

/** `cat` of the file in the tab: ms from the Enter keydown to the end marker drawn. */
async function pageOutput(page, file, megabytes, { cdp, profile, trace }) {
  const marker = `ZQEND${++markers}x${Date.now() % 100000}`;
  // The marker is split in the typed line, so only the output holds it whole.
  const line = `cat ${file}; echo ${marker.slice(0, 3)}''${marker.slice(3)}`;
  await page.keyboard.type(line);
  await within(page, page.evaluate((l) => window.__zqb.until(() => window.__zqb.lastLine() === `$ ${l}`), line),
    10_000, 'the typed command line');
  await page.evaluate(() => {
    const z = window.__zqb;
    z.bytes = 0;
    z.events = 0;
    z.mutations = 0;
    z.keydowns = [];
    z.firstEvent = 0;
    z.lastEvent = 0;
    // A hidden page's timers are throttled; its figures would be meaningless.
    if (document.visibilityState !== 'visible') throw new Error(`the page is ${document.visibilityState}`);
  });
  await page.evaluate((m) => {
    const rows = [...document.querySelectorAll('.xterm-rows')].find((el) => el.offsetParent !== null);
    window.__zqb.arm(() => rows.textContent.includes(m));
  }, marker);
  const drawn = () => page.evaluate(() => window.__zqb.wait());
  if (profile) await cdp.send('Profiler.start');
  if (trace) await startTrace(cdp);
  await page.keyboard.press('Enter');
  const end = await within(page, drawn(), 30_000 + megabytes * 500, 'the end marker');
  if (profile) await pageProfile(cdp, profile);
  const traced = trace ? await stopTrace(cdp) : null;
  const z = await page.evaluate(() => {
    const p = window.__zqb;
    return { start: p.keydowns[0], bytes: p.bytes, events: p.events, first: p.firstEvent, last: p.lastEvent, mutations: p.mutations };
  });
  await within(page, page.evaluate(() => window.__zqb.until(() => window.__zqb.lastLine() === '$')), 20_000, 'prompt after the output');
  return { trace: traced, ms: end - z.start, firstEventMs: z.first - z.start, lastEventMs: z.last - z.start, ...z };
}

/** Keys at the prompt, one at a time: ms from each keydown to its echo drawn. */
async function pageEcho(page, keys) {
  const times = [];
  // keydown to the write call, the call to the echo's output event, that event to the echo drawn.
  const stages = { call: [], event: [], drawn: [], answer: [], frame: [] };
  const perLine = 40;
  while (times.length < keys) {
    // A comment line at a fresh prompt, so that Enter runs nothing.
    await within(page, page.evaluate(() => window.__zqb.until(() => window.__zqb.lastLine() === '$')), 10_000, 'a prompt');
    await page.keyboard.press('#');
    await page.waitForFunction(() => window.__zqb.lastLine() === '$ #');
    let typed = '#';
    for (let i = 0; i < perLine && times.length < keys; i++) {
      const ch = String.fromCharCode(97 + ((times.length * 7) % 26));
      typed += ch;
      await page.evaluate((want) => {
        const z = window.__zqb;
        z.keydowns = [];
        z.calls = [];
        z.answers = [];
        z.frames = [];
        z.eventTimes = [];
        z.arm(() => z.lastLine() === want);
      }, `$ ${typed}`);
      await page.keyboard.press(ch);
      const end = await within(page, page.evaluate(() => window.__zqb.wait()), 10_000, `the echo of ${ch}`);
      const t = await page.evaluate(() => {
        const z = window.__zqb;
        const r = { key: z.keydowns[0], call: z.calls[0], answer: z.answers[0], event: z.eventTimes[0], frame: z.frames[0] };
        z.eventTimes = null;
        return r;
      });
      times.push(end - t.key);
      stages.call.push(t.call - t.key);
      stages.event.push(t.event - t.call);
      stages.answer.push(t.answer - t.call);
      stages.frame.push(t.frame - t.event);
      stages.drawn.push(end - t.event);
      await sleep(10);
    }
    await page.evaluate(() => window.__zqb.arm(() => window.__zqb.lastLine() === '$'));
    await page.keyboard.press('Enter');
    await within(page, page.evaluate(() => window.__zqb.wait()), 10_000, 'the prompt after the comment line');
  }
  return { times, stages };
}

// ---- the reference: a bare xterm.js in the same browser -----------------------

function referenceServer(data) {
  const files = {
    '/xterm.js': 'xterm/lib/xterm.js',
    '/xterm.css': 'xterm/css/xterm.css',
    '/addon-fit.js': 'addon-fit/lib/addon-fit.js',
    '/addon-search.js': 'addon-search/lib/addon-search.js',
    '/addon-web-links.js': 'addon-web-links/lib/addon-web-links.js',
  };
  const html = `<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/xterm.css">
<style>
@font-face { font-family: 'JetBrains Mono'; font-style: normal; font-weight: 100 800;
  src: url('/font.woff2') format('woff2-variations'); }
html, body { margin: 0; background: #15171c; }
#box { position: absolute; inset: 0; }
</style>
<script src="/xterm.js"></script><script src="/addon-fit.js"></script>
<script src="/addon-search.js"></script><script src="/addon-web-links.js"></script>
</head><body><div id="box"></div></body></html>`;
  const server = createServer(async (req, res) => {
    try {
      let body;
      let type = 'text/plain';
      if (req.url === '/') [body, type] = [html, 'text/html'];
      else if (req.url === '/data') [body, type] = [data, 'application/octet-stream'];
      else if (req.url === '/font.woff2') {
        body = await readFile(path.join(MODULES, '@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2'));
        type = 'font/woff2';
      } else if (files[req.url]) {
        body = await readFile(path.join(MODULES, '@xterm', files[req.url]));
        type = req.url.endsWith('.css') ? 'text/css' : 'text/javascript';
      } else {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
    } catch (err) {
      res.writeHead(500).end(String(err));
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

/**
 * A page with a bare xterm.js of the page's version and options, the same
 * size in cells as the tab. output() writes the bytes into a fresh terminal
 * CHUNK at a time, as fast as xterm takes them (at most 4 MiB unparsed: xterm
 * drops data beyond 50 MB waiting), and answers the ms from the first write
 * to the callback of the last. echo() writes single characters into a fresh
 * terminal: ms from each write to the character drawn.
 */
async function referencePage(b, url, size, options) {
  const page = await b.newPage();
  await page.goto(url);
  await page.evaluate(async ({ options, size }) => {
    window.__data = new Uint8Array(await (await fetch('/data')).arrayBuffer());
    await document.fonts.load(`${options.fontSize}px 'JetBrains Mono'`);
    window.__make = () => {
      const term = new Terminal({ ...options, cols: size.cols, rows: size.rows });
      term.loadAddon(new FitAddon.FitAddon());
      term.loadAddon(new SearchAddon.SearchAddon());
      term.loadAddon(new WebLinksAddon.WebLinksAddon());
      term.open(document.getElementById('box'));
      return term;
    };
  }, { options, size });
  return {
    async output(trace) {
      await page.bringToFront();
      await page.evaluate(async () => {
        window.__term = window.__make();
        await new Promise((r) => setTimeout(r, 200));
      });
      const cdp = trace ? await b.newCDPSession(page) : null;
      if (cdp) await startTrace(cdp);
      const out = await page.evaluate(async ({ chunk }) => {
        const data = window.__data;
        const term = window.__term;
        const windowBytes = 4 * 1024 * 1024;
        const t0 = performance.now();
        let off = 0;
        let inflight = 0;
        const done = await new Promise((resolve) => {
          const fill = () => {
            while (off < data.length && inflight < windowBytes) {
              const piece = data.subarray(off, off + chunk);
              off += piece.length;
              inflight += piece.length;
              const last = off >= data.length;
              term.write(piece, () => {
                inflight -= piece.length;
                if (last) resolve(performance.now());
                else fill();
              });
            }
          };
          fill();
        });
        const lines = term.buffer.active.length;
        term.dispose();
        window.__term = null;
        return { ms: done - t0, lines };
      }, { chunk: CHUNK });
      if (cdp) {
        out.trace = await stopTrace(cdp);
        await cdp.detach();
      }
      return out;
    },
    async echo(keys) {
      await page.bringToFront();
      return page.evaluate(async ({ keys }) => {
        const term = window.__make();
        term.write('$ #');
        await new Promise((r) => setTimeout(r, 200));
        const rows = document.querySelector('.xterm-rows');
        const line = () => {
          for (let i = rows.children.length - 1; i >= 0; i--) {
            const t = rows.children[i].textContent.replace(/\u00a0/g, ' ').trimEnd();
            if (t !== '') return t;
          }
          return '';
        };
        let watch = null;
        const observer = new MutationObserver(() => {
          if (watch && line() === watch.want) {
            watch.resolve(performance.now());
            watch = null;
          }
        });
        observer.observe(rows, { childList: true, subtree: true, characterData: true });
        const echo = [];
        let typed = '$ #';
        for (let i = 0; i < keys; i++) {
          if (typed.length > 42) {
            term.write('\r\n$ #');
            typed = '$ #';
            await new Promise((r) => setTimeout(r, 50));
          }
          const ch = String.fromCharCode(97 + ((i * 7) % 26));
          typed += ch;
          const drawn = new Promise((resolve) => { watch = { want: typed, resolve }; });
          const start = performance.now();
          term.write(ch);
          echo.push((await drawn) - start);
          await new Promise((r) => setTimeout(r, 10));
        }
        observer.disconnect();
        term.dispose();
        return echo;
      }, { keys });
    },
    close: () => page.close(),
  };
}

// ---- the reference for echo: ssh -tt over the same loopback -----------------------

async function sshEcho(sshd, dir, keys) {
  const key = path.join(dir, 'id_ed25519');
  execFileSync('/usr/bin/ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', key]);
  await writeFile(path.join(sshd.dir, 'authorized_keys'), await readFile(`${key}.pub`));
  const ssh = spawn('/usr/bin/ssh', ['-tt', '-i', key, '-p', String(sshd.port), '-o', 'StrictHostKeyChecking=no',
    '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR', '-o', 'BatchMode=yes', `${SSH_USER}@127.0.0.1`],
  { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let waiter = null;
  ssh.stdout.setEncoding('latin1');
  ssh.stdout.on('data', (d) => {
    out += d;
    if (waiter && waiter.test(out)) {
      const w = waiter;
      waiter = null;
      w.resolve(process.hrtime.bigint());
    }
  });
  const until = (test, what) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`ssh -tt: no ${what}; output: ${JSON.stringify(out.slice(-300))}`)), 20_000);
    waiter = { test, resolve: (t) => { clearTimeout(timer); resolve(t); } };
    if (test(out)) {
      waiter = null;
      clearTimeout(timer);
      resolve(process.hrtime.bigint());
    }
  });
  try {
    await until((o) => o.endsWith('$ '), 'prompt');
    const times = [];
    const perLine = 40;
    while (times.length < keys) {
      out = '';
      ssh.stdin.write('#');
      await until((o) => o.endsWith('#'), 'echo of #');
      for (let i = 0; i < perLine && times.length < keys; i++) {
        const ch = String.fromCharCode(97 + ((times.length * 7) % 26));
        out = '';
        const t0 = process.hrtime.bigint();
        const got = until((o) => o.endsWith(ch), `echo of ${ch}`);
        ssh.stdin.write(ch);
        times.push(Number((await got) - t0) / 1e6);
        await sleep(10);
      }
      out = '';
      ssh.stdin.write('\r');
      await until((o) => o.endsWith('$ '), 'prompt');
    }
    return times;
  } finally {
    ssh.stdin.end('exit\r');
    const timer = setTimeout(() => ssh.kill('SIGKILL'), 3000);
    await new Promise((r) => (ssh.exitCode !== null ? r() : ssh.once('exit', r)));
    clearTimeout(timer);
  }
}

// ---- the run --------------------------------------------------------------------------

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const why = await sshdUnavailable();
  if (why) {
    console.error(`terminal_page_bench: ${why}`);
    return 1;
  }
  let failed = false;
  const dir = await mkdtemp(path.join(tmpdir(), 'zq-termbench-'));
  const cleanups = [() => rm(dir, { recursive: true, force: true })];
  try {
    await chmod(dir, 0o755);
    const data = textFile(args.megabytes);
    const file = path.join(dir, 'out.txt');
    await writeFile(file, data, { mode: 0o644 });
    // What the terminal gets from the shell's terminal: each line end as CR LF.
    const crlf = Buffer.from(data.toString('latin1').replaceAll('\n', '\r\n'), 'latin1');

    step('sshd');
    const sshd = await startSshd();
    cleanups.push(() => sshd.stop());
    const app = args.driver === 'pipe' ? await startPipeApp(dir, args.program) : await startPlaywrightApp(args.program);
    cleanups.push(() => app.stop());
    // On a failure, what went wrong in the page too.
    cleanups.push(async () => {
      if (failed && app.errors?.length) console.error(`terminal_page_bench: uncaught errors in the page: ${[...new Set(app.errors)].join('; ')} (${app.errors.length} in all)`);
    });
    const server = await referenceServer(crlf);
    cleanups.push(() => new Promise((r) => server.close(r)));

    step('terminal tab');
    const page = await (args.driver === 'pipe' ? openTerminalPipe(app, sshd) : openTerminal(app, sshd));
    const size = await termSize(page);
    const cdp = args.profile || args.trace ? await app.newCDPSession(page) : null;
    if (args.profile) await cdp.send('Profiler.enable');
    const ref = await referencePage(app, `http://127.0.0.1:${server.address().port}/`, size, TERMINAL_OPTIONS);
    cleanups.push(() => ref.close());
    await page.bringToFront();
    // Rounds of the page and the reference in turn, so that a change in the
    // machine's load falls on both.
    const ours = [];
    const refs = [];
    for (let round = 0; round < args.rounds; round++) {
      const first = round === 0;
      step(`output in the page, round ${round + 1}`);
      await page.bringToFront();
      const browser = browserPids(app.profileDir);
      const serving = [app.programPid, ...sshdPids(sshd)];
      const c0 = [cpuSeconds(browser), cpuSeconds(serving)];
      const k0 = cpuByKind(browser);
      const n0 = process.cpuUsage();
      const o = await pageOutput(page, file, args.megabytes, { cdp, profile: first && args.profile, trace: first && args.trace });
      o.cpu = cpuSeconds(browser) - c0[0];
      o.serverCpu = cpuSeconds(serving) - c0[1];
      o.kinds = kindDelta(k0, cpuByKind(browser));
      const n1 = process.cpuUsage(n0);
      o.nodeCpu = (n1.user + n1.system) / 1e6;
      if (Math.abs(o.bytes - crlf.length) > 64 * 1024) {
        throw new Error(`the page got ${o.bytes} bytes of output, ${crlf.length} expected`);
      }
      ours.push(o);
      step(`output into the bare xterm.js, round ${round + 1}`);
      const browser2 = browserPids(app.profileDir);
      const c1 = cpuSeconds(browser2);
      const k1 = cpuByKind(browser2);
      const n2 = process.cpuUsage();
      const r = await ref.output(first && args.trace);
      r.cpu = cpuSeconds(browser2) - c1;
      r.kinds = kindDelta(k1, cpuByKind(browser2));
      const n3 = process.cpuUsage(n2);
      r.nodeCpu = (n3.user + n3.system) / 1e6;
      refs.push(r);
    }
    step('echo in the page');
    await page.bringToFront();
    const { times: echo, stages } = await pageEcho(page, args.keys);
    step('echo in the bare xterm.js');
    const refEcho = await ref.echo(args.keys);
    step('ssh echo');
    const sshTimes = await sshEcho(sshd, dir, args.keys);

    const mb = args.megabytes;
    const rate = (r) => mb / (r.ms / 1000);
    const oursRate = median(ours.map(rate));
    const refRate = median(refs.map(rate));
    const list = (v) => v.map((r) => rate(r).toFixed(1)).join(' ');
    const program = path.relative(process.cwd(), args.program) || args.program;
    console.log(`terminal in the page (${program} --browser, headless chromium, a ${size.cols}x${size.rows} tab):`);
    console.log(`  output, cat of ${mb} MB of text, median of ${args.rounds} rounds: page ${oursRate.toFixed(1)} MB/s (to the end marker drawn),` +
      ` bare xterm.js ${refRate.toFixed(1)} MB/s (${CHUNK / 1024} KiB writes); ratio ${(oursRate / refRate).toFixed(2)}` +
      `  (aim: at least ${AIM_RATIO})`);
    console.log(`    each round, MB/s: page ${list(ours)}; bare xterm.js ${list(refs)}`);
    const cpuRate = (r) => mb / r.cpu;
    const oursCpu = median(ours.map(cpuRate));
    const refCpu = median(refs.map(cpuRate));
    console.log(`  output per CPU second of the whole browser (all its processes), median: page ${oursCpu.toFixed(1)} MB,` +
      ` bare xterm.js ${refCpu.toFixed(1)} MB; ratio ${(oursCpu / refCpu).toFixed(2)}` +
      ` (each round, CPU s: page ${ours.map((r) => r.cpu.toFixed(2)).join(' ')}; bare ${refs.map((r) => r.cpu.toFixed(2)).join(' ')};` +
      ` the program and sshd meanwhile ${ours.map((r) => r.serverCpu.toFixed(2)).join(' ')})`);
    console.log(`    CPU s by process, round 1: page ${ours[0].kinds}; bare xterm.js ${refs[0].kinds};` +
      ` this driver (node, playwright) ${ours[0].nodeCpu.toFixed(2)} and ${refs[0].nodeCpu.toFixed(2)}`);
    const o = ours[0];
    console.log(`    round 1 in the page: output events from ${o.firstEventMs.toFixed(0)} to ${o.lastEventMs.toFixed(0)} ms after Enter` +
      ` (${o.events} events, ${(o.bytes / 1e6).toFixed(1)} MB); drawn ${(o.ms - o.lastEventMs).toFixed(0)} ms after the last;` +
      ` ${o.mutations} row updates`);
    const em = median(echo);
    const sm = median(sshTimes);
    console.log(`  echo of ${args.keys} single keys at the shell prompt: page median ${em.toFixed(1)} ms p99 ${pct(echo, 0.99).toFixed(1)} ms` +
      ` (keydown to drawn), ssh -tt median ${sm.toFixed(2)} ms p99 ${pct(sshTimes, 0.99).toFixed(2)} ms (write to read);` +
      ` ratio of medians ${(em / sm).toFixed(1)}  (aim: page median under ${AIM_ECHO_MS} ms)`);
    const med = (v) => median(v).toFixed(1);
    console.log(`    medians of the page's stages: keydown to the write call ${med(stages.call)} ms, call to the echo's output event` +
      ` ${med(stages.event)} ms (the call's answer: ${med(stages.answer)} ms), event to drawn ${med(stages.drawn)} ms` +
      ` (to the next frame's start ${med(stages.frame)} ms);` +
      ` bare xterm.js, write to drawn: median ${med(refEcho)} ms p99 ${pct(refEcho, 0.99).toFixed(1)} ms`);
    const slow = echo.indexOf(Math.max(...echo));
    const at = (v) => v[slow].toFixed(1);
    console.log(`    the slowest key, ${at(echo)} ms: to the write call ${at(stages.call)} ms, to its answer ${at(stages.answer)} ms,` +
      ` to the echo's event ${at(stages.event)} ms, to drawn ${at(stages.drawn)} ms`);
    if (args.trace) {
      printTrace('trace of the output in the page (round 1)', ours[0].trace);
      printTrace('trace of the output into the bare xterm.js (round 1)', refs[0].trace);
    }
    if (app.errors?.length) {
      const counts = new Map();
      for (const e of app.errors) counts.set(e, (counts.get(e) ?? 0) + 1);
      console.log(`  UNCAUGHT ERRORS in the page: ${[...counts].map(([e, n]) => `${n}x ${e}`).join('; ')}`);
    }
    const [l1, l5] = loadavg();
    console.log(`  load average at the end: ${l1.toFixed(1)} (5 min ${l5.toFixed(1)}) on ${cpus().length} CPUs`);
    const ok = oursRate / refRate >= AIM_RATIO && em < AIM_ECHO_MS;
    console.log(ok ? '  within the aims' : '  OUTSIDE the aims');
    return 0;
  } catch (err) {
    failed = true;
    throw err;
  } finally {
    for (const c of cleanups.reverse()) await c().catch((err) => console.error(`terminal_page_bench: cleanup: ${err.message}`));
  }
}

main().then((code) => process.exit(code), (err) => {
  console.error(`terminal_page_bench: ${err.stack || err}`);
  process.exit(1);
});
