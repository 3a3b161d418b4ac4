// The terminal's own behaviour, end to end against a real OpenSSH server:
// the clipboard keys, paste safety against bracketed-paste markers, the
// tracking of the shell's folder, the tab keys and typing while the program
// answers slowly.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { startApp } from '../harness.mjs';
import { openShellTab, pageErrors, recordDialogs, screenLines, shownTerminal, typeCommand, waitFor, waitForScreenLine } from '../journey-helpers.mjs';
import { SSH_PASSWORD, SSH_USER, sshdUnavailable, startSshd } from '../sshd.mjs';

const why = await sshdUnavailable();
// Names of this run's files and folders on the server (the same machine).
const run = `zq-j2-${process.pid}`;
const spaced = `/tmp/${run} dir`;
const typedFile = `/tmp/${run}-typed`;
const homeDir = `${run}-home`;
// The test user's home folder, where a "~" in a title leads.
const home = () => execFileSync('getent', ['passwd', SSH_USER], { encoding: 'utf8' }).split(':')[5];

/** The bytes as `od -An -c` shows them on one line (at most 16). */
function odLine(bytes) {
  return [...bytes].map((ch) => {
    if (ch === '\x1b') return ' 033';
    if (ch === '\n') return '  \\n';
    return `   ${ch}`;
  }).join('').trimEnd();
}

describe('terminal journeys', { skip: why || false }, () => {
  let sshd;
  let app;
  let page;
  let errors = [];
  const tabs = () => page.getByRole('tab');
  const selectedTab = () => tabs().evaluateAll((els) => els.findIndex((el) => el.getAttribute('aria-selected') === 'true'));
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  const setClipboard = (text) => page.evaluate((t) => navigator.clipboard.writeText(t), text);
  const terminal = () => shownTerminal(page);
  // A key of the terminal's key map, pressed in the shown terminal.
  const pressInTerminal = async (key) => {
    await terminal().focus();
    await page.keyboard.press(key);
  };
  // What the page shows, for a failure's message.
  const state = async () => `tabs ${await tabs().count()}, shown ${await selectedTab()}, focus on ${
    await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}\nscreen:\n${(await screenLines(page)).join('\n')}`;
  // waitFor, with what the page shows when the time is up.
  const until = (check, what) => waitFor(check, what).catch(async (e) => {
    throw new Error(`${e.message}; ${await state()}`);
  });

  let userHome;
  before(async () => {
    sshd = await startSshd();
    userHome = home();
    app = await startApp();
    // Browser mode has no desktop clipboard of its own: the page uses the
    // browser's, which needs these permissions outside a user gesture.
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(app.link).origin });
    page = await app.open();
    page.setDefaultTimeout(10_000);
    errors = pageErrors(page);
    await openShellTab(page, sshd, SSH_USER, SSH_PASSWORD);
    await typeCommand(page, `mkdir -p '${spaced}' ~/${homeDir} && echo rea''dy`);
    await waitForScreenLine(page, 'ready');
  });
  after(async () => {
    await app?.stop();
    await sshd?.stop();
    for (const p of [spaced, typedFile, ...(userHome ? [`${userHome}/${homeDir}`] : [])]) rmSync(p, { recursive: true, force: true });
    assert.deepEqual(errors, [], 'uncaught errors in the page');
  });

  test('Ctrl+Shift+C copies the selection, Ctrl+Shift+V pastes the clipboard; neither reaches the shell', async () => {
    await typeCommand(page, 'clear; echo copy-$((6*7))');
    await waitForScreenLine(page, 'copy-42');
    await setClipboard('nothing yet');
    // A double-click selects the word under the pointer.
    const row = page.locator('.zq-term-area .zq-term:not([hidden]) .xterm-rows > div', { hasText: /^copy-42\s*$/ });
    const box = await row.boundingBox();
    await page.mouse.dblclick(box.x + 3, box.y + box.height / 2);
    await page.keyboard.press('Control+Shift+c');
    await waitFor(async () => (await clipboard()) === 'copy-42', 'copy-42 on the clipboard');

    await setClipboard('echo from-clip-$((2*3))');
    await terminal().focus();
    await page.keyboard.press('Control+Shift+v');
    await waitForScreenLine(page, /^\$ echo from-clip-\$\(\(2\*3\)\)$/);
    await page.keyboard.press('Enter');
    await waitForScreenLine(page, 'from-clip-6');
    // Ctrl+Shift+C sent no Ctrl+C: nothing was interrupted, no "^C" shown.
    assert.ok(!(await screenLines(page)).some((l) => l.includes('^C')), 'no ^C reached the shell');
  });

  test('bracketed-paste markers in a pasted text are removed before it reaches the shell', async () => {
    const viaEvent = (text) => terminal().evaluate((el, t) => {
      const data = new DataTransfer();
      data.setData('text/plain', t);
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, text);
    const viaKeys = async (text) => {
      await setClipboard(text);
      await terminal().focus();
      await page.keyboard.press('Control+Shift+v');
    };
    const cases = [
      // how, shell asks for bracketed paste, pasted text, bytes the program gets (then the typed line end)
      { paste: viaEvent, bracketed: false, text: 'a\x1b[201~b\x1b[200~c', got: 'abc' },
      { paste: viaKeys, bracketed: false, text: '\x1b[201~d\x1b[201~e', got: 'de' },
      // The widget wraps the text in one pair of markers of its own; the
      // marker in the text cannot end that pair early.
      { paste: viaKeys, bracketed: true, text: 'x\x1b[201~y', got: '\x1b[200~xy\x1b[201~' },
    ];
    for (const [i, c] of cases.entries()) {
      const mode = c.bracketed ? 'h' : 'l';
      await typeCommand(page, `clear; printf '\\033[?2004${mode}'; echo od-go-$((${i}+1)); od -An -c; printf '\\033[?2004l'; echo od-done-$((${i}+1))`);
      // The terminal has seen the mode before the line that follows it.
      await waitForScreenLine(page, `od-go-${i + 1}`);
      await c.paste(c.text);
      // The terminal driver echoes what arrived (an escape as "^["); the line
      // end goes after it, so it cannot overtake the paste.
      await waitForScreenLine(page, c.got.replace(/\x1b/g, '^['));
      await page.keyboard.press('Enter');
      await page.keyboard.press('Control+d');
      const lines = await waitForScreenLine(page, `od-done-${i + 1}`);
      const want = odLine(`${c.got}\n`);
      assert.ok(lines.includes(want), `case ${i}: want the line ${JSON.stringify(want)}, screen:\n${lines.join('\n')}`);
    }
  });

  test('the folder the shell reports (OSC 7, or a user@host:path title) is where a new tab to the host starts', async () => {
    const cases = [
      // printed by the shell, folder a new tab starts in
      [`printf '\\033]7;file://somehost${spaced.replace(/ /g, '%%20')}\\033\\\\'`, spaced],
      [`printf '\\033]0;${SSH_USER}@h:~/${homeDir}\\007'`, `${userHome}/${homeDir}`],
      // A title of another form (an editor's) leaves the folder as it was.
      [`printf '\\033]0;vim notes.txt\\007'`, `${userHome}/${homeDir}`],
    ];
    const first = await tabs().count();
    for (const [i, [printed, folder]] of cases.entries()) {
      // Back to the first tab, which reports the folder.
      await pressInTerminal('Control+1');
      await until(async () => (await selectedTab()) === 0, 'the first tab shown');
      await typeCommand(page, `clear; ${printed}; echo sent-${i}`);
      await waitForScreenLine(page, `sent-${i}`);
      const dialogs = await recordDialogs(page);
      await pressInTerminal('Control+Shift+t');
      await until(async () => (await tabs().count()) === first + i + 1, 'a new tab');
      await until(async () => (await selectedTab()) === first + i, 'the new tab shown');
      await page.getByRole('status', { name: 'Session' }).filter({ hasText: 'Connected to shell' }).waitFor();
      assert.deepEqual(await dialogs(), [], 'the saved password and trusted key ask nothing');
      await typeCommand(page, `echo "here-${i}:$(pwd)"`);
      await waitForScreenLine(page, `here-${i}:${folder}`).catch(async (e) => {
        throw new Error(`case ${i}: ${e.message}\n${await state()}`);
      });
    }
  });

  test('Ctrl+Shift+W closes the tab; of three tabs Ctrl+1 and Ctrl+2 go to those and Ctrl+9 to the last', async () => {
    // Four tabs: the first, and one for each folder above. The third goes.
    assert.equal(await tabs().count(), 4);
    await pressInTerminal('Control+3');
    await until(async () => (await selectedTab()) === 2, 'the third tab');
    await pressInTerminal('Control+Shift+w');
    await until(async () => (await tabs().count()) === 3, 'three tabs left');
    // The tab shown in its place takes the focus.
    await until(() => terminal().evaluate((el) => el === document.activeElement), 'the shown terminal focused');
    const last = 2;
    const steps = [
      // key, tab shown after it
      ['Control+1', 0],
      ['Control+9', last],
      ['Control+2', 1],
      ['Control+9', last],
      ['Control+1', 0],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      await until(async () => (await selectedTab()) === want, `tab ${want} after ${key}`);
      // The keys act in the terminal that is shown, which has the focus.
      await until(() => terminal().evaluate((el) => el === document.activeElement), 'the shown terminal focused');
    }
    // The last tab's shell starts in the folder the title named; typing goes to it.
    await page.keyboard.press('Control+9');
    await until(async () => (await selectedTab()) === last, 'the last tab');
    await typeCommand(page, 'echo "last:$(pwd)"');
    await waitForScreenLine(page, `last:${userHome}/${homeDir}`);
  });

  test('keys typed while Write answers slowly all arrive, in order', async (t) => {
    await typeCommand(page, `cat > ${typedFile}`);
    // All of that line has been sent (the server echoed it) before Write is slowed.
    await waitForScreenLine(page, `$ cat > ${typedFile}`);
    // Every Write of the page now takes 150 ms more before it is sent.
    await page.evaluate(() => {
      const bound = window.go.main.App;
      const write = bound.Write;
      window.__writes = [];
      window.__restoreWrite = () => { bound.Write = write; };
      bound.Write = (id, text) => {
        window.__writes.push(text);
        return new Promise((resolve) => setTimeout(resolve, 150)).then(() => write(id, text));
      };
    });
    const alphabet = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
    const text = Array.from({ length: 200 }, (_, i) => alphabet[(i * 7) % alphabet.length]).join('');
    try {
      await terminal().focus();
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
      await waitFor(() => existsSync(typedFile) && readFileSync(typedFile, 'utf8').length >= text.length + 1,
        'the typed line in the file', 20_000);
      assert.equal(readFileSync(typedFile, 'utf8'), `${text}\n`);
      const writes = await page.evaluate(() => window.__writes);
      assert.equal(writes.join(''), `${text}\r`, 'the calls carry the keys in order');
      assert.ok(writes.length < text.length / 2, `keys typed during a call go together in the next one (${writes.length} calls)`);
      t.diagnostic(`${text.length + 1} keys in ${writes.length} calls of Write`);
    } finally {
      await page.evaluate(() => window.__restoreWrite?.());
    }
    await page.keyboard.press('Control+d');
    await typeCommand(page, 'echo typed-$((8*8))');
    await waitForScreenLine(page, 'typed-64');
  });
});
