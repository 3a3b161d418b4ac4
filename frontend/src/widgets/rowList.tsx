// The keyboard-driven row list of the hosts, keys, known hosts and forwards:
// one row is the list's tab stop, the arrows, Page keys, Home and End move the
// focus, Enter runs the row's main action, F2 renames, Delete removes,
// Shift+F10 or the context-menu key opens the row's menu, and typed letters
// jump to a row by its name.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type FocusEvent as ReactFocusEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { keys as dispatcher, useKeys, type KeyResult } from '../keys';
import { useMenu } from './ContextMenu';
import type { MenuItem } from './menu';
import { TypeAhead, typeAheadIndex } from './typeahead';

export interface RowListOptions<T> {
  /** The list's name, used in its data attribute. */
  name: string;
  rows: readonly T[];
  rowKey: (row: T) => string;
  rowName: (row: T) => string;
  onMain?: (row: T) => void;
  onRename?: (row: T) => void;
  onRemove?: (row: T) => void;
  menuItems?: (row: T) => MenuItem[];
  menuLabel?: (row: T) => string;
  /** For a list that draws only some of its rows: bring row `index` into the drawn part. */
  reveal?: (index: number) => void;
}

export interface RowProps {
  'data-row': string;
  tabIndex: number;
}

const PAGE = 10;
const CONTROLS = 'button, a, input, select, textarea, label, [role="menuitem"]';
const FIELDS = 'input, select, textarea';

export function useRowList<T>(options: RowListOptions<T>) {
  const menu = useMenu();
  const list = useRef<HTMLElement | null>(null);
  const [stop, setStop] = useState('');
  const latest = useRef(options);
  latest.current = options;
  const typeAhead = useMemo(() => new TypeAhead(), []);

  const { rows, rowKey } = options;
  const keysList = useMemo(() => rows.map(rowKey), [rows, rowKey]);
  const index = useMemo(() => new Map(keysList.map((k, i) => [k, i])), [keysList]);
  const tabStop = index.has(stop) ? stop : keysList[0] ?? '';

  const rowElement = useCallback((key: string): HTMLElement | null => {
    const root = list.current;
    if (!root) return null;
    for (const el of root.querySelectorAll<HTMLElement>('[data-row]')) {
      if (el.dataset.row === key) return el;
    }
    return null;
  }, []);

  // A row that is not drawn yet gets the focus once it is.
  const pendingFocus = useRef('');
  const focusRow = useCallback((i: number) => {
    const key = keysList[i];
    if (key === undefined) return;
    setStop(key);
    const el = rowElement(key);
    if (el) {
      pendingFocus.current = '';
      el.focus({ preventScroll: true });
      el.scrollIntoView?.({ block: 'nearest' });
    } else if (latest.current.reveal) {
      pendingFocus.current = key;
      latest.current.reveal(i);
    }
  }, [keysList, rowElement]);
  useLayoutEffect(() => {
    const key = pendingFocus.current;
    if (!key) return;
    const el = rowElement(key);
    if (!el) return;
    pendingFocus.current = '';
    el.focus({ preventScroll: true });
    el.scrollIntoView?.({ block: 'nearest' });
  });

  /** The index of the row holding the focus; -1 for none in this list; null when the focus is in another list. */
  const focused = useCallback((): number | null => {
    const active = document.activeElement;
    const root = list.current;
    if (!root) return null;
    if (!active || active === document.body) return -1;
    if (!root.contains(active)) return null;
    const row = active.closest<HTMLElement>('[data-row]');
    if (!row || !root.contains(row)) return -1;
    return index.get(row.dataset.row ?? '') ?? -1;
  }, [index]);

  const openMenu = useCallback((row: T, from: Element | ReactMouseEvent['nativeEvent']) => {
    const o = latest.current;
    const items = o.menuItems?.(row) ?? [];
    menu.open(from, items, o.menuLabel?.(row) ?? '');
  }, [menu]);

  const move = (to: (at: number, n: number) => number): KeyResult => {
    const at = focused();
    const n = keysList.length;
    if (at === null || n === 0) return 'pass';
    focusRow(Math.max(0, Math.min(n - 1, to(at, n))));
  };
  const onRow = (fn: ((row: T) => void) | undefined, rowOnly = false): KeyResult => {
    const at = focused();
    if (at === null || at < 0 || !fn) return 'pass';
    if (rowOnly) {
      const active = document.activeElement as HTMLElement | null;
      if (!active?.hasAttribute('data-row')) return 'pass';
    }
    fn(latest.current.rows[at]);
  };
  const menuKey = (): KeyResult => {
    const at = focused();
    if (at === null || at < 0) return 'pass';
    const el = rowElement(keysList[at]);
    if (el) openMenu(latest.current.rows[at], el);
  };

  useKeys({
    ArrowDown: () => move((at) => (at < 0 ? 0 : at + 1)),
    ArrowUp: () => move((at, n) => (at < 0 ? n - 1 : at - 1)),
    PageDown: () => move((at) => (at < 0 ? 0 : at + PAGE)),
    PageUp: () => move((at, n) => (at < 0 ? n - 1 : at - PAGE)),
    Home: () => move(() => 0),
    End: () => move((_, n) => n - 1),
    Enter: () => onRow(latest.current.onMain, true),
    Space: () => onRow(latest.current.onMain, true),
    F2: () => onRow(latest.current.onRename),
    Delete: () => onRow(latest.current.onRemove),
    'Shift+F10': menuKey,
    ContextMenu: menuKey,
  });

  // Type-ahead for printable keys that no key map takes.
  const [root, setRoot] = useState<HTMLElement | null>(null);
  useEffect(() => {
    if (!root) return;
    return dispatcher.registerTypeAhead(root, (ch) => {
      const at = focused() ?? -1;
      const names = latest.current.rows.map(latest.current.rowName);
      const i = typeAheadIndex(names, at, typeAhead.type(ch));
      if (i >= 0) focusRow(i);
    });
  }, [root, focused, focusRow, typeAhead]);

  const listRef = useCallback((el: HTMLElement | null) => {
    list.current = el;
    setRoot(el);
  }, []);

  // Mouse and focus are handled once for the whole list, so that rows can be
  // memoised and a list of thousands of rows stays quick.
  const rowOf = (event: { target: EventTarget }): { el: HTMLElement; row: T } | null => {
    const el = (event.target as Element).closest?.<HTMLElement>('[data-row]');
    if (!el || !list.current?.contains(el)) return null;
    const i = index.get(el.dataset.row ?? '');
    return i === undefined ? null : { el, row: latest.current.rows[i] };
  };
  const listProps = {
    ref: listRef,
    onFocus: (event: ReactFocusEvent<HTMLElement>) => {
      const hit = rowOf(event);
      if (hit) setStop(hit.el.dataset.row ?? '');
    },
    onClick: (event: ReactMouseEvent<HTMLElement>) => {
      const hit = rowOf(event);
      if (!hit || (event.target as Element).closest(CONTROLS)) return;
      hit.el.focus();
    },
    onDoubleClick: (event: ReactMouseEvent<HTMLElement>) => {
      const hit = rowOf(event);
      if (!hit || (event.target as Element).closest(CONTROLS)) return;
      latest.current.onMain?.(hit.row);
    },
    onContextMenu: (event: ReactMouseEvent<HTMLElement>) => {
      const hit = rowOf(event);
      if (!hit || (event.target as Element).closest(FIELDS)) return;
      event.preventDefault();
      hit.el.focus();
      openMenu(hit.row, event.nativeEvent);
    },
  };

  /** The attributes of one row: its key and whether it is the tab stop. */
  const rowProps = (row: T): RowProps => {
    const key = rowKey(row);
    return { 'data-row': key, tabIndex: key === tabStop ? 0 : -1 };
  };

  return { listProps, rowProps, tabStop, openMenu };
}
