// Drives the real application as a person would, over the web engine's remote-debugging
// protocol on 127.0.0.1: start hidden, take the pending dial link once, a second start that
// hands its link over, navigations that never replace the page, a second start that finds an
// instance which does not answer, a failing start, closing the window (under Xvfb), an incoming
// call that brings the window up on top of the others, and exit_app.
//
// usage: node app_e2e.mjs --app <quenby> --preload <bind_in_use.so> --close <x11_close>
//          --wm-state <x11_wm_state> --peers <tests/peers> --shots <folder>
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import {
  attach as attachPage, check, expect, finished, freeUdpPort, main, makeUser, parseOptions, sipp, sleep, startApp, until,
} from './support.mjs';

const options = parseOptions(['app', 'preload', 'close', 'wm-state', 'peers', 'shots']);

// Starts the application for `user`; with `debug`, its page can be attached to. The whole output
// is kept: a sanitizer's report may stand anywhere in it.
const start = (user, args, extraEnv = {}, debug = false) => startApp(options.app, user, args, extraEnv, { debug, wholeOutput: true });

// The page of a running instance, once it shows its keypad.
async function attach(port, prefix) {
  const page = await attachPage(port, { shots: options.shots, prefix });
  await until('the page to show its keypad', () => page.exists('dial'), 60000);
  return page;
}

async function offscreenScenario() {
  const user = makeUser('offscreen');
  const first = await start(user, ['--minimized', 'tel:%2B1 (555) 010-9999;ext=1'], {}, true);
  const page = await attach(first.debugPort, 'offscreen');

  const dialValue = () => page.evaluate(`document.querySelector('[data-testid="dial"]').value`);
  await until('the pending dial link', async () => (await dialValue()) === '+15550109999', 60000);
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
  const second = await start(user, ['--minimized', 'mailto:x@y', 'callto://0049 30 1234', 'tel:999']);
  const secondExit = await second.exited(60000);
  check(secondExit.code === 0, `a second start exits 0 (got ${JSON.stringify(secondExit)})`);
  await until('the dial request', async () => (await dialValue()) === '0049301234', 60000);
  check(true, 'the first instance receives "dial-request" with the first link\'s target');
  await until('the window to show', async () => (await page.evaluate('document.visibilityState')) === 'visible', 60000);
  check(true, 'a second start shows the window');

  // The page can never be replaced by another document, about: addresses included.
  for (const target of ['about:blank', 'about:srcdoc', 'about:version', 'about:blank#top']) {
    for (const how of [`location.replace('${target}')`, `location.assign('${target}')`, `window.open('${target}', '_self')`]) {
      await page.evaluate(how).catch(() => {});
      await sleep(1000);
      const where = await page.evaluate('location.href');
      const keypad = await page.exists('dial');
      check(where === 'quenby://app/' && keypad, `${how} is refused (${where}, keypad ${keypad})`);
    }
  }
  check((await page.evaluate(`window.__QUENBY__.invoke('app_version', '{}')`)) === '"0.1.3"', 'the bridge still answers after the refused navigations');
  await page.screenshot('after-about-navigation');
  // With the window up, the person opens the menu: it shows the version from app_version.
  await page.click('menu-button');
  await until('the menu', async () => (await page.text('menu-checkForUpdates')) !== null, 60000);
  check((await page.text('menu-checkForUpdates')).includes('0.1.3'), 'the menu shows the version from app_version');
  await page.click('menu-button');
  const requests = await page.evaluate('JSON.stringify(window.__dialRequests)');
  check(requests === '["0049301234"]', `exactly one dial-request arrives (${requests})`);

  // A second start without a link only brings the window.
  const third = await start(user, ['--minimized']);
  check((await third.exited(60000)).code === 0, 'a second start without a link exits 0');
  await sleep(1000);
  check((await page.evaluate('window.__dialRequests.length')) === 1, 'a second start without a link emits nothing');

  // Typing into the dial field as a person would.
  await page.click('dial');
  await page.evaluate(`document.querySelector('[data-testid="dial"]').select()`);
  await page.type('*21#');
  check((await page.evaluate(`document.querySelector('[data-testid="dial"]').value`)) === '*21#', 'keys typed reach the dial field');
  await page.screenshot('page');

  // The page ends the application; the exit hook shuts the engine down first.
  page.evaluate(`window.__QUENBY__.invoke('exit_app', '{}')`).catch(() => {});
  const firstExit = await first.exited(60000);
  check(firstExit.code === 0, `exit_app ends the process with code 0 (got ${JSON.stringify(firstExit)})`);
  const report = /ERROR: (Address|Leak)Sanitizer|runtime error:/.test(first.stderr);
  check(!report, 'no sanitizer report');
  if (report || firstExit.code !== 0) console.log(first.stderr.slice(-12000));
  await page.client.close().catch(() => {});
}

// A second start that finds an instance which takes the connection but never answers (its main
// thread busy) says so and ends: it never becomes a second phone. A socket left behind by an
// instance that died does not stop a start from becoming the instance, and goes with its folder.
// The stand-in instance holds the data folder's lock (with flock(1)) and names its socket there.
async function unreachableInstanceScenario() {
  const user = makeUser('unreachable');
  const dataFolder = path.join(user.dirs.data, 'org.quenby.softphone');
  fs.mkdirSync(dataFolder, { recursive: true, mode: 0o700 });
  const socketFolder = path.join(user.dirs.runtime, 'quenby-standin');
  fs.mkdirSync(socketFolder, { mode: 0o700 });
  const socketPath = path.join(socketFolder, 'socket');
  fs.writeFileSync(path.join(dataFolder, 'instance.socket-path'), `${socketPath}\n`);
  const lockHolder = spawn('flock', ['--no-fork', '-x', path.join(dataFolder, 'instance.lock'), 'sleep', '600'], { stdio: 'ignore' });
  await until('the stand-in to hold the lock', () => fs.existsSync(path.join(dataFolder, 'instance.lock')), 10000);
  const held = [];
  const standIn = net.createServer((connection) => held.push(connection));
  await new Promise((resolve) => standIn.listen(socketPath, resolve));
  const run = await start(user, ['tel:123']);
  const result = await run.exited(60000);
  check(result.code !== 0 && result.code !== null && result.signal === null,
    `a start that finds an instance that does not answer ends with a failure status (got ${JSON.stringify(result)})`);
  check(/^Quenby is already running but did not answer; this start ends$/m.test(run.stderr), 'it says so on standard error');
  check(!/could not listen|SIP/.test(run.stderr), 'it starts no engine of its own');
  if (result.code === null) console.log(run.stderr.slice(-3000));
  check(held.length >= 1, 'it did try to hand over to the running instance');
  const reached = await new Promise((resolve) => {
    const probe = net.connect(socketPath, () => { probe.destroy(); resolve(true); });
    probe.on('error', () => resolve(false));
  });
  check(reached && held.length >= 2, 'the running instance keeps its socket');
  for (const connection of held) connection.destroy();
  await new Promise((resolve) => standIn.close(resolve));
  lockHolder.kill();

  // A socket file that nobody listens at any more, still named in the data folder.
  const stale = makeUser('stale');
  const staleData = path.join(stale.dirs.data, 'org.quenby.softphone');
  fs.mkdirSync(staleData, { recursive: true, mode: 0o700 });
  const staleFolder = path.join(stale.dirs.runtime, 'quenby-stalex');
  fs.mkdirSync(staleFolder, { mode: 0o700 });
  const stalePath = path.join(staleFolder, 'socket');
  fs.writeFileSync(path.join(staleData, 'instance.socket-path'), `${stalePath}\n`);
  spawnSync('python3', ['-c', 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])', stalePath]);
  check(fs.statSync(stalePath).isSocket(), 'a socket is left behind');
  const instance = await start(stale, [], {}, true);
  const page = await attach(instance.debugPort, 'stale');
  check((await page.evaluate(`window.__QUENBY__.invoke('app_version', '{}')`)) === '"0.1.3"', 'a start over a stale socket becomes the instance');
  check(!fs.existsSync(staleFolder), 'the folder of the stale socket is gone');
  page.evaluate(`window.__QUENBY__.invoke('exit_app', '{}')`).catch(() => {});
  check((await instance.exited(60000)).code === 0, 'and ends with exit_app');
  await page.client.close().catch(() => {});
}

async function failingStartScenario() {
  const user = makeUser('failing');
  const preload = [options.preload, process.env.LD_PRELOAD].filter(Boolean).join(':');
  const run = await start(user, [], { LD_PRELOAD: preload });
  const result = await run.exited(60000);
  check(result.code !== 0 && result.code !== null && result.signal === null,
    `a start whose SIP port is taken fails with an exit code (got ${JSON.stringify(result)})`);
  check(/^Could not start the SIP engine: .+$/m.test(run.stderr), 'it says "Could not start the SIP engine: " and why');
  if (!/^Could not start the SIP engine: .+$/m.test(run.stderr)) console.log(run.stderr.slice(-3000));
  check(!/AddressSanitizer|Segmentation|FATAL/.test(run.stderr), 'it ends cleanly');
}

async function windowScenario() {
  const xvfb = spawnSync('sh', ['-c', 'command -v Xvfb'], { encoding: 'utf8' });
  if (xvfb.status !== 0) {
    console.log('skip the real window: Xvfb is missing');
    return;
  }
  const display = `:${90 + (process.pid % 100)}`;
  const server = spawn('Xvfb', [display, '-screen', '0', '800x700x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  let wm;
  try {
    const user = makeUser('window');
    await until('Xvfb', async () => spawnSync('xdpyinfo', ['-display', display]).status === 0 || fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`), 60000);
    // No window manager runs here: its stand-in applies the application's requests to change
    // the state of its shown window (such as "above the others").
    wm = spawn(options['wm-state'], [], { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'inherit'] });
    let wmOutput = '';
    wm.stdout.on('data', (d) => (wmOutput += d));
    await until('the window manager stand-in', async () => wmOutput.includes('ready'), 20000);
    const app = await start(user, [], { QT_QPA_PLATFORM: 'xcb', DISPLAY: display }, true);
    const page = await attach(app.debugPort, 'xvfb');
    await until('the window to show', async () => (await page.evaluate('document.visibilityState')) === 'visible', 60000);
    check(true, 'a start without --minimized shows the window');
    const size = await page.evaluate('[window.innerWidth, window.innerHeight].join("x")');
    check(size === '320x568', `the page fills 320 x 568 (${size})`);
    await sleep(500);
    const shot = path.join(options.shots, 'xvfb-window.png');
    spawnSync('import', ['-display', display, '-window', 'root', shot]);
    check(fs.existsSync(shot), 'a screenshot of the real window');

    const close = spawnSync(options.close, ['Quenby'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
    check(close.status === 0, `the window is asked to close ${close.stderr}`);
    await until('the window to hide', async () => (await page.evaluate('document.visibilityState')) === 'hidden', 60000);
    check(true, 'closing the window hides it');
    await sleep(500);
    check(app.child.exitCode === null, 'the process lives on after the window closed');
    check((await page.evaluate(`window.__QUENBY__.invoke('app_version', '{}')`)) === '"0.1.3"', 'the hidden page still answers');

    // An incoming call brings the hidden window up above the others; when the caller gives up,
    // the window stays up and leaves the top ("Always on top" is off). A call while the window
    // is up raises it above the others again.
    const x11 = (...args) => spawnSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).stdout ?? '';
    const shownWindow = () => x11('xdotool', 'search', '--onlyvisible', '--name', '^Quenby$').trim().split('\n').filter(Boolean)[0] ?? null;
    const onTop = () => {
      const id = shownWindow();
      return id !== null && /_NET_WM_STATE_ABOVE\b/.test(x11('xprop', '-id', id, '_NET_WM_STATE'));
    };
    const phone = await app.sipAddress();
    for (const [when, shot] of [['hidden', 'xvfb-incoming-from-hidden.png'], ['shown', 'xvfb-incoming-while-shown.png']]) {
      const caller = sipp(options.peers, 'uac_cancel.xml', await freeUdpPort(), { extra: ['-s', 'quenby', '-d', '3000'], remote: phone });
      await expect(`a call while the window is ${when}: the incoming-call screen shows the caller`, async () => (await page.text('incoming-name')) === 'caller');
      await expect(`a call while the window is ${when}: the window is shown`,
        async () => (await page.evaluate('document.visibilityState')) === 'visible' && shownWindow() !== null);
      await expect(`a call while the window is ${when}: the window is above the others (_NET_WM_STATE_ABOVE)`, async () => onTop());
      spawnSync('import', ['-display', display, '-window', 'root', path.join(options.shots, shot)]);
      await finished(caller, `the caller gives up after ringing (window ${when})`);
      await expect(`after that call the keypad is back`, () => page.exists('dial'));
      await expect(`after that call the window stays shown and is no longer above the others`,
        async () => shownWindow() !== null && !onTop());
    }
    x11(options.close, 'Quenby');
    await until('the window to hide', async () => (await page.evaluate('document.visibilityState')) === 'hidden', 60000);

    // A second start brings it back.
    const second = await start(user, [], { QT_QPA_PLATFORM: 'xcb', DISPLAY: display });
    check((await second.exited(60000)).code === 0, 'a second start exits 0');
    await until('the window to show again', async () => (await page.evaluate('document.visibilityState')) === 'visible', 60000);
    check(true, 'a second start shows the hidden window again');

    page.evaluate(`window.__QUENBY__.invoke('exit_app', '{}')`).catch(() => {});
    const result = await app.exited(60000);
    check(result.code === 0, `exit_app ends it with code 0 (got ${JSON.stringify(result)})`);
    await page.client.close().catch(() => {});
  } finally {
    wm?.kill();
    server.kill();
  }
}

await main(async () => {
  await offscreenScenario();
  await unreachableInstanceScenario();
  await failingStartScenario();
  await windowScenario();
});
