// What the end-to-end tests share: the command line, checks, waiting, free ports, sipp peers, a
// user of their own, the application started with remote debugging on 127.0.0.1, and the page
// driven over that protocol with clicks and keys.
import { execFileSync, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../ui/package.json'));
export const CDP = require('chrome-remote-interface');

// `--name value` pairs; every name of `required` must be there.
export function parseOptions(required) {
  const options = {};
  for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
  for (const key of required) {
    if (!options[key]) throw new Error(`--${key} is required`);
  }
  if (options.shots) fs.mkdirSync(options.shots, { recursive: true });
  return options;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let failures = 0;
export const failureCount = () => failures;
export function check(condition, what) {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}`);
  if (!condition) failures += 1;
  return condition;
}

// Polls `probe` until it gives something true. A thrown error with `fatal` set ends the wait.
export async function until(what, probe, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
      if (e.fatal) break;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// Like `until`, but a timeout is a failed check, not the end of the run.
export async function expect(what, probe, timeoutMs = 30000) {
  try {
    await until(what, probe, timeoutMs);
    check(true, what);
    return true;
  } catch (e) {
    check(false, `${what}: ${e.message}`);
    return false;
  }
}

export async function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
export async function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', reject);
    socket.bind(0, '127.0.0.1', () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

// True once something listens on UDP port `port`.
export function udpBound(port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return fs.readFileSync('/proc/net/udp', 'utf8').split('\n').some((line) => line.trim().split(/\s+/)[1]?.endsWith(hex));
}

// The test's scratch folder, and every process it starts: whatever happens, none outlives it.
export const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quenby-e2e-'));
export const children = [];
function killChildren() {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}
process.on('exit', killChildren);

// A port for sipp's media echo sockets (it binds `port` and `port` + 2, at 6000 and 6002 unless
// told otherwise, which peers running at the same time would share): an even port below the
// range the system hands out for port 0, neither of the pair bound at the moment of asking.
function sippMediaPort() {
  for (;;) {
    const port = 10000 + 2 * Math.floor(Math.random() * 9000);
    if (!udpBound(port) && !udpBound(port + 2)) return port;
  }
}

// A sipp peer on 127.0.0.1:`port` running `scenario` of the peers folder for one call (or
// `calls` calls; null: until it is killed). `remote` is where a client scenario calls. Without
// `autoAnswer` every INFO, NOTIFY, OPTIONS and UPDATE is left to the scenario.
export function sipp(peers, scenario, port, { extra = [], remote = null, calls = 1, timeout = '60s', autoAnswer = true } = {}) {
  const dir = fs.mkdtempSync(path.join(root, 'sipp-'));
  const args = ['-sf', path.join(peers, scenario), '-i', '127.0.0.1', '-p', String(port), '-mp', String(sippMediaPort()),
    ...(calls === null ? [] : ['-m', String(calls)]), '-nostdin', ...(autoAnswer ? ['-aa'] : []),
    '-trace_err', '-error_file', path.join(dir, 'errors.log'), '-trace_msg', '-message_file', path.join(dir, 'messages.log'),
    '-timeout', timeout, '-timeout_error', ...extra];
  if (remote) args.push(remote);
  const child = spawn('sipp', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(child);
  let stderr = '';
  child.stderr.on('data', (d) => (stderr = (stderr + d).slice(-4000)));
  const exit = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const read = (name) => (fs.existsSync(path.join(dir, name)) ? fs.readFileSync(path.join(dir, name), 'utf8') : '');
  const peer = { child, port, exit, errors: () => read('errors.log').slice(-2000) + stderr, messages: () => read('messages.log') };
  // Resolves once the peer listens (a server scenario must before the phone sends to it).
  peer.listening = () => until(`sipp ${scenario} to listen`, async () => {
    if (child.exitCode !== null) throw Object.assign(new Error(`sipp ended with ${child.exitCode}: ${peer.errors()}`), { fatal: true });
    return udpBound(port);
  }, 20000);
  return peer;
}

// Checks that a sipp peer ran its scenario to the end.
export async function finished(peer, what, timeoutMs = 30000) {
  const code = await Promise.race([peer.exit, sleep(timeoutMs).then(() => 'timeout')]);
  check(code === 0, `${what} (sipp exit ${code})`);
  if (code !== 0) console.log(peer.errors());
  return code === 0;
}

// A SIP server in front of the sipp peers on 127.0.0.1:`port`: it answers the phone's OPTIONS
// (the network diagnosis asks every few seconds) with "200 OK" and its SUBSCRIBEs with "489 Bad
// Event" (no voice mail here) itself, and relays every other request to the peer listening on
// `server.peer` (a port of 127.0.0.1), and that peer's packets back to the phone. A peer that
// takes the server's place this way sees only the requests its scenario expects.
export async function serverStandIn(port) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(port, '127.0.0.1', resolve));
  // Where each dialog's packets came from, by Call-ID: the peer's answers go back there.
  const senders = new Map();
  // `requests`: the method of every request the phone sent it, in order.
  const server = { peer: null, subscribed: false, requests: [], close: () => socket.close() };
  // Starts `scenario` of the peers folder behind the stand-in and sends it what comes next.
  server.place = async (peers, scenario, extra = []) => {
    const peer = sipp(peers, scenario, await freeUdpPort(), { extra });
    await peer.listening();
    server.peer = peer.port;
    return peer;
  };
  socket.on('message', (packet, from) => {
    const text = packet.toString('latin1');
    const callId = /^(?:Call-ID|i):\s*(\S+)/mi.exec(text)?.[1];
    if (from.port === server.peer) {
      const to = senders.get(callId);
      if (to) socket.send(packet, to.port, to.address);
      return;
    }
    const method = /^([A-Z]+) /.exec(text)?.[1];
    if (method) server.requests.push(method);
    if (method === 'OPTIONS' || method === 'SUBSCRIBE') {
      const headers = text.split('\r\n').filter((line) => /^(Via|From|To|Call-ID|CSeq):/i.test(line));
      const to = headers.findIndex((line) => /^To:/i.test(line));
      if (to >= 0 && !/;tag=/.test(headers[to])) headers[to] += ';tag=stand-in';
      const status = method === 'OPTIONS' ? '200 OK' : '489 Bad Event';
      socket.send(`SIP/2.0 ${status}\r\n${headers.join('\r\n')}\r\nContent-Length: 0\r\n\r\n`, from.port, from.address);
      if (method === 'SUBSCRIBE') server.subscribed = true;
      return;
    }
    if (callId) senders.set(callId, { address: from.address, port: from.port });
    if (server.peer) socket.send(packet, server.peer, '127.0.0.1');
  });
  return server;
}

// A 16-bit PCM mono WAV file holding a sine tone: by default half a second of 440 Hz at 8 kHz.
export function writeWav(file, { frequency = 440, rate = 8000, seconds = 0.5, amplitude = 8000 } = {}) {
  const samples = Math.round(rate * seconds);
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i += 1) data.writeInt16LE(Math.round(amplitude * Math.sin((2 * Math.PI * frequency * i) / rate)), i * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, data]));
}

// A user of their own: HOME, the XDG folders, offscreen Qt. The D-Bus session (and its Secret
// Service) of the sandbox stays, and so does its sound server (QUENBY_SOUND_SERVER): ALSA's
// "default" device goes to it through ALSA's pulse plugin, with a microphone and a speaker
// that run on the server's clock, as on a desktop. Without one, "default" is ALSA's null
// device. `base` holds all of the user's folders.
export function makeUser(name = 'user') {
  const base = fs.mkdtempSync(path.join(root, `${name}-`));
  const dirs = {};
  for (const d of ['home', 'data', 'config', 'cache', 'state', 'runtime']) {
    dirs[d] = path.join(base, d);
    fs.mkdirSync(dirs[d], { recursive: true, mode: 0o700 });
  }
  const soundServer = process.env.QUENBY_SOUND_SERVER;
  fs.writeFileSync(path.join(dirs.home, '.asoundrc'), soundServer
    ? 'pcm.!default { type pulse }\nctl.!default { type pulse }\n'
    : 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n');
  const env = { ...process.env };
  for (const key of Object.keys(env)) {
    if (key.startsWith('QT_') || key.startsWith('QTWEBENGINE_') || key.startsWith('QUENBY_') || key === 'DISPLAY') delete env[key];
  }
  Object.assign(env, {
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_STATE_HOME: dirs.state,
    XDG_RUNTIME_DIR: dirs.runtime,
    QT_QPA_PLATFORM: 'offscreen',
  });
  if (soundServer) env.PULSE_SERVER = soundServer;
  return { base, dirs, env };
}

// Starts the application for `user` with remote debugging on a free port of 127.0.0.1 (without
// `debug`: none, as a second start that only hands over). Its output is kept in `stdout` and
// `stderr`: the last 20,000 characters, or with `wholeOutput` all of it (to look for what must
// never be written, or a sanitizer's report anywhere in it). With `stdout` or `stderr` (a file
// descriptor) that stream goes there instead and is not kept. `cwd`: its working folder.
export async function startApp(app, user, args = [], extraEnv = {}, { debug = true, wholeOutput = false, stdout = null, stderr = null, cwd = undefined } = {}) {
  const debugPort = debug ? await freeTcpPort() : null;
  const child = spawn(app, args, {
    env: { ...user.env, ...extraEnv, ...(debug ? { QUENBY_REMOTE_DEBUGGING_PORT: String(debugPort) } : {}) },
    stdio: ['ignore', stdout ?? 'pipe', stderr ?? 'pipe'],
    cwd,
  });
  children.push(child);
  const run = { child, debugPort, stdout: '', stderr: '' };
  const keep = (text) => (wholeOutput ? text : text.slice(-20000));
  child.stderr?.on('data', (d) => (run.stderr = keep(run.stderr + d)));
  child.stdout?.on('data', (d) => (run.stdout = keep(run.stdout + d)));
  run.exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  run.exited = (timeoutMs = 30000) => Promise.race([run.exit, sleep(timeoutMs).then(() => ({ code: null, signal: 'timeout' }))]);
  // The SIP address the phone listens on, as a peer calls it.
  run.sipAddress = () => until('the phone\'s SIP port', async () => {
    const line = execFileSync('ss', ['-lunpH'], { encoding: 'utf8' }).split('\n').find((l) => l.includes(`pid=${child.pid},`));
    const match = line && /127\.0\.0\.1:(\d+)|0\.0\.0\.0:(\d+)|\*:(\d+)/.exec(line);
    return match ? `127.0.0.1:${match[1] ?? match[2] ?? match[3]}` : null;
  });
  return run;
}

// Attaches to the page of the application on `port` and drives it as a person would. Screenshots
// go to `shots` as `<prefix>-<name>.png` and `<prefix>-<name>-dark.png`.
export async function attach(port, { shots, prefix, timeoutMs = 60000 }) {
  // A web engine still starting on a busy machine may drop the first connections: retried.
  const client = await until('the page target', async () => {
    const targets = await CDP.List({ host: '127.0.0.1', port });
    const target = targets.find((t) => t.type === 'page' && t.url.startsWith('quenby://app/'));
    return target ? CDP({ host: '127.0.0.1', port, target }) : null;
  }, timeoutMs);
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    return result.value;
  };
  const q = (id) => `document.querySelector('[data-testid="${id}"]')`;
  const text = (id) => evaluate(`${q(id)}?.textContent ?? null`);
  const texts = (id) => evaluate(`[...document.querySelectorAll('[data-testid="${id}"]')].map((e) => e.textContent)`);
  const exists = (id) => evaluate(`!!${q(id)}`);
  const disabled = (id) => evaluate(`${q(id)}?.disabled ?? null`);
  const value = (id) => evaluate(`${q(id)}?.value ?? null`);
  // A press and release of the left button at the middle of the element matched by `selector`.
  const clickAt = async (selector, what) => {
    const box = await evaluate(`(() => { const e = document.querySelector(${JSON.stringify(selector)}); if (!e) return null;
      e.scrollIntoView({ block: 'nearest' }); const r = e.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
    if (!box) throw new Error(`nothing to click: ${what ?? selector}`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await client.Input.dispatchMouseEvent({ type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
  };
  const click = (id) => clickAt(`[data-testid="${id}"]`, id);
  const type = async (characters) => {
    for (const ch of characters) {
      await client.Input.dispatchKeyEvent({ type: 'keyDown', text: ch, key: ch });
      await client.Input.dispatchKeyEvent({ type: 'keyUp', key: ch });
    }
  };
  // Clicks into a field and types into it.
  const fill = async (id, characters) => {
    await click(id);
    await type(characters);
  };
  // `modifiers`: 1 Alt, 2 Ctrl, 4 Meta, 8 Shift.
  const press = async (key, code, modifiers = 0) => {
    await client.Input.dispatchKeyEvent({ type: 'rawKeyDown', key, windowsVirtualKeyCode: code, modifiers });
    await client.Input.dispatchKeyEvent({ type: 'keyUp', key, windowsVirtualKeyCode: code, modifiers });
  };
  // Ctrl+Q: the application may end before the key event is acknowledged, so nothing waits for it.
  const quit = () => {
    client.Input.dispatchKeyEvent({ type: 'rawKeyDown', key: 'q', modifiers: 2, windowsVirtualKeyCode: 81 }).catch(() => {});
  };
  const scheme = (dark) => client.Emulation.setEmulatedMedia({ features: [{ name: 'prefers-color-scheme', value: dark ? 'dark' : 'light' }] });
  // Each screen in light and dark. A hidden window draws nothing, so there is nothing to capture
  // before it shows.
  const screenshot = async (name) => {
    if (!shots || (await evaluate('document.visibilityState')) !== 'visible') return;
    await sleep(350); // sheets rise and fade in over 0.2 s
    for (const dark of [false, true]) {
      await scheme(dark);
      const shot = client.Page.captureScreenshot({ format: 'png' });
      const { data } = await Promise.race([shot, sleep(30000).then(() => { throw new Error('no screenshot within 30 s'); })]);
      fs.writeFileSync(path.join(shots, `${prefix}-${name}${dark ? '-dark' : ''}.png`), Buffer.from(data, 'base64'));
    }
    await scheme(false);
  };
  // Everything on the page lies inside the 320 x 568 window: nothing is cut off at its edges.
  const overflow = () => evaluate(`[...document.querySelectorAll('button, input, select, [data-testid]')].filter((e) => {
      const r = e.getBoundingClientRect(); if (r.width === 0 || r.height === 0) return false;
      const box = e.closest('[style*="overflow"], .list, .thread, .rows, .sheet, .shortcuts');
      return !box && (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5);
    }).map((e) => e.getAttribute('data-testid') || e.textContent.trim().slice(0, 20))`);
  return { client, evaluate, text, texts, exists, disabled, value, click, clickAt, type, fill, press, quit, screenshot, overflow };
}

// An X server of the test's own (Xvfb) for an application that must show real windows, such as
// the file dialogs, with the xcb platform: start the application with `env` as extra environment.
// Resolves once the server takes connections.
export async function startXvfb(width = 1024, height = 768) {
  for (let number = 60 + (process.pid % 200); ; number += 1) {
    if (fs.existsSync(`/tmp/.X11-unix/X${number}`) || fs.existsSync(`/tmp/.X${number}-lock`)) continue;
    const display = `:${number}`;
    const child = spawn('Xvfb', [display, '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], { stdio: 'ignore' });
    children.push(child);
    await until('the X server', async () => {
      if (child.exitCode !== null) throw Object.assign(new Error(`Xvfb ended with ${child.exitCode}`), { fatal: true });
      return fs.existsSync(`/tmp/.X11-unix/X${number}`);
    }, 20000);
    return { display, child, env: { DISPLAY: display, QT_QPA_PLATFORM: 'xcb' } };
  }
}

// Runs the test's body, then ends every child, removes the scratch folder and exits with the
// verdict.
export async function main(body) {
  try {
    await body();
  } catch (e) {
    console.log(`FAIL ${e.stack ?? e}`);
    failures += 1;
  }
  killChildren();
  fs.rmSync(root, { recursive: true, force: true });
  console.log(failures === 0 ? 'all checks passed' : `${failures} checks failed`);
  process.exit(failures === 0 ? 0 : 1);
}

// Whether the header shows the account `name` registered, with its green dot.
export async function headerShowsRegistered(page, name = 'alice') {
  return (await page.text('header-label')) === name
    && (await page.evaluate(`document.querySelector('[data-testid="account-button"] .dot')?.classList.contains('registered') ?? false`));
}

// Adds the account alice (password "secret") at `domain` through the header's editor and waits
// until the header shows it registered; `what` names that wait.
export async function addAccountThroughEditor(page, domain, what) {
  await page.click('account-button');
  await expect('the header button opens the account editor', () => page.exists('account-editor'));
  await page.fill('acc-username', 'alice');
  await page.fill('acc-domain', domain);
  await page.fill('acc-password', 'secret');
  await page.click('acc-submit');
  await expect(what, () => headerShowsRegistered(page), 40000);
}

// A SIP server on 127.0.0.1 for a phone's account: it accepts every REGISTER for an hour,
// answers OPTIONS, refuses SUBSCRIBE (489, no voice mail here), turns every INVITE away with
// "486 Busy Here" and answers BYE and CANCEL. `requests`: every request in arrival order, as
// { method, text, at } (ms since 1970); `unregistered(since)`: whether a REGISTER that ends the
// binding (Expires 0) came at or after `since`.
export async function busyServer() {
  const port = await freeUdpPort();
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(port, '127.0.0.1', resolve));
  const requests = [];
  socket.on('message', (packet, from) => {
    const text = packet.toString('latin1');
    const method = /^([A-Z]+) /.exec(text)?.[1];
    if (!method) return;
    requests.push({ method, text, at: Date.now() });
    if (method === 'ACK') return;
    const lines = text.split('\r\n');
    const headers = lines.filter((line) => /^(Via|v|From|f|To|t|Call-ID|i|CSeq):/i.test(line));
    const to = headers.findIndex((line) => /^(To|t):/i.test(line));
    if (to >= 0 && !/;tag=/.test(headers[to])) headers[to] += ';tag=server';
    if (method === 'REGISTER') {
      const contact = lines.find((line) => /^(Contact|m):/i.test(line));
      const ending = /^(Expires):\s*0\s*$/mi.test(text) || /;expires=0\b/i.test(contact ?? '');
      if (contact && !ending) headers.push(`${contact.replace(/;expires=\d+/i, '')};expires=3600`);
      headers.push(`Expires: ${ending ? 0 : 3600}`);
    }
    const status = { REGISTER: '200 OK', OPTIONS: '200 OK', BYE: '200 OK', CANCEL: '200 OK', INVITE: '486 Busy Here' }[method]
      ?? '489 Bad Event';
    socket.send(`SIP/2.0 ${status}\r\n${headers.join('\r\n')}\r\nContent-Length: 0\r\n\r\n`, from.port, from.address);
  });
  const count = (method) => requests.filter((r) => r.method === method).length;
  const unregistered = (since = 0) => requests.some((r) => r.at >= since && r.method === 'REGISTER'
    && (/^Expires:\s*0\s*$/mi.test(r.text) || /^(Contact|m):.*;expires=0\b/mi.test(r.text)));
  return { port, requests, count, unregistered, close: () => socket.close() };
}

// Fills the pipe behind `fifo`, whose reader never reads, until a write would wait; answers the
// bytes written.
export function fillFifo(fifo) {
  const filler = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  const block = Buffer.alloc(4096, 'x');
  let filled = 0;
  for (;;) {
    try {
      filled += fs.writeSync(filler, block);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
      break;
    }
  }
  fs.closeSync(filler);
  return filled;
}

// Another user of the machine (uid 65534) taking `steps` as tests/lib/desktop/other_user.cpp
// (the program `program`) does; null when this machine gives no right to run a process as
// another user.
export async function otherUser(program, steps) {
  const child = spawn(program, ['65534', ...steps], { stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exit = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  await until('the other user to be ready', () => output.includes('ready\n') || child.exitCode !== null, 10000);
  if (child.exitCode === 77) return null;
  if (child.exitCode !== null) throw new Error(`the other user failed: ${output}`);
  return { pid: child.pid, end: () => { child.stdin.end(); return exit; } };
}

// ------------------------------------------------------------------ tones, pjsua peers and RTP

// The amplitude of the frequency `hz` in `samples` (Goertzel, over a Hann window).
export function amplitudeAt(samples, rate, hz) {
  const n = samples.length;
  if (n < 2) return 0;
  const coefficient = 2 * Math.cos((2 * Math.PI * hz) / rate);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < n; i += 1) {
    const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
    const s0 = samples[i] * w + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return (2 * Math.sqrt(Math.max(power, 0))) / (n / 2);
}

// A free even port with `span` free ports above it, below the range the system hands out.
function freeRtpBase(span = 40) {
  for (;;) {
    const base = 30000 + 2 * Math.floor(Math.random() * 7000);
    let free = true;
    for (let port = base; port < base + span && free; port += 1) free = !udpBound(port);
    if (free) return base;
  }
}

// The pjsua sample application (the program `pjsua`) as the phone at the other end, in a folder
// of its own: null audio, its tone of `hz` played into every call and what it hears recorded in
// `recording`, only the `codecs` offered and taken (the first preferred), its log at `logLevel`,
// and `extra` arguments last (a URI there is called at start). Its console stays open on a
// pipe: `text()` is what it wrote lately, `command(line)` types a line, `quit()` ends it.
export async function pjsuaPeer(pjsua, name, hz, { codecs, logLevel = 3, extra = [] }) {
  const dir = fs.mkdtempSync(path.join(root, `pjsua-${name}-`));
  const tone = path.join(dir, 'tone.wav');
  writeWav(tone, { frequency: hz, rate: 16000, seconds: 2 });
  const recording = path.join(dir, 'heard.wav');
  const port = await freeUdpPort();
  const rtpBase = freeRtpBase();
  const args = ['-oL', pjsua, '--null-audio', '--no-tcp', `--local-port=${port}`, '--ip-addr=127.0.0.1',
    `--rtp-port=${rtpBase}`, `--play-file=${tone}`, '--auto-play', `--rec-file=${recording}`, '--auto-rec', '--no-vad',
    '--dis-codec=*', ...[...codecs].reverse().map((codec) => `--add-codec=${codec}`), `--id=sip:${name}@127.0.0.1:${port}`,
    `--log-level=${logLevel}`, `--app-log-level=${logLevel}`, ...extra];
  const child = spawn('stdbuf', args, { stdio: ['pipe', 'pipe', 'ignore'], cwd: dir });
  children.push(child);
  let log = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => { log = (log + chunk).slice(-400000); });
  await until(`pjsua ${name} to start and listen`, () => {
    if (child.exitCode !== null) throw Object.assign(new Error(`pjsua ${name} ended with ${child.exitCode}`), { fatal: true });
    return log.includes('>>> ') && udpBound(port);
  }, 20000);
  return {
    name, hz, port, rtpBase, recording, child,
    uri: `sip:${name}@127.0.0.1:${port}`,
    text: () => log,
    command: (line) => child.stdin.write(`${line}\n`),
    quit: async () => {
      if (child.exitCode !== null) return;
      child.stdin.write('q\n');
      child.stdin.end();
      await Promise.race([new Promise((resolve) => child.on('exit', resolve)), sleep(10000)]);
      if (child.exitCode === null) child.kill('SIGKILL');
    },
  };
}

// Every RTP packet on loopback from here on, as the watch `script` (tests/e2e/rtp_watch.py)
// sees them: { t, from, to, pt }.
export async function watchRtp(script) {
  const child = spawn('python3', [script], { stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  const packets = [];
  let pending = '';
  let ready = false;
  let errors = '';
  child.stderr.on('data', (d) => { errors += d; });
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    const lines = (pending + chunk).split('\n');
    pending = lines.pop();
    for (const line of lines) {
      if (line === 'ready') { ready = true; continue; }
      const [t, from, to, pt] = line.split(' ').map(Number);
      packets.push({ t, from, to, pt });
    }
  });
  await until('the RTP watch', () => {
    if (child.exitCode !== null) throw Object.assign(new Error(`the RTP watch ended: ${errors}`), { fatal: true });
    return ready;
  }, 10000);
  return { packets, stop: () => child.stdin.end() };
}

// Of `packets` sent between `from` and `to` (seconds): packets a second, the most within any
// `burstWindow` seconds, and the median gap between two packets in milliseconds.
export function packetRate(packets, from, to, burstWindow) {
  let most = 0;
  for (let i = 0, j = 0; i < packets.length; i += 1) {
    while (packets[i].t - packets[j].t >= burstWindow) j += 1;
    most = Math.max(most, i - j + 1);
  }
  const gaps = packets.slice(1).map((p, i) => (p.t - packets[i].t) * 1000).sort((a, b) => a - b);
  return { rate: packets.length / (to - from), most, gap: gaps.length ? gaps[Math.floor(gaps.length / 2)] : 0 };
}
