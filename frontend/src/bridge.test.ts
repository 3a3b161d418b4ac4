import { describe, expect, it } from 'vitest';
import {
  APP_METHODS, SITES_METHODS, STILL_STARTING, app, errorText, isBrowserMode, onEvent, onTermEnd, onTermOutput,
  onTransfers, openURL, sites,
} from './bridge';
import { installBridge } from './test/fakeBridge';

describe('bridge calls', () => {
  it('fails at once with the starting message while window.go is missing', async () => {
    await expect(app.Version()).rejects.toThrow(STILL_STARTING);
    await expect(sites.Hosts('')).rejects.toThrow(STILL_STARTING);
    expect(STILL_STARTING).toBe('ZQ is still starting — try again in a moment.');
  });

  it('fails the same way when the package exists but the method does not', async () => {
    window.go = { main: { App: {} } };
    const err = await app.Connect({ hostId: 'a', password: '', passphrase: '', remember: false, cols: 120, rows: 32, dir: '' })
      .catch((e: unknown) => e);
    expect(errorText(err)).toBe(STILL_STARTING);
  });

  it('holds the 57 + 19 method names, each once', () => {
    expect(APP_METHODS).toHaveLength(57);
    expect(SITES_METHODS).toHaveLength(19);
    expect(new Set(APP_METHODS).size).toBe(57);
    expect(new Set(SITES_METHODS).size).toBe(19);
  });

  it('reaches every bound method under its package, type and name', async () => {
    const bridge = installBridge();
    const api = app as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;
    const sapi = sites as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;
    for (const name of APP_METHODS) await api[name]('x', 1);
    for (const name of SITES_METHODS) await sapi[name]('y');
    expect(bridge.calls.map((c) => c.path)).toEqual([
      ...APP_METHODS.map((n) => 'main.App.' + n),
      ...SITES_METHODS.map((n) => 'sites.Sites.' + n),
    ]);
  });

  it.each([
    ['main.App.Resize', () => app.Resize('0a1b2c3d4e5f', 100, 40), ['0a1b2c3d4e5f', 100, 40]],
    ['main.App.Upload', () => app.Upload('c1', ['/home/u/a.txt', '/home/u/b'], '/var/www'), ['c1', ['/home/u/a.txt', '/home/u/b'], '/var/www']],
    ['main.App.ClearFinished', () => app.ClearFinished(), []],
    ['sites.Sites.Hosts', () => sites.Hosts('web'), ['web']],
    ['sites.Sites.GenerateKey', () => sites.GenerateKey('laptop', 'rsa', 4096, 'me@pc', ''), ['laptop', 'rsa', 4096, 'me@pc', '']],
    ['sites.Sites.ImportFromPanel', () => sites.ImportFromPanel('panel.test', 'tok', ''), ['panel.test', 'tok', '']],
  ] as const)('%s gets its arguments in order', async (path, invoke, args) => {
    const bridge = installBridge();
    await invoke();
    expect(bridge.calls).toEqual([{ path, args }]);
  });

  it('resolves to the method result', async () => {
    installBridge({ 'main.App.Version': () => '1.2.3', 'sites.Sites.Groups': () => [{ name: 'web', count: 2 }] });
    await expect(app.Version()).resolves.toBe('1.2.3');
    await expect(sites.Groups()).resolves.toEqual([{ name: 'web', count: 2 }]);
  });

  it('turns a shell that throws instead of rejecting into a rejection', async () => {
    window.go = { main: { App: { Version: () => { throw new Error('boom'); } } } };
    await expect(app.Version()).rejects.toThrow('boom');
  });
});

describe('errorText', () => {
  it.each([
    [new Error('Can\'t connect to “web”: wrong user name, password or key'), 'Can\'t connect to “web”: wrong user name, password or key'],
    ['This session has ended.', 'This session has ended.'],
    [new TypeError('x is undefined'), 'x is undefined'],
    [404, '404'],
    [null, 'null'],
  ])('%o shows as %s', (err, text) => {
    expect(errorText(err)).toBe(text);
  });

  it('shows a plain-text rejection from the program as it came', async () => {
    installBridge({ 'main.App.Write': () => Promise.reject('This session has ended.') });
    const err = await app.Write('abc', 'ls\r').catch((e: unknown) => e);
    expect(errorText(err)).toBe('This session has ended.');
  });
});

describe('events', () => {
  it('delivers values as separate arguments until removed', () => {
    const bridge = installBridge();
    const got: unknown[][] = [];
    const off = onEvent('moved', (...data) => got.push(data));
    bridge.emit('moved', 'Moved 3 files', 7);
    off();
    bridge.emit('moved', 'again');
    expect(got).toEqual([['Moved 3 files', 7]]);
  });

  it('names terminal events after their session', () => {
    const bridge = installBridge();
    const out: string[] = [];
    const ends: string[] = [];
    const offOut = onTermOutput('0a1b2c3d4e5f', (b) => out.push(b));
    const offEnd = onTermEnd('0a1b2c3d4e5f', (r) => ends.push(r));
    bridge.emit('term:0a1b2c3d4e5f', 'aGk=');
    bridge.emit('term:ffffffffffff', 'b3RoZXI=');
    bridge.emit('term-end:0a1b2c3d4e5f', '');
    offOut();
    offEnd();
    expect(out).toEqual(['aGk=']);
    expect(ends).toEqual(['']);
  });

  it('reads a missing transfer list as empty', () => {
    const bridge = installBridge();
    const got: unknown[] = [];
    const off = onTransfers((views) => got.push(views));
    bridge.emit('transfers', null);
    off();
    expect(got).toEqual([[]]);
  });

  it('listens to nothing before the runtime exists', () => {
    const off = onEvent('transfers', () => {});
    expect(() => off()).not.toThrow();
  });
});

describe('window helpers', () => {
  it('opens links through BrowserOpenURL', () => {
    const bridge = installBridge();
    openURL('https://docs.test/ssh-and-ftp/keys/');
    expect(bridge.opened).toEqual(['https://docs.test/ssh-and-ftp/keys/']);
  });

  it('tells browser mode by the absence of native file drop', () => {
    installBridge();
    expect(isBrowserMode()).toBe(true);
    installBridge({}, { desktop: true });
    expect(isBrowserMode()).toBe(false);
  });
});
