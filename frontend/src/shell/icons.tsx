// Line icons drawn in the text colour; the narrow side bar shows only these.

import type { ReactNode } from 'react';

function Icon({ children }: { children: ReactNode }) {
  return (
    <svg className="zq-icon" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" focusable="false"
      fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round">
      {children}
    </svg>
  );
}

export const HostsIcon = () => (
  <Icon><rect x="3" y="4" width="18" height="7" rx="2" /><rect x="3" y="13" width="18" height="7" rx="2" /><path d="M7 7.5h.01M7 16.5h.01" /></Icon>
);
export const TerminalIcon = () => (
  <Icon><rect x="3" y="4" width="18" height="16" rx="2" /><path d="m7 9 3 3-3 3M13 15h4" /></Icon>
);
export const FilesIcon = () => (
  <Icon><path d="M4 6a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2z" /></Icon>
);
export const ForwardIcon = () => (
  <Icon><path d="M4 8h13l-3-3M20 16H7l3 3" /></Icon>
);
export const KeyIcon = () => (
  <Icon><circle cx="8" cy="14" r="4" /><path d="m11 11 9-9M16 6l3 3" /></Icon>
);
export const ShieldIcon = () => (
  <Icon><path d="M12 3 5 6v6c0 4 3 7.5 7 9 4-1.5 7-5 7-9V6z" /><path d="m9 12 2 2 4-4" /></Icon>
);
export const FolderIcon = () => (
  <Icon><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" /></Icon>
);
export const HelpIcon = () => (
  <Icon><circle cx="12" cy="12" r="9" /><path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.6v.6M12 17h.01" /></Icon>
);
export const SearchIcon = () => (
  <Icon><circle cx="11" cy="11" r="6" /><path d="m20 20-4.5-4.5" /></Icon>
);
export const OutsideLinkIcon = () => (
  <Icon><path d="M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5" /></Icon>
);
export const CloseIcon = () => (
  <Icon><path d="M6 6l12 12M18 6 6 18" /></Icon>
);

/** The brand mark: a rounded square in the brand colour with a white glyph. */
export const BrandMark = () => (
  <span className="zq-brand-mark" aria-hidden="true">
    <svg viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="#fff" strokeWidth="2.2"
      strokeLinecap="round" strokeLinejoin="round">
      <path d="M7 8h10L7 16h10" />
    </svg>
  </span>
);
