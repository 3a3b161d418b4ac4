// The keyboard shortcuts overlay: a modal dialog that keeps the focus inside
// itself and gives it back to where it was when it closes.

import { useEffect, useRef, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { isApple, keyCaps } from '../keys';
import type { ShortcutGroup, ShortcutKey } from '../shortcuts';
import { CloseIcon } from './icons';

interface Props {
  title: string;
  closeLabel: string;
  groups: ShortcutGroup[];
  onClose: () => void;
}

function Keys({ keys, apple }: { keys: ShortcutKey[]; apple: boolean }) {
  return (
    <span className="zq-keys">
      {keys.map((key, i) => (
        <span key={i}>
          {i > 0 && <span className="zq-keys-or"> / </span>}
          {typeof key === 'string'
            ? keyCaps(key, apple).map((cap, j) => <kbd key={j} className="zq-kbd">{cap}</kbd>)
            : <span className="zq-gesture">{key.words}</span>}
        </span>
      ))}
    </span>
  );
}

export function ShortcutsOverlay({ title, closeLabel, groups, onClose }: Props) {
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef<HTMLButtonElement>(null);
  const apple = isApple();

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    close.current?.focus();
    return () => before?.focus();
  }, []);

  function onKeyDown(event: ReactKeyboardEvent) {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      onClose();
      return;
    }
    if (event.key !== 'Tab' || !dialog.current) return;
    const focusable = Array.from(
      dialog.current.querySelectorAll<HTMLElement>('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])'),
    ).filter((el) => !el.hasAttribute('disabled'));
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  }

  return (
    <div className="zq-overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={dialog} className="zq-dialog zq-dialog-wide" role="dialog" aria-modal="true"
        aria-labelledby="zq-shortcuts-title" onKeyDown={onKeyDown}>
        <div className="zq-dialog-head">
          <h2 id="zq-shortcuts-title">{title}</h2>
          <button ref={close} type="button" className="zq-icon-button" aria-label={closeLabel} title={closeLabel}
            onClick={onClose}>
            <CloseIcon />
          </button>
        </div>
        <div className="zq-shortcut-groups">
          {groups.map((group) => (
            <section key={group.title} className="zq-shortcut-group" aria-label={group.title}>
              <h3>{group.title}</h3>
              <dl>
                {group.entries.map((entry) => (
                  <div key={entry.description} className="zq-shortcut">
                    <dt><Keys keys={entry.keys} apple={apple} /></dt>
                    <dd>{entry.description}</dd>
                  </div>
                ))}
              </dl>
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}
