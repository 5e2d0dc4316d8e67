// The single instance around its edges, driven as a person would: Ctrl+Q and at once a link
// start (the new start waits for the old instance to end and becomes the phone, the link in its
// dial field); a link start while the first instance is still starting, before its page listens
// (the link reaches the dial field, also started hidden, and wins over the first start's own
// link); a runtime
// folder too long for a socket address (a second start still hands over); and another user of
// the machine (uid 65534) who made the user's folders first and listens at the names a start
// would use: no link ever reaches them, and the user still gets a phone or a clear reason.
//
// Runs in a mount namespace of its own: the user's "/tmp/quenby-<uid>" is a file system mounted
// there, the user's or the other user's, and nothing of it reaches the machine.
//
// usage: node instance_e2e.mjs --app <quenby> --other-user <other_user> --shots <folder>
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  attach as attachPage, check, children, expect, main, makeUser, parseOptions, sleep, startApp, until,
} from './support.mjs';

const options = parseOptions(['app', 'other-user', 'shots']);

const start = (user, args, debug = false) => startApp(options.app, user, args, {}, { debug });

async function attach(port, prefix) {
  const page = await attachPage(port, { shots: options.shots, prefix });
  await until('the page to show its keypad', () => page.exists('dial'), 60000);
  return page;
}

const dialValue = (page) => page.value('dial');

// A start has become the instance once its socket is there; its page loads only later. Waiting
// for it keeps a quick second start from overtaking the first one on a busy machine.
const listening = (user) => until('the first start to listen',
  () => fs.existsSync(path.join(user.dirs.runtime, 'org.quenby.softphone.sock')), 60000);

// Ends an instance with Ctrl+Q and checks it went with code 0.
async function quit(run, page, what) {
  page.quit();
  const result = await run.exited(60000);
  check(result.code === 0, `${what}: Ctrl+Q ends it with code 0 (got ${JSON.stringify(result)})`);
  await page.client.close().catch(() => {});
}

// Ctrl+Q, and a link start a moment later, while the first instance is still shutting down.
async function restartScenario() {
  const user = makeUser('restart');
  for (const delay of [100, 400, 800]) {
    const first = await start(user, [], true);
    const page = await attach(first.debugPort, `restart-${delay}`);
    page.quit();
    await sleep(delay);
    const second = await start(user, ['tel:123'], true);
    const firstExit = await first.exited(60000);
    check(firstExit.code === 0, `${delay} ms: the first instance ends with code 0 (got ${JSON.stringify(firstExit)})`);
    await page.client.close().catch(() => {});
    const early = await second.exited(3000);
    if (!check(early.signal === 'timeout', `${delay} ms after Ctrl+Q: a link start does not end (got ${JSON.stringify(early)})`)) {
      console.log(second.stderr.slice(-2000));
      continue;
    }
    check(!/did not answer|could not listen/.test(second.stderr), `${delay} ms: it reports no unreachable instance`);
    const next = await attach(second.debugPort, `restart-${delay}`);
    await expect(`${delay} ms after Ctrl+Q: the new instance shows 123 in its dial field`, async () => (await dialValue(next)) === '123', 60000);
    await next.screenshot('dial');
    await quit(second, next, `${delay} ms: the new instance`);
  }
}

// A link start while the first instance is still starting: the link waits for the page.
async function startingScenario() {
  for (const [delay, minimized] of [[0, false], [300, false], [0, true], [150, true]]) {
    const what = `a link start ${delay} ms after a start began to listen${minimized ? ' (--minimized)' : ''}`;
    const user = makeUser(`starting-${delay}`);
    const first = await start(user, minimized ? ['--minimized'] : [], true);
    await listening(user);
    await sleep(delay);
    const second = await start(user, ['tel:5551234']);
    const secondExit = await second.exited(60000);
    check(secondExit.code === 0, `${what}: it hands over and exits 0 (got ${JSON.stringify(secondExit)})`);
    const page = await attach(first.debugPort, `starting-${delay}${minimized ? '-minimized' : ''}`);
    await expect(`${what}: the first window's dial field shows 5551234`, async () => (await dialValue(page)) === '5551234', 60000);
    await expect(`${what}: the window is shown`, async () => (await page.evaluate('document.visibilityState')) === 'visible', 60000);
    await page.screenshot('dial');
    await quit(first, page, what);
  }

  // The first start's own link and a second start's link: the newer one stays in the dial field
  // once the page has loaded, and the first one is not offered afterwards.
  const user = makeUser('newer');
  const first = await start(user, ['tel:111'], true);
  await listening(user);
  const second = await start(user, ['tel:222']);
  check((await second.exited(60000)).code === 0, 'a second link start exits 0');
  const page = await attach(first.debugPort, 'newer');
  // The menu shows the version once the page's start-up load is through its dial link step.
  await page.click('menu-button');
  await until('the version in the menu', async () => ((await page.text('menu-checkForUpdates')) ?? '').includes('0.1.3'), 60000);
  await page.click('menu-button');
  check((await dialValue(page)) === '222', `the second start's link wins over the first start's (${await dialValue(page)})`);
  check((await page.evaluate(`window.__QUENBY__.invoke('pending_dial_take', '{}')`)) === 'null', 'the first start\'s link is not offered later');
  await page.screenshot('dial');
  await quit(first, page, 'the instance with two links');
}

// A runtime folder whose socket path would not fit a socket address.
async function longRuntimeScenario() {
  const user = makeUser('long');
  let runtime = path.join(user.base, 'r');
  while (runtime.length < 110) runtime = path.join(runtime, 'runtime-folder');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  user.env.XDG_RUNTIME_DIR = runtime;
  check(runtime.length >= 100, `the runtime folder is ${runtime.length} characters long`);
  const first = await start(user, [], true);
  const page = await attach(first.debugPort, 'long-runtime');
  const second = await start(user, ['tel:777']);
  const secondExit = await second.exited(30000);
  check(secondExit.code === 0, `with that runtime folder a second start hands over and exits 0 (got ${JSON.stringify(secondExit)})`);
  if (secondExit.code === null) second.child.kill();
  await expect('the first window shows 777 in its dial field', async () => (await dialValue(page)) === '777', 60000);
  check(!/could not listen/.test(first.stderr), 'the first instance listens for second starts');
  await page.screenshot('dial');
  await quit(first, page, 'the instance with a long runtime folder');
}

// Another user of the machine (uid 65534) taking `steps` as tests/lib/desktop/other_user.cpp
// does; null when this machine gives no right to run a process as another user.
async function otherUser(steps) {
  const child = spawn(options['other-user'], ['65534', ...steps], { stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exit = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  await until('the other user to be ready', () => output.includes('ready\n') || child.exitCode !== null, 10000);
  if (child.exitCode === 77) return null;
  if (child.exitCode !== null) throw new Error(`the other user failed: ${output}`);
  return { end: () => { child.stdin.end(); return exit; } };
}

// The user's private folder "/tmp/quenby-<uid>", here a file system of its own: the user's, or
// made first by the other user (open to everybody, as a careless or hostile one would leave it).
const privateFolder = `/tmp/quenby-${process.getuid()}`;
function mountPrivateFolder(owner) {
  fs.mkdirSync(privateFolder, { recursive: true, mode: 0o700 });
  const mode = owner === 'other' ? '0777' : '0700';
  const uid = owner === 'other' ? 65534 : process.getuid();
  execFileSync('mount', ['-t', 'tmpfs', '-o', `mode=${mode},uid=${uid},gid=${uid},size=1m`, 'quenby-e2e', privateFolder]);
  return () => execFileSync('umount', [privateFolder]);
}

// A folder like /tmp that everybody can write in.
function sharedFolder() {
  const folder = fs.mkdtempSync('/tmp/quenby-shared-');
  fs.chmodSync(folder, 0o1777);
  return folder;
}

// The page of a start that must become the phone; null, with a failed check, when it ends instead.
async function phone(run, prefix, what) {
  const page = await Promise.race([
    attach(run.debugPort, prefix).catch((error) => ({ error })),
    run.exit.then((exit) => ({ exit })),
  ]);
  if (page.error) throw page.error;
  const ended = page.exit ? `it ended: ${JSON.stringify(page.exit)}, ${run.stderr.trim().split('\n').pop()}` : 'it is';
  return check(!page.exit, `${what} (${ended})`) ? page : null;
}

const recorded = (record) => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8') : '');

// The runtime folder is too long for a socket address and the private folder of the short names
// is the other user's, who listens at the name a start would use there: the first start is still
// the phone, and a second start says why it cannot hand its link over and ends, sending it nowhere.
async function takenPrivateFolderScenario() {
  const probe = await otherUser([]);
  if (!probe) {
    console.log('skipped: no right to run a process as another user here');
    return;
  }
  await probe.end();
  const unmount = mountPrivateFolder('other');
  const user = makeUser('taken');
  let runtime = path.join(user.base, 'r');
  while (runtime.length < 110) runtime = path.join(runtime, 'runtime-folder');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  user.env.XDG_RUNTIME_DIR = runtime;
  const name = crypto.createHash('sha256').update(runtime).digest('hex').slice(0, 16);
  const record = path.join(privateFolder, 'record');
  const other = await otherUser(['listen', path.join(privateFolder, `${name}.sock`), record]);
  const first = await start(user, [], true);
  const page = await phone(first, 'taken-private-folder', 'the first start is the phone');
  if (!page) {
    check(recorded(record) === '', `the other user received nothing (${recorded(record)})`);
    await other.end();
    unmount();
    return;
  }
  check(/later starts of Quenby cannot hand their arguments to this one: the socket has no private folder/.test(first.stderr),
    `the phone starts and says that later starts cannot reach it (${first.stderr.split('\n').filter((l) => /Quenby/.test(l)).join(' | ')})`);
  const second = await start(user, ['sip:+15551234567']);
  const secondExit = await second.exited(60000);
  check(secondExit.code === 1, `a second start ends with code 1 (got ${JSON.stringify(secondExit)})`);
  check(/cannot hand its arguments over, so it ends: the socket has no private folder for it \(\/tmp\/quenby-\d+ is another user's/.test(second.stderr),
    `and says why on standard error (${second.stderr.trim().split('\n').pop()})`);
  check(recorded(record) === '', `the other user received nothing (${recorded(record)})`);
  check((await dialValue(page)) === '', 'the phone\'s dial field stays empty');
  await page.screenshot('keypad');
  await quit(first, page, 'the phone without a socket');
  await other.end();
  unmount();
}

// No runtime folder from the toolkit: XDG_RUNTIME_DIR is unset, and its fallback in the temporary
// folder was made first by the other user, who also holds a lock and listens at the names in the
// temporary folder. The starts use the user's private folder and work as always; with that one
// taken too, a start ends with a clear reason and sends its link nowhere.
async function noRuntimeFolderScenario() {
  const shared = sharedFolder();
  const record = path.join(shared, 'record');
  const other = await otherUser([
    'folder', path.join(shared, `runtime-${os.userInfo().username}`), '700',
    'lock', path.join(shared, 'org.quenby.softphone.lock'), '666',
    'listen', path.join(shared, 'org.quenby.softphone.sock'), record,
  ]);
  if (!other) {
    console.log('skipped: no right to run a process as another user here');
    return;
  }
  const user = makeUser('no-runtime');
  delete user.env.XDG_RUNTIME_DIR;
  user.env.TMPDIR = shared;

  let unmount = mountPrivateFolder('user');
  const first = await start(user, ['tel:555'], true);
  const page = await phone(first, 'no-runtime-folder', 'without a runtime folder the first start is the phone');
  if (page) {
    await expect('its dial field shows 555', async () => (await dialValue(page)) === '555', 60000);
    check(fs.existsSync(path.join(privateFolder, 'org.quenby.softphone.sock')), 'it listens in the user\'s private folder');
    const second = await start(user, ['tel:666']);
    const secondExit = await second.exited(60000);
    check(secondExit.code === 0, `a second start hands over and exits 0 (got ${JSON.stringify(secondExit)})`);
    await expect('the phone\'s dial field shows 666', async () => (await dialValue(page)) === '666', 60000);
    await page.screenshot('dial');
    await quit(first, page, 'the phone in the private folder');
  }
  unmount();

  unmount = mountPrivateFolder('other');
  const lone = await start(user, ['tel:777']);
  const loneExit = await lone.exited(60000);
  check(loneExit.code === 1, `with the private folder taken too a start ends with code 1 (got ${JSON.stringify(loneExit)})`);
  check(/cannot make sure it runs only once, so this start ends: the lock file has no private folder/.test(lone.stderr),
    `and says why on standard error (${lone.stderr.trim().split('\n').pop()})`);
  unmount();
  check(recorded(record) === '', `the other user received nothing (${recorded(record)})`);
  await other.end();
  fs.rmSync(shared, { recursive: true, force: true });
}

await main(async () => {
  await restartScenario();
  await startingScenario();
  await longRuntimeScenario();
  await takenPrivateFolderScenario();
  await noRuntimeFolderScenario();
});
