// A stand-in ZQ Panel API over HTTPS for browser tests: a throwaway CA and a
// server certificate for api.localhost, made with the openssl program in a
// private folder, and a node HTTPS server that answers GET /v1/accounts with
// the accounts the test sets and records every request it gets.
//
//   const panel = await startPanel();
//   panel.token = 'zq_…';   // the one token the listing accepts
//   panel.accounts = [{ username: 'shop', domains: ['shop.example'], server: '' }];
//   ... panel.port, panel.caFile, panel.requests ...
//   await panel.stop();

import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const OPENSSL = '/usr/bin/openssl';

/** A self-signed CA in `dir` (files `${name}.pem` and `${name}.key`). */
export async function makeCA(dir, name = 'ca') {
  const cnf = path.join(dir, `${name}.cnf`);
  await writeFile(cnf, [
    '[req]', 'distinguished_name = dn', 'x509_extensions = v3_ca', 'prompt = no',
    '[dn]', `CN = ZQ test ${name}`,
    '[v3_ca]', 'basicConstraints = critical, CA:true', 'keyUsage = critical, keyCertSign, cRLSign',
    'subjectKeyIdentifier = hash', '',
  ].join('\n'));
  await run(OPENSSL, ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', path.join(dir, `${name}.key`), '-out', path.join(dir, `${name}.pem`), '-days', '2', '-config', cnf]);
  return { cert: path.join(dir, `${name}.pem`), key: path.join(dir, `${name}.key`) };
}

async function makeServerCert(dir, ca) {
  const ext = path.join(dir, 'server.ext');
  await writeFile(ext, [
    'basicConstraints = CA:false', 'keyUsage = critical, digitalSignature', 'extendedKeyUsage = serverAuth',
    'subjectAltName = DNS:api.localhost, DNS:localhost, IP:127.0.0.1, IP:::1', '',
  ].join('\n'));
  const key = path.join(dir, 'server.key');
  const csr = path.join(dir, 'server.csr');
  const cert = path.join(dir, 'server.pem');
  await run(OPENSSL, ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', csr, '-subj', '/CN=api.localhost']);
  await run(OPENSSL, ['x509', '-req', '-in', csr, '-CA', ca.cert, '-CAkey', ca.key, '-CAcreateserial',
    '-out', cert, '-days', '2', '-extfile', ext]);
  return { key, cert };
}

export async function startPanel() {
  const dir = await mkdtemp(path.join(tmpdir(), 'zq-panel-'));
  try {
    const ca = await makeCA(dir);
    const cert = await makeServerCert(dir, ca);
    const panel = {
      dir,
      caFile: ca.cert,
      /** The API token the listing accepts; any other gets the panel's refusal. */
      token: '',
      /** The accounts the listing answers with; the test may change them at any time. */
      accounts: [],
      /** Every request: { method, url, headers }. */
      requests: [],
      port: 0,
      stop: null,
    };
    const server = createServer({ key: readFileSync(cert.key), cert: readFileSync(cert.cert) }, (req, res) => {
      panel.requests.push({ method: req.method, url: req.url, headers: { ...req.headers } });
      req.resume();
      const json = (status, body) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(body));
      };
      if (req.method === 'GET' && req.url === '/v1/accounts') {
        if (panel.token === '' || req.headers.authorization !== `Bearer ${panel.token}`) return json(401, { ok: false, error: 'Token revoked' });
        return json(200, { ok: true, data: panel.accounts });
      }
      json(404, { ok: false, error: 'No such route' });
    });
    // libcurl takes api.localhost for the loopback and falls back from ::1 to 127.0.0.1.
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, '127.0.0.1', resolve);
    });
    panel.port = server.address().port;
    panel.stop = async () => {
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
      await rm(dir, { recursive: true, force: true });
    };
    return panel;
  } catch (err) {
    await rm(dir, { recursive: true, force: true });
    throw err;
  }
}
