// The single instance around its edges, driven as a person would: Ctrl+Q and at once a link
// start (the new start waits for the old instance to end and becomes the phone, the link in its
// dial field); a link start while the first instance is still starting, before its page listens
// (the link reaches the dial field, also started hidden, and wins over the first start's own
// link); a runtime folder too long for a socket address (a second start still hands over). One
// phone per data folder, whatever the start's environment: a start with and one without
// XDG_RUNTIME_DIR, and starts with a relative one from two working folders, reach the same phone.
// Another user of the machine (uid 65534) who made first the folders a start could once have
// used in /tmp, and listens at the names a start once used there, neither stops the phone nor
// hears a link.
//
// Runs in a mount namespace of its own with a /tmp of its own (an empty file system, where the
// sandbox's folder is mounted again), so nothing of it reaches the machine's /tmp.
//
// usage: node instance_e2e.mjs --app <quenby> --other-user <other_user> --shots <folder>
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  attach as attachPage, check, expect, main, makeUser, otherUser, parseOptions, root, sleep, startApp, until,
} from './support.mjs';

const options = parseOptions(['app', 'other-user', 'shots']);

const start = (user, args, debug = false) => startApp(options.app, user, args, {}, { debug });

async function attach(port, prefix) {
  const page = await attachPage(port, { shots: options.shots, prefix });
  await until('the page to show its keypad', () => page.exists('dial'), 60000);
  return page;
}

const dialValue = (page) => page.value('dial');

// The socket's path the phone keeps in its data folder once it listens; null before.
function socketNamed(user) {
  const file = path.join(user.dirs.data, 'org.quenby.softphone', 'instance.socket-path');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : null;
}

// A start has become the instance once its socket is named; its page loads only later. Waiting
// for it keeps a quick second start from overtaking the first one on a busy machine.
const listening = (user) => until('the first start to listen', () => socketNamed(user), 60000);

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

// A /tmp of this test's own: an empty file system like the machine's, with the sandbox's folder
// (HOME, the XDG folders, the test's temporary folder) mounted again at its place, and the
// machine's /tmp inside it for the session bus's socket. So are the checkout, the application,
// the other user's program and the screenshots' folder, when they are in /tmp (a clone there).
function privateTmp() {
  if (process.env.QUENBY_IN_SANDBOX !== '1' || fs.readlinkSync('/proc/self/ns/mnt') === fs.readlinkSync(`/proc/${process.ppid}/ns/mnt`)) {
    throw new Error('run this test in a mount namespace of its own inside scripts/test-sandbox.sh');
  }
  const sandbox = process.env.HOME.split('/').slice(0, 3).join('/');
  if (!sandbox.startsWith('/tmp/') || !root.startsWith(`${sandbox}/`)) throw new Error(`the sandbox is not a folder of /tmp: ${sandbox}`);
  const machineTmp = path.join(sandbox, 'machine-tmp');
  fs.mkdirSync(machineTmp, { recursive: true });
  execFileSync('mount', ['--bind', '/tmp', machineTmp]);
  const checkout = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
  const wanted = [sandbox, checkout, path.dirname(options.app), path.dirname(options['other-user']), options.shots]
    .map((folder) => fs.realpathSync(folder))
    .filter((folder) => folder.startsWith('/tmp/'));
  // Each folder once: none inside another that is kept.
  const kept = [...new Set(wanted)].filter((folder) => !wanted.some((other) => folder.startsWith(`${other}/`)))
    .map((folder) => ({ folder, fd: fs.openSync(folder, 'r') }));
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'mode=1777,size=64m', 'quenby-e2e-tmp', '/tmp']);
  for (const { folder, fd } of kept) {
    fs.mkdirSync(folder, { recursive: true });
    execFileSync('mount', ['--no-canonicalize', '--rbind', `/proc/${process.pid}/fd/${fd}`, folder]);
    fs.closeSync(fd);
  }
  if (process.env.DBUS_SESSION_BUS_ADDRESS) {
    process.env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS.replace('path=/tmp/', `path=${machineTmp}/`);
  }
  const tops = new Set(kept.map(({ folder }) => folder.split('/')[2]));
  check(fs.readdirSync('/tmp').every((name) => tops.has(name)), 'the test has a /tmp of its own');
}

// The user with changes to the environment: a null value unsets the variable.
function withEnv(user, changes) {
  const env = { ...user.env };
  for (const [key, value] of Object.entries(changes)) {
    if (value === null) delete env[key];
    else env[key] = value;
  }
  return { ...user, env };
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

// A phone started as `first` describes, and a link start as `second` describes: the link must
// reach that phone, and the start end with code 0. Once the phone ends, its socket's folder and
// the file naming it are gone. `first`, `second`: { user, cwd }.
async function samePhone(what, prefix, first, second, number) {
  const run = await startApp(options.app, first.user, [], {}, { cwd: first.cwd });
  const page = await phone(run, prefix, `${what}: the first start is the phone`);
  if (!page) return;
  // Its page loads only once it listens.
  const socket = socketNamed(first.user);
  const link = await startApp(options.app, second.user, [`tel:${number}`], {}, { debug: false, cwd: second.cwd });
  const linkExit = await link.exited(60000);
  const said = link.stderr.trim().split('\n').pop() ?? '';
  if (!check(linkExit.code === 0, `${what}: the link start hands over and exits 0 (got ${JSON.stringify(linkExit)}${said ? `, "${said}"` : ''})`)) {
    if (linkExit.code === null) link.child.kill('SIGKILL');
  }
  await expect(`${what}: the phone's dial field shows ${number}`, async () => (await dialValue(page)) === number, 30000);
  await page.screenshot('dial');
  await quit(run, page, what);
  check(socket !== null && !fs.existsSync(path.dirname(socket)) && socketNamed(first.user) === null,
    `${what}: the socket's folder (${socket}) and its name went with the phone`);
}

// One phone per data folder: with and without XDG_RUNTIME_DIR (as in an su or ssh shell without
// a login session), either first; and with a relative one (not valid by the XDG rules), from two
// working folders.
async function environmentScenario() {
  const user = makeUser('environment');
  const without = withEnv(user, { XDG_RUNTIME_DIR: null, TMPDIR: null });
  await samePhone('a start with XDG_RUNTIME_DIR, then one without', 'with-runtime', { user }, { user: without }, '101');
  await samePhone('a start without XDG_RUNTIME_DIR, then one with', 'without-runtime', { user: without }, { user }, '102');
  const relative = withEnv(user, { XDG_RUNTIME_DIR: 'rel', TMPDIR: null });
  const here = path.join(user.base, 'here');
  const there = path.join(user.base, 'there');
  for (const folder of [here, there]) fs.mkdirSync(path.join(folder, 'rel'), { recursive: true, mode: 0o700 });
  await samePhone('starts with a relative XDG_RUNTIME_DIR from two working folders', 'relative-runtime',
    { user: relative, cwd: here }, { user: relative, cwd: there }, '103');
}

// Another user made first, in /tmp, the folders a start once used when there was no runtime
// folder, or one too long: the toolkit's "runtime-<user>" and "quenby-<uid>", both mode 700,
// and listens at the names a start once used in them. Without XDG_RUNTIME_DIR, and with a private
// runtime folder too long for a socket address, the start is the phone and a link start hands
// over to it; the other user hears nothing.
async function takenFoldersScenario() {
  const taken = [`/tmp/runtime-${os.userInfo().username}`, `/tmp/quenby-${process.getuid()}`];
  const record = '/tmp/record';
  // The toolkit itself made its fallback runtime folder in the scenarios before.
  for (const folder of taken) fs.rmSync(folder, { recursive: true, force: true });
  fs.writeFileSync(record, '');
  fs.chmodSync(record, 0o666);
  const other = await otherUser(options['other-user'], [
    'folder', taken[0], '700', 'folder', taken[1], '700',
    'listen', path.join(taken[0], 'org.quenby.softphone.sock'), record,
    'listen', path.join(taken[1], 'org.quenby.softphone.sock'), record,
  ]);
  if (!other) {
    console.log('skipped: no right to run a process as another user here');
    return;
  }
  for (const folder of taken) check(fs.statSync(folder).uid === 65534, `${folder} is the other user's`);

  const user = makeUser('taken');
  await samePhone('without XDG_RUNTIME_DIR, with the folders in /tmp taken', 'taken-no-runtime',
    { user: withEnv(user, { XDG_RUNTIME_DIR: null, TMPDIR: null }) }, { user: withEnv(user, { XDG_RUNTIME_DIR: null, TMPDIR: null }) }, '201');

  const long = makeUser('taken-long');
  let runtime = path.join(long.base, 'r');
  while (runtime.length < 110) runtime = path.join(runtime, 'runtime-folder');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const longUser = withEnv(long, { XDG_RUNTIME_DIR: runtime, TMPDIR: null });
  await samePhone(`with a runtime folder of ${runtime.length} characters and /tmp/quenby-${process.getuid()} taken`, 'taken-long-runtime',
    { user: longUser }, { user: longUser }, '202');

  check(recorded(record) === '', `the other user received nothing (${recorded(record)})`);
  await other.end();
  for (const folder of taken) fs.rmSync(folder, { recursive: true, force: true });
}

// A read-only /tmp and no runtime folder: the phone still starts, without hand-over, and every
// line says the true cause; a link start waits its usual time and ends saying why.
async function readOnlyTmpScenario() {
  execFileSync('mount', ['-o', 'remount,ro', '/tmp']);
  try {
    const user = withEnv(makeUser('read-only-tmp'), { XDG_RUNTIME_DIR: null, TMPDIR: null });
    const first = await startApp(options.app, user, [], {});
    const page = await phone(first, 'read-only-tmp', 'with /tmp read-only the start is the phone');
    if (!page) return;
    const cause = /no folder for its socket \(\/tmp: Read-only file system\)/;
    check(/^later starts of Quenby cannot hand their arguments to this one: no folder for its socket \(\/tmp: Read-only file system\)$/m.test(first.stderr),
      `it says that later starts cannot reach it, and why (${first.stderr.split('\n').filter((l) => /Quenby/.test(l)).join(' | ')})`);
    const link = await startApp(options.app, user, ['tel:301'], {}, { debug: false });
    const linkExit = await link.exited(60000);
    check(linkExit.code === 1, `a link start ends with code 1 (got ${JSON.stringify(linkExit)})`);
    const said = link.stderr.trim().split('\n').pop() ?? '';
    check(said.startsWith('Quenby is already running and this start cannot hand its arguments over, so it ends: the running one takes no hand-over: ') && cause.test(said),
      `and says why on standard error (${said})`);
    check((await dialValue(page)) === '', 'the phone\'s dial field stays empty');
    await quit(first, page, 'the phone without a socket');
  } finally {
    execFileSync('mount', ['-o', 'remount,rw', '/tmp']);
  }
}

await main(async () => {
  privateTmp();
  await restartScenario();
  await startingScenario();
  await longRuntimeScenario();
  await environmentScenario();
  await takenFoldersScenario();
  await readOnlyTmpScenario();
});
