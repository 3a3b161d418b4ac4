// A window.go and window.runtime shaped like the ones the program installs,
// answering from per-method handlers and recording every call.

import { APP_METHODS, SITES_METHODS, type GoBridge, type Runtime } from '../bridge';

export interface Call {
  path: string;
  args: unknown[];
}

export type Handlers = Record<string, (...args: unknown[]) => unknown>;

export interface FakeBridge {
  calls: Call[];
  opened: string[];
  emit(name: string, ...data: unknown[]): void;
  callsOf(path: string): unknown[][];
}

export function installBridge(handlers: Handlers = {}, options: { desktop?: boolean } = {}): FakeBridge {
  const calls: Call[] = [];
  const opened: string[] = [];
  const listeners = new Map<string, ((...data: unknown[]) => void)[]>();
  const go: GoBridge = {};
  const add = (pkg: string, type: string, names: readonly string[]) => {
    const methods: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
    for (const name of names) {
      const path = `${pkg}.${type}.${name}`;
      methods[name] = async (...args: unknown[]) => {
        calls.push({ path, args });
        const handler = handlers[path];
        return handler ? handler(...args) : null;
      };
    }
    go[pkg] = { [type]: methods };
  };
  add('main', 'App', APP_METHODS);
  add('sites', 'Sites', SITES_METHODS);
  window.go = go;

  const runtime: Runtime = {
    EventsOn(name, callback) {
      const list = listeners.get(name) ?? [];
      list.push(callback);
      listeners.set(name, list);
      return () => listeners.set(name, (listeners.get(name) ?? []).filter((cb) => cb !== callback));
    },
    BrowserOpenURL(url) {
      opened.push(url);
    },
  };
  if (options.desktop) {
    runtime.OnFileDrop = () => {};
    runtime.OnFileDropOff = () => {};
  }
  window.runtime = runtime;

  return {
    calls,
    opened,
    emit(name, ...data) {
      for (const cb of [...(listeners.get(name) ?? [])]) cb(...data);
    },
    callsOf(path) {
      return calls.filter((c) => c.path === path).map((c) => c.args);
    },
  };
}
