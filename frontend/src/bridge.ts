// The page's only way to the program: the bound methods of main.App and
// sites.Sites under window.go, and the events and desktop helpers under
// window.runtime. Both the desktop window and the browser-mode bridge script
// install the same shapes, so nothing here knows which mode runs.

// ---- Records as the program sends and receives them ----

export type Protocol = 'ssh' | 'sftp' | 'ftp' | 'ftps' | 'ftps-implicit';
export type AuthKind = 'password' | 'key' | 'agent' | 'none';
export type KeyType = 'ed25519' | 'rsa' | 'ecdsa';

/** A saved site. Optional keys are left out by the program when empty. */
export interface Host {
  id: string;
  name: string;
  address: string;
  port: number;
  user: string;
  protocol: Protocol;
  auth: AuthKind;
  keyId?: string;
  jumpId?: string;
  group?: string;
  tags?: string[];
  notes?: string;
  ftpNoEpsv?: boolean;
  ftpInsecureTls?: boolean;
  source?: string;
  /** RFC 3339 text; 0001-01-01T00:00:00Z when never connected. */
  lastConnected: string;
  created: string;
  updated: string;
}

/** A host with the display fields of the lists. */
export interface HostView extends Host {
  authLabel: string;
  hasPassword: boolean;
  jumpName: string;
  lastAgo: string;
}

export interface Key {
  id: string;
  name: string;
  type: string;
  bits: number;
  fingerprint: string;
  publicKey: string;
  encrypted: boolean;
  comment?: string;
  created: string;
}

export interface Group {
  name: string;
  count: number;
}

export interface PanelImport {
  added: Host[];
  skipped: number;
}

/** One entry of the known hosts file. */
export interface KnownHostEntry {
  hosts: string;
  keyType: string;
  fingerprint: string;
}

/** What ParseCommand reads out of a pasted ssh command line. */
export interface ParsedCommand {
  host: Host;
  identity?: string;
}

export type ConnectStatus = 'ok' | 'hostkey' | 'cert' | 'password' | 'passphrase' | 'error';

/** The answer to every connect; every key but status is left out when empty. */
export interface ConnectResult {
  status: ConnectStatus;
  sessionId?: string;
  title?: string;
  message?: string;
  address?: string;
  keyType?: string;
  fingerprint?: string;
  changed?: boolean;
  old?: string[];
}

export interface ConnectRequest {
  hostId: string;
  password: string;
  passphrase: string;
  remember: boolean;
  cols: number;
  rows: number;
  dir: string;
}

/** FilesConnect reads only these keys of a connect request. */
export type FilesConnectRequest = Pick<ConnectRequest, 'hostId' | 'password' | 'passphrase' | 'remember'>;

export interface SessionView {
  id: string;
  host: string;
  /** Seconds since the Unix epoch. */
  since: number;
}

export interface TermPrefs {
  fontSize: number;
  copyOnSelect: boolean;
  pasteWarn: boolean;
}

export type ForwardKind = 'local' | 'remote' | 'dynamic';

export interface ForwardView {
  id: string;
  session: string;
  host: string;
  kind: ForwardKind;
  listen: string;
  target: string;
  active: number;
  total: number;
}

export interface Quick {
  host: HostView;
  path: string;
  password: string;
  view: 'terminal' | 'files';
}

export interface FileItem {
  name: string;
  dir: boolean;
  link: boolean;
  size: number;
  mode: string;
  mtime: number;
}

export interface Listing {
  path: string;
  items: FileItem[];
}

export type TransferState = 'queued' | 'running' | 'paused' | 'done' | 'failed' | 'cancelled';

export interface TransferView {
  id: string;
  host: string;
  direction: 'upload' | 'copy' | 'download';
  name: string;
  local: string;
  remote: string;
  size: number;
  done: number;
  state: TransferState;
  error: string;
  speed: number;
}

export interface QueueSettings {
  parallel: number;
  limitKb: number;
}

// ---- The bound methods ----

/** main.App: terminals, file views, forwards and transfers. */
export interface AppAPI {
  Cancel(transferId: string): Promise<void>;
  ClearFinished(): Promise<void>;
  Connect(req: ConnectRequest): Promise<ConnectResult>;
  Disconnect(sessionId: string): Promise<void>;
  Download(connId: string, remotePaths: string[], localFolder: string): Promise<number>;
  DownloadCut(connId: string, remotePaths: string[], localFolder: string): Promise<number>;
  DropCancel(dropIds: string[]): Promise<void>;
  DropCopy(dropIds: string[], localFolder: string): Promise<void>;
  DropStart(fileName: string): Promise<string>;
  DropUpload(connId: string, dropIds: string[], remoteFolder: string): Promise<number>;
  DropWrite(dropId: string, pieceBase64: string): Promise<void>;
  FilesConnect(req: FilesConnectRequest): Promise<ConnectResult>;
  FilesDisconnect(connId: string): Promise<void>;
  FilesFromTerminal(sessionId: string): Promise<ConnectResult>;
  Forwards(): Promise<ForwardView[]>;
  LocalCopy(from: string, to: string): Promise<void>;
  LocalHome(): Promise<string>;
  LocalJoin(folder: string, name: string): Promise<string>;
  LocalList(path: string): Promise<Listing>;
  LocalMkdir(path: string): Promise<void>;
  LocalMove(from: string, to: string): Promise<void>;
  LocalParent(path: string): Promise<string>;
  LocalRemove(path: string): Promise<void>;
  LocalRename(path: string, newName: string): Promise<void>;
  Pause(transferId: string): Promise<void>;
  QueueSettings(): Promise<QueueSettings>;
  QuickConnect(text: string): Promise<Quick>;
  RemoteChmod(connId: string, path: string, permissions: string): Promise<void>;
  RemoteCopy(connId: string, from: string, to: string, isFolder: boolean): Promise<void>;
  RemoteJoin(folder: string, name: string): Promise<string>;
  RemoteList(connId: string, path: string): Promise<Listing>;
  RemoteMkdir(connId: string, path: string): Promise<void>;
  RemoteParent(path: string): Promise<string>;
  RemoteRemove(connId: string, path: string, isFolder: boolean): Promise<void>;
  RemoteRename(connId: string, from: string, to: string): Promise<void>;
  Resize(sessionId: string, cols: number, rows: number): Promise<void>;
  Resume(transferId: string): Promise<void>;
  Retry(transferId: string): Promise<void>;
  /** The local path written, "" when the save dialog was cancelled. */
  SFTPDownload(sessionId: string, remotePath: string): Promise<string>;
  SFTPList(sessionId: string, path: string): Promise<Listing>;
  SFTPMkdir(sessionId: string, path: string): Promise<void>;
  SFTPRemove(sessionId: string, path: string, isFolder: boolean): Promise<void>;
  SFTPRename(sessionId: string, from: string, to: string): Promise<void>;
  SFTPUpload(sessionId: string, remoteFolder: string): Promise<number>;
  Sessions(): Promise<SessionView[]>;
  SetQueueSettings(settings: QueueSettings): Promise<void>;
  SetTerminalPrefs(prefs: TermPrefs): Promise<void>;
  StartForward(sessionId: string, kind: ForwardKind, listen: string, target: string): Promise<ForwardView>;
  StopForward(forwardId: string): Promise<void>;
  TerminalAgain(sessionId: string, dir: string, cols: number, rows: number): Promise<ConnectResult>;
  TerminalFromFiles(connId: string, dir: string, cols: number, rows: number): Promise<ConnectResult>;
  TerminalPrefs(): Promise<TermPrefs>;
  Transfers(): Promise<TransferView[]>;
  Upload(connId: string, localPaths: string[], remoteFolder: string): Promise<number>;
  UploadCut(connId: string, localPaths: string[], remoteFolder: string): Promise<number>;
  Version(): Promise<string>;
  Write(sessionId: string, text: string): Promise<void>;
}

/** sites.Sites: saved hosts, keys, known hosts and the panel import. */
export interface SitesAPI {
  AcceptCertificate(hostId: string): Promise<void>;
  /** A path, "" when the dialog was cancelled. */
  ChooseKeyFile(): Promise<string>;
  CopyPublicKey(keyId: string): Promise<void>;
  DeleteHost(hostId: string): Promise<void>;
  DeleteKey(keyId: string): Promise<void>;
  /** The path saved to, "" when the dialog was cancelled. */
  ExportKey(keyId: string): Promise<string>;
  ForgetKnownHost(hosts: string): Promise<void>;
  ForgetPassword(hostId: string): Promise<void>;
  GenerateKey(name: string, type: KeyType, bits: number, comment: string, passphrase: string): Promise<Key>;
  Groups(): Promise<Group[] | null>;
  Hosts(query: string): Promise<HostView[] | null>;
  ImportFromPanel(panelAddress: string, token: string, server: string): Promise<PanelImport>;
  ImportKeyFile(name: string, path: string, passphrase: string): Promise<Key>;
  Keys(): Promise<Key[] | null>;
  KnownHosts(): Promise<KnownHostEntry[] | null>;
  ParseCommand(commandLine: string): Promise<ParsedCommand>;
  RenameKey(keyId: string, newName: string): Promise<void>;
  SaveHost(host: Host, password: string, remember: boolean): Promise<Host>;
  TrustHostKey(address: string): Promise<void>;
}

// Every name once, so that the shorthands below cover the whole API and a
// method added to an interface but not here fails to compile.
export const APP_METHODS = [
  'Cancel', 'ClearFinished', 'Connect', 'Disconnect', 'Download', 'DownloadCut', 'DropCancel',
  'DropCopy', 'DropStart', 'DropUpload', 'DropWrite', 'FilesConnect', 'FilesDisconnect',
  'FilesFromTerminal', 'Forwards', 'LocalCopy', 'LocalHome', 'LocalJoin', 'LocalList', 'LocalMkdir',
  'LocalMove', 'LocalParent', 'LocalRemove', 'LocalRename', 'Pause', 'QueueSettings', 'QuickConnect',
  'RemoteChmod', 'RemoteCopy', 'RemoteJoin', 'RemoteList', 'RemoteMkdir', 'RemoteParent',
  'RemoteRemove', 'RemoteRename', 'Resize', 'Resume', 'Retry', 'SFTPDownload', 'SFTPList',
  'SFTPMkdir', 'SFTPRemove', 'SFTPRename', 'SFTPUpload', 'Sessions', 'SetQueueSettings',
  'SetTerminalPrefs', 'StartForward', 'StopForward', 'TerminalAgain', 'TerminalFromFiles',
  'TerminalPrefs', 'Transfers', 'Upload', 'UploadCut', 'Version', 'Write',
] as const satisfies readonly (keyof AppAPI)[];

export const SITES_METHODS = [
  'AcceptCertificate', 'ChooseKeyFile', 'CopyPublicKey', 'DeleteHost', 'DeleteKey', 'ExportKey',
  'ForgetKnownHost', 'ForgetPassword', 'GenerateKey', 'Groups', 'Hosts', 'ImportFromPanel',
  'ImportKeyFile', 'Keys', 'KnownHosts', 'ParseCommand', 'RenameKey', 'SaveHost', 'TrustHostKey',
] as const satisfies readonly (keyof SitesAPI)[];

type Covers<All, Listed> = [Exclude<All, Listed>] extends [never] ? true : false;
const appCovered: Covers<keyof AppAPI, (typeof APP_METHODS)[number]> = true;
const sitesCovered: Covers<keyof SitesAPI, (typeof SITES_METHODS)[number]> = true;
void appCovered;
void sitesCovered;

// ---- What the window installs ----

type BoundFunction = (...args: unknown[]) => Promise<unknown>;

export interface GoBridge {
  [pkg: string]: { [type: string]: { [method: string]: BoundFunction | undefined } | undefined } | undefined;
}

export type FileDropCallback = (x: number, y: number, paths: string[]) => void;

export interface Runtime {
  EventsOn(name: string, callback: (...data: unknown[]) => void): () => void;
  BrowserOpenURL(url: string): void;
  ClipboardGetText?: () => Promise<string>;
  ClipboardSetText?: (text: string) => Promise<boolean>;
  /** Desktop mode only; its absence marks browser mode. */
  OnFileDrop?: (callback: FileDropCallback, useDropTarget: boolean) => void;
  OnFileDropOff?: () => void;
}

declare global {
  interface Window {
    go?: GoBridge;
    runtime?: Runtime;
  }
}

export const STILL_STARTING = 'ZQ is still starting — try again in a moment.';

/** Calls one bound method by package, type and method name. */
export function callBound(pkg: string, type: string, method: string, args: unknown[]): Promise<unknown> {
  const fn = window.go?.[pkg]?.[type]?.[method];
  if (typeof fn !== 'function') {
    return Promise.reject(new Error(STILL_STARTING));
  }
  try {
    return Promise.resolve(fn(...args));
  } catch (err) {
    // A shell that throws instead of rejecting still gives the caller a rejection.
    return Promise.reject(err);
  }
}

function shorthand<T>(pkg: string, type: string, names: readonly string[]): T {
  const api: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  for (const name of names) {
    api[name] = (...args: unknown[]) => callBound(pkg, type, name, args);
  }
  return api as T;
}

/** main.App, e.g. app.Version(). */
export const app: AppAPI = shorthand<AppAPI>('main', 'App', APP_METHODS);
/** sites.Sites, e.g. sites.Hosts(""). */
export const sites: SitesAPI = shorthand<SitesAPI>('sites', 'Sites', SITES_METHODS);

/**
 * The text to show for a failed call: the program's errors arrive as plain
 * texts, the page's own failures as Error objects.
 */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

// ---- Events ----

/**
 * Listens to one event of the program; call the returned function when the
 * listening view goes away. Before the window has set up its runtime there is
 * nothing to listen to, and the remover does nothing.
 */
export function onEvent(name: string, callback: (...data: unknown[]) => void): () => void {
  const runtime = window.runtime;
  if (!runtime || typeof runtime.EventsOn !== 'function') return () => {};
  const off = runtime.EventsOn(name, callback);
  return typeof off === 'function' ? off : () => {};
}

/** Shell output of a terminal session, one Base64 text per piece. */
export function onTermOutput(sessionId: string, callback: (base64: string) => void): () => void {
  return onEvent('term:' + sessionId, (data) => callback(String(data ?? '')));
}

/** The end of a terminal session, with its reason ("" for a normal end). */
export function onTermEnd(sessionId: string, callback: (reason: string) => void): () => void {
  return onEvent('term-end:' + sessionId, (reason) => callback(String(reason ?? '')));
}

export function onTransfers(callback: (views: TransferView[]) => void): () => void {
  return onEvent('transfers', (views) => callback(Array.isArray(views) ? (views as TransferView[]) : []));
}

export function onMoved(callback: (message: string) => void): () => void {
  return onEvent('moved', (message) => callback(String(message ?? '')));
}

// ---- Desktop helpers ----

export function openURL(url: string): void {
  window.runtime?.BrowserOpenURL(url);
}

/** Browser mode has no native file drop. */
export function isBrowserMode(): boolean {
  return typeof window.runtime?.OnFileDrop !== 'function';
}

export async function clipboardWrite(text: string): Promise<void> {
  const set = window.runtime?.ClipboardSetText;
  if (typeof set === 'function') {
    if ((await set(text)) === false) throw new Error('The clipboard refused the text.');
    return;
  }
  await navigator.clipboard.writeText(text);
}

export async function clipboardRead(): Promise<string> {
  const get = window.runtime?.ClipboardGetText;
  if (typeof get === 'function') return get();
  return navigator.clipboard.readText();
}
