// The documentation site is a build setting (ZQ_DOCS_URL when building).

declare const __ZQ_DOCS_URL__: string;

export const DOCS_URL: string = __ZQ_DOCS_URL__.replace(/\/+$/, '');

export interface HelpLink {
  label: string;
  path: string;
  description: string;
}

export const HELP_LINKS: readonly HelpLink[] = [
  { label: 'Terminals', path: '/ssh-and-ftp/zq-ssh/', description: 'terminal tabs, the SFTP panel and everyday use' },
  { label: 'Files', path: '/ssh-and-ftp/zq-ftp/', description: 'the two panes, drag and drop and the transfer queue' },
  { label: 'Hosts', path: '/ssh-and-ftp/hosts/', description: 'saving hosts, quick connect, groups, jump hosts and the ZQ Panel import' },
  { label: 'Keys', path: '/ssh-and-ftp/keys/', description: 'making, importing and using SSH keys; known hosts' },
  { label: 'Port forwarding', path: '/ssh-and-ftp/forwarding/', description: 'local, remote and SOCKS forwarding' },
  { label: 'Install', path: '/ssh-and-ftp/install/', description: 'installing and updating ZQ Connect' },
];
