// A call through a sound device that stalls once: a call answered in the window with the pjsua
// sample application at the other end (its tone of 1000 Hz), the phone on the sandbox's sound
// server, and a second program recording the speaker's monitor at 20 ms of latency (as a level
// meter, a screen recorder or a loopback does: the server then drains the phone's playback a
// period at a time). Then the phone's process is stopped for 300 ms and for 1,000 ms, and the
// sound server for 300 ms, each longer than the phone's playback buffer: from 2 s after each on
// the phone sends at the codec's rate (50 packets a second, never more than 15 within 200 ms),
// the peer hears the phone's 440 Hz and the speaker's monitor holds the peer's 1000 Hz, and in
// the 2 s before the phone sends no more at once than a refill of its device's buffer. Each
// pass of pjmedia's ALSA playback thread drives the conference bridge one frame: while its writes
// underran at once, or returned at once without waiting for the device, the phone sent 100-700
// packets a second and almost nothing played (scripts/pjproject/0024-* and 0025-*).
// Last, a second start of the phone on a sound server of the test's own, which is killed during
// a call (a desktop's sound server crashing): the phone's playback then fails at once, write
// after write, and the phone still sends no more than the codec's rate (it sent 650 to 4,700
// packets a second and kept a processor busy before), and ends with Ctrl+Q as ever.
//
// usage: node underrun_e2e.mjs --app <quenby> --pjsua <pjsua> --watch <rtp_watch.py> --shots <folder>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  amplitudeAt, attach as attachPage, check, children, expect, main, makeUser, packetRate, parseOptions, pjsuaPeer, root,
  sleep, startApp, until, watchRtp,
} from './support.mjs';

const options = parseOptions(['app', 'pjsua', 'watch', 'shots']);

const PHONE_HZ = 440;
const PEER_HZ = 1000;
// The codec's rate (20 ms frames), and what counts as running away from it: more than 60 a
// second, or more than 15 within any 200 ms. The phone's speex leaves out the frames it takes
// for silence (the voice pauses 40 % of the time): at least 25 a second from it.
const RATE_LOW_PHONE = 25;
const RATE_HIGH = 60;
const BURST_WINDOW = 0.2;
const BURST_MOST = 15;
// In the first seconds after a stall the device's buffer (140 ms, 7 frames) refills at once:
// 17 or 18 within 200 ms at most, never the dozens of a runaway.
const REFILL_MOST = 25;
// A tone counts as heard when its amplitude reaches this (full scale 32767).
const HEARD = 400;
// The monitor's recording: 16-bit mono at this rate.
const MONITOR_RATE = 16000;
// After a stall the phone has this long to settle; then the measure: windows of 2 s each, up
// to three for the tones, while every packet from the end of the stall on counts for the rate.
const SETTLE_S = 2;
const WINDOW_S = 2;

// ------------------------------------------------------------------ sound

// The strongest amplitude within 3 Hz of `hz`, by half hertz (resampling moves a tone a little).
const toneNear = (samples, rate, hz) => {
  let best = 0;
  for (let f = hz - 3; f <= hz + 3; f += 0.5) best = Math.max(best, amplitudeAt(samples, rate, f));
  return best;
};

// 16-bit mono samples of `file` from byte `from` of its samples on; `rate` and `start` (where
// the samples begin) as wavLayout or the monitor's layout gives them.
function samplesOf(file, from, { rate, start }) {
  const data = fs.readFileSync(file);
  const body = data.subarray(start + from - (from % 2));
  const samples = new Float64Array(Math.floor(body.length / 2));
  for (let i = 0; i < samples.length; i += 1) samples[i] = body.readInt16LE(i * 2);
  return { rate, samples };
}
// Where the samples of the growing WAV file the pjsua peer records begin, and their rate.
function wavLayout(file) {
  const data = fs.readFileSync(file);
  let at = 12;
  let rate = 0;
  while (at + 8 <= data.length) {
    const id = data.toString('latin1', at, at + 4);
    const size = data.readUInt32LE(at + 4);
    if (id === 'fmt ') rate = data.readUInt32LE(at + 12);
    if (id === 'data') return { rate, start: at + 8, bytes: data.length - at - 8 };
    at += 8 + size + (size % 2);
  }
  return { rate: 0, start: 0, bytes: 0 };
}

// A second program recording the speaker's monitor at 20 ms of latency into a raw file.
function monitorRecorder() {
  const file = path.join(root, 'monitor.raw');
  const out = fs.openSync(file, 'w');
  const child = spawn('parec', ['--device=speaker.monitor', '--latency-msec=20', '--raw', '--format=s16le',
    `--rate=${MONITOR_RATE}`, '--channels=1', '--client-name=monitor'], {
    stdio: ['ignore', out, 'pipe'], env: { ...process.env, PULSE_SERVER: process.env.QUENBY_SOUND_SERVER },
  });
  children.push(child);
  fs.closeSync(out);
  let errors = '';
  child.stderr.on('data', (d) => { errors = (errors + d).slice(-2000); });
  return {
    file, child, errors: () => errors,
    layout: () => ({ rate: MONITOR_RATE, start: 0, bytes: fs.statSync(file).size }),
  };
}

// The sandbox's sound server: the process started with the configuration beside its socket.
function soundServerPid() {
  const socket = (process.env.QUENBY_SOUND_SERVER ?? '').replace(/^unix:/, '');
  const config = path.join(path.dirname(socket), 'default.pa');
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let args;
    try {
      args = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0');
    } catch {
      continue;
    }
    if (path.basename(args[0] ?? '') === 'pulseaudio' && args.includes(config)) return Number(entry);
  }
  return null;
}

// A sound server of the test's own, as the sandbox's: a null sink as the speaker and, as the
// microphone, the monitor of a sink into which a voice of 440 Hz speaks 300 ms and pauses 200 ms.
async function ownSoundServer() {
  const dir = fs.mkdtempSync(path.join(root, 'sound-'));
  fs.chmodSync(dir, 0o700);
  const config = path.join(dir, 'default.pa');
  fs.writeFileSync(config, [
    `load-module module-native-protocol-unix socket=${dir}/native auth-anonymous=1 auth-cookie-enabled=0`,
    'load-module module-null-sink sink_name=speaker rate=48000',
    'load-module module-null-sink sink_name=voice rate=48000 channels=1',
    'set-default-sink speaker',
    'set-default-source voice.monitor',
    ''].join('\n'));
  // Off the session bus, whose name for a sound server the sandbox's own holds.
  const serverEnv = { ...process.env, PULSE_RUNTIME_PATH: path.join(dir, 'runtime'), PULSE_STATE_PATH: path.join(dir, 'state') };
  delete serverEnv.DBUS_SESSION_BUS_ADDRESS;
  const server = spawn('pulseaudio', ['-n', '-F', config, '--daemonize=no', '--use-pid-file=no', '--exit-idle-time=-1',
    '--disallow-exit', '--system=no', '--high-priority=no', '--realtime=no', '--disable-shm', '--log-target=stderr',
    '--log-level=error'], { env: serverEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(server);
  let errors = '';
  server.stderr.on('data', (d) => { errors = (errors + d).slice(-2000); });
  const address = `unix:${path.join(dir, 'native')}`;
  await until('the test\'s own sound server', () => {
    if (server.exitCode !== null) throw Object.assign(new Error(`pulseaudio ended: ${errors}`), { fatal: true });
    return fs.existsSync(path.join(dir, 'native'));
  }, 10000);
  // A minute of the voice, taken by pacat at the server's pace.
  const rate = 16000;
  const on = Math.round(rate * 0.3);
  const cycle = Buffer.alloc(Math.round(rate * 0.5) * 2);
  for (let i = 0; i < on; i += 1) {
    const ramp = Math.min(1, i / 80, (on - 1 - i) / 80);
    cycle.writeInt16LE(Math.round(12000 * ramp * Math.sin((2 * Math.PI * PHONE_HZ * i) / rate)), i * 2);
  }
  const voice = spawn('pacat', ['--playback', '--device=voice', '--raw', '--format=s16le', `--rate=${rate}`, '--channels=1',
    '--client-name=voice'], { env: { ...process.env, PULSE_SERVER: address }, stdio: ['pipe', 'ignore', 'ignore'] });
  children.push(voice);
  voice.stdin.on('error', () => {});
  voice.stdin.end(Buffer.concat(Array(120).fill(cycle)));
  return { address, server, errors: () => errors };
}

// ------------------------------------------------------------------ the peer and RTP

// The pjsua sample application calling the phone, speex at 16 kHz only.
const pjsuaCaller = (name, hz, callee) => pjsuaPeer(options.pjsua, name, hz, { codecs: ['speex/16000'], extra: [callee] });

// The packets the phone sent the peer between two times (seconds, the kernel's clock).
const sentTo = (watch, peer, from, to) => {
  const mine = (port) => port >= peer.rtpBase && port < peer.rtpBase + 40;
  return watch.packets.filter((p) => p.t >= from && p.t < to && mine(p.to) && !mine(p.from));
};
// Packets a second and the most within any 200 ms.
const rateOf = (packets, from, to) => packetRate(packets, from, to, BURST_WINDOW);
const described = (flow) => `${flow.rate.toFixed(1)} packets a second, at most ${flow.most} within ${BURST_WINDOW * 1000} ms`;

// ------------------------------------------------------------------ the run

const figures = [];

async function run() {
  const serverPid = soundServerPid();
  if (!check(serverPid !== null, 'the sandbox\'s sound server is found (the test runs in scripts/test-sandbox.sh)')) return;
  const watch = await watchRtp(options.watch);
  const user = makeUser();
  const app = await startApp(options.app, user);
  // The echo canceller's complaints on the phone's standard error, counted as they come.
  const errors = { echo: 0 };
  app.child.stderr.on('data', (d) => {
    errors.echo += (d.toString().match(/playback frame/g) ?? []).length;
  });
  const page = await attachPage(app.debugPort, { shots: options.shots, prefix: 'underrun' });
  await expect('the page starts with the keypad', () => page.exists('dial'), 60000);
  const phoneUri = `sip:quenby@${await app.sipAddress()}`;
  const monitor = monitorRecorder();
  await until('the monitor\'s recording to start', () => monitor.layout().bytes > MONITOR_RATE * 2 * 0.2, 10000)
    .catch(() => check(false, `parec records the speaker's monitor (${monitor.errors()})`));

  const peer = await pjsuaCaller('anna', PEER_HZ, phoneUri);
  await expect('the incoming-call screen shows anna', async () => (await page.text('incoming-name')) === 'anna', 20000);
  await page.click('incoming-answer');
  await expect('anna is connected', async () => (await page.text('call-state'))?.startsWith('Connected'), 20000);

  // One measure from `start` on (seconds, the wall clock): windows of two seconds, up to three,
  // the first in which both tones are heard counting; every packet the phone sent from `start`
  // to the end of the last window counts for the rate, whichever window counts for the tones.
  const measure = async (what, start) => {
    let outcome = null;
    for (let attempt = 1; attempt <= 3; attempt += 1) {
      const from = Date.now() / 1000;
      const peerLayout = wavLayout(peer.recording);
      const monitorFrom = monitor.layout().bytes;
      const echoFrom = errors.echo;
      await until(`${what}: two seconds recorded`, () => wavLayout(peer.recording).bytes - peerLayout.bytes >= peerLayout.rate * 2 * WINDOW_S
        && monitor.layout().bytes - monitorFrom >= MONITOR_RATE * 2 * WINDOW_S, 20000).catch(() => {});
      const to = Date.now() / 1000;
      const atPeer = samplesOf(peer.recording, peerLayout.bytes, wavLayout(peer.recording));
      const atMonitor = samplesOf(monitor.file, monitorFrom, monitor.layout());
      const phoneHeard = toneNear(atPeer.samples, atPeer.rate, PHONE_HZ);
      const peerPlayed = toneNear(atMonitor.samples, atMonitor.rate, PEER_HZ);
      const sent = sentTo(watch, peer, start, to);
      const flow = rateOf(sent, start, to);
      const window = rateOf(sentTo(watch, peer, from, to), from, to);
      outcome = { attempt, phoneHeard, peerPlayed, flow, echo: errors.echo - echoFrom, window };
      figures.push(`${what}, window ${attempt}: the phone sent ${described(window)} in the window, ${described(flow)} from `
        + `${(from - start).toFixed(1)} s before it on; anna hears the phone's ${PHONE_HZ} Hz at ${Math.round(phoneHeard)}; the speaker's `
        + `monitor holds anna's ${PEER_HZ} Hz at ${Math.round(peerPlayed)}; ${outcome.echo} echo-canceller lines`);
      if (phoneHeard >= HEARD && peerPlayed >= HEARD) break;
    }
    const { flow, phoneHeard, peerPlayed } = outcome;
    check(flow.rate >= RATE_LOW_PHONE && flow.rate <= RATE_HIGH && flow.most <= BURST_MOST,
      `${what}: the phone sends anna ${described(flow)} (50 a second expected, never more than ${BURST_MOST} within 200 ms)`);
    check(phoneHeard >= HEARD, `${what}: anna hears the phone's ${PHONE_HZ} Hz (amplitude ${Math.round(phoneHeard)})`);
    check(peerPlayed >= HEARD, `${what}: the speaker's monitor holds anna's ${PEER_HZ} Hz (amplitude ${Math.round(peerPlayed)})`);
  };

  // Before any stall: once RTP flows and the peer hears the phone (its echo canceller settles
  // for a few seconds after the answer).
  await until('anna hears the phone', () => {
    const layout = wavLayout(peer.recording);
    if (layout.rate === 0 || layout.bytes < layout.rate * 2 * 2) return false;
    const last = samplesOf(peer.recording, layout.bytes - layout.rate * 2, layout);
    return toneNear(last.samples, last.rate, PHONE_HZ) >= HEARD;
  }, 20000).catch(() => {});
  await sleep(1000);
  await measure('before any stall', Date.now() / 1000);
  await page.screenshot('call');

  const stalls = [
    { what: 'after the phone stopped for 300 ms', pid: app.child.pid, ms: 300 },
    { what: 'after the phone stopped for 1,000 ms', pid: app.child.pid, ms: 1000 },
    { what: 'after the sound server stopped for 300 ms', pid: serverPid, ms: 300 },
  ];
  for (const stall of stalls) {
    // Whatever happens, nothing stays stopped: the sandbox's sound server serves the next tests.
    const resume = () => { try { process.kill(stall.pid, 'SIGCONT'); } catch { /* gone */ } };
    process.once('exit', resume);
    try {
      process.kill(stall.pid, 'SIGSTOP');
      await sleep(stall.ms);
    } finally {
      resume();
      process.removeListener('exit', resume);
    }
    const resumed = Date.now() / 1000;
    await sleep(SETTLE_S * 1000);
    const early = rateOf(sentTo(watch, peer, resumed, resumed + SETTLE_S), resumed, resumed + SETTLE_S);
    figures.push(`${stall.what}: in the first ${SETTLE_S} s the phone sent ${described(early)}`);
    check(early.most <= REFILL_MOST, `${stall.what}: in the first ${SETTLE_S} s the phone sends anna at most its buffer's refill at once `
      + `(${described(early)}; at most ${REFILL_MOST} within 200 ms)`);
    await measure(stall.what, resumed + SETTLE_S);
  }
  check(monitor.child.exitCode === null, `the monitor's recorder ran throughout (${monitor.errors()})`);

  await page.screenshot('after-stalls');
  await page.click('row-wide');
  await expect('End ends the call', () => page.exists('dial'), 15000);
  await peer.quit();
  monitor.child.kill('SIGTERM');
  console.log(`the phone's standard error: ${errors.echo} echo-canceller lines`);
  page.quit();
  const result = await app.exited(30000);
  check(result.code === 0, `Ctrl+Q ends the application with code 0 (${JSON.stringify(result)})`);
  await page.client.close().catch(() => {});
  // The sound server going away during a call: a second start of the phone on a server of the
  // test's own, a call answered in the window, and the server killed.
  const own = await ownSoundServer();
  const second = await startApp(options.app, makeUser('second'), [], { PULSE_SERVER: own.address });
  const secondPage = await attachPage(second.debugPort, { shots: options.shots, prefix: 'underrun-gone' });
  await expect('the second start shows the keypad', () => secondPage.exists('dial'), 60000);
  const ben = await pjsuaCaller('ben', 1250, `sip:quenby@${await second.sipAddress()}`);
  await expect('the incoming-call screen shows ben', async () => (await secondPage.text('incoming-name')) === 'ben', 20000);
  await secondPage.click('incoming-answer');
  await expect('ben is connected', async () => (await secondPage.text('call-state'))?.startsWith('Connected'), 20000);
  await until('RTP to ben', () => {
    const now = Date.now() / 1000;
    return sentTo(watch, ben, now - 1, now).length >= 20;
  }, 15000).catch(() => {});
  own.server.kill('SIGKILL');
  const killed = Date.now() / 1000;
  await sleep(1000 + 3000);
  const afterKill = rateOf(sentTo(watch, ben, killed + 1, killed + 4), killed + 1, killed + 4);
  figures.push(`after the sound server was killed: from 1 s to 4 s after it the phone sent ${described(afterKill)}`);
  check(afterKill.rate <= RATE_HIGH && afterKill.most <= BURST_MOST,
    `after the sound server was killed the phone sends ben no more than the codec's rate (${described(afterKill)})`);
  await secondPage.screenshot('after-kill');
  await secondPage.click('row-wide');
  await expect('End ends the call with ben', () => secondPage.exists('dial'), 15000);
  await ben.quit();
  secondPage.quit();
  const secondResult = await second.exited(30000);
  check(secondResult.code === 0, `Ctrl+Q ends the second start with code 0 (${JSON.stringify(secondResult)})`);
  await secondPage.client.close().catch(() => {});
  watch.stop();
  console.log(figures.join('\n'));
}

await main(run);
