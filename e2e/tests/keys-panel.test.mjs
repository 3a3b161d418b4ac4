// Journeys of the keys page and the hosts page that need no SSH server: a
// private key saved through the desktop's save dialog, hosts imported from a
// ZQ Panel over HTTPS, and the row list's type-ahead and context menu.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startApp } from '../harness.mjs';
import { pageErrors, recordToasts, saveUnreachableHosts, sleep, toast } from '../journey-helpers.mjs';
import { makeCA, startPanel } from '../panel-server.mjs';

/** The answer of the next `name` call of the page's bridge (start waiting before the action). */
function nextCall(page, name) {
  return page.waitForResponse((res) => res.url().endsWith('/zq/call') && (res.request().postData() ?? '').includes(`"${name}"`));
}

/** Every file below `dir`, as paths. */
function filesBelow(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) out.push(path.join(entry.parentPath ?? entry.path, entry.name));
  }
  return out;
}

describe('keys: export a private key through the save dialog', () => {
  let app;
  let page;
  let errors = [];
  let tools;
  let out;
  before(async () => {
    // Browser mode asks zenity (found on the search path) for the file to save
    // to. The stand-in records its arguments, NUL-separated, and answers the
    // path in `answer`, or exits 1 (a cancelled dialog) when `cancel` exists.
    tools = await mkdtemp(path.join(tmpdir(), 'zq-tools-'));
    out = await mkdtemp(path.join(tmpdir(), 'zq-export-'));
    writeFileSync(path.join(tools, 'zenity'), [
      '#!/bin/sh',
      `printf '%s\\0' "$@" > '${tools}/args'`,
      `[ -e '${tools}/cancel' ] && exit 1`,
      `cat '${tools}/answer'`,
      '',
    ].join('\n'), { mode: 0o755 });
    app = await startApp({ env: { PATH: `${tools}:/usr/bin:/bin` } });
    page = await app.open();
    page.setDefaultTimeout(10_000);
    errors = pageErrors(page);
    await page.getByRole('button', { name: 'Keys', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Keys' }).waitFor();
  });
  after(async () => {
    await app?.stop();
    await rm(tools, { recursive: true, force: true });
    await rm(out, { recursive: true, force: true });
    assert.deepEqual(errors, [], 'uncaught errors in the page');
  });

  const dialogArgs = () => readFileSync(path.join(tools, 'args'), 'utf8').split('\0').slice(0, -1);

  async function generate(name, passphrase) {
    await page.getByRole('button', { name: 'Generate key' }).click();
    const dialog = page.getByRole('dialog', { name: 'Generate a key' });
    await dialog.getByLabel('Name').fill(name);
    await dialog.getByLabel('Comment').fill('export@test');
    await dialog.getByLabel('Passphrase (optional)').fill(passphrase);
    await dialog.getByRole('button', { name: 'Generate' }).click();
    await dialog.waitFor({ state: 'detached' });
    const row = page.getByRole('row', { name });
    await row.waitFor();
    return { row, fingerprint: await row.locator('td').nth(2).textContent() };
  }

  test('the saved file is the key, readable by ssh-keygen, mode 0600, named after the key in the dialog', async () => {
    const cases = [
      // key name, passphrase, proposed file name, a file already there (its mode)
      { name: 'my laptop key', passphrase: '', proposed: 'my_laptop_key', existing: null },
      { name: 'ci deploy', passphrase: 'export-pass-1', proposed: 'ci_deploy', existing: 0o644 },
    ];
    for (const c of cases) {
      const { row, fingerprint } = await generate(c.name, c.passphrase);
      assert.match(fingerprint, /^SHA256:[A-Za-z0-9+/]{43}$/);
      const target = path.join(out, `${c.proposed}.key`);
      if (c.existing !== null) writeFileSync(target, 'old contents\n', { mode: c.existing });
      writeFileSync(path.join(tools, 'answer'), `${target}\n`);

      await row.getByRole('button', { name: 'Export' }).click();
      await toast(page, `Key saved to ${target}`).waitFor();

      assert.deepEqual(dialogArgs(),
        ['--file-selection', '--save', '--confirm-overwrite', '--filename', c.proposed, '--title', 'Save the private key']);
      assert.equal(statSync(target).mode & 0o777, 0o600, `${c.name}: mode`);
      const text = readFileSync(target, 'utf8');
      assert.match(text, /^-----BEGIN OPENSSH PRIVATE KEY-----\n[\s\S]+\n-----END OPENSSH PRIVATE KEY-----\n$/);
      // ssh-keygen reads the file as the key the page shows.
      const listed = execFileSync('/usr/bin/ssh-keygen', ['-lf', target], { encoding: 'utf8' });
      assert.equal(listed.split(' ')[1], fingerprint, `${c.name}: fingerprint`);
      // The public half, from the private key, with the passphrase it was made with:
      // the key is written as stored, still encrypted when it has a passphrase.
      const pub = execFileSync('/usr/bin/ssh-keygen', ['-y', '-P', c.passphrase, '-f', target], { encoding: 'utf8' });
      assert.match(pub, /^ssh-ed25519 AAAAC3NzaC1lZDI1NTE5[A-Za-z0-9+/=]+/);
      if (c.passphrase !== '') {
        assert.throws(() => execFileSync('/usr/bin/ssh-keygen', ['-y', '-P', '', '-f', target], { stdio: 'pipe' }),
          'an encrypted key does not open without its passphrase');
      }
    }
    // Nothing else was left in the folder (no temporary files).
    assert.deepEqual(readdirSync(out).sort(), ['ci_deploy.key', 'my_laptop_key.key']);
  });

  test('a cancelled dialog writes nothing and shows nothing', async () => {
    writeFileSync(path.join(tools, 'cancel'), '');
    writeFileSync(path.join(tools, 'args'), '');
    const before = readdirSync(out).sort();
    const row = page.getByRole('row', { name: 'my laptop key' });
    const toasts = await recordToasts(page);
    const answered = nextCall(page, 'sites.Sites.ExportKey');
    await row.getByRole('button', { name: 'Export' }).click();
    const res = await answered;
    assert.equal(res.status(), 200);
    assert.deepEqual(await res.json(), { result: '' });
    assert.equal(dialogArgs()[4], 'my_laptop_key', 'the dialog was shown');
    // Give the page the time to draw whatever it would draw.
    await sleep(500);
    assert.deepEqual(await toasts(), [], 'no toast');
    assert.equal(await page.getByRole('alert').count(), 0, 'no warning');
    assert.deepEqual(readdirSync(out).sort(), before);
  });
});

describe('hosts imported from a ZQ Panel', () => {
  const token = `zq_${'0123456789abcdef'.repeat(3)}`;
  let panel;
  let app;
  let page;
  let errors = [];
  let trust;
  before(async () => {
    panel = await startPanel();
    panel.token = token;
    panel.accounts = [
      { username: 'shop', email: 'shop@shop.example', status: 'active', domains: ['shop.example', 'www.shop.example'], server: 's1.example.com' },
      { username: 'blog', email: '', status: 'active', domains: ['blog.example'], server: 'localhost' },
      { username: 'wiki', status: 'suspended', domains: [] },
    ];
    // The program trusts the roots in SSL_CERT_FILE. At first that file holds
    // another CA, so the panel's certificate is not trusted.
    const other = await makeCA(panel.dir, 'other');
    trust = path.join(panel.dir, 'trusted.pem');
    copyFileSync(other.cert, trust);
    app = await startApp({ env: { SSL_CERT_FILE: trust } });
    page = await app.open();
    page.setDefaultTimeout(15_000);
    errors = pageErrors(page);
  });
  after(async () => {
    await app?.stop();
    await panel?.stop();
    assert.deepEqual(errors, [], 'uncaught errors in the page');
  });

  async function openDialog() {
    await page.getByRole('button', { name: 'Import from ZQ Panel' }).click();
    const dialog = page.getByRole('dialog', { name: 'Import from ZQ Panel' });
    await dialog.waitFor();
    return dialog;
  }

  async function fill(dialog, address, tokenText) {
    await dialog.getByLabel('Your ZQ Panel’s address').fill(address);
    await dialog.getByLabel('API token').fill(tokenText);
  }

  test('an untrusted certificate, then three imports: all accounts, the new one, nothing new', async (t) => {
    const address = `localhost:${panel.port}`;

    // A malformed token is refused by the page: nothing reaches the panel.
    let dialog = await openDialog();
    await fill(dialog, address, token.toUpperCase().replace('ZQ_', 'zq_'));
    await dialog.getByRole('button', { name: 'Import accounts' }).click();
    await dialog.getByRole('alert').filter({ hasText: /^An ZQ Panel API token starts with zq_ and has 48 more characters/ }).waitFor();
    assert.equal(panel.requests.length, 0);

    // The certificate's CA is not trusted: the exchange fails and says so, no
    // request is made (so the token never left), nothing is saved.
    await dialog.getByLabel('API token').fill(`  ${token}  `);
    await dialog.getByRole('button', { name: 'Import accounts' }).click();
    const failure = dialog.getByRole('alert').filter({ hasText: /^Could not reach ZQ Panel: / });
    await failure.waitFor();
    const failureText = await failure.textContent();
    assert.match(failureText, /certificate/i);
    t.diagnostic(failureText);
    assert.equal(panel.requests.length, 0, 'no request over an untrusted connection');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('No hosts yet. Add one above, or import your accounts from ZQ Panel.').waitFor();

    // Now the panel's CA is trusted.
    copyFileSync(panel.caFile, trust);
    dialog = await openDialog();
    await fill(dialog, address, `  ${token}  `);
    await dialog.getByRole('button', { name: 'Import accounts' }).click();
    await toast(page, 'Imported 3 accounts').waitFor();
    await dialog.waitFor({ state: 'detached' });

    assert.equal(panel.requests.length, 1);
    const [req] = panel.requests;
    assert.equal(req.method, 'GET');
    assert.equal(req.url, '/v1/accounts');
    assert.equal(req.headers.authorization, `Bearer ${token}`, 'the trimmed token as a bearer token');
    assert.equal(req.headers.accept, 'application/json');
    assert.equal(req.headers['user-agent'], 'Zenquor-Connect/1.0');
    assert.equal(req.headers.host, `api.localhost:${panel.port}`);

    const group = 'ZQ Panel · localhost';
    const want = [
      // name, address cell, user, group
      ['shop', 's1.example.com:22', 'shop', group],
      ['blog', 'localhost:22', 'blog', group],
      ['wiki', 'localhost:22', 'wiki', group],
    ];
    for (const [name, addr, user, grp] of want) {
      // The list is fetched again after the toast.
      const row = page.getByRole('row', { name, exact: true });
      await row.waitFor();
      const cells = await row.locator('td').allTextContents();
      assert.deepEqual([cells[0].trim(), cells[1], cells[2], cells[4]], [name, addr, user, grp], name);
    }
    await page.locator('.zq-page-head .zq-muted', { hasText: /^3 saved hosts across 1 group$/ }).waitFor();

    // One more account on the panel: only it is new.
    panel.accounts.push({ username: 'shop2', domains: ['two.example'], server: 'localhost' });
    dialog = await openDialog();
    await fill(dialog, address, token);
    await dialog.getByRole('button', { name: 'Import accounts' }).click();
    await toast(page, 'Imported 1 account (3 already saved)').waitFor();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('row', { name: 'shop2', exact: true }).waitFor();

    dialog = await openDialog();
    await fill(dialog, `https://api.localhost:${panel.port}/v1`, token);
    await dialog.getByRole('button', { name: 'Import accounts' }).click();
    await toast(page, 'Nothing new to import').waitFor();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.locator('tbody tr').count(), 4);
    assert.equal(panel.requests.length, 3);
    for (const r of panel.requests) assert.equal(r.headers.authorization, `Bearer ${token}`);
  });

  test('the token is kept in the keychain, and in no file in the clear', async () => {
    // The secret service holds it under the API host's name.
    const found = execFileSync('/usr/bin/secret-tool', ['lookup', 'username', 'panel/api.localhost/token'], {
      env: app.env, encoding: 'utf8',
    });
    assert.equal(found, token);
    // No file of the program's, nor of the keyring's (which encrypts its
    // secrets with the login password), holds the token.
    const roots = ['config', 'data', 'cache', 'home'].map((d) => path.join(app.dir, d));
    const files = roots.filter(existsSync).flatMap(filesBelow);
    assert.ok(files.some((f) => f.endsWith('hosts.json')), `the program's files are among those read: ${files.join(', ')}`);
    const hex = token.slice(3);
    for (const f of files) {
      const bytes = readFileSync(f);
      assert.ok(!bytes.includes(hex), `${f} holds the token`);
      assert.ok(!bytes.includes(Buffer.from(hex, 'utf16le')), `${f} holds the token (UTF-16)`);
    }
    // Nor does the program's output.
    assert.ok(app.program.log.text.length > 0, 'the output is read');
    assert.ok(!app.program.log.text.includes(hex), 'the program wrote the token out');
  });
});

describe('the hosts list by keyboard: type-ahead and the row menu', () => {
  let app;
  let page;
  let errors = [];
  before(async () => {
    app = await startApp();
    page = await app.open();
    page.setDefaultTimeout(10_000);
    errors = pageErrors(page);
    // Nothing listens on port 1, so nothing here can reach a server.
    await saveUnreachableHosts(page, ['web-01', 'db2', 'Web-02', 'staging', 'dev', 'db1']);
  });
  after(async () => {
    await app?.stop();
    assert.deepEqual(errors, [], 'uncaught errors in the page');
  });

  const focusedRow = () => page.evaluate(() => document.activeElement?.closest('tr')?.getAttribute('aria-label') ?? null);
  const rowIsFocused = () => page.evaluate(() => document.activeElement?.tagName === 'TR');

  test('typed letters move the focus to the next host whose name begins with them', async () => {
    const names = await page.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => tr.getAttribute('aria-label')));
    assert.deepEqual(names, ['db1', 'db2', 'dev', 'staging', 'web-01', 'Web-02']);
    await page.getByRole('row', { name: 'db1' }).locator('td').first().click();
    assert.equal(await focusedRow(), 'db1');
    const steps = [
      // typed quickly as one word, focused row after it
      ['w', 'web-01'],
      ['w', 'Web-02'], // one letter again walks on
      ['ddd', 'dev'], // db1, db2, dev
      ['st', 'staging'],
      ['de', 'dev'], // from the current row on, wrapping
      ['x', 'dev'], // no match: the focus stays
      ['WEB-02', 'Web-02'], // case is ignored
      ['dB', 'db1'],
    ];
    for (const [word, want] of steps) {
      await page.keyboard.type(word);
      assert.equal(await focusedRow(), want, `after typing ${word}`);
      assert.ok(await rowIsFocused(), 'the row itself has the focus');
      // A longer pause than the type-ahead's 0.8 s starts a new word.
      await sleep(900);
    }
    assert.equal(await page.getByRole('dialog').count(), 0, 'typing opened nothing');
  });

  test('Shift+F10 and the context-menu key open the row menu; arrows, a letter and Enter run an item; Escape gives the focus back', async () => {
    const row = page.getByRole('row', { name: 'dev' });
    await row.locator('td').first().click();
    const menu = page.getByRole('menu', { name: 'Actions for dev' });
    const focusedItem = () => page.evaluate(() => (document.activeElement?.getAttribute('role') === 'menuitem'
      ? document.activeElement.textContent : null));
    const labelOf = async () => (await focusedItem())?.replace(/(Enter|F2|Del(ete)?)$/, '').trim();

    for (const key of ['Shift+F10', 'ContextMenu']) {
      await page.keyboard.press(key);
      await menu.waitFor();
      const items = await menu.getByRole('menuitem').allTextContents();
      assert.equal(items.length, 4, `${key}: ${items.join(' | ')}`);
      assert.deepEqual(items.map((t) => /^(Terminal|Files|Edit|Delete)/.exec(t)?.[1]), ['Terminal', 'Files', 'Edit', 'Delete']);
      assert.equal(await labelOf(), 'Terminal', `${key}: the first item has the focus`);
      // Opened from the keyboard: at the row's leading edge, just below it.
      const [m, r] = [await menu.boundingBox(), await row.boundingBox()];
      assert.ok(Math.abs(m.x - Math.max(8, r.x)) <= 2, `${key}: menu at x ${m.x}, row at ${r.x}`);
      assert.ok(Math.abs(m.y - (r.y + r.height)) <= 2, `${key}: menu at y ${m.y}, row ends at ${r.y + r.height}`);
      // Arrows wrap.
      for (const [press, want] of [['ArrowUp', 'Delete'], ['ArrowDown', 'Terminal'], ['End', 'Delete'], ['Home', 'Terminal']]) {
        await page.keyboard.press(press);
        assert.equal(await labelOf(), want, `${key}, ${press}`);
      }
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      assert.equal(await focusedRow(), 'dev', `${key}: Escape gives the focus back to the row`);
      assert.ok(await rowIsFocused());
      assert.equal(await page.getByRole('dialog').count(), 0);
    }

    // Arrow Down twice and Enter: "Edit" opens the editor; the menu is gone.
    await page.keyboard.press('Shift+F10');
    await menu.waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await labelOf(), 'Edit');
    await page.keyboard.press('Enter');
    const editor = page.getByRole('dialog', { name: 'Edit dev' });
    await editor.waitFor();
    assert.equal(await menu.count(), 0);
    await page.keyboard.press('Escape');
    await editor.waitFor({ state: 'detached' });
    assert.equal(await focusedRow(), 'dev');

    // A letter goes to the item that begins with it; Enter runs it.
    await page.keyboard.press('ContextMenu');
    await menu.waitFor();
    await page.keyboard.press('d');
    assert.equal(await labelOf(), 'Delete');
    await page.keyboard.press('Enter');
    const confirm = page.getByRole('dialog', { name: 'Delete dev?' });
    await confirm.waitFor();
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await toast(page, 'Host deleted').waitFor();
    await page.locator('.zq-page-head .zq-muted', { hasText: /^5 saved hosts$/ }).waitFor();
    assert.equal(await page.getByRole('row', { name: 'dev' }).count(), 0);
  });
});
