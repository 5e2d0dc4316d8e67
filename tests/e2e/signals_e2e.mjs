// SIGTERM (a session's logout, `kill`), SIGINT and SIGHUP end the phone as Ctrl+Q does: its call
// ends with a BYE, its account unregisters (the registrar sees a REGISTER with Expires 0), the
// folder of its instance socket goes, and the process ends with code 0 within the exit's bound.
//
// usage: node signals_e2e.mjs --app <quenby> --peers <sipp scenarios> --shots <folder>
import fs from 'node:fs';
import path from 'node:path';
import {
  addAccountThroughEditor, attach, busyServer, check, expect, freeUdpPort, main, makeUser, parseOptions, sipp,
  startApp, until,
} from './support.mjs';

const options = parseOptions(['app', 'peers', 'shots']);
// The bound on the whole exit, from the moment it is asked for (src/lib/desktop/shell_core.h).
const wholeBoundS = 12;

// The folder of the instance's socket, as the phone names it in its data folder.
function socketFolder(user) {
  const file = path.join(user.dirs.data, 'org.quenby.softphone', 'instance.socket-path');
  return fs.existsSync(file) ? path.dirname(fs.readFileSync(file, 'utf8').trim()) : null;
}

// `signal` while the phone is registered, with a call in progress when `call` is set.
async function signalCase(signal, call) {
  const server = await busyServer();
  const user = makeUser(signal.toLowerCase());
  const app = await startApp(options.app, user);
  const page = await attach(app.debugPort, { shots: options.shots, prefix: 'signals' });
  await expect(`${signal}: the first start asks for an account`, async () => (await page.text('header-label')) === 'Add account', 60000);
  await addAccountThroughEditor(page, `127.0.0.1:${server.port}`, `${signal}: the account registers`);
  let peer = null;
  if (call) {
    const peerPort = await freeUdpPort();
    peer = sipp(options.peers, 'uas_answer.xml', peerPort);
    await peer.listening();
    const target = `sip:bob@127.0.0.1:${peerPort}`;
    await page.evaluate(`window.__QUENBY__.invoke('sip_make_call', ${JSON.stringify(JSON.stringify({ target }))}); true`);
    await expect(`${signal}: the call is answered`, () => /^ACK sip:/m.test(peer.messages()), 20000);
    await page.screenshot(`${signal.toLowerCase()}-in-call`);
  }
  const folder = socketFolder(user);
  check(folder !== null && fs.existsSync(folder), `${signal}: the instance's socket folder is there (${folder})`);

  const sentAt = Date.now();
  app.child.kill(signal);
  const result = await app.exited(60000);
  const seconds = (Date.now() - sentAt) / 1000;
  check(result.code === 0 && result.signal === null, `${signal}: the phone ends with code 0 (${JSON.stringify(result)})`);
  check(seconds < wholeBoundS + 3, `${signal}: within the exit's bound of ${wholeBoundS} s (${seconds.toFixed(1)} s)`);
  check(server.unregistered(sentAt), `${signal}: the registrar sees the account unregister (REGISTER with Expires 0)`);
  if (peer) {
    check(/^BYE sip:/m.test(peer.messages()), `${signal}: the call ends with a BYE`);
    await until('the peer to end', () => peer.child.exitCode !== null, 10000).catch(() => {});
  }
  check(folder !== null && !fs.existsSync(folder), `${signal}: the socket folder is gone`);
  if (result.code === null) app.child.kill('SIGKILL');
  await page.client.close().catch(() => {});
  server.close();
}

await main(async () => {
  await signalCase('SIGTERM', true);
  await signalCase('SIGINT', false);
  await signalCase('SIGHUP', false);
});
