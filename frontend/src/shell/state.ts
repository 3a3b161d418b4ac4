import type { HostView, TermPrefs } from '../bridge';

export type PageName = 'hosts' | 'terminal' | 'files' | 'keys' | 'forwarding' | 'known' | 'help';

export const PAGE_NAMES: Record<PageName, string> = {
  hosts: 'Hosts',
  terminal: 'Terminals',
  files: 'Files',
  keys: 'Keys',
  forwarding: 'Port forwarding',
  known: 'Known hosts',
  help: 'Help',
};

export interface TerminalTab {
  id: string;
  host: HostView;
  title: string;
  ended: boolean;
  why: string;
  sftp: boolean;
  cwd: string;
  sftpPath: string;
}

export interface FileConnection {
  id: string;
  title: string;
  host: HostView;
  path: string;
}

export const DEFAULT_PREFS: TermPrefs = { fontSize: 13, copyOnSelect: false, pasteWarn: true };

