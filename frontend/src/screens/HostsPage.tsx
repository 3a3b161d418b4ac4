// The hosts page: the saved hosts as a keyboard-driven table, the card that
// reads a pasted ssh command, the host editor and the panel import.

import { memo, useCallback, useDeferredValue, useLayoutEffect, useMemo, useRef, useState, type FormEvent, type RefObject } from 'react';
import { errorText, sites, type HostView } from '../bridge';
import { useKeys } from '../keys';
import { FolderIcon } from '../shell/icons';
import { useAsk } from '../widgets/ask';
import type { MenuItem } from '../widgets/menu';
import { useRowList } from '../widgets/rowList';
import { useToast } from '../widgets/toast';
import { HostEditor, type EditedHost } from './HostEditor';
import { addressText, isRecent, VIEW_LABEL, views } from './hostText';
import { PanelImportDialog } from './PanelImportDialog';

export type HostViewName = 'terminal' | 'files';

export interface HostsPageProps {
  group: string;
  hosts: readonly HostView[];
  /** A failure of the last fetch. */
  error: string;
  /** False until the first answer has come, to draw a steady empty table. */
  loaded?: boolean;
  /** The id of the host being connected, "" when none. */
  connecting: string;
  /** Opens a terminal or a file view for the host; the shell supplies it. */
  onOpen: (host: HostView, view: HostViewName) => void;
  /** Fetches the hosts and groups again. */
  reload: () => void;
}

interface Editing {
  host: EditedHost;
  identity?: string;
}

/** Confirms and deletes a host; resolves true when it was deleted. */
export function useDeleteHost(reload: () => void) {
  const ask = useAsk();
  const toast = useToast();
  return useCallback(async (host: { id?: string; name?: string }) => {
    const ok = await ask.confirm('Delete ' + (host.name ?? '') + '?',
      'Its saved password is removed from the keychain too. Saved keys stay under Keys.', 'Delete');
    if (!ok) return false;
    try {
      await sites.DeleteHost(host.id ?? '');
    } catch (err) {
      toast(errorText(err));
      return false;
    }
    toast('Host deleted');
    reload();
    return true;
  }, [ask, toast, reload]);
}

interface RowProps {
  host: HostView;
  /** The row's place in the whole table, the header row being 1. */
  rowIndex: number;
  tabIndex: number;
  connecting: boolean;
  onOpen: (host: HostView, view: HostViewName) => void;
  onEdit: (host: HostView) => void;
}

// Every fetch brings new host objects; a row draws again only when something
// it shows has changed, so a search over thousands of hosts stays quick.
const SHOWN_FIELDS = ['id', 'name', 'address', 'port', 'protocol', 'user', 'authLabel', 'group', 'lastAgo', 'jumpName'] as const;
function sameRow(a: RowProps, b: RowProps): boolean {
  return a.tabIndex === b.tabIndex && a.rowIndex === b.rowIndex && a.connecting === b.connecting && a.onOpen === b.onOpen && a.onEdit === b.onEdit
    && (a.host === b.host || SHOWN_FIELDS.every((f) => a.host[f] === b.host[f]));
}

const HostRow = memo(function HostRow({ host, rowIndex, tabIndex, connecting, onOpen, onEdit }: RowProps) {
  const { main, second } = views(host.protocol);
  return (
    <tr data-row={host.id} tabIndex={tabIndex} className="zq-row" aria-label={host.name} aria-rowindex={rowIndex}>
      <td>
        <span className={'zq-dot' + (isRecent(host.lastAgo) ? ' zq-dot-lit' : '')} aria-hidden="true" />
        <strong>{host.name}</strong>
      </td>
      <td className="zq-mono zq-cell-address">{addressText(host)}</td>
      <td>{host.user}</td>
      <td className="zq-wide-only"><span className="zq-label-chip">{host.authLabel}</span></td>
      <td className="zq-wide-only">{host.group || '—'}</td>
      <td className="zq-wide-only zq-muted">{host.lastAgo}</td>
      <td className="zq-cell-buttons">
        <button type="button" className="zq-button zq-small zq-primary" disabled={connecting} onClick={() => onOpen(host, main)}>
          {connecting ? 'Connecting…' : VIEW_LABEL[main]}
        </button>
        {second && (
          <button type="button" className="zq-button zq-small" disabled={connecting} onClick={() => onOpen(host, second)}>
            {VIEW_LABEL[second]}
          </button>
        )}
        <button type="button" className="zq-icon-button" aria-label={'Edit ' + host.name} title="Edit" onClick={() => onEdit(host)}>
          <EditIcon />
        </button>
      </td>
    </tr>
  );
}, sameRow);

function EditIcon() {
  return (
    <svg className="zq-icon" viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" focusable="false"
      fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round">
      <path d="M4 20h4L19 9l-4-4L4 16z" /><path d="m13.5 6.5 4 4" />
    </svg>
  );
}

// Only the rows in and near the visible part of the scrolled page are drawn,
// with a spacer row above and below standing for the rest: a search that
// brings back thousands of hosts costs the browser's layout a screenful of
// rows, and scrolling stays smooth however long the list is.
const ROW_HEIGHT = 49;  // until a drawn row has been measured
const OVERSCAN = 15;
const NO_LAYOUT_HEIGHT = 1200;  // where nothing is laid out (tests)

interface RowWindow {
  first: number;
  last: number;
  rowHeight: number;
  /** Scrolls so that row `index` is drawn. */
  reveal: (index: number) => void;
}

function scrollerOf(el: HTMLElement): HTMLElement {
  return el.closest<HTMLElement>('.zq-content') ?? (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

export function useRowWindow(count: number, body: RefObject<HTMLElement | null>): RowWindow {
  // How far the scroller's top is below the body's top, and its height.
  const [view, setView] = useState({ top: 0, height: 0 });
  const rowHeight = useRef(ROW_HEIGHT);
  const measure = useCallback(() => {
    const tbody = body.current;
    if (!tbody) return;
    const scroller = scrollerOf(tbody);
    const row = tbody.querySelector('tr[data-row]');
    const h = row?.getBoundingClientRect().height ?? 0;
    if (h > 0) rowHeight.current = h;
    const top = Math.max(0, scroller.getBoundingClientRect().top - tbody.getBoundingClientRect().top);
    const height = scroller.clientHeight;
    setView((v) => (v.top === top && v.height === height ? v : { top, height }));
  }, [body]);
  useLayoutEffect(() => {
    const tbody = body.current;
    if (!tbody) return;
    const scroller = scrollerOf(tbody);
    let frame = 0;
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(() => { frame = 0; measure(); });
    };
    measure();
    scroller.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('resize', schedule);
    return () => {
      scroller.removeEventListener('scroll', schedule);
      window.removeEventListener('resize', schedule);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [body, measure]);

  const reveal = useCallback((index: number) => {
    const tbody = body.current;
    if (!tbody) return;
    const scroller = scrollerOf(tbody);
    const bodyTop = tbody.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    scroller.scrollTop = Math.max(0, bodyTop + index * rowHeight.current - scroller.clientHeight / 2);
    measure();
  }, [body, measure]);

  const h = rowHeight.current;
  const height = view.height || NO_LAYOUT_HEIGHT;
  const first = Math.min(count, Math.max(0, Math.floor(view.top / h) - OVERSCAN));
  const last = Math.min(count, Math.max(first, Math.ceil((view.top + height) / h) + OVERSCAN));
  return { first, last, rowHeight: h, reveal };
}

function SpacerRow({ height }: { height: number }) {
  if (height <= 0) return null;
  return (
    <tr className="zq-spacer-row" aria-hidden="true">
      <td colSpan={7} style={{ height }} />
    </tr>
  );
}

export function HostsPage({ group, hosts: fetched, error, loaded = true, connecting, onOpen, reload }: HostsPageProps) {
  // The table follows the search at a lower priority than the typing, so that
  // keys typed quickly are never held up by drawing thousands of rows.
  const hosts = useDeferredValue(fetched);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [importing, setImporting] = useState(false);
  const [command, setCommand] = useState('');
  const [commandError, setCommandError] = useState('');
  const deleteHost = useDeleteHost(reload);

  const shown = useMemo(() => (group ? hosts.filter((h) => (h.group ?? '') === group) : hosts), [hosts, group]);
  const body = useRef<HTMLTableSectionElement>(null);
  const rowWindow = useRowWindow(shown.length, body);
  const drawn = shown.slice(rowWindow.first, rowWindow.last);
  const groupCount = useMemo(() => new Set(hosts.map((h) => h.group ?? '').filter((g) => g !== '')).size, [hosts]);
  let line = `${shown.length} saved ${shown.length === 1 ? 'host' : 'hosts'}`;
  if (!group && groupCount > 0) line += ` across ${groupCount} ${groupCount === 1 ? 'group' : 'groups'}`;

  const newHost = useCallback(() => setEditing({ host: { protocol: 'ssh', auth: 'password', group } }), [group]);
  useKeys({ 'Mod+n': newHost });

  // Stable callbacks keep the memoised rows from drawing again.
  const latest = useRef({ connecting, onOpen });
  latest.current = { connecting, onOpen };
  const open = useCallback((host: HostView, view: HostViewName) => {
    if (latest.current.connecting === host.id) return;
    latest.current.onOpen(host, view);
  }, []);
  const edit = useCallback((host: HostView) => setEditing({ host }), []);

  const menuItems = (host: HostView): MenuItem[] => {
    const { main, second } = views(host.protocol);
    const busy = connecting === host.id;
    const items: MenuItem[] = [
      { label: VIEW_LABEL[main], shortcut: 'Enter', disabled: busy, action: () => open(host, main) },
    ];
    if (second) items.push({ label: VIEW_LABEL[second], disabled: busy, action: () => open(host, second) });
    items.push(
      { separator: true },
      { label: 'Edit', shortcut: 'F2', action: () => edit(host) },
      { separator: true },
      { label: 'Delete', shortcut: 'Delete', danger: true, action: () => void deleteHost(host) },
    );
    return items;
  };

  const rowKey = useCallback((h: HostView) => h.id, []);
  const rowName = useCallback((h: HostView) => h.name, []);
  const list = useRowList<HostView>({
    name: 'hosts', rows: shown, rowKey, rowName,
    onMain: (h) => open(h, views(h.protocol).main),
    onRename: edit,
    onRemove: (h) => void deleteHost(h),
    menuItems,
    menuLabel: (h) => 'Actions for ' + h.name,
    reveal: rowWindow.reveal,
  });
  // The tab stop may lie outside the drawn rows; the first drawn row stands in.
  const tabStop = drawn.some((h) => h.id === list.tabStop) ? list.tabStop : drawn[0]?.id;
  const { ref: listRef, ...listHandlers } = list.listProps;
  const bodyRef = useCallback((el: HTMLTableSectionElement | null) => {
    body.current = el;
    listRef(el);
  }, [listRef]);

  const readCommand = async (event?: FormEvent) => {
    event?.preventDefault();
    const text = command.trim();
    if (text === '') {
      newHost();
      return;
    }
    try {
      const parsed = await sites.ParseCommand(text);
      setCommand('');
      setCommandError('');
      setEditing({ host: { ...parsed.host, protocol: 'ssh', group: parsed.host.group || group || undefined }, identity: parsed.identity || undefined });
    } catch (err) {
      setCommandError(errorText(err));
    }
  };

  const saved = () => {
    setEditing(null);
    reload();
  };

  return (
    <div className="zq-page">
      <header className="zq-page-head zq-page-head-row">
        <div>
          <h1>{group ? <><FolderIcon /> {group}</> : 'Hosts'}</h1>
          <p className="zq-muted">{line}</p>
        </div>
        <div className="zq-page-actions">
          <button type="button" className="zq-button" onClick={() => setImporting(true)}>Import from ZQ Panel</button>
          <button type="button" className="zq-button zq-primary" onClick={newHost}>New host</button>
        </div>
      </header>
      {error && <p className="zq-warning" role="alert">{error}</p>}

      <section className="zq-card zq-new-host" aria-labelledby="zq-new-host-title">
        <h2 id="zq-new-host-title">Add a new host</h2>
        <p className="zq-muted">Address, user, password or key — or paste an ssh command</p>
        <form className="zq-inline-form" onSubmit={(e) => void readCommand(e)} noValidate>
          <input className="zq-input zq-mono" value={command} placeholder="ssh -p 2222 deploy@203.0.113.10"
            aria-label="Paste an ssh command" aria-invalid={commandError ? true : undefined}
            onChange={(e) => { setCommand(e.target.value); setCommandError(''); }} />
          <button type="submit" className="zq-button">{command.trim() ? 'Read command' : 'New host'}</button>
        </form>
        {commandError && <p className="zq-field-error" role="alert">{commandError}</p>}
      </section>

      <div className="zq-table-wrap">
        <table className="zq-table zq-hosts-table" aria-rowcount={shown.length + 1}>
          <thead>
            <tr aria-rowindex={1}>
              <th scope="col">Name</th>
              <th scope="col">Address</th>
              <th scope="col">User</th>
              <th scope="col" className="zq-wide-only">Auth</th>
              <th scope="col" className="zq-wide-only">Group</th>
              <th scope="col" className="zq-wide-only">Last connected</th>
              <th scope="col"><span className="zq-visually-hidden">Actions</span></th>
            </tr>
          </thead>
          <tbody ref={bodyRef} {...listHandlers}>
            <SpacerRow height={rowWindow.first * rowWindow.rowHeight} />
            {drawn.map((h, i) => (
              <HostRow key={h.id} host={h} rowIndex={rowWindow.first + i + 2} tabIndex={h.id === tabStop ? 0 : -1}
                connecting={connecting === h.id} onOpen={open} onEdit={edit} />
            ))}
            <SpacerRow height={(shown.length - rowWindow.last) * rowWindow.rowHeight} />
          </tbody>
        </table>
        {loaded && shown.length === 0 && (
          <p className="zq-empty">No hosts yet. Add one above, or import your accounts from ZQ Panel.</p>
        )}
      </div>

      {editing && (
        <HostEditor host={editing.host} identity={editing.identity} hosts={hosts} onClose={() => setEditing(null)}
          onSaved={saved} onDelete={(h) => deleteHost(h)} />
      )}
      {importing && <PanelImportDialog onClose={() => setImporting(false)} onDone={() => { setImporting(false); reload(); }} />}
    </div>
  );
}
