// A headless chromium driven over --remote-debugging-pipe with only the
// Runtime, Input, Page and Target domains. Unlike playwright, it enables no
// Network domain, so the browser does not copy every event-stream message to
// the driver (with it on, the page's output costs the browser a good deal of
// extra CPU that a user's browser never spends).
//
//   const b = await launchPipeBrowser(dir, { width, height });
//   const page = await b.newPage(url);
//   await page.evaluate((x) => x + 1, 41);   // 42
//   await page.keyboard.type('ls'); await page.keyboard.press('Enter');
//   await b.close();

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { CHROMIUM, CHROMIUM_ARGS } from '../e2e/harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Keys by name, as Input.dispatchKeyEvent wants them.
const NAMED = {
  Enter: { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' },
};

function keyEvent(ch) {
  if (NAMED[ch]) return NAMED[ch];
  const upper = ch.toUpperCase();
  let vk = 0;
  let code = '';
  if (/[a-z]/i.test(ch)) [vk, code] = [upper.charCodeAt(0), `Key${upper}`];
  else if (/[0-9]/.test(ch)) [vk, code] = [ch.charCodeAt(0), `Digit${ch}`];
  else if (ch === ' ') [vk, code] = [32, 'Space'];
  return { key: ch, text: ch, unmodifiedText: ch, ...(vk ? { windowsVirtualKeyCode: vk, code } : {}) };
}

export async function launchPipeBrowser(dir, { width = 1280, height = 800 } = {}) {
  const child = spawn(CHROMIUM, [
    ...CHROMIUM_ARGS,
    '--remote-debugging-pipe',
    `--user-data-dir=${path.join(dir, 'chromium-pipe')}`,
    `--window-size=${width},${height}`,
    'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], env: { ...process.env, HOME: path.join(dir, 'home') } });
  // A run that ends early (an error, Ctrl+C) leaves no browser behind.
  const killOnExit = () => child.kill('SIGKILL');
  process.once('exit', killOnExit);
  child.once('exit', () => process.off('exit', killOnExit));
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let nextId = 1;
  const waiting = new Map();
  const errorsOf = new Map(); // session → uncaught errors of its page
  let pending = Buffer.alloc(0);
  fromBrowser.on('data', (d) => {
    pending = Buffer.concat([pending, d]);
    let end;
    while ((end = pending.indexOf(0)) >= 0) {
      const msg = JSON.parse(pending.subarray(0, end).toString('utf8'));
      pending = pending.subarray(end + 1);
      if (msg.method === 'Runtime.exceptionThrown') {
        const d = msg.params.exceptionDetails;
        errorsOf.get(msg.sessionId)?.push(d.exception?.description?.split('\n')[0] ?? d.text);
        continue;
      }
      const w = msg.id && waiting.get(msg.id);
      if (!w) continue;
      waiting.delete(msg.id);
      if (msg.error) w.reject(new Error(`${w.method}: ${msg.error.message}`));
      else w.resolve(msg.result);
    }
  });
  child.once('exit', () => {
    for (const w of waiting.values()) w.reject(new Error(`chromium ended: ${stderr.slice(-500)}`));
    waiting.clear();
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject, method });
    toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
  });
  await send('Browser.getVersion');

  const pages = [];
  const browser = {
    pid: child.pid,
    profileDir: path.join(dir, 'chromium-pipe'),
    async newPage(url) {
      const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
      const call = (method, params) => send(method, params, sessionId);
      const errors = [];
      errorsOf.set(sessionId, errors);
      // Uncaught errors of the page are reported (Runtime.exceptionThrown).
      await call('Runtime.enable');
      const evaluate = async (fn, arg) => {
        const expression = typeof fn === 'function' ? `(${fn})(${arg === undefined ? '' : JSON.stringify(arg)})` : fn;
        const r = await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
        if (r.exceptionDetails) {
          throw new Error(`page.evaluate: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
        }
        return r.result.value;
      };
      const press = async (k) => {
        const e = keyEvent(k);
        await call('Input.dispatchKeyEvent', { type: 'keyDown', ...e });
        await call('Input.dispatchKeyEvent', { type: 'keyUp', key: e.key, code: e.code, windowsVirtualKeyCode: e.windowsVirtualKeyCode });
      };
      const page = {
        errors,
        evaluate,
        keyboard: {
          press,
          async type(text) {
            for (const ch of text) await press(ch);
          },
        },
        bringToFront: () => call('Page.bringToFront'),
        async waitForFunction(fn, arg, { timeout = 20_000 } = {}) {
          const deadline = Date.now() + timeout;
          for (;;) {
            const got = await evaluate(fn, arg).catch(() => false);
            if (got) return got;
            if (Date.now() > deadline) {
              const where = await evaluate(() => `${location.href}: ${document.body?.innerText.slice(0, 300)}`).catch((e) => e.message);
              throw new Error(`timed out waiting for ${String(fn).slice(0, 200)}; the page: ${where}`);
            }
            await sleep(50);
          }
        },
        async goto(to) {
          await call('Page.navigate', { url: to });
          await page.waitForFunction(() => document.readyState === 'complete');
        },
        async reload() {
          await call('Page.reload');
          await sleep(200);
          await page.waitForFunction(() => document.readyState === 'complete');
        },
        close: () => send('Target.closeTarget', { targetId }),
      };
      pages.push(page);
      if (url) await page.goto(url);
      return page;
    },
    async close() {
      if (child.exitCode !== null) return;
      send('Browser.close').catch(() => {});
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await once(child, 'exit');
      clearTimeout(timer);
    },
  };
  return browser;
}
