// Screenshots of the page in chromium, against the real program and a real
// sshd: the hosts page empty and with hosts, the host editor, a row's menu,
// the panel import dialog, the connect prompts (password, unknown host key),
// a terminal tab, the keys and known hosts pages, the help page and the
// shortcuts overlay, in the light and the dark theme, at 1280×800 and 720×800.
//
//   node shots.mjs [output folder]     (default /work/shots/browser)
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { startApp } from './harness.mjs';
import { SSH_PASSWORD, SSH_USER, startSshd } from './sshd.mjs';

const out = path.resolve(process.argv[2] ?? '/work/shots/browser');
const SIZES = [[1280, 800], [720, 800]];
const THEMES = ['light', 'dark'];

function host(name, address, group, user = 'deploy', protocol = 'ssh', port = 22) {
  return {
    id: '', name, address, port, user, protocol, auth: 'password', group, tags: [], notes: '',
    lastConnected: '0001-01-01T00:00:00Z', created: '0001-01-01T00:00:00Z', updated: '0001-01-01T00:00:00Z',
  };
}

await mkdir(out, { recursive: true });
const sshd = await startSshd();
const app = await startApp();
const { page } = app;
try {
  await page.goto(app.link);
  await page.locator('.zq-version').waitFor();

  const shoot = async (state, prepare) => {
    for (const theme of THEMES) {
      for (const [width, height] of SIZES) {
        await page.emulateMedia({ colorScheme: theme });
        await page.setViewportSize({ width, height });
        await prepare?.();
        await page.evaluate(() => document.fonts.ready);
        const file = path.join(out, `${state}-${theme}-${width}x${height}.png`);
        await page.screenshot({ path: file });
        console.log(file);
      }
    }
  };

  await shoot('hosts-empty');

  await page.evaluate(async (hosts) => {
    for (const h of hosts) await window.go.sites.Sites.SaveHost(h, '', false);
  }, [
    host('web-01', '203.0.113.10', 'Production'),
    host('web-02', '203.0.113.11', 'Production'),
    host('db-main', '198.51.100.7', 'Databases', 'postgres'),
    host('files', 'ftp.example.net', 'Customers', 'upload', 'ftps', 21),
    host('backup', '192.0.2.44', ''),
  ]);
  // Searching for "" again fetches the saved hosts.
  const search = page.getByRole('searchbox', { name: 'Search hosts' });
  await search.fill('x');
  await search.fill('');
  await page.getByRole('button', { name: 'Production (2)' }).waitFor();
  await shoot('hosts-saved');

  const closeDialog = async () => {
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  };
  await page.getByRole('region', { name: 'Add a new host' }).getByRole('button', { name: 'New host' }).click();
  await page.getByRole('dialog', { name: 'New host' }).waitFor();
  await shoot('editor');
  await closeDialog();

  await shoot('row-menu', async () => {
    if (await page.getByRole('menu').count() === 0) {
      await page.getByRole('row', { name: 'db-main' }).locator('td').first().click();
      await page.keyboard.press('Shift+F10');
      await page.getByRole('menu').waitFor();
    }
  });
  await page.keyboard.press('Escape');

  await page.getByRole('button', { name: 'Import from ZQ Panel' }).first().click();
  await page.getByRole('dialog', { name: 'Import from ZQ Panel' }).waitFor();
  await shoot('panel-import');
  await closeDialog();

  // The connect prompts and a terminal tab, against the test sshd.
  await page.evaluate(async (h) => { await window.go.sites.Sites.SaveHost(h, '', false); },
    host('test-box', '127.0.0.1', 'Lab', SSH_USER, 'ssh', sshd.port));
  await search.fill('x');
  await search.fill('');
  await page.getByRole('row', { name: 'test-box' }).getByRole('button', { name: 'Terminal' }).click();
  const ask = page.getByRole('dialog', { name: `Password for ${SSH_USER}@test-box` });
  await ask.waitFor();
  await shoot('prompt-password');
  await ask.getByLabel(`Password for ${SSH_USER}@test-box`).fill(SSH_PASSWORD);
  await ask.getByRole('button', { name: 'Connect' }).click();
  const hostKey = page.getByRole('dialog', { name: 'Unknown host key' });
  await hostKey.waitFor();
  await shoot('prompt-hostkey');
  await hostKey.getByRole('button', { name: 'Trust and connect' }).click();
  await page.getByRole('tab', { name: 'test-box' }).waitFor();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator('.zq-term-area .xterm-helper-textarea').first().focus();
  await page.keyboard.type('ls -la /etc | head -n 40; printf "\\033[1;32mgreen\\033[0m \\033[1;34mblue\\033[0m\\n"');
  await page.keyboard.press('Enter');
  await page.waitForTimeout(1000);
  await shoot('terminal', () => page.waitForTimeout(300));
  await page.getByRole('button', { name: 'Close test-box' }).click();
  await page.getByRole('heading', { level: 1, name: 'Hosts' }).waitFor();

  await page.getByRole('button', { name: 'Keys', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Keys' }).waitFor();
  await shoot('keys-empty');
  await page.getByRole('button', { name: 'Generate key' }).click();
  const generate = page.getByRole('dialog', { name: 'Generate a key' });
  await generate.getByLabel('Name').fill('laptop');
  await generate.getByLabel('Comment').fill('me@example.org');
  await shoot('key-generate');
  await generate.getByRole('button', { name: 'Generate' }).click();
  await generate.waitFor({ state: 'detached' });
  await page.getByRole('row', { name: 'laptop' }).waitFor();
  await page.waitForTimeout(3500);  // the toast goes
  await shoot('keys');

  await page.getByRole('button', { name: 'Known hosts', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Known hosts' }).waitFor();
  await shoot('known-hosts');

  await page.getByRole('button', { name: 'Help', exact: true }).click();
  await page.getByRole('heading', { name: 'Help', level: 1 }).waitFor();
  await shoot('help');

  await page.getByRole('button', { name: 'Hosts', exact: true }).click();
  await shoot('shortcuts', async () => {
    if (await page.getByRole('dialog').count() === 0) {
      await page.keyboard.press('F1');
      await page.getByRole('dialog', { name: 'Keyboard shortcuts' }).waitFor();
    }
  });
} finally {
  await app.stop();
  await sshd.stop();
}
