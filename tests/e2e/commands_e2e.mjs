// Drives the real application's commands and events through the page's own bridge, over the web
// engine's remote-debugging protocol on 127.0.0.1, against sipp peers on loopback: registering
// an account with digest authentication (the password goes to the Secret Service and nowhere
// else), a call with hold, resume and hang-up (the call log entry comes before the call's end),
// the network diagnosis, a settings round trip and exit_app.
//
// usage: node commands_e2e.mjs --app <quenby> --peers <folder of sipp scenarios> --shots <folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  attach as attachPage, check, failureCount, finished, freeUdpPort, main, makeUser, parseOptions, sipp as sippPeer, startApp, until,
} from './support.mjs';

const options = parseOptions(['app', 'peers', 'shots']);

// One sipp peer: a scenario of tests/peers serving on 127.0.0.1:<port>, for one call or, with
// `calls` null, until it is ended; resolves once it listens.
async function sipp(scenario, port, calls = 1) {
  const peer = sippPeer(options.peers, scenario, port, { calls, timeout: '280s', autoAnswer: false });
  await peer.listening();
  return peer;
}

// Every regular file under `roots` whose bytes hold `needle`.
function filesHolding(roots, needle) {
  const found = [];
  const bytes = Buffer.from(needle);
  const walk = (dir) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile()) {
        try {
          if (fs.readFileSync(full).includes(bytes)) found.push(full);
        } catch {
          // a socket or a file gone meanwhile
        }
      }
    }
  };
  for (const root of roots) walk(root);
  return found;
}

// The page of a running instance, with a recorder of the events it is sent.
async function attach(port) {
  const page = await attachPage(port, { shots: options.shots, prefix: 'commands', timeoutMs: 120000 });
  const { evaluate } = page;
  await until('the bridge', async () => (await evaluate('typeof window.__QUENBY__?.invoke')) === 'function', 60000);
  // What the page is sent, in arrival order, and every answer of a command.
  await evaluate(`(async () => {
    window.__e2e = { events: [], replies: [] };
    for (const name of ['sip-event', 'call-logged']) {
      await window.__QUENBY__.listen(name, (payload) => window.__e2e.events.push({ name, payload: JSON.parse(payload) }));
    }
    return true;
  })()`);
  // Runs a command as the page does; answers { ok, value } (the parsed result or the error text).
  const invoke = async (command, args = {}) => {
    const answer = await evaluate(`window.__QUENBY__.invoke(${JSON.stringify(command)}, ${JSON.stringify(JSON.stringify(args))})
      .then((text) => ({ ok: true, text }), (error) => ({ ok: false, text: String(error) }))
      .then((a) => { window.__e2e.replies.push(a.text); return a; })`);
    return { ok: answer.ok, value: answer.ok ? JSON.parse(answer.text) : answer.text };
  };
  const events = () => evaluate('window.__e2e.events');
  return { ...page, invoke, events };
}

const describeEvents = (list) => JSON.stringify(list.map((e) => `${e.name}:${e.payload.type ?? ''}:${e.payload.state ?? ''}`));

async function scenario() {
  const started = Date.now();
  const registrarScenario = fs.readFileSync(path.join(options.peers, 'account_server.xml'), 'utf8');
  const password = /verifyauth[^>]*password="([^"]+)"/.exec(registrarScenario)[1];
  const user = makeUser('commands');
  const run = await startApp(options.app, user, [], {}, { wholeOutput: true });
  const page = await attach(run.debugPort);
  await until('the window to show', async () => (await page.evaluate('document.visibilityState')) === 'visible', 60000);

  // 1. Registering with a digest challenge.
  const serverPort = await freeUdpPort();
  const domain = `127.0.0.1:${serverPort}`;
  const id = `alice@${domain}`;
  const server = await sipp('account_server.xml', serverPort, null);
  const account = { displayName: 'Alice', username: 'alice', domain, password, transport: 'udp' };
  const registered = await page.invoke('sip_register', { account });
  check(registered.ok && registered.value === null, `sip_register answers null (${JSON.stringify(registered)})`);
  const registration = () => page.events().then((list) => list.filter((e) => e.name === 'sip-event' && e.payload.type === 'registration'));
  await until('"registered"', async () => (await registration()).some((e) => e.payload.state === 'registered'), 60000)
    .catch((e) => check(false, `${e.message}\n${server.messages()}`));
  const states = (await registration()).map((e) => `${e.payload.account}:${e.payload.state}`);
  const firstRegistered = states.indexOf(`${id}:registered`);
  check(firstRegistered > 0 && states.slice(0, firstRegistered).includes(`${id}:registering`),
    `"sip-event" brings "registering" and then "registered" for ${id} (${JSON.stringify(states)})`);
  await until('the server\'s 200 to the REGISTER', async () => /SIP\/2.0 200 OK[\s\S]*?CSeq: *\d+ REGISTER/.test(server.messages()), 20000)
    .catch((e) => check(false, e.message));
  const exchanged = server.messages();
  check(/Authorization: Digest[^\n]*username="alice"/i.test(exchanged) && !/403 Forbidden/.test(exchanged) && !exchanged.includes(password),
    'the server accepted a digest answer made with the right password, and the password itself never went out');
  const lookup = spawnSync('secret-tool', ['lookup', 'service', 'Quenby', 'username', id], { encoding: 'utf8' });
  check(lookup.status === 0 && lookup.stdout === password, `the password is in the Secret Service under ${id}`);
  const accounts = await page.invoke('accounts_get');
  check(accounts.ok && accounts.value.length === 1 && accounts.value[0].username === 'alice' && accounts.value[0].domain === domain &&
    !('password' in accounts.value[0]), `accounts_get lists the account without its password (${JSON.stringify(accounts.value)})`);

  // 3. The network diagnosis: the account's server answers OPTIONS; nothing beyond loopback.
  const probe = await page.invoke('net_probe');
  check(probe.ok, `net_probe answers (${JSON.stringify(probe)})`);
  const service = probe.value?.services?.find((s) => s.account === id);
  check(service?.reachable === true && service.resolved === true && Number.isInteger(service.ms) && service.server === '127.0.0.1',
    `the account's server is reachable (${JSON.stringify(service)})`);
  check(probe.value?.internet?.reachable === false && probe.value.internet.ms === null,
    `the internet is unreachable from the sandbox (${JSON.stringify(probe.value?.internet)})`);
  check(/^OPTIONS sip:/m.test(server.messages()), 'the OPTIONS went to the account\'s server');

  // 2. A call: placed, held, resumed, hung up; the call log entry comes before the end.
  const peerPort = await freeUdpPort();
  const peer = await sipp('uas_answer.xml', peerPort);
  const remote = `sip:bob@127.0.0.1:${peerPort}`;
  const placed = await page.invoke('sip_make_call', { target: remote });
  check(placed.ok && Number.isInteger(placed.value), `sip_make_call answers the call's id (${JSON.stringify(placed)})`);
  const callId = placed.value;
  const callStates = () => page.events().then((list) => list
    .filter((e) => e.name === 'sip-event' && e.payload.type === 'call' && e.payload.id === callId).map((e) => e.payload.state));
  const waitState = async (state, from) => until(`call state "${state}"`, async () => (await callStates()).indexOf(state, from) >= 0, 60000)
    .catch(async (e) => check(false, `${e.message}: ${JSON.stringify(await callStates())} ${peer.messages().slice(-3000)}`));
  await waitState('active', 0);
  let seen = await callStates();
  check(seen[0] === 'calling' && seen.indexOf('active') > 0 && seen.slice(0, seen.indexOf('active')).every((s) => ['calling', 'ringing'].includes(s)),
    `the call goes "calling" ... "active" (${JSON.stringify(seen)})`);
  const firstCall = (await page.events()).find((e) => e.payload.type === 'call' && e.payload.id === callId);
  check(firstCall?.payload.remote === 'bob', `the call's events name the peer by its user part (${JSON.stringify(firstCall?.payload)})`);

  let mark = seen.length;
  const held = await page.invoke('sip_set_hold', { id: callId, hold: true });
  check(held.ok && held.value === null, `sip_set_hold true answers null (${JSON.stringify(held)})`);
  await waitState('held', mark);
  check(true, 'holding the call brings "held"');
  mark = (await callStates()).length;
  const resumed = await page.invoke('sip_set_hold', { id: callId, hold: false });
  check(resumed.ok && resumed.value === null, `sip_set_hold false answers null (${JSON.stringify(resumed)})`);
  await waitState('active', mark);
  check(true, 'resuming the call brings "active" again');
  const reinvites = (peer.messages().match(/^INVITE sip:/gm) ?? []).length;
  check(reinvites >= 3 && /a=sendonly/.test(peer.messages()), `the peer got the first INVITE and re-INVITEs for hold and resume (${reinvites} INVITEs)`);

  const before = (await page.events()).length;
  const hung = await page.invoke('sip_hangup', { id: callId });
  check(hung.ok && hung.value === null, `sip_hangup answers null (${JSON.stringify(hung)})`);
  await waitState('ended', 0);
  const after = (await page.events()).slice(before);
  const logged = after.findIndex((e) => e.name === 'call-logged');
  const ended = after.findIndex((e) => e.name === 'sip-event' && e.payload.type === 'call' && e.payload.id === callId && e.payload.state === 'ended');
  check(logged >= 0 && ended > logged, `the page gets "call-logged" and then the "ended" call event (${describeEvents(after)})`);
  const record = after[logged]?.payload;
  check(record?.remote === 'bob' && record.direction === 'out' && record.answered === true && record.startedAt > started,
    `the logged call is the outgoing answered call (${JSON.stringify(record)})`);
  await finished(peer, 'the peer saw the whole call end with BYE', 60000);
  const log = await page.invoke('call_log_get');
  check(log.ok && log.value.length === 1 && JSON.stringify(log.value[0]) === JSON.stringify(record),
    `call_log_get returns the record the page was sent (${JSON.stringify(log.value)})`);

  // 4. Settings round trip.
  const current = await page.invoke('settings_get');
  check(current.ok && typeof current.value === 'object', `settings_get answers the settings (${JSON.stringify(current)})`);
  const changed = { ...current.value, stunServer: 'stun.invalid:3478', presence: !current.value.presence, speakerVolume: 0.25 };
  const set = await page.invoke('settings_set', { settings: changed });
  check(set.ok && set.value === null, `settings_set answers null (${JSON.stringify(set)})`);
  const reread = await page.invoke('settings_get');
  check(reread.ok && JSON.stringify(reread.value) === JSON.stringify(changed), `settings_get gives back what was set (${JSON.stringify(reread.value)})`);
  const refused = await page.invoke('settings_set', { settings: { ...changed, micVolume: 'loud' } });
  check(!refused.ok && refused.value.startsWith('Invalid argument `settings` of command `settings_set`'),
    `settings that do not read are refused (${refused.value})`);
  check(JSON.stringify((await page.invoke('settings_get')).value) === JSON.stringify(changed), 'a refused settings_set changes nothing');

  // The password went nowhere but the Secret Service.
  const replies = await page.evaluate('window.__e2e.replies');
  check(!replies.some((r) => r.includes(password)) && !JSON.stringify(await page.events()).includes(password),
    'no answer and no event carries the password');
  const sandboxRoots = ['HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'TMPDIR']
    .map((k) => process.env[k]).filter(Boolean);
  const holding = filesHolding([...new Set([user.base, ...sandboxRoots])], password);
  check(holding.length === 0, `no file under the HOME and XDG folders holds the password (${JSON.stringify(holding)})`);
  const accountsFile = filesHolding([user.base], domain);
  check(accountsFile.length >= 1, `the account itself is saved in a file (${JSON.stringify(accountsFile)})`);

  const shot = path.join(options.shots, 'commands-page.png');
  fs.rmSync(shot, { force: true });
  await page.screenshot('page').then(() => check(fs.existsSync(shot), 'a screenshot of the page'), (e) => check(false, e.message));

  // 5. exit_app.
  page.invoke('exit_app').catch(() => {});
  const exit = await run.exited(60000);
  check(exit.code === 0, `exit_app ends the process with code 0 (got ${JSON.stringify(exit)})`);
  check(!run.stderr.includes(password) && !run.stdout.includes(password), 'the application wrote the password to no output');
  if (failureCount()) console.log(`application's stderr:\n${run.stderr.slice(-8000)}`);
  await page.client.close().catch(() => {});
  console.log(`took ${((Date.now() - started) / 1000).toFixed(1)} s`);
}

await main(scenario);
