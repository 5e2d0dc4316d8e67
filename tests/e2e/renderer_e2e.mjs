// The page when its document is threatened, driven over the web engine's remote-debugging
// protocol on 127.0.0.1 with sipp peers on 127.0.0.1:
// - a reload asked through the debugging protocol is refused and the page keeps hearing events:
//   a caller still gets the incoming-call screen;
// - the page's renderer process killed while a caller rings: the page comes back by itself with
//   the registered account and the ringing call, which can still be declined; the account is not
//   registered again; a later caller gets the incoming-call screen;
// - mute and do-not-disturb turned on during a call and auto-answer at idle come back on with
//   the page after its renderer was killed; a press then turns each off in the back end too (a
//   page loaded again after the presses shows them off, and a later caller rings);
// - a renderer that keeps ending is loaded again only a few times, and the standard error
//   stream says so.
//
// usage: node renderer_e2e.mjs --app <quenby> --peers <tests/peers> --shots <folder>
import { execFileSync } from 'node:child_process';
import {
  addAccountThroughEditor, attach as attachPage, check, expect, finished, freeUdpPort,
  headerShowsRegistered, main, makeUser, parseOptions, serverStandIn, sipp as sippPeer, sleep,
  startApp, until,
} from './support.mjs';

const options = parseOptions(['app', 'peers', 'shots']);
const sipp = (scenario, port, extra = [], remote = null) => sippPeer(options.peers, scenario, port, { extra, remote });
const attach = (port) => attachPage(port, { shots: options.shots, prefix: 'renderer' });
// Attaches again after the renderer ended: a connection to a page without a live renderer may
// never complete, so the wait is bounded.
const reattach = (port) => Promise.race([attach(port),
  sleep(60000).then(() => { throw new Error('the page did not come back within 60 s'); })]);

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

async function run() {
  const registrarPort = await freeUdpPort();
  const server = await serverStandIn(registrarPort);
  const user = makeUser();
  const app = await startApp(options.app, user);
  // The lines about the page's renderer: the null sound device's warnings while a call rings
  // would crowd them out of the output the run keeps.
  let pending = '';
  app.notes = '';
  app.child.stderr.on('data', (d) => {
    const lines = (pending + d).split('\n');
    pending = lines.pop().slice(-1000);
    for (const line of lines) if (/renderer/.test(line)) app.notes += `${line}\n`;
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

  // 4. A renderer that keeps ending: loaded again at most three times within a minute, then no
  // more. The kills above may still count, so the refusal can come before the fourth kill here.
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
  await sleep(2000);
  check(app.child.exitCode === null, 'the phone itself keeps running');
  console.log(app.notes.trim());
  app.child.kill('SIGTERM');
  await app.exited(30000);
  server.close();
}

await main(run);
