// What the journeys share: waiting, reading the shown terminal, typing into it,
// and watching the page's dialogs, toasts and uncaught errors.

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(check, what, limitMs = 10_000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/** The lines of the shown terminal (the active tab's), as the DOM renderer draws them, without trailing blanks. */
export function screenLines(page) {
  return page.evaluate(() => {
    // Hidden tabs keep their terminals, laid out but marked hidden.
    const rows = document.querySelector('.zq-term-area .zq-term:not([hidden]) .xterm-rows');
    if (!rows) return [];
    return [...rows.children].map((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd());
  });
}

/** Waits until a line of the shown terminal is exactly `text` (or matches it, a RegExp); returns all lines. */
export async function waitForScreenLine(page, text, limitMs = 10_000) {
  let last = [];
  const match = typeof text === 'string' ? (l) => l === text : (l) => text.test(l);
  try {
    return await waitFor(async () => {
      last = await screenLines(page);
      return last.some(match) && last;
    }, `the line ${text} in the terminal`, limitMs);
  } catch (err) {
    err.message += `\nscreen:\n${last.join('\n')}`;
    throw err;
  }
}

/**
 * The input of the shown terminal (the active tab's). Hidden tabs keep their
 * terminals; the widget's input is a zero-size field until it first draws,
 * so it is found by the tab's own hidden mark rather than by its size.
 */
export function shownTerminal(page) {
  return page.locator('.zq-term-area .zq-term:not([hidden]) .xterm-helper-textarea');
}

/** Types a command line into the shown terminal. */
export async function typeCommand(page, text) {
  await shownTerminal(page).focus();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

/** Records every dialog that appears from now on, by its title. */
export async function recordDialogs(page) {
  await page.evaluate(() => {
    window.__dialogs = [];
    if (window.__dialogsWatched) return;
    window.__dialogsWatched = true;
    const seen = new WeakSet();
    const look = () => {
      for (const d of document.querySelectorAll('[role=dialog]')) {
        if (seen.has(d)) continue;
        seen.add(d);
        window.__dialogs.push(d.querySelector('h2')?.textContent ?? '?');
      }
    };
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true });
  });
  return () => page.evaluate(() => window.__dialogs);
}

/** Uncaught errors of the page, collected from now on. */
export function pageErrors(page) {
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  return errors;
}

export function toast(page, text) {
  return page.locator('.zq-toast', { hasText: text });
}

/** Records the text of every toast shown from now on. */
export async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    // A toast already shown is not counted.
    window.__toastsSeen = window.__toastsSeen ?? new WeakSet();
    const seen = window.__toastsSeen;
    for (const t of document.querySelectorAll('.zq-toast')) seen.add(t);
    if (window.__toastsWatched) return;
    window.__toastsWatched = true;
    new MutationObserver(() => {
      for (const t of document.querySelectorAll('.zq-toast')) {
        if (seen.has(t)) continue;
        seen.add(t);
        window.__toasts.push(t.textContent);
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  return () => page.evaluate(() => window.__toasts);
}

/** Saves hosts that point nowhere (port 1) and reloads the page until it lists all of them. */
export async function saveUnreachableHosts(page, names) {
  await page.evaluate(async (list) => {
    for (const name of list) {
      await window.go.sites.Sites.SaveHost({
        id: '', name, address: '127.0.0.1', port: 1, user: 'someone', protocol: 'ssh', auth: 'password',
      }, '', false);
    }
  }, names);
  // The page fetches the hosts when it loads.
  await page.reload();
  await page.locator('.zq-page-head .zq-muted', { hasText: new RegExp(`^${names.length} saved hosts$`) }).waitFor();
}

/** Saves the host "shell" on the test sshd with its password, connects, trusts its key and waits for the tab. */
export async function openShellTab(page, sshd, user, password) {
  await page.evaluate(async ({ port, user, password }) => {
    await window.go.sites.Sites.SaveHost({
      id: '', name: 'shell', address: '127.0.0.1', port, user, protocol: 'ssh', auth: 'password',
    }, password, true);
  }, { port: sshd.port, user, password });
  await page.reload();
  await page.getByRole('row', { name: 'shell' }).getByRole('button', { name: 'Terminal' }).click();
  const hostKey = page.getByRole('dialog', { name: 'Unknown host key' });
  await hostKey.waitFor();
  await hostKey.getByRole('button', { name: 'Trust and connect' }).click();
  await page.getByRole('tab', { name: 'shell' }).waitFor();
}
