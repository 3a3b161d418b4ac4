// The groups of the keyboard shortcuts overlay.

/** A key name ("Mod+f"), or a mouse gesture shown as words. */
export type ShortcutKey = string | { words: string };

export interface ShortcutEntry {
  keys: ShortcutKey[];
  description: string;
}

export interface ShortcutGroup {
  title: string;
  entries: ShortcutEntry[];
}

export const LIST_GROUP: ShortcutGroup = {
  title: 'Lists (hosts, keys, known hosts, forwarding)',
  entries: [
    { keys: ['ArrowUp', 'ArrowDown', 'Home', 'End'], description: 'Move between the rows' },
    { keys: ['Enter', { words: 'double-click' }], description: 'Connect, or the row’s main action' },
    { keys: ['F2'], description: 'Edit or rename' },
    { keys: ['Delete'], description: 'Delete (asks first)' },
    { keys: ['Shift+F10', { words: 'right-click' }], description: 'All actions' },
  ],
};

export const EVERYWHERE_GROUP: ShortcutGroup = {
  title: 'Everywhere',
  entries: [
    { keys: ['Mod+n'], description: 'New host (on Hosts)' },
    { keys: ['Mod+f'], description: 'Search the hosts' },
    { keys: ['?', 'F1'], description: 'Show these shortcuts' },
  ],
};

/** The terminal's own keys; Apple systems use Command without the Shift. */
export function terminalGroups(apple: boolean): ShortcutGroup[] {
  const action = (letter: string) => (apple ? 'Mod+' : 'Mod+Shift+') + letter;
  const copyPaste: ShortcutEntry[] = [
    { keys: [action('c'), 'Mod+Insert'], description: 'Copy the selected text' },
    { keys: [action('v'), 'Shift+Insert'], description: 'Paste' },
  ];
  if (!apple) copyPaste.push({ keys: [{ words: 'middle click' }], description: 'Paste the text last selected' });
  copyPaste.push(
    { keys: [{ words: 'right click' }], description: 'Copy, paste, select all, clear, find…' },
    { keys: [action('a')], description: 'Select all' },
    { keys: [action('k')], description: 'Clear the screen and scrollback' },
  );
  return [
    { title: 'Copy and paste', entries: copyPaste },
    {
      title: 'Find and zoom',
      entries: [
        { keys: [action('f')], description: 'Find' },
        { keys: ['Enter', 'Shift+Enter'], description: 'Next / previous match' },
        { keys: ['Escape'], description: 'Close the find bar' },
        { keys: ['Mod+=', 'Mod+-'], description: 'Larger / smaller text' },
        { keys: ['Mod+0'], description: 'Normal size' },
      ],
    },
    {
      title: 'Tabs',
      entries: [
        { keys: [action('t')], description: 'New tab to the same host' },
        { keys: [action('w')], description: 'Close the tab' },
        { keys: ['Ctrl+Tab', 'Ctrl+PageDown'], description: 'Next tab' },
        { keys: ['Ctrl+Shift+Tab', 'Ctrl+PageUp'], description: 'Previous tab' },
        { keys: ['Mod+1', 'Mod+9'], description: 'Go to tab 1 to 8; 9 is the last' },
        { keys: [{ words: 'drag a tab' }], description: 'Change the order' },
        { keys: [{ words: 'middle click on a tab' }], description: 'Close it' },
      ],
    },
    {
      title: 'Also',
      entries: [
        { keys: [{ words: (apple ? '⌘' : 'Ctrl') + ' + click on a link' }], description: 'Open it in the browser' },
        { keys: ['F1', 'Mod+Shift+/'], description: 'Show these shortcuts' },
        { keys: [{ words: 'Ctrl+C, Ctrl+D, Ctrl+Z, Ctrl+L, Alt+…' }], description: 'Go to the shell, as always' },
      ],
    },
  ];
}
