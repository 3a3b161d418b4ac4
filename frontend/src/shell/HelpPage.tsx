import { openURL } from '../bridge';
import { DOCS_URL, HELP_LINKS } from '../docs';
import { OutsideLinkIcon } from './icons';

export const PRODUCT = 'ZQ Connect';
const MAKER = 'Zenquor';

export function HelpPage({ version }: { version: string }) {
  const year = new Date().getFullYear();
  return (
    <div className="zq-page">
      <header className="zq-page-head">
        <h1>Help</h1>
        <p className="zq-muted">How {PRODUCT} works, and where to read more.</p>
      </header>
      <div className="zq-card">
        <section aria-labelledby="zq-help-about">
          <h2 id="zq-help-about">About</h2>
          <p><strong>{PRODUCT}</strong> {version}</p>
          <p className="zq-muted">© {year} {MAKER}. All rights reserved.</p>
          <p>
            SSH terminal and file transfer: saved hosts, terminal tabs with SFTP, port forwarding, and files over SFTP,
            FTPS and FTP with a transfer queue.
          </p>
        </section>
        <section aria-labelledby="zq-help-pages">
          <h2 id="zq-help-pages">Help pages</h2>
          <ul className="zq-help-links">
            {HELP_LINKS.map((link) => {
              const url = DOCS_URL + link.path;
              return (
                <li key={link.path}>
                  <a href={url} onClick={(e) => { e.preventDefault(); openURL(url); }}>
                    <OutsideLinkIcon />
                    {link.label}
                  </a>
                  {' — '}{link.description}
                </li>
              );
            })}
          </ul>
        </section>
      </div>
    </div>
  );
}
