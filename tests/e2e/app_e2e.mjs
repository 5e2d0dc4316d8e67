// Drives the real application as a person would, over the web engine's remote-debugging
// protocol on 127.0.0.1: start hidden, take the pending dial link once, a second start that
// hands its link over, a failing start, closing the window (under Xvfb), and exit_app.
//
// usage: node app_e2e.mjs --app <quenby> --preload <bind_in_use.so> --close <x11_close> --shots <folder>
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../ui/package.json'));
const CDP = require('chrome-remote-interface');

const options = {};
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const key of ['app', 'preload', 'close', 'shots']) {
  if (!options[key]) throw new Error(`--${key} is required`);
}
fs.mkdirSync(options.shots, { recursive: true });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let failures = 0;
function check(condition, what) {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}`);
  if (!condition) failures += 1;
}
async function until(what, probe, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A user of their own: HOME, the XDG folders and an ALSA null device.
function makeUser(name) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `quenby-e2e-${name}-`));
  const dirs = {};
  for (const d of ['home', 'data', 'config', 'cache', 'state', 'runtime']) {
    dirs[d] = path.join(root, d);
    fs.mkdirSync(dirs[d], { recursive: true, mode: 0o700 });
  }
  fs.writeFileSync(path.join(dirs.home, '.asoundrc'), 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n');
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
    QT_QPA_PLATFORM: 'offscreen'
  });
  return { root, env };
}

const children = [];
function start(user, args, extraEnv = {}) {
  const child = spawn(options.app, args, { env: { ...user.env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  const run = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (run.stdout += d));
  child.stderr.on('data', (d) => (run.stderr += d));
  run.exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return run;
}

async function exited(run, timeoutMs = 60000) {
  return Promise.race([run.exit, sleep(timeoutMs).then(() => ({ code: null, signal: 'timeout' }))]);
}

// The page of a running instance, once its bridge is connected.
async function attach(port) {
  const target = await until('the page target', async () => {
    const targets = await CDP.List({ host: '127.0.0.1', port });
    return targets.find((t) => t.type === 'page' && t.url.startsWith('quenby://app/'));
  });
  const client = await CDP({ host: '127.0.0.1', port, target });
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    return result.value;
  };
  const text = (id) => evaluate(`document.querySelector('[data-testid="${id}"]')?.textContent ?? null`);
  await until('the page to show its keypad', () => evaluate(`!!document.querySelector('[data-testid="dial"]')`));
  const click = async (id) => {
    const box = await evaluate(`(() => { const r = document.querySelector('[data-testid="${id}"]').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await client.Input.dispatchMouseEvent({ type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
  };
  const type = async (characters) => {
    for (const ch of characters) {
      await client.Input.dispatchKeyEvent({ type: 'keyDown', text: ch, key: ch });
      await client.Input.dispatchKeyEvent({ type: 'keyUp', key: ch });
    }
  };
  const screenshot = async (name) => {
    const { data } = await client.Page.captureScreenshot({ format: 'png' });
    fs.writeFileSync(path.join(options.shots, name), Buffer.from(data, 'base64'));
  };
  return { client, evaluate, text, click, type, screenshot };
}

async function offscreenScenario() {
  const user = makeUser('offscreen');
  const port = await freePort();
  const debug = { QUENBY_REMOTE_DEBUGGING_PORT: String(port) };
  const first = start(user, ['--minimized', 'tel:%2B1 (555) 010-9999;ext=1'], debug);
  const page = await attach(port);

  const dialValue = () => page.evaluate(`document.querySelector('[data-testid="dial"]').value`);
  await until('the pending dial link', async () => (await dialValue()) === '+15550109999');
  check(true, 'the page takes the first start\'s link into the dial field when it has loaded');
  check((await page.evaluate(`window.__QUENBY__.invoke('pending_dial_take', '{}')`)) === 'null', 'pending_dial_take answers the target only once');
  check((await page.evaluate('document.visibilityState')) === 'hidden', 'started with --minimized the window stays hidden');
  check((await page.evaluate('typeof window.__QUENBY__.invoke + typeof window.__QUENBY__.listen')) === 'functionfunction',
    'the page sees the bridge');
  check((await page.evaluate('Object.keys(window.__QUENBY__).sort().join()')) === 'invoke,listen',
    'the bridge offers only invoke and listen');
  check((await page.evaluate('typeof window.QWebChannel')) === 'undefined', 'the web channel client stays private');
  check((await page.evaluate(`window.__QUENBY__.invoke('plugin:dialog|open', '{}').then(() => 'answered', (e) => 'refused: ' + e)`))
    .startsWith('refused: '), 'a command that is not the application\'s is refused');
  const hits = [];
  const web = http.createServer((req, res) => { hits.push(req.url); res.end('hello'); });
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${web.address().port}/x`;
  const fetched = await page.evaluate(`fetch('${url}').then(() => 'loaded', () => 'blocked')`);
  await page.evaluate(`new Promise((resolve) => { const i = new Image(); i.onload = i.onerror = resolve; i.src = '${url}.png'; })`);
  web.close();
  check(fetched === 'blocked' && hits.length === 0, `nothing loads from the network (${fetched}, ${hits.length} requests)`);
  await page.evaluate(`location.href = '${url}'`).catch(() => {});
  await sleep(500);
  check((await page.evaluate('location.href')) === 'quenby://app/' && hits.length === 0, 'navigation elsewhere is refused');

  // A second start hands its first link over and ends.
  await page.evaluate(`(window.__dialRequests = [], window.__QUENBY__.listen('dial-request', (p) => window.__dialRequests.push(JSON.parse(p))).then(() => true))`);
  const second = start(user, ['--minimized', 'mailto:x@y', 'callto://0049 30 1234', 'tel:999']);
  const secondExit = await exited(second);
  check(secondExit.code === 0, `a second start exits 0 (got ${JSON.stringify(secondExit)})`);
  await until('the dial request', async () => (await dialValue()) === '0049301234');
  check(true, 'the first instance receives "dial-request" with the first link\'s target');
  await until('the window to show', async () => (await page.evaluate('document.visibilityState')) === 'visible');
  check(true, 'a second start shows the window');
  // With the window up, the person opens the menu: it shows the version from app_version.
  await page.click('menu-button');
  await until('the menu', async () => (await page.text('menu-checkForUpdates')) !== null);
  check((await page.text('menu-checkForUpdates')).includes('0.1.3'), 'the menu shows the version from app_version');
  await page.click('menu-button');
  const requests = await page.evaluate('JSON.stringify(window.__dialRequests)');
  check(requests === '["0049301234"]', `exactly one dial-request arrives (${requests})`);

  // A second start without a link only brings the window.
  const third = start(user, ['--minimized']);
  check((await exited(third)).code === 0, 'a second start without a link exits 0');
  await sleep(1000);
  check((await page.evaluate('window.__dialRequests.length')) === 1, 'a second start without a link emits nothing');

  // Typing into the dial field as a person would.
  await page.click('dial');
  await page.evaluate(`document.querySelector('[data-testid="dial"]').select()`);
  await page.type('*21#');
  check((await page.evaluate(`document.querySelector('[data-testid="dial"]').value`)) === '*21#', 'keys typed reach the dial field');
  await page.screenshot('offscreen-page.png');

  // The page ends the application; the exit hook shuts the engine down first.
  page.evaluate(`window.__QUENBY__.invoke('exit_app', '{}')`).catch(() => {});
  const firstExit = await exited(first);
  check(firstExit.code === 0, `exit_app ends the process with code 0 (got ${JSON.stringify(firstExit)})`);
  const report = /ERROR: (Address|Leak)Sanitizer|runtime error:/.test(first.stderr);
  check(!report, 'no sanitizer report');
  if (report || firstExit.code !== 0) console.log(first.stderr.slice(-12000));
  await page.client.close().catch(() => {});
  fs.rmSync(user.root, { recursive: true, force: true });
}

async function failingStartScenario() {
  const user = makeUser('failing');
  const preload = [options.preload, process.env.LD_PRELOAD].filter(Boolean).join(':');
  const run = start(user, [], { LD_PRELOAD: preload });
  const result = await exited(run);
  check(result.code !== 0 && result.code !== null && result.signal === null,
    `a start whose SIP port is taken fails with an exit code (got ${JSON.stringify(result)})`);
  check(/^Could not start the SIP engine: .+$/m.test(run.stderr), 'it says "Could not start the SIP engine: " and why');
  if (!/^Could not start the SIP engine: .+$/m.test(run.stderr)) console.log(run.stderr.slice(-3000));
  check(!/AddressSanitizer|Segmentation|FATAL/.test(run.stderr), 'it ends cleanly');
  fs.rmSync(user.root, { recursive: true, force: true });
}

async function windowScenario() {
  const xvfb = spawnSync('sh', ['-c', 'command -v Xvfb'], { encoding: 'utf8' });
  if (xvfb.status !== 0) {
    console.log('skip the real window: Xvfb is missing');
    return;
  }
  const display = `:${90 + (process.pid % 100)}`;
  const server = spawn('Xvfb', [display, '-screen', '0', '800x700x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  try {
    const user = makeUser('window');
    await until('Xvfb', async () => spawnSync('xdpyinfo', ['-display', display]).status === 0 || fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`));
    const port = await freePort();
    const app = start(user, [], { QT_QPA_PLATFORM: 'xcb', DISPLAY: display, QUENBY_REMOTE_DEBUGGING_PORT: String(port) });
    const page = await attach(port);
    await until('the window to show', async () => (await page.evaluate('document.visibilityState')) === 'visible');
    check(true, 'a start without --minimized shows the window');
    const size = await page.evaluate('[window.innerWidth, window.innerHeight].join("x")');
    check(size === '320x568', `the page fills 320 x 568 (${size})`);
    await sleep(500);
    const shot = path.join(options.shots, 'xvfb-window.png');
    spawnSync('import', ['-display', display, '-window', 'root', shot]);
    check(fs.existsSync(shot), 'a screenshot of the real window');

    const close = spawnSync(options.close, ['Quenby'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
    check(close.status === 0, `the window is asked to close ${close.stderr}`);
    await until('the window to hide', async () => (await page.evaluate('document.visibilityState')) === 'hidden');
    check(true, 'closing the window hides it');
    await sleep(500);
    check(app.child.exitCode === null, 'the process lives on after the window closed');
    check((await page.evaluate(`window.__QUENBY__.invoke('app_version', '{}')`)) === '"0.1.3"', 'the hidden page still answers');

    // A second start brings it back.
    const second = start(user, [], { QT_QPA_PLATFORM: 'xcb', DISPLAY: display });
    check((await exited(second)).code === 0, 'a second start exits 0');
    await until('the window to show again', async () => (await page.evaluate('document.visibilityState')) === 'visible');
    check(true, 'a second start shows the hidden window again');

    page.evaluate(`window.__QUENBY__.invoke('exit_app', '{}')`).catch(() => {});
    const result = await exited(app);
    check(result.code === 0, `exit_app ends it with code 0 (got ${JSON.stringify(result)})`);
    await page.client.close().catch(() => {});
    fs.rmSync(user.root, { recursive: true, force: true });
  } finally {
    server.kill();
  }
}

try {
  await offscreenScenario();
  await failingStartScenario();
  await windowScenario();
} catch (e) {
  console.log(`FAIL ${e.stack ?? e}`);
  failures += 1;
}
for (const child of children) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}
console.log(failures === 0 ? 'all checks passed' : `${failures} checks failed`);
process.exit(failures === 0 ? 0 : 1);
