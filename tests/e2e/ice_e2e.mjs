// A call with ICE, driven through the window as a person would: an account is added, Ctrl+P opens
// Settings, "Use ICE to get audio through NAT" is ticked and saved (the account registers again),
// a number is dialled, and the pjsua sample application (with ICE as well) answers: the call
// shows "Connected" with ICE negotiated and audio flowing both ways, is hung up, and Ctrl+Q ends
// the application. ICE leaves loopback addresses out of its candidates, so this runs in a network
// namespace of its own that also holds 192.0.2.1 (tests/support/own_network.sh). Screenshots go
// to the shots folder, light and dark.
//
// usage: node ice_e2e.mjs --app <quenby> --peers <tests/peers> --pjsua <pjsua> --shots <folder>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  addAccountThroughEditor, attach as attachPage, check, children, expect, finished, freeUdpPort,
  headerShowsRegistered, main, makeUser, parseOptions, root, serverStandIn, sipp as sippPeer,
  sleep, startApp, udpBound, until, writeWav,
} from './support.mjs';

const options = parseOptions(['app', 'peers', 'pjsua', 'shots']);
const attach = (port) => attachPage(port, { shots: options.shots, prefix: 'ice' });

// The pjsua sample application answering every call with ICE, its SIP port on every address and
// its media on 192.0.2.1 (loopback is no ICE candidate), playing a tone and recording what it
// hears. Its console stays open on a pipe: it quits when that input ends. Its log comes on its
// standard output, a line at a time: a log file stays in pjsua's buffer until 4 KiB have come
// together, so the call's last lines could be missing from it for as long as the peer is quiet.
async function pjsuaPeer() {
  const dir = fs.mkdtempSync(path.join(root, 'pjsua-'));
  const port = await freeUdpPort();
  const tone = path.join(dir, 'tone.wav');
  writeWav(tone);
  const child = spawn('stdbuf', ['-oL', options.pjsua, '--null-audio', '--no-tcp', `--local-port=${port}`, '--ip-addr=127.0.0.1',
    '--bound-addr=0.0.0.0', `--rtp-port=${await freeUdpPort()}`, '--use-ice', '--auto-answer=200', `--play-file=${tone}`,
    '--auto-play', '--auto-loop', '--log-level=5', '--app-log-level=5'], { stdio: ['pipe', 'pipe', 'ignore'] });
  children.push(child);
  let log = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => { log += chunk; });
  // Its port opens before its stack has started; its console prompt comes once it has.
  await until('pjsua to start and listen', async () => {
    if (child.exitCode !== null) throw Object.assign(new Error(`pjsua ended with ${child.exitCode}`), { fatal: true });
    return log.includes('>>> ') && udpBound(port);
  }, 20000);
  return { child, port, text: () => log, command: (line) => child.stdin.write(`${line}\n`) };
}

// The RTP packet counts of the call's audio stream in pjsua's quality dump ("dq"): what it
// received and what it sent ("total 250pkt", "total 1.5Kpkt").
function rtpCounts(text) {
  const dump = text.slice(text.lastIndexOf('#0 audio'));
  const count = (direction) => {
    const match = new RegExp(`\\b${direction} [^\\n]*\\n\\s*total ([\\d.]+)(K|M)?pkt`).exec(dump);
    return match ? Number(match[1]) * ({ K: 1e3, M: 1e6 }[match[2]] ?? 1) : 0;
  };
  return { received: count('RX'), sent: count('TX') };
}

async function run() {
  // The account's server: OPTIONS and SUBSCRIBE answered in its place, registrations and calls
  // relayed to the peer of the moment.
  const registrarPort = await freeUdpPort();
  const server = await serverStandIn(registrarPort);
  const user = makeUser();
  const app = await startApp(options.app, user);
  const page = await attach(app.debugPort);
  const calm = () => until('the page to stop moving', () => page.evaluate(`document.getAnimations().every((a) => a.playState !== 'running')`), 5000);

  // An account, registered.
  await expect('the first start asks for an account', async () => (await page.text('header-label')) === 'Add account');
  const registrar = await server.place(options.peers, 'reg_challenge_ok.xml');
  await addAccountThroughEditor(page, `127.0.0.1:${registrarPort}`, 'the new account registers');
  const registered = () => headerShowsRegistered(page);
  await finished(registrar, 'the registrar saw the first registration');

  // Ctrl+P, tick ICE, Save: the account registers again, now with ICE. The server in the
  // stand-in's place now accepts every REGISTER: the account's replacement unregisters the old
  // one and registers the new one.
  const accepting = sippPeer(options.peers, 'engine_registrar.xml', await freeUdpPort(), { calls: null });
  await accepting.listening();
  server.peer = accepting.port;
  await page.press('p', 80, 2);
  await expect('Ctrl+P opens the Settings sheet', () => page.exists('settings-sheet'), 20000);
  await calm();
  const iceBox = `[...document.querySelectorAll('[data-testid="settings-sheet"] label.tick')].find((l) => l.textContent.trim() === 'Use ICE to get audio through NAT')?.querySelector('input')`;
  check((await page.evaluate(`${iceBox}?.checked`)) === false, 'ICE is off at first');
  await page.evaluate(`${iceBox}.scrollIntoView({ block: 'center' })`);
  await calm();
  const box = await page.evaluate(`(() => { const r = ${iceBox}.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
  for (const type of ['mousePressed', 'mouseReleased']) {
    await page.client.Input.dispatchMouseEvent({ type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
  }
  await expect('the box "Use ICE to get audio through NAT" is ticked', () => page.evaluate(`${iceBox}?.checked`), 5000);
  await page.screenshot('settings-ice');
  await page.click('settings-save');
  await expect('Save closes the Settings sheet', async () => !(await page.exists('settings-sheet')), 10000);
  await expect('the account registers again after ICE was turned on', () => /REGISTER sip:/.test(accepting.messages()), 20000);
  await expect('the account is registered', registered, 20000);
  accepting.child.kill();
  // Dial a number: the pjsua peer answers in the server's place, and ICE pairs the two.
  const peer = await pjsuaPeer();
  server.peer = peer.port;
  // A stack stuck in the call would leave the page's calls waiting for ever: the call has a
  // bound of its own, and the rest of the run goes on (Ctrl+Q must still end the application).
  const theCall = async () => {
    const dialled = Date.now();
    await page.fill('dial', '1002');
    await page.click('row-wide');
    const connected = await expect('the call with ICE shows "Connected"', async () => (await page.text('call-state'))?.startsWith('Connected'), 30000);
    if (connected) console.log(`connected ${Date.now() - dialled} ms after the call button was pressed`);
    check(/a=ice-ufrag:/.test(peer.text()) && /a=candidate:\S+ 1 UDP \d+ 192\.0\.2\.1 \d+ typ host/.test(peer.text()),
      'the phone\'s offer carries ICE candidates on 192.0.2.1');
    await expect('ICE negotiation succeeds at the peer', () => /ICE negotiation success/.test(peer.text()), 20000);
    // The phone's microphone is the sandbox's sound server; the peer plays a tone.
    let counts = { received: 0, sent: 0 };
    await expect('RTP flows both ways', async () => {
      peer.command('dq');
      await sleep(1000);
      counts = rtpCounts(peer.text());
      return counts.received >= 20 && counts.sent >= 100;
    }, 30000);
    await page.screenshot('in-call');
    console.log(peer.text().slice(peer.text().lastIndexOf('#0 audio')).split('\n').slice(0, 18).join('\n'));
    console.log(`RTP at the peer: received ${counts.received} packets from the phone, sent ${counts.sent} to it`);
    if (!connected) console.log(peer.text().slice(-4000));

    await page.click('row-wide');
    await expect('End ends the call and the dial field comes back', () => page.exists('dial'), 20000);
    await expect('the peer sees the call end', () => /DISCONNECTED|DISCONNCTD/.test(peer.text()), 20000);
    check((await page.text('status-line')) !== null, 'the status line is back under the dial field');
    await page.screenshot('after-call');
  };
  await Promise.race([theCall(), sleep(120000).then(() => { throw new Error('the call did not end within 120 s'); })])
    .catch((e) => check(false, e.message));

  // Ctrl+Q ends the application.
  page.quit();
  const result = await app.exited(30000);
  check(result.code === 0, `Ctrl+Q ends the application with code 0 (${JSON.stringify(result)})`);
  if (result.code !== 0) console.log(app.stderr.split('\n').filter((l) => !/discarded first playback frame/.test(l)).join('\n').slice(-6000));
  await Promise.race([page.client.close().catch(() => {}), sleep(5000)]);
  peer.child.stdin.end();
  server.close();
}

// The last guard: whatever waits, the run ends with a failure.
setTimeout(() => {
  console.log('FAIL the run did not end within 240 s');
  process.exit(1);
}, 240000).unref();
main(run);
