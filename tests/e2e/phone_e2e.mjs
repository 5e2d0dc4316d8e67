// A new user's first run, driven through the window as a person would, over the web engine's
// remote-debugging protocol on 127.0.0.1, with sipp peers on 127.0.0.1: add an account against a
// registrar that challenges, answer an incoming call (the window comes up), hold, resume and end
// it and find it in Recents, place a call by typing a number, send tones, and turn a second
// caller away. Screenshots of every main screen go to the shots folder, light and dark.
//
// usage: node phone_e2e.mjs --app <quenby> --peers <tests/peers> --shots <folder>
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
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
for (const key of ['app', 'peers', 'shots']) {
  if (!options[key]) throw new Error(`--${key} is required`);
}
fs.mkdirSync(options.shots, { recursive: true });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let failures = 0;
function check(condition, what) {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}`);
  if (!condition) failures += 1;
}
async function until(what, probe, timeoutMs = 30000) {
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
// Like `until`, but a timeout is a failed check, not the end of the run.
async function expect(what, probe, timeoutMs = 30000) {
  try {
    await until(what, probe, timeoutMs);
    check(true, what);
    return true;
  } catch (e) {
    check(false, `${what}: ${e.message}`);
    return false;
  }
}

async function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
async function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', reject);
    socket.bind(0, '127.0.0.1', () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quenby-phone-'));
const children = [];
// Whatever happens, no peer or application outlives the test.
process.on('exit', () => {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});

// A sipp peer on 127.0.0.1. OPTIONS (the page's server check) are answered automatically.
function sipp(scenario, port, extra = [], remote = null) {
  const dir = fs.mkdtempSync(path.join(root, 'sipp-'));
  const args = ['-sf', path.join(options.peers, scenario), '-i', '127.0.0.1', '-p', String(port), '-m', '1', '-nostdin', '-aa',
    '-trace_err', '-error_file', path.join(dir, 'errors.log'), '-trace_msg', '-message_file', path.join(dir, 'messages.log'),
    '-timeout', '60s', '-timeout_error', ...extra];
  if (remote) args.push(remote);
  const child = spawn('sipp', args, { cwd: dir, stdio: ['ignore', 'ignore', 'ignore'] });
  children.push(child);
  const exit = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const read = (name) => (fs.existsSync(path.join(dir, name)) ? fs.readFileSync(path.join(dir, name), 'utf8') : '');
  return { child, exit, errors: () => read('errors.log').slice(-2000), messages: () => read('messages.log') };
}
async function finished(peer, what, timeoutMs = 30000) {
  const code = await Promise.race([peer.exit, sleep(timeoutMs).then(() => 'timeout')]);
  check(code === 0, `${what} (sipp exit ${code})`);
  if (code !== 0) console.log(peer.errors());
}

// Stands in for the server on `port` until the phone's SUBSCRIBE has come and been refused.
async function answerSubscribe(port, timeoutMs = 20000) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(port, '127.0.0.1', resolve));
  const seen = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), timeoutMs);
    socket.on('message', (packet, from) => {
      const text = packet.toString('latin1');
      const method = /^([A-Z]+) /.exec(text)?.[1];
      if (!method || method === 'ACK') return;
      const headers = text.split('\r\n').filter((line) => /^(Via|From|To|Call-ID|CSeq):/i.test(line));
      const status = method === 'SUBSCRIBE' ? '489 Bad Event' : method === 'OPTIONS' ? '200 OK' : '501 Not Implemented';
      const to = headers.findIndex((line) => /^To:/i.test(line));
      if (to >= 0 && !/;tag=/.test(headers[to])) headers[to] += ';tag=stand-in';
      socket.send(`SIP/2.0 ${status}\r\n${headers.join('\r\n')}\r\nContent-Length: 0\r\n\r\n`, from.port, from.address);
      if (method === 'SUBSCRIBE') {
        clearTimeout(timer);
        resolve(true);
      }
    });
  });
  socket.close();
  check(seen, 'the phone subscribed to the voice-mail summary of its server');
}

function makeUser() {
  const dirs = {};
  for (const d of ['home', 'data', 'config', 'cache', 'state']) {
    dirs[d] = path.join(root, d);
    fs.mkdirSync(dirs[d], { recursive: true, mode: 0o700 });
  }
  fs.writeFileSync(path.join(dirs.home, '.asoundrc'), 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n');
  const env = { ...process.env };
  for (const key of Object.keys(env)) {
    if (key.startsWith('QT_') || key.startsWith('QTWEBENGINE_') || key.startsWith('QUENBY_') || key === 'DISPLAY') delete env[key];
  }
  // The D-Bus session (and its Secret Service) of the sandbox stays.
  Object.assign(env, {
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_STATE_HOME: dirs.state,
    QT_QPA_PLATFORM: 'offscreen',
  });
  return env;
}

async function attach(port) {
  const target = await until('the page target', async () => {
    const targets = await CDP.List({ host: '127.0.0.1', port });
    return targets.find((t) => t.type === 'page' && t.url.startsWith('quenby://app/'));
  }, 60000);
  const client = await CDP({ host: '127.0.0.1', port, target });
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    return result.value;
  };
  const q = (id) => `document.querySelector('[data-testid="${id}"]')`;
  const text = (id) => evaluate(`${q(id)}?.textContent ?? null`);
  const exists = (id) => evaluate(`!!${q(id)}`);
  const disabled = (id) => evaluate(`${q(id)}?.disabled ?? null`);
  const click = async (id) => {
    const box = await evaluate(`(() => { const e = ${q(id)}; if (!e) return null; const r = e.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
    if (!box) throw new Error(`nothing to click: ${id}`);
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
  const press = async (key, code) => {
    await client.Input.dispatchKeyEvent({ type: 'rawKeyDown', key, windowsVirtualKeyCode: code });
    await client.Input.dispatchKeyEvent({ type: 'keyUp', key, windowsVirtualKeyCode: code });
  };
  const scheme = (dark) => client.Emulation.setEmulatedMedia({ features: [{ name: 'prefers-color-scheme', value: dark ? 'dark' : 'light' }] });
  // Each main screen in light and dark.
  // A hidden window draws nothing, so there is nothing to capture before it shows.
  const screenshot = async (name) => {
    if ((await evaluate('document.visibilityState')) !== 'visible') return;
    await sleep(350); // sheets rise and fade in over 0.2 s
    for (const dark of [false, true]) {
      await scheme(dark);
      const { data } = await client.Page.captureScreenshot({ format: 'png' });
      fs.writeFileSync(path.join(options.shots, `phone-${name}${dark ? '-dark' : ''}.png`), Buffer.from(data, 'base64'));
    }
    await scheme(false);
  };
  // Everything on the page lies inside the 320 x 568 window: nothing is cut off at its edges.
  const overflow = () => evaluate(`[...document.querySelectorAll('button, input, select, [data-testid]')].filter((e) => {
      const r = e.getBoundingClientRect(); if (r.width === 0 || r.height === 0) return false;
      const box = e.closest('[style*="overflow"], .list, .thread, .rows, .sheet, .shortcuts');
      return !box && (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5);
    }).map((e) => e.getAttribute('data-testid') || e.textContent.trim().slice(0, 20))`);
  return { client, evaluate, text, exists, disabled, click, type, press, screenshot, overflow };
}

async function run() {
  const env = makeUser();
  const debugPort = await freeTcpPort();
  const registrarPort = await freeUdpPort();
  // Started hidden, as at login: the incoming call must bring the window up.
  const app = spawn(options.app, ['--minimized'], { env: { ...env, QUENBY_REMOTE_DEBUGGING_PORT: String(debugPort) }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(app);
  let stderr = '';
  app.stderr.on('data', (d) => (stderr = (stderr + d).slice(-20000)));
  app.stdout.on('data', () => {});
  const appExit = new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));
  const page = await attach(debugPort);

  // A new user: no account, an empty dial field, the header asks for an account.
  await expect('the page starts with the keypad and "Add account"', async () => (await page.text('header-label')) === 'Add account' && (await page.exists('dial')));
  check((await page.disabled('row-wide')) === true, 'Call is disabled while the dial field is empty');

  // (b) The window is hidden (started as at login): an incoming call brings it up; it is
  // answered, held, resumed and ended, and shows in Recents. A hidden window takes no input, so
  // this comes first.
  check((await page.evaluate('document.visibilityState')) === 'hidden', 'started with --minimized the window is hidden');
  const phone = await until('the phone\'s SIP port', async () => {
    const { execFileSync } = await import('node:child_process');
    const line = execFileSync('ss', ['-lunpH'], { encoding: 'utf8' }).split('\n').find((l) => l.includes(`pid=${app.pid},`));
    const match = line && /127\.0\.0\.1:(\d+)|0\.0\.0\.0:(\d+)|\*:(\d+)/.exec(line);
    return match ? `127.0.0.1:${match[1] ?? match[2] ?? match[3]}` : null;
  });
  const caller = sipp('media_uac_incoming.xml', await freeUdpPort(), ['-s', 'quenby'], phone);
  await expect('the incoming-call screen shows the caller', async () => (await page.text('incoming-name')) === 'caller');
  await expect('the incoming call brings the window up', async () => (await page.evaluate('document.visibilityState')) === 'visible');
  check(!(await page.exists('status-strip')), 'the status strip hides while the incoming-call screen is up');
  await page.screenshot('incoming');
  await page.click('incoming-answer');
  await expect('the answered call shows "Connected"', async () => (await page.text('call-state'))?.startsWith('Connected'));
  const t0 = await page.text('call-timer');
  check(/^00:0\d$/.test(t0 ?? ''), `the timer starts at 00:0x (${t0})`);
  await expect('the timer runs', async () => { const t = await page.text('call-timer'); return t !== null && t !== t0 && /^00:\d\d$/.test(t); }, 5000);
  await page.screenshot('in-call');
  check((await page.evaluate(`document.querySelector('[data-testid="row-left"]').title`)) === 'Hold', 'the left button is "Hold"');
  await page.click('row-left');
  await expect('Hold puts the call on hold', async () => (await page.text('call-state'))?.startsWith('On hold'));
  check((await page.evaluate(`document.querySelector('[data-testid="row-left"]').title`)) === 'Resume', 'the left button now reads "Resume"');
  await page.screenshot('on-hold');
  await page.click('row-left');
  await expect('Resume makes it active again', async () => (await page.text('call-state'))?.startsWith('Connected'));
  await page.click('row-wide');
  await expect('End ends the call and the dial field comes back', () => page.exists('dial'));
  await finished(caller, 'the caller saw answer, hold, resume and the hang-up');
  await page.click('tab-recents');
  await expect('the call appears in Recents', async () => (await page.evaluate(`[...document.querySelectorAll('[data-testid="recent-row"]')].map((r) => r.textContent).join('|')`))?.includes('caller'));
  await page.screenshot('recents');
  await page.click('tab-keypad');

  // The menu offers "Add account" and shows the version once everything has loaded.
  await page.click('menu-button');
  await expect('the menu shows the version at "Check for updates"', async () => (await page.text('menu-checkForUpdates'))?.includes('0.1.3'));
  const first = (await page.text('menu-accounts'))?.trim();
  check(first === 'Add account', `with no account the menu's first item reads "Add account" (${first})`);
  await page.screenshot('menu');
  await page.press('Escape', 27);
  await expect('Escape closes the menu', async () => !(await page.exists('menu')));

  // (a) Add an account in the editor against a registrar that challenges.
  const registrar = sipp('reg_challenge_ok.xml', registrarPort);
  await sleep(300);
  await page.click('account-button');
  await expect('with no account the header button opens the account editor', () => page.exists('account-editor'));
  check((await page.disabled('acc-submit')) === true, '"Register" is disabled while the form is empty');
  await page.click('acc-username');
  await page.type('alice');
  await page.click('acc-domain');
  await page.type(`127.0.0.1:${registrarPort}`);
  await page.click('acc-password');
  await page.type('secret');
  await page.screenshot('account-editor-new');
  check((await page.text('acc-submit')) === 'Register' && (await page.disabled('acc-submit')) === false, '"Register" is enabled once the form is complete');
  await page.click('acc-submit');
  await expect('the editor closes', async () => !(await page.exists('account-editor')));
  await expect('the header shows the account registered', async () => (await page.text('header-label')) === 'alice'
    && (await page.evaluate(`document.querySelector('[data-testid="account-button"] .dot').classList.contains('registered')`)), 40000);
  await finished(registrar, 'the registrar saw the challenge answered with the password');
  const contact = /^Contact:\s*<sip:alice@127\.0\.0\.1:(\d+)/m.exec(registrar.messages());
  check(contact !== null && `127.0.0.1:${contact[1]}` === phone, `the registration tells callers where the phone is (${contact?.[1]})`);
  await page.screenshot('registered');
  // Once registered the phone subscribes to the server's voice-mail summary. The test answers
  // that in the server's place ("489 Bad Event": this server keeps no voice mail), so the
  // subscription does not land on the peers that take the server's port next.
  await answerSubscribe(registrarPort);

  // A call that rings out and is turned away busy: the dialling screen, then the keypad again.
  const busy = sipp('media_uas_ringing.xml', registrarPort, ['-d', '3000']);
  await sleep(300);
  await page.click('dial');
  await page.type('1003');
  await page.click('row-wide');
  await expect('the placed call shows "Ringing…"', async () => (await page.text('call-state'))?.startsWith('Ringing…'));
  await page.screenshot('dialling');
  await expect('a busy callee ends the call and the keypad comes back', () => page.exists('dial'));
  await finished(busy, 'the busy callee saw the call');
  check((await page.text('status-line')) !== null, 'the status line is back under the dial field');

  // (c) Place a call by typing a number and pressing the call button; (d) tones reach the peer.
  await page.click('tab-keypad');
  // The callee's audio comes to a socket of the test, which reads the tones (RFC 2833 events,
  // payload type 101) out of the RTP stream.
  const rtp = dgram.createSocket('udp4');
  const tones = [];
  rtp.on('message', (packet) => {
    if (packet.length < 16 || (packet[1] & 0x7f) !== 101) return;
    const csrc = packet[0] & 0x0f;
    const event = packet[12 + 4 * csrc];
    const digit = '0123456789*#'[event];
    if (digit !== undefined && tones[tones.length - 1]?.timestamp !== packet.readUInt32BE(4)) tones.push({ digit, timestamp: packet.readUInt32BE(4) });
  });
  await new Promise((resolve) => rtp.bind(0, '127.0.0.1', resolve));
  const callee = sipp('uas_answer_rtp.xml', registrarPort, ['-key', 'rtp_port', String(rtp.address().port)]);
  await sleep(300);
  await page.click('dial');
  await page.type('10a02');
  check((await page.evaluate(`document.querySelector('[data-testid="dial"]').value`)) === '1002', 'the dial field keeps only what a number can hold');
  await page.click('row-wide');
  await expect('the placed call shows the number', async () => (await page.text('call-remote')) === '1002');
  await expect('the placed call is answered', async () => (await page.text('call-state'))?.startsWith('Connected'));
  await page.screenshot('placed-call');
  for (const key of ['1', '2', '#']) {
    await page.click(`key-${key}`);
    await sleep(400);
  }
  check(!(await page.exists('dial')), 'keypad keys during the call do not go to the dial field');
  await expect('the tones of the keys pressed reach the peer in order', async () => tones.map((t) => t.digit).join('') === '12#', 10000);
  if (tones.map((t) => t.digit).join('') !== '12#') console.log(`tones heard: ${JSON.stringify(tones)}`);

  // A second caller while the call runs: the waiting bar, then Decline.
  const second = sipp('media_uac_incoming.xml', await freeUdpPort(), ['-s', 'alice'], phone);
  await expect('a second caller shows in the waiting bar', async () => (await page.text('waiting-bar'))?.includes('caller is calling'));
  await page.screenshot('two-calls');
  await page.evaluate(`[...document.querySelectorAll('[data-testid="waiting-bar"] button')].find((b) => b.textContent === 'Decline').click()`);
  await expect('Decline turns the second caller away', async () => !(await page.exists('waiting-bar')));
  await finished(second, 'the second caller was turned away');
  await page.click('row-wide');
  await expect('End ends the placed call', () => page.exists('dial'));
  await finished(callee, 'the callee saw the call and its end');
  rtp.close();
  check(/INVITE sip:1002@127\.0\.0\.1/.test(callee.messages()), 'the call went to the typed number at the account\'s server');

  // A contact, and a chat with it: the contact's name stands for the number everywhere, and a
  // message is shown as the text it is, markup and all.
  await page.click('tab-contacts');
  await page.click('new-contact');
  await expect('"New contact" opens the contact editor', () => page.exists('contact-editor'));
  await page.click('contact-name');
  await page.type('Bob');
  await page.click('contact-number');
  await page.type('1002');
  await page.screenshot('contact-editor');
  await page.click('contact-save');
  await expect('the saved contact is listed', async () => (await page.text('contact-row'))?.includes('Bob'));
  await page.screenshot('contacts');
  const messenger = sipp('uas_message_200.xml', registrarPort);
  await sleep(300);
  await page.click('tab-chats');
  await page.click('chat-peer');
  await page.type('1002');
  await page.click('chat-start');
  await expect('starting a chat opens the conversation with the contact\'s name', async () => (await page.evaluate(`document.querySelector('[data-testid="conversation"] .peer')?.textContent`)) === 'Bob');
  await page.click('compose');
  await page.type('Hi <b>Bob</b> & co');
  await page.click('chat-send');
  await expect('the sent message shows as plain text', async () => (await page.text('bubble')) === 'Hi <b>Bob</b> & co'
    && (await page.evaluate(`document.querySelector('[data-testid="bubble"]').children.length`)) === 0);
  await finished(messenger, 'the peer received the message');
  await page.screenshot('chat');
  await page.click('tab-keypad');

  // The other sheets.
  await page.client.Input.dispatchKeyEvent({ type: 'rawKeyDown', key: 'p', modifiers: 2, windowsVirtualKeyCode: 80 });
  await page.client.Input.dispatchKeyEvent({ type: 'keyUp', key: 'p', modifiers: 2, windowsVirtualKeyCode: 80 });
  if (await expect('Ctrl+P opens the Settings sheet', () => page.exists('settings-sheet'))) {
    await page.screenshot('settings');
    await page.press('Escape', 27);
  }
  await page.click('menu-button');
  await page.click('menu-shortcuts');
  if (await expect('the menu opens the Shortcuts editor', () => page.exists('shortcuts-editor'))) {
    await page.screenshot('shortcuts');
    await page.press('Escape', 27);
  }
  await page.click('status-strip');
  if (await expect('the status strip opens the Connection sheet', () => page.exists('connection-sheet'))) {
    await page.screenshot('connection');
    await page.press('Escape', 27);
  }

  // The page never reloads: a reload would start it from nothing while calls and registrations
  // live on in the back end.
  await page.evaluate('window.__sameDocument = true');
  await page.press('F5', 116);
  await page.client.Input.dispatchKeyEvent({ type: 'rawKeyDown', key: 'r', modifiers: 2, windowsVirtualKeyCode: 82 });
  await page.client.Input.dispatchKeyEvent({ type: 'keyUp', key: 'r', modifiers: 2, windowsVirtualKeyCode: 82 });
  await page.evaluate('location.reload()').catch(() => {});
  await sleep(1500);
  check((await page.evaluate('window.__sameDocument === true').catch(() => false)) === true, 'F5, Ctrl+R and a scripted reload leave the page as it is');
  check((await page.text('header-label')) === 'alice', 'the page still shows the registered account');

  // The first screens again, now that the window shows.
  await page.click('tab-keypad');
  await page.screenshot('idle');
  const cut = await page.overflow();
  check(cut.length === 0, `nothing is cut off on the keypad (${cut})`);
  await page.click('menu-button');
  await page.screenshot('menu');
  await page.click('menu-accounts');
  await expect('the menu opens the Accounts sheet with the account online', async () => (await page.text('account-status'))?.includes('Online'));
  await page.screenshot('accounts-sheet');
  await page.evaluate(`document.querySelector('[data-testid="account-row"] button[title="Edit account"]').click()`);
  await expect('the pencil opens the account editor', () => page.exists('account-editor'));
  check((await page.text('acc-submit')) === 'Save', 'editing an account offers "Save"');
  await page.screenshot('account-editor');
  await page.press('Escape', 27);
  await page.press('Escape', 27);
  await page.click('dial');
  await page.type('5551234');
  await page.screenshot('typed');

  // Ctrl+Q ends the application.
  // The application may end before the key event is acknowledged.
  page.client.Input.dispatchKeyEvent({ type: 'rawKeyDown', key: 'q', modifiers: 2, windowsVirtualKeyCode: 81 }).catch(() => {});
  const result = await Promise.race([appExit, sleep(30000).then(() => ({ code: null, signal: 'timeout' }))]);
  check(result.code === 0, `Ctrl+Q ends the application with code 0 (${JSON.stringify(result)})`);
  if (result.code !== 0) console.log(stderr.slice(-6000));
  await page.client.close().catch(() => {});
}

try {
  await run();
} catch (e) {
  console.log(`FAIL ${e.stack ?? e}`);
  failures += 1;
}
for (const child of children) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}
fs.rmSync(root, { recursive: true, force: true });
console.log(failures === 0 ? 'all checks passed' : `${failures} checks failed`);
process.exit(failures === 0 ? 0 : 1);
