// A standard output or standard error that does not drain never freezes the phone: a full pipe
// nobody reads (a named pipe of the test's, opened for reading and never read) and a terminal
// paused as Ctrl+S pauses it, each from before the start and from after the window showed. In
// every case the window shows, the page's console lines (written on the standard error) leave
// the page answering, calls still go out one after the other (each one writes pjsua's log on the
// standard output), and Ctrl+Q ends the process within the exit's bound. And a stream whose
// reader has gone (`quenby 2>&1 | head -1` once head has ended) costs the start nothing.
//
// With the standard error: a call on a sound device that runs without a clock (ALSA's null device),
// where the echo canceller warns of every frame it drops or fills, writes its warnings counted,
// not one by one.
//
// usage: node output_e2e.mjs --app <quenby> --stream out|err --terminal <paused_terminal.py>
//          --peers <sipp scenarios> --shots <folder>
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  addAccountThroughEditor, attach, busyServer, check, expect, fillFifo, freeUdpPort, main, makeUser, parseOptions, sipp,
  sleep, startApp, startXvfb, until,
} from './support.mjs';

const options = parseOptions(['app', 'stream', 'terminal', 'peers', 'shots']);
const stream = options.stream === 'out' ? 'stdout' : 'stderr';
// The bound on the whole exit, from the moment it is asked for (src/lib/desktop/shell_core.h).
const wholeBoundS = 12;
// More calls than a full standard output let through before: 22.
const calls = 30;

// Resolves with `promise`'s value, or with `fallback` once `ms` have passed.
const within = (promise, ms, fallback) => Promise.race([promise, sleep(ms).then(() => fallback)]);

// Starts the phone with the stream on what `kind` names, blocked from the start (`when` "before")
// or only once `block()` is called ("after").
async function blockedStart(kind, when, user, env) {
  if (kind === 'fifo') {
    const fifo = path.join(user.base, `${stream}.fifo`);
    execFileSync('mkfifo', ['-m', '600', fifo]);
    const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    const writer = fs.openSync(fifo, fs.constants.O_WRONLY);
    if (when === 'before') fillFifo(fifo);
    const app = await startApp(options.app, user, [], env, { [stream]: writer });
    fs.closeSync(writer);
    return {
      app,
      block: () => fillFifo(fifo),
      // What reached the pipe since it was last read, once the stream drains again.
      read: () => {
        const chunks = [];
        const buffer = Buffer.alloc(65536);
        for (;;) {
          let n = 0;
          try {
            n = fs.readSync(reader, buffer);
          } catch (e) {
            if (e.code === 'EAGAIN') break;
            throw e;
          }
          if (n === 0) break;
          chunks.push(Buffer.from(buffer.subarray(0, n)));
        }
        return Buffer.concat(chunks).toString('latin1');
      },
      close: () => fs.closeSync(reader),
    };
  }
  const app = await startApp('python3', user,
    [options.terminal, options.stream, ...(when === 'after' ? ['--pause-later'] : []), '--', options.app], env);
  return { app, block: () => app.child.kill('SIGUSR1'), read: null, close: () => {} };
}

// Places a call through the page's bridge; the server turns it away.
const placeCall = (page, target) => page.evaluate(`window.__QUENBY__.invoke('sip_make_call', ${JSON.stringify(JSON.stringify({ target }))})
  .then(() => 'placed', (error) => String(error))`);

// `screen`: an X server of the test's own to start the phone on (else Qt's offscreen platform).
async function blockedCase(kind, when, screen = null) {
  const name = `${options.stream}-${kind}-${when}`;
  console.log(`-- the standard ${options.stream === 'out' ? 'output' : 'error'} a ${kind === 'fifo' ? 'full pipe' : 'paused terminal'}, ${when} the start`);
  const server = await busyServer();
  const user = makeUser(name);
  const run = await blockedStart(kind, when, user, screen?.env ?? {});
  const { app } = run;
  const attached = await Promise.race([
    attach(app.debugPort, { shots: options.shots, prefix: 'output' }).then((page) => ({ page }), (error) => ({ error })),
    app.exit.then((exit) => ({ exit })),
  ]);
  if (!check(attached.page, `${name}: the page starts (${attached.error ?? JSON.stringify(attached.exit ?? {})})`)) {
    app.child.kill('SIGKILL');
    run.close();
    return;
  }
  const { page } = attached;
  const shown = await expect(`${name}: the window shows`,
    async () => (await within(page.evaluate('document.visibilityState'), 5000, null)) === 'visible', 60000);
  if (!shown) {
    app.child.kill('SIGKILL');
    run.close();
    await page.client.close().catch(() => {});
    return;
  }
  if (when === 'after') run.block();
  if (screen) {
    // The window as the X server shows it: the page is drawn there (in the light or the dark
    // scheme), not an empty frame. No window manager draws a frame or moves the window, so it
    // stands at the screen's corner, and the screen is black where no window is: the window's
    // 320 x 568 are 40 % of the screen, and its keys and texts vary its shades (a frame the web
    // engine has not painted yet is one flat colour).
    const shot = path.join(options.shots, `output-${name}-screen.png`);
    const drawn = await until('the window to be drawn on the X server', () => {
      execFileSync('import', ['-window', 'root', shot], { env: { ...process.env, DISPLAY: screen.display } });
      const [share, spread] = execFileSync('convert', [shot, '-colorspace', 'Gray',
        '(', '+clone', '-threshold', '2%', '-format', '%[fx:mean] ', '-write', 'info:', '+delete', ')',
        '-crop', '320x568+0+0', '-format', '%[fx:standard_deviation]', 'info:'], { encoding: 'utf8' }).trim().split(/\s+/).map(Number);
      return share > 0.35 && spread > 0.03 ? share : null;
    }, 20000).catch(() => null);
    check(drawn !== null, `${name}: the X server shows the window with its page (${drawn === null ? 'not drawn' : `${(drawn * 100).toFixed(0)} % of the screen`})`);
  }
  await within(page.screenshot(name), 40000, null);

  // The page's console: each error line goes to the standard error.
  const said = await within(page.evaluate(`(() => { for (let i = 0; i < 5000; i += 1) console.error('output_e2e page line ' + i + ' ' + 'x'.repeat(80));
    return true; })()`), 15000, false);
  check(said === true, `${name}: the page writes 5000 console lines`);
  const answers = await within(page.evaluate('6 * 7'), 10000, null);
  if (check(answers === 42, `${name}: the page still answers after its console lines (${answers})`)) {
    await within(addAccountThroughEditor(page, `127.0.0.1:${server.port}`, `${name}: the account registers`), 90000, null);
    await placeCalls(page, server, name);
  }
  if (kind === 'fifo') await carriesOn(page, server, run, name);
  await quit(page, app, name);
  run.close();
  server.close();
}

// One call after the other, each turned away by the server; each one writes pjsua's log on the
// standard output.
async function placeCalls(page, server, name) {
  let sent = 0;
  for (let i = 0; i < calls; i += 1) {
    const answer = await within(placeCall(page, `sip:${2000 + i}@127.0.0.1:${server.port}`), 15000, 'no answer');
    const invited = await until(`INVITE ${i + 1}`, () => server.count('INVITE') > i && server.count('ACK') > i, 15000)
      .then(() => true, () => false);
    if (!invited) {
      console.log(`call ${i + 1}: ${answer}`);
      break;
    }
    sent += 1;
    await sleep(100);
  }
  check(sent === calls, `${name}: every one of ${calls} calls sent its INVITE (${sent})`);
}

// The pipe is read again: the stream carries on, and on the standard error the console lines that
// did not fit are counted where they were dropped.
async function carriesOn(page, server, run, name) {
  let seen = run.read();
  const marker = options.stream === 'err' ? 'output_e2e after the drain' : 'sip:2999@';
  if (options.stream === 'err') {
    await within(page.evaluate(`console.error('${marker}'); true`), 5000, null);
  } else {
    await within(placeCall(page, `sip:2999@127.0.0.1:${server.port}`), 15000, 'no answer');
  }
  // Said again until it is seen: while the queue is still full, a line may be dropped.
  const carried = await until('the stream to carry on', async () => {
    seen += run.read();
    if (seen.includes(marker)) return true;
    if (options.stream === 'err') await within(page.evaluate(`console.error('${marker}'); true`), 5000, null);
    return false;
  }, 20000).then(() => true, () => false);
  check(carried, `${name}: once the pipe is read again, new lines reach it`);
  if (options.stream === 'err') {
    const dropped = /(\d+) lines? (?:was|were) dropped here: the stream did not take them in time/.exec(seen);
    check(dropped && Number(dropped[1]) > 0, `${name}: and the count of the lines dropped meanwhile is written there (${dropped?.[0]})`);
  }
}

// Ctrl+Q ends the phone within the exit's bound.
async function quit(page, app, name) {
  // The test's own pipe (the other stream) is left to none of the web engine's helper processes:
  // it closes with the phone.
  const closed = new Promise((resolve) => app.child.once('close', () => resolve(true)));
  const quitAt = Date.now();
  page.quit();
  const result = await app.exited(40000);
  const seconds = (Date.now() - quitAt) / 1000;
  check(result.code === 0, `${name}: Ctrl+Q ends the phone with code 0 (${JSON.stringify(result)})`);
  check(seconds < wholeBoundS + 3, `${name}: within the exit's bound of ${wholeBoundS} s (${seconds.toFixed(1)} s)`);
  if (result.code !== null) {
    check(await within(closed, 10000, false), `${name}: the test's pipe closes with the phone`);
  }
  if (result.code === null) app.child.kill('SIGKILL');
  await page.client.close().catch(() => {});
}

// The stream is a pipe whose reader has gone.
async function goneReader() {
  const name = `${options.stream}-gone`;
  console.log(`-- the standard ${options.stream === 'out' ? 'output' : 'error'} a pipe whose reader has gone`);
  const user = makeUser(name);
  const fifo = path.join(user.base, 'gone.fifo');
  execFileSync('mkfifo', ['-m', '600', fifo]);
  const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const writer = fs.openSync(fifo, fs.constants.O_WRONLY);
  fs.closeSync(reader);
  const app = await startApp(options.app, user, [], {}, { [stream]: writer });
  fs.closeSync(writer);
  const attached = await Promise.race([
    attach(app.debugPort, { shots: options.shots, prefix: 'output' }).then((page) => ({ page }), (error) => ({ error })),
    app.exit.then((exit) => ({ exit })),
  ]);
  if (!check(attached.page, `${name}: the start survives (${attached.error ?? JSON.stringify(attached.exit ?? {})})`)) {
    app.child.kill('SIGKILL');
    return;
  }
  const { page } = attached;
  await expect(`${name}: the window shows`, async () => (await page.evaluate('document.visibilityState')) === 'visible', 60000);
  await page.evaluate(`(() => { for (let i = 0; i < 300; i += 1) console.error('output_e2e page line ' + i); return true; })()`);
  await sleep(3000);
  check(app.child.exitCode === null && app.child.signalCode === null, `${name}: the phone runs on after its lines went nowhere`);
  await page.screenshot(name);
  page.quit();
  const result = await app.exited(60000);
  check(result.code === 0, `${name}: Ctrl+Q ends it with code 0 (${JSON.stringify(result)})`);
  await page.client.close().catch(() => {});
}

// A call of 15 s on ALSA's null device: the echo canceller's warnings come by the thousand.
async function clocklessCall() {
  console.log('-- a call on a sound device without a clock');
  const server = await busyServer();
  const user = makeUser('clockless');
  delete user.env.PULSE_SERVER;
  fs.writeFileSync(path.join(user.dirs.home, '.asoundrc'), 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n');
  const app = await startApp(options.app, user, [], {}, { wholeOutput: true });
  const page = await attach(app.debugPort, { shots: options.shots, prefix: 'output' });
  await expect('clockless: the first start asks for an account', async () => (await page.text('header-label')) === 'Add account', 60000);
  await addAccountThroughEditor(page, `127.0.0.1:${server.port}`, 'clockless: the account registers');
  const port = await freeUdpPort();
  const peer = sipp(options.peers, 'uas_answer.xml', port);
  await peer.listening();
  const target = `sip:bob@127.0.0.1:${port}`;
  const from = app.stderr.length;
  await page.evaluate(`window.__QUENBY__.invoke('sip_make_call', ${JSON.stringify(JSON.stringify({ target }))}); true`);
  await expect('clockless: the call is answered', () => /^ACK sip:/m.test(peer.messages()), 20000);
  await sleep(15000);
  const said = app.stderr.slice(from);
  const lines = said.split('\n').length - 1;
  const warnings = said.split('\n').filter((line) => /your application is buggy and\/or got xruns/.test(line)).length;
  const counted = said.split('\n').filter((line) => /^the line above was repeated \d+ more times$/.test(line)).length;
  check(warnings > 0 && counted > 0, `clockless: the echo canceller's warnings are there, with counts (${warnings} warnings, ${counted} counts)`);
  check(said.length < 200000, `clockless: the call and its first 15 s write ${lines} lines, ${said.length} bytes, on the standard error (before: some 30,000 lines, 2.7 MB)`);
  await quit(page, app, 'clockless');
  server.close();
}

await main(async () => {
  if (options.stream === 'err') await clocklessCall();
  await goneReader();
  const screen = await startXvfb(640, 700);
  for (const kind of ['fifo', 'terminal']) {
    for (const when of ['before', 'after']) await blockedCase(kind, when, kind === 'fifo' && when === 'before' ? screen : null);
  }
});
