// The update bar through the window, against a release server on 127.0.0.1 that stands in for
// the real one: the application's own release address is pointed at 127.0.0.1 by a hosts file,
// and the server's certificate comes from an authority of the test's own that stands in for the
// system's authorities. Both are bind-mounted over /etc/hosts and /etc/ssl/certs inside a mount
// namespace of this test alone. The page shows the offered version; "Update" downloads an
// installer whose signature bears the release key's id but does not match the file, and the
// application refuses it without writing or starting it. "Later" hides the bar and "Check for
// updates" brings it back. Ctrl+Q while a check waits for the server ends the application at once.
// What earlier updates left in the temporary folder (verified installers, one with what it
// extracted, a partial download a killed process left) goes at the start's check, while an
// installer that still runs stays until it has ended; a download under way when Ctrl+Q or
// SIGTERM ends the application goes with it.
//
// usage (inside `unshare --mount --propagation private`, in scripts/test-sandbox.sh):
//   node update_e2e.mjs --app <quenby> --endpoint <release manifest address> --pubkey <Base64 key file>
//        --server <tests/update/https_server.py> --shots <folder>
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { attach, check, children, expect, main, makeUser, parseOptions, root, startApp, until } from './support.mjs';

const options = parseOptions(['app', 'endpoint', 'pubkey', 'server', 'shots']);
const endpoint = new URL(options.endpoint);
const host = endpoint.hostname;
const port = Number(endpoint.port || 443);
const version = '99.0.0';
const installerPath = `/downloads/quenby-${version}-setup`;

// The bind mounts below must never reach the machine's own files.
function privateMounts() {
  const own = fs.readlinkSync('/proc/self/ns/mnt');
  const parent = fs.readlinkSync(`/proc/${process.ppid}/ns/mnt`);
  if (own === parent || process.env.QUENBY_IN_SANDBOX !== '1') {
    throw new Error('run this test in a mount namespace of its own inside scripts/test-sandbox.sh');
  }
}

function openssl(...args) {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// An authority and a server certificate for the release host, signed by it.
function makeCertificates(dir) {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ec, '-keyout', path.join(dir, 'ca.key'), '-out', path.join(dir, 'ca.pem'), '-days', '2',
    '-subj', '/CN=Quenby test authority', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  openssl('req', ...ec, '-keyout', path.join(dir, 'server.key'), '-out', path.join(dir, 'server.csr'), '-subj', `/CN=${host}`);
  fs.writeFileSync(path.join(dir, 'server.ext'), `subjectAltName=DNS:${host}\nextendedKeyUsage=serverAuth\n`);
  openssl('x509', '-req', '-in', path.join(dir, 'server.csr'), '-CA', path.join(dir, 'ca.pem'), '-CAkey', path.join(dir, 'ca.key'),
    '-CAcreateserial', '-out', path.join(dir, 'server.pem'), '-days', '2', '-extfile', path.join(dir, 'server.ext'));
  const certs = path.join(dir, 'certs');
  fs.mkdirSync(certs);
  fs.copyFileSync(path.join(dir, 'ca.pem'), path.join(certs, 'quenby-test-authority.pem'));
  openssl('rehash', certs);
  // The system's store holds the authorities both as hashed files and as one bundle, which is
  // what libcurl reads first.
  fs.copyFileSync(path.join(dir, 'ca.pem'), path.join(certs, 'ca-certificates.crt'));
  return certs;
}

// A minisign signature that names the release key's id, so it is checked against that key, but
// whose bytes were made by nobody: what a tampered download looks like.
function forgedSignature() {
  const keyFile = Buffer.from(options.pubkey, 'base64').toString('utf8').split('\n');
  const key = Buffer.from(keyFile[1], 'base64');
  const keyId = key.subarray(2, 10);
  const record = Buffer.concat([Buffer.from('ED'), keyId, crypto.randomBytes(64)]);
  const text = 'untrusted comment: signature from minisign secret key\n' + `${record.toString('base64')}\n`
    + `trusted comment: timestamp:1765000000\tfile:quenby-${version}-setup\n` + `${crypto.randomBytes(64).toString('base64')}\n`;
  return Buffer.from(text).toString('base64');
}

async function startServer(dir) {
  const marker = path.join(dir, 'installer-ran');
  const installer = path.join(dir, 'installer');
  fs.writeFileSync(installer, `#!/bin/sh\necho ran > '${marker}'\n`, { mode: 0o755 });
  const origin = `https://${host}${port === 443 ? '' : `:${port}`}`;
  const release = { url: `${origin}${installerPath}`, signature: forgedSignature() };
  const manifest = {
    version,
    notes: 'Faster <b>calls</b>',
    pub_date: '2026-12-01T00:00:00Z',
    platforms: { 'windows-x86_64': release, 'linux-x86_64': release, 'linux-aarch64': release },
  };
  const routes = path.join(dir, 'routes.json');
  // The download takes a moment, so the bar's "Installing" state can be seen.
  fs.writeFileSync(routes, JSON.stringify({
    [endpoint.pathname]: { text: JSON.stringify(manifest) },
    [installerPath]: { file: installer, delay: 2 },
  }));
  const log = path.join(dir, 'requests.log');
  const portFile = path.join(dir, 'port');
  const server = spawn('python3', [options.server, path.join(dir, 'server.pem'), path.join(dir, 'server.key'), routes, log, portFile, String(port)],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(server);
  let stderr = '';
  server.stderr.on('data', (d) => (stderr += d));
  await until('the release server to listen', () => {
    if (server.exitCode !== null) throw Object.assign(new Error(`the server ended: ${stderr}`), { fatal: true });
    return fs.existsSync(portFile);
  }, 20000);
  const requests = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l).path) : []);
  const setRoutes = (table) => {
    fs.writeFileSync(`${routes}.part`, JSON.stringify(table));
    fs.renameSync(`${routes}.part`, routes);
  };
  return { marker, requests, manifest, setRoutes };
}

await main(async () => {
  privateMounts();
  const dir = fs.mkdtempSync(path.join(root, 'release-'));
  const certs = makeCertificates(dir);
  fs.writeFileSync(path.join(dir, 'hosts'), `127.0.0.1 localhost\n127.0.0.1 ${host}\n`);
  execFileSync('mount', ['--bind', path.join(dir, 'hosts'), '/etc/hosts']);
  execFileSync('mount', ['--bind', certs, '/etc/ssl/certs']);
  const server = await startServer(dir);

  // What four earlier updates left: two verified installers (one with what it extracted), a
  // partial download of a process that was killed, and an installer that still runs.
  const tmp = os.tmpdir();
  const leftBehind = (name, files) => {
    const folder = path.join(tmp, name);
    fs.mkdirSync(folder, { mode: 0o700 });
    for (const [file, content] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(folder, file)), { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(folder, file), content, { mode: 0o700 });
    }
    return folder;
  };
  const earlier = [
    leftBehind('quenby-update-Old001', { 'quenby-97.0.0-setup': 'x'.repeat(100000) }),
    leftBehind('quenby-update-Old002', { 'quenby-98.0.0-setup': 'x', 'payload/lib/libquenby.so': 'y' }),
    leftBehind('quenby-update-Prt001', { 'quenby-99.0.0-setup': 'partial' }),
  ];
  const running = leftBehind('quenby-update-Run001', {});
  fs.copyFileSync('/bin/sleep', path.join(running, 'quenby-98.1.0-setup'));
  fs.chmodSync(path.join(running, 'quenby-98.1.0-setup'), 0o700);
  const stillRunning = spawn(path.join(running, 'quenby-98.1.0-setup'), ['600'], { stdio: 'ignore' });
  children.push(stillRunning);
  await until('the earlier installer to run', () => fs.readlinkSync(`/proc/${stillRunning.pid}/exe`).startsWith(running), 10000);

  const user = makeUser('update');
  const app = await startApp(options.app, user);
  const page = await attach(app.debugPort, { shots: options.shots, prefix: 'update' });
  const bar = () => page.text('update-bar');
  const barButtons = () => page.evaluate(`[...document.querySelectorAll('[data-testid="update-bar"] button')].map((b) => b.textContent)`);

  // At start the page asks for the latest release and offers it.
  await expect(`the update bar offers version ${version}`, async () => (await bar())?.includes(`Version ${version} is available`), 60000);
  check(server.requests().includes(endpoint.pathname), `the manifest was fetched from ${host} (${server.requests()})`);
  check(JSON.stringify(await barButtons()) === '["Update","Later"]', 'the bar offers "Update" and "Later"');
  check((await page.evaluate(`document.querySelector('[data-testid="update-bar"] button[title="Not now"]')?.textContent`)) === 'Later',
    '"Later" has the tooltip "Not now"');
  check(!(await page.evaluate('document.body.innerHTML')).includes('Faster'), 'the release notes are not shown');
  await page.screenshot('bar');
  await expect('the installers and the download earlier updates left are gone after the start\'s check',
    () => earlier.every((folder) => !fs.existsSync(folder)), 10000);
  check(fs.existsSync(path.join(running, 'quenby-98.1.0-setup')), 'an earlier installer that still runs stays');
  stillRunning.kill('SIGKILL');
  await new Promise((resolve) => (stillRunning.exitCode !== null || stillRunning.signalCode !== null ? resolve() : stillRunning.on('exit', resolve)));

  // "Update": the bar says it is installing and offers nothing; the download's signature does
  // not match it, so it is refused and never started.
  await page.clickAt('[data-testid="update-bar"] button:first-of-type', 'Update');
  await expect(`the bar reads "Installing ${version}…" without buttons`, async () => (await bar())?.trim() === `Installing ${version}…`
    && (await barButtons()).length === 0, 10000);
  await page.screenshot('installing');
  const refused = 'The update could not be installed: the signature does not match the file';
  await expect('the refusal shows on the status line', async () => { const shown = await page.text('status-line'); if (shown !== refused) throw new Error(shown); return true; }, 30000);
  check(server.requests().filter((p) => p === installerPath).length === 1, 'the installer was downloaded once');
  check(!fs.existsSync(server.marker), 'the refused installer never ran');
  const left = fs.readdirSync(os.tmpdir()).filter((name) => name.startsWith('quenby-update-'));
  check(left.length === 0, `no refused installer, and no earlier one that has ended, is left on disk (${left})`);
  await expect('the bar offers the update again', async () => JSON.stringify(await barButtons()) === '["Update","Later"]', 10000);
  await page.screenshot('refused');

  // "Later" hides the bar until the next check; the menu's check finds the release again.
  await page.clickAt('[data-testid="update-bar"] button[title="Not now"]', 'Later');
  await expect('"Later" hides the bar', async () => !(await page.exists('update-bar')), 10000);
  await page.click('menu-button');
  await page.click('menu-checkForUpdates');
  await expect('"Check for updates" brings the bar back', async () => (await bar())?.includes(`Version ${version} is available`), 30000);

  // A version longer than any real one is refused as not a version, quoted short; the longest
  // accepted one is offered, cut short in the bar.
  await page.clickAt('[data-testid="update-bar"] button[title="Not now"]', 'Later');
  await expect('"Later" hides the bar again', async () => !(await page.exists('update-bar')), 10000);
  const overlong = `${version}-${'a'.repeat(200000)}`;
  server.setRoutes({ [endpoint.pathname]: { text: JSON.stringify({ ...server.manifest, version: overlong }) } });
  await page.click('menu-button');
  await page.click('menu-checkForUpdates');
  const notAVersion = `Could not check for updates: the update manifest's version "${overlong.slice(0, 63)}…" is not a semantic version`;
  await expect('an overlong version is refused, quoted short', async () => (await page.text('status-line')) === notAVersion, 30000);
  check(!(await page.exists('update-bar')), 'no bar offers the overlong version');
  await page.screenshot('overlong-version');
  const longest = `${version}-${'b'.repeat(128 - version.length - 1)}`;
  server.setRoutes({ [endpoint.pathname]: { text: JSON.stringify({ ...server.manifest, version: longest, notes: '\u202eseton' }) } });
  await page.click('menu-button');
  await page.click('menu-checkForUpdates');
  await expect('the longest version is offered, cut short', async () => (await bar())?.trim().startsWith(`Version ${longest.slice(0, 63)}… is available`), 30000);
  await page.screenshot('longest-version');

  // Ctrl+Q while a check waits for a server that has not answered yet: the check is cut short
  // and the application ends at once, not at the check's time limit.
  server.setRoutes({ [endpoint.pathname]: { text: JSON.stringify(server.manifest), delay: 120 } });
  const asked = server.requests().length;
  await page.click('menu-button');
  await page.click('menu-checkForUpdates');
  await until('the check to reach the server', () => server.requests().length > asked, 30000);
  const quitAt = Date.now();
  page.quit();
  const result = await app.exited(60000);
  const seconds = (Date.now() - quitAt) / 1000;
  check(result.code === 0, `Ctrl+Q ends the application (${JSON.stringify(result)})`);
  check(seconds < 15, `it ends promptly though a check is under way (${seconds.toFixed(1)} s)`);
  if (result.code !== 0) console.log(app.stderr.slice(-4000));
  await page.client.close().catch(() => {});

  // Ctrl+Q, or SIGTERM as a session's logout sends, while the installer comes in a byte at a
  // time: either way the partial download goes with the application.
  server.setRoutes({
    [endpoint.pathname]: { text: JSON.stringify(server.manifest) },
    [installerPath]: { file: path.join(dir, 'installer'), drip: 0.5 },
  });
  const downloads = () => fs.readdirSync(tmp).filter((name) => name.startsWith('quenby-update-'));
  const endings = [
    { name: 'Ctrl+Q', end: (run, runPage) => runPage.quit() },
    { name: 'SIGTERM', end: (run) => run.child.kill('SIGTERM') },
  ];
  for (const ending of endings) {
    const again = await startApp(options.app, user);
    const againPage = await attach(again.debugPort, { shots: options.shots, prefix: 'update-download' });
    await expect(`${ending.name}: the update bar offers version ${version} again`, async () => (await againPage.text('update-bar'))?.includes(`Version ${version} is available`), 60000);
    const before = downloads();
    await againPage.clickAt('[data-testid="update-bar"] button:first-of-type', 'Update');
    const partialSeen = await expect(`${ending.name}: the download is under way, in its folder`, () => downloads().filter((name) => !before.includes(name)).some((name) => {
      const files = fs.readdirSync(path.join(tmp, name));
      return files.length === 1 && fs.statSync(path.join(tmp, name, files[0])).size > 0;
    }), 30000);
    if (ending.name === 'Ctrl+Q') await againPage.screenshot('downloading');
    ending.end(again, againPage);
    const againExit = await again.exited(60000);
    check(againExit.code === 0, `${ending.name} during the download ends the application (${JSON.stringify(againExit)})`);
    check(partialSeen && downloads().length === 0, `${ending.name}: the partial download went with it (${downloads()}; before it: ${before})`);
    await againPage.client.close().catch(() => {});
  }
});
