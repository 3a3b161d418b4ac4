// What a user does with the page, end to end, in a real browser against the
// real program and a real OpenSSH server: a host read from a pasted ssh
// command, its first connect (password, host key), the terminal, the
// remembered password, the known hosts, the keys and the keyboard.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startApp } from '../harness.mjs';
import { openShellTab, pageErrors, recordDialogs, saveUnreachableHosts, screenLines, shownTerminal, sleep, toast, typeCommand, waitFor, waitForScreenLine } from '../journey-helpers.mjs';
import { SSH_PASSWORD, SSH_USER, sshdUnavailable, startSshd } from '../sshd.mjs';

const why = await sshdUnavailable();

/** `stty size` in the shown terminal: [rows, cols]. Each call prints a marker of its own. */
let sizeSerial = 0;
async function sttySize(page) {
  const mark = `size${++sizeSerial}`;
  // The marker is split in the typed line, so only the output holds it whole.
  await typeCommand(page, `echo ${mark.slice(0, 2)}''${mark.slice(2)}: $(stty size)`);
  const lines = await waitFor(async () => {
    const l = await screenLines(page);
    return l.some((x) => x.startsWith(`${mark}: `)) && l;
  }, `the output of stty size (${mark})`);
  const m = /^(\w+): (\d+) (\d+)$/.exec(lines.find((x) => x.startsWith(`${mark}: `)));
  return [Number(m[2]), Number(m[3])];
}

/** The host keys of the test server: fingerprint → type ("ED25519"). */
function serverKeys(sshd) {
  const keys = new Map();
  for (const t of ['ed25519', 'ecdsa', 'rsa']) {
    const line = execFileSync('/usr/bin/ssh-keygen', ['-lf', `${sshd.dir}/ssh_host_${t}_key.pub`], { encoding: 'utf8' });
    const m = /^\d+ (SHA256:\S+) .*\((\w+)\)$/.exec(line.trim());
    keys.set(m[1], m[2]);
  }
  return keys;
}

/** "ssh-ed25519" → "ED25519", "ecdsa-sha2-nistp256" → "ECDSA", "rsa-sha2-512" → "RSA", as ssh-keygen names them. */
function keyFamily(type) {
  const t = type.replace(/^ssh-/, '').toUpperCase();
  if (t.startsWith('ECDSA')) return 'ECDSA';
  if (t.startsWith('RSA')) return 'RSA';
  return t;
}

/** Connections the server saw (each ends with a log line of its own). */
function serverConnections(sshd) {
  return (sshd.log().match(/^(Connection closed by|Accepted|Failed|Disconnected from|Received disconnect|kex_exchange_identification)/gm) ?? []).length;
}

const HOST = 'test-box';

describe('a host from a pasted ssh command to a terminal and back', { skip: why || false }, () => {
  let sshd;
  let app;
  let page;
  let errors = [];
  let keys;
  // What the first connect showed as the server's key.
  let trustedFingerprint = '';

  before(async () => {
    sshd = await startSshd();
    keys = serverKeys(sshd);
    app = await startApp({ viewport: { width: 1280, height: 800 } });
    page = await app.open();
    page.setDefaultTimeout(10_000);
    errors = pageErrors(page);
  });
  after(async () => {
    await app?.stop();
    await sshd?.stop();
    assert.deepEqual(errors, [], 'uncaught errors in the page');
  });

  test('the launch link opens the empty hosts page', async () => {
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Hosts');
    await page.locator('.zq-page-head .zq-muted', { hasText: /^0 saved hosts$/ }).waitFor();
    await page.getByText('No hosts yet. Add one above, or import your accounts from ZQ Panel.', { exact: true }).waitFor();
    const card = page.getByRole('region', { name: 'Add a new host' });
    await card.getByText('Address, user, password or key — or paste an ssh command', { exact: true }).waitFor();
    assert.equal(await card.getByRole('textbox', { name: 'Paste an ssh command' }).inputValue(), '');
    // With nothing typed the card's button makes a new host.
    assert.equal(await card.getByRole('button').textContent(), 'New host');
    for (const name of ['Name', 'Address', 'User', 'Auth', 'Group', 'Last connected']) {
      assert.equal(await page.getByRole('columnheader', { name, exact: true }).count(), 1, name);
    }
    assert.equal(await page.locator('tbody tr').count(), 0);
  });

  test('a pasted ssh command fills the editor; the saved host is listed with its address and sign-in', async () => {
    const card = page.getByRole('region', { name: 'Add a new host' });
    await card.getByRole('textbox', { name: 'Paste an ssh command' }).fill(`ssh -p ${sshd.port} ${SSH_USER}@127.0.0.1`);
    await card.getByRole('button', { name: 'Read command' }).click();

    const editor = page.getByRole('dialog', { name: 'New host' });
    await editor.waitFor();
    assert.equal(await editor.getByLabel('Address').inputValue(), '127.0.0.1');
    assert.equal(await editor.getByLabel('Port').inputValue(), String(sshd.port));
    assert.equal(await editor.getByLabel('User').inputValue(), SSH_USER);
    assert.equal(await editor.getByLabel('Protocol').inputValue(), 'ssh');
    assert.equal(await editor.getByLabel('Sign in with').inputValue(), 'password');
    // The name field has the focus; nothing is filled in for it.
    assert.equal(await editor.getByLabel('Name').evaluate((el) => el === document.activeElement), true);
    await editor.getByLabel('Name').fill(HOST);
    await editor.getByRole('button', { name: 'Save host' }).click();

    await toast(page, 'Host saved').waitFor();
    await editor.waitFor({ state: 'detached' });
    await page.locator('.zq-page-head .zq-muted', { hasText: /^1 saved host$/ }).waitFor();
    const row = page.getByRole('row', { name: HOST });
    const cells = await row.locator('td').allTextContents();
    assert.deepEqual(cells.slice(0, 6), [HOST, `127.0.0.1:${sshd.port}`, SSH_USER, 'Password', '—', '—']);
    assert.equal(await row.getByRole('button', { name: 'Terminal' }).count(), 1);
    assert.equal(await row.getByRole('button', { name: 'Files' }).count(), 1);
    assert.equal(await page.getByText('No hosts yet.', { exact: false }).count(), 0);
  });

  test('Enter on the row asks the password first, then the host key; the terminal runs commands and follows the window size', async () => {
    const row = page.getByRole('row', { name: HOST });
    const seenBefore = serverConnections(sshd);
    await row.locator('td').first().click();
    await page.keyboard.press('Enter');

    const ask = page.getByRole('dialog', { name: `Password for ${SSH_USER}@${HOST}` });
    await ask.waitFor();
    await sleep(300);
    assert.equal(serverConnections(sshd), seenBefore, `no connection before the password is typed; server log:\n${sshd.log()}`);
    const field = ask.getByLabel(`Password for ${SSH_USER}@${HOST}`);
    assert.equal(await field.evaluate((el) => el === document.activeElement), true, 'the password field has the focus');
    const remember = ask.getByRole('checkbox', { name: 'Remember it in the system keychain' });
    assert.equal(await remember.isChecked(), true, 'remember is ticked at first');
    // An empty answer is refused in the dialog.
    await ask.getByRole('button', { name: 'Connect' }).click();
    await ask.getByRole('alert').filter({ hasText: 'Type it first.' }).waitFor();
    await field.fill(SSH_PASSWORD);
    await ask.getByRole('button', { name: 'Connect' }).click();

    const hostKey = page.getByRole('dialog', { name: 'Unknown host key' });
    await hostKey.waitFor();
    const text = await hostKey.innerText();
    assert.match(text, new RegExp(`The host key of (\\[127\\.0\\.0\\.1\\]:${sshd.port}|127\\.0\\.0\\.1:${sshd.port}) isn’t known yet\\.`));
    const shown = await hostKey.locator('.zq-fingerprint').textContent();
    const m = /^(\S+) (SHA256:\S+)$/.exec(shown);
    assert.ok(m, `key type and fingerprint: ${shown}`);
    assert.ok(keys.has(m[2]), `${m[2]} is one of the server's keys: ${[...keys.keys()]}`);
    assert.equal(keyFamily(m[1]), keys.get(m[2]), `the type shown, ${m[1]}, is the key's`);
    trustedFingerprint = m[2];
    await hostKey.getByRole('button', { name: 'Trust and connect' }).click();

    const tab = page.getByRole('tab', { name: HOST });
    await tab.waitFor();
    assert.equal(await tab.getAttribute('aria-selected'), 'true');
    await page.getByRole('status', { name: 'Session' }).filter({ hasText: `Connected to ${HOST}` }).waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
    // The server log does show connections: the count above could have told.
    assert.match(sshd.log(), new RegExp(`^Accepted (password|keyboard-interactive/pam) for ${SSH_USER} from 127\\.0\\.0\\.1`, 'm'));
    assert.ok(serverConnections(sshd) > seenBefore);
    assert.equal(await page.getByRole('button', { name: 'Terminals (1)' }).getAttribute('aria-current'), 'page');

    await typeCommand(page, 'echo hello');
    await waitForScreenLine(page, 'hello');

    // The size the shell sees is the size the terminal is drawn at.
    const [rows1, cols1] = await sttySize(page);
    const drawnRows = async () => (await screenLines(page)).length;
    assert.equal(rows1, await drawnRows(), 'rows at 1280×800');
    await page.setViewportSize({ width: 900, height: 560 });
    await waitFor(async () => (await drawnRows()) < rows1, 'fewer terminal rows in a smaller window');
    const [rows2, cols2] = await sttySize(page);
    assert.equal(rows2, await drawnRows(), 'rows at 900×560');
    assert.ok(rows2 < rows1, `rows ${rows1} → ${rows2}`);
    assert.ok(cols2 < cols1, `columns ${cols1} → ${cols2}`);
    await page.setViewportSize({ width: 1280, height: 800 });
    await waitFor(async () => (await drawnRows()) === rows1, 'the rows back at 1280×800');
    assert.deepEqual(await sttySize(page), [rows1, cols1]);
  });

  test('closing the tab goes back to the hosts page, "Just now"; the next connect asks nothing', async () => {
    await page.getByRole('button', { name: `Close ${HOST}` }).click();
    await page.getByRole('heading', { level: 1, name: 'Hosts' }).waitFor();
    assert.equal(await page.getByRole('tab').count(), 0);
    const row = page.getByRole('row', { name: HOST });
    await waitFor(async () => (await row.locator('td').nth(5).textContent()) === 'Just now', '"Just now" as last connected');
    assert.equal(await row.locator('.zq-dot-lit').count(), 1, 'the dot is lit');

    const dialogs = await recordDialogs(page);
    await row.getByRole('button', { name: 'Terminal' }).click();
    await page.getByRole('tab', { name: HOST }).waitFor();
    await typeCommand(page, 'echo again-$((40+2))');
    await waitForScreenLine(page, 'again-42');
    assert.deepEqual(await dialogs(), [], 'no question on the second connect');

    await page.getByRole('button', { name: `Close ${HOST}` }).click();
    await page.getByRole('heading', { level: 1, name: 'Hosts' }).waitFor();
  });

  test('the known hosts page lists the trusted key; after forgetting it the next connect asks about the key again', async () => {
    assert.ok(trustedFingerprint, 'the key was trusted above');
    await page.getByRole('button', { name: 'Known hosts', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Known hosts' }).waitFor();
    const rows = page.locator('tbody tr');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 1);
    const [address, type, fingerprint] = await rows.first().locator('td').allTextContents();
    assert.match(address, new RegExp(`^(\\[127\\.0\\.0\\.1\\]:${sshd.port}|127\\.0\\.0\\.1:${sshd.port})$`));
    assert.equal(fingerprint, trustedFingerprint);
    assert.match(type, /\S/);

    await rows.first().getByRole('button', { name: 'Forget' }).click();
    const confirm = page.getByRole('dialog', { name: `Forget the key of ${address}?` });
    await confirm.waitFor();
    await confirm.getByRole('button', { name: 'Forget' }).click();
    await toast(page, 'Forgotten').waitFor();
    await page.getByText('No trusted keys yet: they\'re added when you trust a server the first time you connect.').waitFor();
    assert.equal(await rows.count(), 0);

    await page.getByRole('button', { name: 'Hosts', exact: true }).click();
    const dialogs = await recordDialogs(page);
    await page.getByRole('row', { name: HOST }).getByRole('button', { name: 'Terminal' }).click();
    const hostKey = page.getByRole('dialog', { name: 'Unknown host key' });
    await hostKey.waitFor();
    assert.match(await hostKey.locator('.zq-fingerprint').textContent(), new RegExp(` ${trustedFingerprint.replace(/[+/]/g, '\\$&')}$`));
    // The password is remembered: the key is the only question.
    assert.deepEqual(await dialogs(), ['Unknown host key']);
    await hostKey.getByRole('button', { name: 'Cancel' }).click();
    await hostKey.waitFor({ state: 'detached' });
    await sleep(300);
    assert.equal(await page.getByRole('tab').count(), 0, 'no terminal after Cancel');
    await page.getByRole('button', { name: 'Known hosts', exact: true }).click();
    await page.getByText('No trusted keys yet', { exact: false }).waitFor();
  });
});

describe('keys: generate, rename, copy and delete', () => {
  let app;
  let page;
  let errors = [];
  let tools;
  before(async () => {
    // The program puts text on the clipboard with the desktop's own tool,
    // wl-copy before any other; a stand-in found first on the search path
    // records what it gets.
    tools = await mkdtemp(path.join(tmpdir(), 'zq-tools-'));
    writeFileSync(path.join(tools, 'wl-copy'), `#!/bin/sh\necho "$#" > '${tools}/args'\ncat > '${tools}/clip'\n`, { mode: 0o755 });
    app = await startApp({ env: { PATH: `${tools}:/usr/bin:/bin` } });
    page = await app.open();
    page.setDefaultTimeout(10_000);
    errors = pageErrors(page);
  });
  after(async () => {
    await app?.stop();
    await rm(tools, { recursive: true, force: true });
    assert.deepEqual(errors, [], 'uncaught errors in the page');
  });

  test('an ED25519 key with a passphrase is generated, renamed and deleted', async () => {
    await page.getByRole('button', { name: 'Keys', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Keys' }).waitFor();
    await page.getByText('No keys yet. Generate one, or import a key file you already have.').waitFor();

    await page.getByRole('button', { name: 'Generate key' }).click();
    const dialog = page.getByRole('dialog', { name: 'Generate a key' });
    await dialog.waitFor();
    // A name is needed.
    await dialog.getByRole('button', { name: 'Generate' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Give the key a name.' }).waitFor();
    await dialog.getByLabel('Name').fill('laptop');
    assert.equal(await dialog.getByLabel('Type').inputValue(), 'ed25519');
    await dialog.getByLabel('Comment').fill('me@test');
    await dialog.getByLabel('Passphrase (optional)').fill('key-pass-1');
    await dialog.getByRole('button', { name: 'Generate' }).click();
    await toast(page, 'Key generated — copy its public key to your server').waitFor();
    await dialog.waitFor({ state: 'detached' });

    const row = page.getByRole('row', { name: 'laptop' });
    await row.waitFor();
    const [name, type, fingerprint, passphrase] = await row.locator('td').allTextContents();
    assert.deepEqual([name, type, passphrase], ['laptop', 'ED25519', 'Yes']);
    assert.match(fingerprint, /^SHA256:[A-Za-z0-9+/]{43}$/);

    // F2 on the focused row renames.
    await row.locator('td').first().click();
    await page.keyboard.press('F2');
    const rename = page.getByRole('dialog', { name: 'Rename laptop' });
    await rename.waitFor();
    assert.equal(await rename.getByLabel('New name').inputValue(), 'laptop');
    await rename.getByLabel('New name').fill('work laptop');
    await rename.getByRole('button', { name: 'Rename' }).click();
    await toast(page, 'Renamed').waitFor();
    const renamed = page.getByRole('row', { name: 'work laptop' });
    await renamed.waitFor();
    assert.equal(await renamed.locator('td').nth(2).textContent(), fingerprint, 'the same key');
    assert.equal(await page.locator('tbody tr').count(), 1);

    // The public key goes to the desktop clipboard, in the one-line form servers take.
    await renamed.getByRole('button', { name: 'Copy public key' }).click();
    await toast(page, 'Public key copied').waitFor();
    assert.equal(readFileSync(path.join(tools, 'args'), 'utf8'), '0\n', 'wl-copy runs without arguments');
    assert.match(readFileSync(path.join(tools, 'clip'), 'utf8'), /^ssh-ed25519 AAAAC3NzaC1lZDI1NTE5[A-Za-z0-9+/=]+ me@test\n?$/);

    await renamed.getByRole('button', { name: 'Delete' }).click();
    const confirm = page.getByRole('dialog', { name: 'Delete the key work laptop?' });
    await confirm.waitFor();
    // A dangerous question starts on Cancel.
    assert.equal(await confirm.getByRole('button', { name: 'Cancel' }).evaluate((el) => el === document.activeElement), true);
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await toast(page, 'Key deleted').waitFor();
    await page.getByText('No keys yet. Generate one, or import a key file you already have.').waitFor();
    assert.equal(await page.locator('tbody tr').count(), 0);
  });
});

describe('the keyboard on the hosts page', () => {
  let app;
  let page;
  let errors = [];
  before(async () => {
    app = await startApp();
    page = await app.open();
    page.setDefaultTimeout(10_000);
    errors = pageErrors(page);
    // Nothing listens on port 1: a connect that reached the network would fail
    // with an error instead of asking for the password.
    await saveUnreachableHosts(page, ['alpha', 'bravo', 'charlie']);
  });
  after(async () => {
    await app?.stop();
    assert.deepEqual(errors, [], 'uncaught errors in the page');
  });

  const focusedRow = () => page.evaluate(() => document.activeElement?.closest('tr')?.getAttribute('aria-label') ?? null);

  test('"?" and F1 open the shortcuts overlay and Escape closes it', async () => {
    const overlay = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    for (const key of ['?', 'F1']) {
      await page.getByRole('heading', { level: 1, name: 'Hosts' }).click();
      await page.keyboard.press(key);
      await overlay.waitFor();
      await page.keyboard.press('Escape');
      await overlay.waitFor({ state: 'detached' });
    }
  });

  test('arrows move along the rows, Enter connects, F2 edits, Ctrl+N makes a host; Escape closes each dialog', async () => {
    // Nothing focused: the first arrow goes to the first row.
    await page.getByRole('heading', { level: 1, name: 'Hosts' }).click();
    // The rows in the order the table shows them.
    const names = await page.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => tr.getAttribute('aria-label')));
    assert.deepEqual([...names].sort(), ['alpha', 'bravo', 'charlie']);
    const steps = [
      // key, index of the focused row after it
      ['ArrowDown', 0],
      ['ArrowDown', 1],
      ['ArrowDown', 2],
      ['ArrowDown', 2],
      ['ArrowUp', 1],
      ['Home', 0],
      ['End', 2],
      ['ArrowUp', 1],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      assert.equal(await focusedRow(), names[want], `after ${key}`);
    }
    const middle = names[1];

    const dialogs = [
      // key, dialog it opens
      ['Enter', `Password for someone@${middle}`],
      ['F2', `Edit ${middle}`],
      ['Control+n', 'New host'],
    ];
    for (const [key, title] of dialogs) {
      await page.keyboard.press(key);
      const dialog = page.getByRole('dialog', { name: title });
      await dialog.waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('dialog').count(), 0, `nothing left open after ${key}`);
      // The focus goes back to the row.
      assert.equal(await focusedRow(), middle, `focus after closing ${title}`);
    }
    // Escape closed the password question: no terminal was opened.
    assert.equal(await page.getByRole('tab').count(), 0);
  });
});

describe('terminal specifics', { skip: why || false }, () => {
  let sshd;
  let app;
  let page;
  let errors = [];
  before(async () => {
    sshd = await startSshd();
    app = await startApp();
    page = await app.open();
    page.setDefaultTimeout(10_000);
    errors = pageErrors(page);
    await openShellTab(page, sshd, SSH_USER, SSH_PASSWORD);
  });
  after(async () => {
    await app?.stop();
    await sshd?.stop();
    assert.deepEqual(errors, [], 'uncaught errors in the page');
  });

  test('Ctrl+C reaches the shell', async () => {
    await typeCommand(page, 'sleep 60; echo slept');
    await sleep(300);
    const started = Date.now();
    await page.keyboard.press('Control+c');
    // The shell's new prompt, before typing on.
    await waitFor(async () => (await screenLines(page)).filter((l) => l !== '').at(-1) === '$', 'a new prompt');
    await typeCommand(page, 'echo int-$((3+4))');
    await waitForScreenLine(page, 'int-7', 5000);
    assert.ok(Date.now() - started < 5000);
    assert.ok(!(await screenLines(page)).includes('slept'), 'the sleep was stopped, not finished');
  });

  test('pasting three lines asks first; Cancel pastes nothing, Paste runs them', async () => {
    const paste = (text) => shownTerminal(page).evaluate((el, t) => {
      const data = new DataTransfer();
      data.setData('text/plain', t);
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, text);
    const lines = 'echo p-$((1+1))\necho p-$((1+2))\necho p-$((1+3))\n';

    await paste(lines);
    let confirm = page.getByRole('dialog', { name: 'Paste 3 lines?' });
    await confirm.waitFor();
    assert.equal(await confirm.locator('.zq-paste-preview').textContent(), lines.trimEnd());
    assert.match(await confirm.innerText(), /The shell may run each line as soon as it is pasted\./);
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await confirm.waitFor({ state: 'detached' });
    await sleep(500);
    assert.ok(!(await screenLines(page)).some((l) => l.includes('p-$((1+1))')), 'nothing pasted after Cancel');

    await paste(lines);
    confirm = page.getByRole('dialog', { name: 'Paste 3 lines?' });
    await confirm.waitFor();
    await confirm.getByRole('button', { name: 'Paste' }).click();
    // Each line runs as it arrives; the shell's prompt may come before the output.
    for (const want of ['p-2', 'p-3', 'p-4']) await waitForScreenLine(page, new RegExp(`^(\\$ )?${want}$`));
  });

  test('the shell ending shows "— Session ended —"; Connect again opens a live tab in its place', async () => {
    await typeCommand(page, 'exit');
    await waitForScreenLine(page, '— Session ended —');
    await page.getByRole('status', { name: 'Session' }).filter({ hasText: /^Ended/ }).waitFor();
    await page.getByRole('button', { name: 'Connect again' }).waitFor();
    // The tab stays until closed.
    assert.equal(await page.getByRole('tab', { name: 'shell' }).count(), 1);

    // Connect again: the saved password and the trusted key ask nothing; the
    // ended tab gives way to a live one.
    const dialogs = await recordDialogs(page);
    await page.getByRole('button', { name: 'Connect again' }).click();
    await page.getByRole('status', { name: 'Session' }).filter({ hasText: 'Connected to shell' }).waitFor();
    assert.equal(await page.getByRole('tab', { name: 'shell' }).count(), 1);
    await typeCommand(page, 'echo back-$((5*5))');
    await waitForScreenLine(page, 'back-25');
    assert.ok(!(await screenLines(page)).includes('— Session ended —'), 'a fresh terminal');
    assert.deepEqual(await dialogs(), []);
  });
});
