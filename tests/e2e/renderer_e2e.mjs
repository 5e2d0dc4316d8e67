// The page when its document is threatened, driven over the web engine's remote-debugging
// protocol on 127.0.0.1 with sipp peers on 127.0.0.1, the window on an X server of its own:
// - a reload asked through the debugging protocol is refused and the page keeps hearing events:
//   a caller still gets the incoming-call screen;
// - the page's renderer process killed while a caller rings: the page comes back by itself with
//   the registered account and the ringing call, which can still be declined; the account is not
//   registered again; a later caller gets the incoming-call screen;
// - mute and do-not-disturb turned on during a call and auto-answer at idle come back on with
//   the page after its renderer was killed; a press then turns each off in the back end too (a
//   page loaded again after the presses shows them off, and a later caller rings);
// - a renderer that keeps ending is loaded again only a few times within a minute, and the
//   standard error stream and the window itself say so; a show of the window within the minute
//   loads nothing, the first after it (a second start with a dial link) loads the page again,
//   with the link's number in the dial field;
// - a held call that has run for some seconds shows its whole time after the renderer was
//   killed, not 00:00;
// - a call muted whose caller hangs up while the page is being loaded again: the page comes back
//   unmuted and the next call is not muted;
// - every page loaded again after its renderer was killed has its bridge, also for a few phones
//   of their own whose renderer is killed three times each.
//
// usage: node renderer_e2e.mjs --app <quenby> --peers <tests/peers> --shots <folder>
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import path from 'node:path';
import {
  addAccountThroughEditor, attach as attachPage, check, expect, finished, freeUdpPort,
  headerShowsRegistered, main, makeUser, parseOptions, serverStandIn, sipp as sippPeer, sleep,
  startApp, startXvfb, until,
} from './support.mjs';

const options = parseOptions(['app', 'peers', 'shots']);
const sipp = (scenario, port, extra = [], remote = null) => sippPeer(options.peers, scenario, port, { extra, remote });
const attach = (port) => attachPage(port, { shots: options.shots, prefix: 'renderer' });
// Attaches again after the renderer ended: a connection to a page without a live renderer may
// never complete, so the wait is bounded. The page loaded again must have its bridge: without
// it the page shows "Preview" and hears nothing.
const reattach = async (port) => {
  const page = await Promise.race([attach(port),
    sleep(60000).then(() => { throw new Error('the page did not come back within 60 s'); })]);
  if (!(await expect('the page loaded again has its bridge',
    async () => (await page.evaluate('typeof window.__QUENBY__')) === 'object', 20000))) {
    console.log(`  its header reads ${JSON.stringify(await page.text('header-label').catch(() => null))}`);
    await page.screenshot(`without-bridge-${Date.now()}`).catch(() => {});
  }
  return page;
};

// The web engine's renderer processes that descend from the process `root`.
function renderers(root) {
  const rows = execFileSync('ps', ['-eo', 'pid=,ppid=,args='], { encoding: 'utf8' }).split('\n')
    .map((line) => /^\s*(\d+)\s+(\d+)\s+(.*)$/.exec(line)).filter(Boolean)
    .map((m) => ({ pid: Number(m[1]), ppid: Number(m[2]), args: m[3] }));
  const parent = new Map(rows.map((r) => [r.pid, r.ppid]));
  const descends = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; p = parent.get(p) ?? 0, hops += 1) if (p === root) return true;
    return false;
  };
  return rows.filter((r) => /QtWebEngineProcess/.test(r.args) && r.args.includes('--type=renderer') && descends(r.pid))
    .map((r) => r.pid);
}

// Kills the page's renderer with SIGKILL; resolves with the pids killed.
async function killRenderer(app) {
  const pids = await until('the page\'s renderer process', () => {
    const found = renderers(app.child.pid);
    return found.length > 0 ? found : null;
  });
  for (const pid of pids) process.kill(pid, 'SIGKILL');
  return pids;
}

// Sends one SIP request, as text with PORT standing for the sender's own port, to a sipp peer
// on 127.0.0.1:`port`; the socket stays a while for the answer.
async function sendSip(port, text) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const own = socket.address().port;
  socket.on('message', () => {});
  socket.send(text.replace(/PORT/g, String(own)).split('\n').join('\r\n'), port, '127.0.0.1');
  setTimeout(() => socket.close(), 10000);
}

// The seconds a call timer's text stands for, or null.
const timerSeconds = (text) => {
  const m = /^(\d+):(\d\d)$/.exec(text ?? '');
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
};

async function run() {
  const registrarPort = await freeUdpPort();
  const server = await serverStandIn(registrarPort);
  const user = makeUser();
  // The phone's window on an X server of the test's own, as a person's is: the page loaded again
  // there has lost its bridge where the offscreen platform seldom showed it.
  const x = await startXvfb(480, 640);
  const app = await startApp(options.app, user, [], x.env);
  // The lines about the page's renderer: the null sound device's warnings while a call rings
  // would crowd them out of the output the run keeps.
  let pending = '';
  app.notes = '';
  app.child.stderr.on('data', (d) => {
    const lines = (pending + d).split('\n');
    pending = lines.pop().slice(-1000);
    for (const line of lines) if (/renderer|loading the page|bridge/.test(line)) app.notes += `${line}\n`;
  });
  let page = await attach(app.debugPort);
  await expect('the page starts with the keypad', () => page.exists('dial'));

  // An account registered through the editor.
  const registrar = await server.place(options.peers, 'reg_challenge_ok.xml');
  await addAccountThroughEditor(page, `127.0.0.1:${registrarPort}`, 'the account registers');
  const registered = () => headerShowsRegistered(page);
  await finished(registrar, 'the registrar saw the registration');
  const phone = await app.sipAddress();

  // Rings from a caller until the phone turns it down; returns the peer and whether its screen
  // showed.
  const ring = async (number) => {
    const peer = sipp('uac_party.xml', await freeUdpPort(), ['-s', 'quenby', '-key', 'display', '"Caller" ', '-key', 'from_user', number,
      '-key', 'uri_params', ''], phone);
    const shown = await expect(`caller ${number}: the incoming-call screen shows`, async () => (await page.text('incoming-name')) === number, 30000);
    return { peer, shown };
  };
  // Declines from the incoming-call screen; a caller whose screen never showed is ended here.
  const decline = async ({ peer: caller, shown }, number) => {
    if (!shown || !(await page.exists('incoming').catch(() => false))) {
      check(false, `caller ${number}: there is an incoming-call screen to decline from`);
      caller.child.kill('SIGKILL');
      return;
    }
    await page.click('incoming-decline');
    await expect(`caller ${number}: Decline takes the incoming-call screen away`, async () => !(await page.exists('incoming')));
    await finished(caller, `caller ${number} was turned down with 603`);
  };

  // 1. A reload asked through the debugging protocol: the document stays, and so do its events.
  await page.evaluate('window.__sameDocument = true');
  await page.client.Page.enable();
  const stopped = new Promise((resolve) => page.client.once('Page.frameStoppedLoading', resolve));
  await page.client.Page.reload({ ignoreCache: true });
  await Promise.race([stopped, sleep(5000)]);
  await sleep(500);
  await expect('after a reload through the debugging protocol the document is the same one',
    () => page.evaluate('window.__sameDocument === true'));
  await expect('the keypad is still there', () => page.exists('dial'));
  let caller = await ring('1001');
  await page.screenshot('after-refused-reload');
  await decline(caller, '1001');

  // 2. The renderer killed while a caller rings.
  caller = await ring('1002');
  await page.screenshot('before-kill');
  const before = server.requests.filter((m) => m === 'REGISTER').length;
  const killed = await killRenderer(app);
  console.log(`killed the renderer ${killed.join(', ')}`);
  await page.client.close().catch(() => {});
  page = await reattach(app.debugPort);
  await expect('the page comes back by itself with the ringing call on its incoming-call screen',
    async () => (await page.text('incoming-name')) === '1002', 40000);
  await page.screenshot('after-kill-ringing');
  await expect('the registered account shows in the header again', registered, 20000);
  // The page's start-up has run its course by now (it registers before it asks for the version).
  await sleep(3000);
  const registers = server.requests.filter((m) => m === 'REGISTER').length - before;
  check(registers === 0, `the account is not registered again (${registers} REGISTER requests since the kill)`);
  check(await registered(), 'the account stays registered');
  check(/loading the page again/.test(app.notes), 'the standard error stream tells that the page is loaded again');
  await decline(caller, '1002');
  await expect('the keypad is back', () => page.exists('dial'));
  await page.screenshot('after-kill-keypad');
  caller = await ring('1003');
  await decline(caller, '1003');

  // 3. Mute, DND and auto-answer outlive the renderer. Auto-answer takes a caller, whose call is
  // muted and DND turned on; the page killed meanwhile comes back with all three on.
  const attr = (id, name) => page.evaluate(`document.querySelector('[data-testid="${id}"]')?.getAttribute('${name}') ?? null`);
  const kill = async () => {
    await page.client.close().catch(() => {});
    console.log(`killed the renderer ${(await killRenderer(app)).join(', ')}`);
    page = await reattach(app.debugPort);
  };
  await page.click('chip-Auto');
  await expect('the Auto chip turns on', async () => (await attr('chip-Auto', 'aria-pressed')) === 'true');
  const answered = sipp('uac_answered.xml', await freeUdpPort(), ['-s', 'quenby'], phone);
  await expect('auto-answer takes the call: "Mute" can be pressed',
    async () => (await attr('row-right', 'title')) === 'Mute' && (await page.disabled('row-right')) === false, 30000);
  await page.click('row-right');
  await expect('Mute turns into "Unmute"', async () => (await attr('row-right', 'title')) === 'Unmute');
  await page.click('chip-DND');
  await expect('the DND chip turns on', async () => (await attr('chip-DND', 'aria-pressed')) === 'true');
  await page.screenshot('flags-before-kill');
  await kill();
  await expect('the page comes back with the call', async () => (await attr('row-right', 'title')) !== null, 40000);
  await expect('the page shows the call still muted ("Unmute") and DND on',
    async () => (await attr('row-right', 'title')) === 'Unmute' && (await attr('chip-DND', 'aria-pressed')) === 'true', 10000);
  await page.screenshot('flags-after-kill');
  await page.click('row-right');
  await expect('"Unmute" unmutes: the button reads "Mute" again', async () => (await attr('row-right', 'title')) === 'Mute');
  await page.click('chip-DND');
  await expect('the DND chip turns off', async () => (await attr('chip-DND', 'aria-pressed')) === 'false');
  // The back end now holds both off: a page loaded again shows them off.
  await kill();
  await expect('the page comes back with the call again', async () => (await attr('row-right', 'title')) !== null, 40000);
  await sleep(2000);
  check((await attr('row-right', 'title')) === 'Mute' && (await attr('chip-DND', 'aria-pressed')) === 'false',
    'after the presses a page loaded again shows the call unmuted and DND off');
  await page.click('row-wide');
  await finished(answered, 'the auto-answered caller was hung up');
  await expect('at idle the Auto chip shows auto-answer still on',
    async () => (await attr('chip-Auto', 'aria-pressed')) === 'true', 15000);
  await page.screenshot('flags-after-kill-idle');
  await page.click('chip-Auto');
  await expect('the Auto chip turns off', async () => (await attr('chip-Auto', 'aria-pressed')) === 'false');
  // Neither refused (DND) nor answered by itself (auto-answer): the caller rings.
  caller = await ring('1004');
  await decline(caller, '1004');

  // 4. A renderer that keeps ending: loaded again at most three times within a minute, then not
  // before the window is next shown once the minute has passed. The kills above may still count,
  // so the refusal can come before the fourth kill here.
  const reloads = () => (app.notes.match(/loading the page again/g) ?? []).length;
  const refused = () => /not loaded again/.test(app.notes);
  let kills = 0;
  while (!refused() && kills < 4) {
    await page.client.close().catch(() => {});
    const before = reloads();
    await killRenderer(app);
    kills += 1;
    await expect(`kill ${kills}: the page is loaded again or the standard error stream says it is not`,
      () => refused() || reloads() > before, 20000);
    if (!refused()) {
      page = await reattach(app.debugPort);
      await expect(`the page comes back after kill ${kills}`, () => page.exists('dial'), 40000);
    }
  }
  check(refused(), `within four quick ends the standard error stream says the page is not loaded again (${kills} kills)`);
  const refusedAt = Date.now();
  const reloadsAtRefusal = reloads();
  await sleep(2000);
  check(app.child.exitCode === null, 'the phone itself keeps running');
  const shownLoads = () => (app.notes.match(/the window is shown: loading the page again/g) ?? []).length;
  // A second start with a dial link hands it over and shows the window.
  const handOver = async (link) => {
    const second = await startApp(options.app, user, [link], x.env, { debug: false });
    const result = await second.exited(30000);
    check(result.code === 0, `a start with ${link} hands it over and ends with 0 (got ${JSON.stringify(result)})`);
  };
  await handOver('tel:5005');
  await sleep(3000);
  check(reloads() === reloadsAtRefusal, 'a show of the window within the minute loads nothing');
  const wait = refusedAt + 62000 - Date.now();
  console.log(`waiting ${Math.max(0, Math.round(wait / 1000))} s for the minute to pass`);
  if (wait > 0) await sleep(wait);
  await handOver('tel:5006');
  await expect('the first show after the minute loads the page again', () => shownLoads() === 1, 20000);
  page = await reattach(app.debugPort);
  await expect('the page is back, with the link\'s number in its dial field',
    async () => (await page.value('dial')) === '5006', 40000);
  await page.screenshot('after-limit-shown');

  // Answers a caller from the incoming-call screen and waits until its timer runs.
  const answerCaller = async (peer, what) => {
    await expect(`${what}: the incoming-call screen shows`, () => page.exists('incoming-answer'), 30000);
    await page.click('incoming-answer');
    await expect(`${what}: the call is connected and its timer runs`,
      async () => timerSeconds(await page.text('call-timer')) !== null, 30000);
  };

  // 5. A held call that has run for some seconds keeps its time through a renderer's end.
  const held = sipp('uac_answered.xml', await freeUdpPort(), ['-s', 'quenby'], phone);
  await answerCaller(held, 'a caller to hold');
  await expect('the call runs for 6 s', async () => timerSeconds(await page.text('call-timer')) >= 6, 30000);
  await page.click('row-left');
  await expect('Hold puts it on hold', async () => (await page.text('call-state'))?.startsWith('On hold'));
  const ran = timerSeconds(await page.text('call-timer'));
  await page.screenshot('held-before-kill');
  await kill();
  await expect('the page comes back with the held call', async () => (await page.text('call-state'))?.startsWith('On hold'), 40000);
  const shown = timerSeconds(await page.text('call-timer'));
  check(shown !== null && shown >= ran, `after the renderer ended the held call's timer shows its whole time (${ran} s before, ${await page.text('call-timer')} after)`);
  await page.screenshot('held-after-kill');
  await page.click('row-wide');
  await finished(held, 'the held caller was hung up');
  await expect('the keypad is back after the held call', () => page.exists('dial'));

  // 6. Muted, and the caller hangs up while the page is being loaded again: nobody hears the
  // end but the back end, which releases mute with the last call.
  const farPort = await freeUdpPort();
  const far = sipp('uac_answered_bye_on_message.xml', farPort, ['-s', 'quenby', '-cid_str', 'renderer-%u@%s'], phone);
  await answerCaller(far, 'a caller to mute');
  await expect('"Mute" can be pressed', async () => (await attr('row-right', 'title')) === 'Mute' && (await page.disabled('row-right')) === false);
  await page.click('row-right');
  await expect('Mute turns into "Unmute"', async () => (await attr('row-right', 'title')) === 'Unmute');
  await page.screenshot('muted-before-kill');
  await page.client.close().catch(() => {});
  console.log(`killed the renderer ${(await killRenderer(app)).join(', ')}`);
  await sendSip(farPort, [
    `MESSAGE sip:caller@127.0.0.1:${farPort} SIP/2.0`,
    'Via: SIP/2.0/UDP 127.0.0.1:PORT;branch=z9hG4bK-renderer-e2e',
    'From: <sip:test@127.0.0.1:PORT>;tag=renderer-e2e',
    `To: <sip:caller@127.0.0.1:${farPort}>`,
    'Call-ID: renderer-1@127.0.0.1',
    'CSeq: 1 MESSAGE',
    'Max-Forwards: 70',
    'Content-Length: 0',
    '', ''].join('\n'));
  await finished(far, 'the muted caller hung up while the page was being loaded again');
  page = await reattach(app.debugPort);
  await expect('the page comes back at the keypad, without the call', () => page.exists('dial'), 40000);
  await page.screenshot('after-muted-call-ended');
  const next = sipp('uac_answered.xml', await freeUdpPort(), ['-s', 'quenby'], phone);
  await answerCaller(next, 'the next caller');
  await sleep(1000);
  check((await attr('row-right', 'title')) === 'Mute', `the next call is not muted (its button reads ${JSON.stringify(await attr('row-right', 'title'))})`);
  await page.screenshot('next-call-not-muted');
  await page.click('row-wide');
  await finished(next, 'the next caller was hung up');

  console.log(app.notes.trim());
  app.child.kill('SIGTERM');
  await app.exited(30000);
  server.close();

  // 7. What the window shows past the limit: a message that says why it is empty and when it
  // loads again, where a window left blank shows one colour or the page's last picture. A phone
  // of its own, without an account.
  const x11 = (...args) => execFileSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8' });
  const lone = await startApp(options.app, makeUser('shown'), [], x.env);
  let lines = '';
  lone.child.stderr.on('data', (d) => (lines += d));
  await attach(lone.debugPort).then((p) => p.client.close());
  for (let ends = 0; ends < 4 && !/not loaded again/.test(lines); ends += 1) {
    const before = (lines.match(/loading the page again/g) ?? []).length;
    await killRenderer(lone);
    await expect(`window test, kill ${ends + 1}: the page is loaded again or is not`,
      () => /not loaded again/.test(lines) || (lines.match(/loading the page again/g) ?? []).length > before, 20000);
    // The next kill finds the new renderer.
    if (!/not loaded again/.test(lines)) await attach(lone.debugPort).then((p) => p.client.close());
  }
  check(/not loaded again/.test(lines), 'window test: the fourth end within a minute is not followed by a load');
  await sleep(1000);
  const id = x11('xdotool', 'search', '--onlyvisible', '--name', '^Quenby$').trim().split('\n')[0];
  const shot = path.join(options.shots, 'renderer-window-past-limit.png');
  x11('import', '-window', id, shot);
  // Dark text on a light ground: a few per cent of the window dark, and no colour (the page has
  // its green and red).
  const measure = (...ops) => Number(x11('convert', shot, ...ops, '-format', '%[fx:maxima]', 'info:').trim());
  const dark = Number(x11('convert', shot, '-colorspace', 'Gray', '-threshold', '50%', '-negate', '-format', '%[fx:mean]', 'info:').trim());
  const saturation = measure('-colorspace', 'HSL', '-channel', 'G', '-separate');
  check(dark > 0.005 && dark < 0.2 && saturation < 0.15,
    `past the limit the window shows a message: ${(dark * 100).toFixed(1)} % of it dark, saturation at most ${saturation.toFixed(2)}`);
  lone.child.kill('SIGTERM');
  await lone.exited(30000);

  // 8. Every page loaded again after its renderer ended has its bridge: the header shows the
  // phone's state, not "Preview", and a command is answered. A frame made in a renderer started
  // again does not always get the bridge's script from the web engine, so a few phones of their
  // own each have their renderer killed as often as they load again within a minute.
  for (let phone = 1; phone <= 3; phone += 1) {
    const own = await startApp(options.app, makeUser(`bridge${phone}`), [], x.env);
    let said = '';
    own.child.stderr.on('data', (d) => (said += d));
    let shown = await attach(own.debugPort);
    await expect(`phone ${phone}: the page starts with its header`, async () => (await shown.text('header-label')) !== null, 40000);
    for (let end = 1; end <= 3; end += 1) {
      // A little while for the page to settle, as between ends a person would see.
      await sleep(2000);
      await shown.client.close().catch(() => {});
      const before = (said.match(/loading the page again/g) ?? []).length;
      await killRenderer(own);
      await until(`phone ${phone}, end ${end}: the page to be loaded again`,
        () => (said.match(/loading the page again/g) ?? []).length > before, 20000);
      shown = await reattach(own.debugPort);
      const what = `phone ${phone}, end ${end}`;
      await expect(`${what}: the header reads "Add account", not "Preview"`,
        async () => (await shown.text('header-label')) === 'Add account', 20000);
      const version = await shown.evaluate('window.__QUENBY__.invoke("app_version", "{}")').catch((e) => `refused: ${e.message}`);
      check(/^"[^"]+"$/.test(version), `${what}: a command is answered through the bridge (${version})`);
      if (phone === 1 && end === 3) await shown.screenshot('x11-after-third-end');
    }
    await shown.client.close().catch(() => {});
    const retried = (said.match(/started without its bridge/g) ?? []).length;
    if (retried > 0) console.log(`phone ${phone}: ${retried} documents started without their bridge and were loaded again`);
    own.child.kill('SIGTERM');
    await own.exited(30000);
  }
}

await main(run);
