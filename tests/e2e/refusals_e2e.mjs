// Starts that end, as a person sees them who started Quenby from a menu, a tray or a link: on an X
// server of the test's own each shows its reason in a message window (captured as a screenshot,
// then closed as a person would, with Return), and the same line stays on standard error. A data
// folder others can write in, or one that another user's group may write in; a lock file that is
// a link, a named pipe or a folder; a lock file another user's process holds (said as such at
// once, not after the wait for an instance); an instance whose socket is not named or where
// nothing listens (said which, after the wait). A data folder that only the user's private group
// may write in starts the phone, and so does a file system without flock (a preloaded flock that
// fails with ENOSYS): its lock is a link naming host and process, a second start hands over, the
// link goes with the phone, and one a dead process left is taken over.
//
// Runs in a mount namespace of its own, where a user database of the test's own is bind-mounted
// over /etc/passwd and /etc/group: root, whose private group is "root", and nobody (uid 65534),
// whose primary group is "nogroup".
//
// usage: node refusals_e2e.mjs --app <quenby> --other-user <other_user> --no-flock <no_flock.so> --shots <folder>
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  attach as attachPage, check, children, expect, main, makeUser, otherUser, parseOptions, root, sleep, startApp,
  startXvfb, until,
} from './support.mjs';

const options = parseOptions(['app', 'other-user', 'no-flock', 'shots']);
const dataOf = (user) => path.join(user.dirs.data, 'org.quenby.softphone');
const lockOf = (user) => path.join(dataOf(user), 'instance.lock');

function privateUserDatabase() {
  if (process.env.QUENBY_IN_SANDBOX !== '1' || fs.readlinkSync('/proc/self/ns/mnt') === fs.readlinkSync(`/proc/${process.ppid}/ns/mnt`)) {
    throw new Error('run this test in a mount namespace of its own inside scripts/test-sandbox.sh');
  }
  if (process.getuid() !== 0) return false;
  const passwd = path.join(root, 'passwd');
  const group = path.join(root, 'group');
  fs.writeFileSync(passwd, 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n');
  fs.writeFileSync(group, 'root:x:0:\nnogroup:x:65534:\n');
  execFileSync('mount', ['--bind', passwd, '/etc/passwd']);
  execFileSync('mount', ['--bind', group, '/etc/group']);
  return true;
}

// The X windows named exactly "Quenby" that are shown.
function quenbyWindows(display) {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Quenby$'], { encoding: 'utf8', env: { ...process.env, DISPLAY: display } });
  return found.status === 0 ? found.stdout.trim().split('\n').filter(Boolean) : [];
}

// A start that must end: its message window shows the line it writes on standard error; the
// window is captured, closed with Return, and the start ends with code 1. Answers the seconds from
// the start to the window.
async function refused(x, user, what, shot, line, { args = [], env = {} } = {}) {
  const startedAt = Date.now();
  const run = await startApp(options.app, user, args, { ...x.env, ...env }, { debug: false });
  let window = null;
  try {
    window = await until(`${what}: a message window`, () => {
      if (run.child.exitCode !== null) throw Object.assign(new Error(`it ended: ${run.child.exitCode}, ${run.stderr.trim()}`), { fatal: true });
      return quenbyWindows(x.display)[0];
    }, 60000);
  } catch (e) {
    check(false, `${what}: ${e.message}`);
  }
  const seconds = (Date.now() - startedAt) / 1000;
  if (window) {
    check(true, `${what}: a message window shows the reason (${seconds.toFixed(1)} s after the start)`);
    await sleep(500);
    execFileSync('import', ['-window', 'root', path.join(options.shots, `refusal-${shot}.png`)], { env: { ...process.env, DISPLAY: x.display } });
    const shown = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Quenby$', 'getwindowgeometry'], { encoding: 'utf8', env: { ...process.env, DISPLAY: x.display } });
    check(/Geometry: \d+x\d+/.test(shown.stdout), `${what}: the window has a size (${shown.stdout.replace(/\s+/g, ' ').trim()})`);
    check(run.child.exitCode === null, `${what}: the start waits for the window to be closed`);
    spawnSync('xdotool', ['windowactivate', '--sync', window], { env: { ...process.env, DISPLAY: x.display } });
    spawnSync('xdotool', ['key', '--window', window, 'Return'], { env: { ...process.env, DISPLAY: x.display } });
  }
  const exit = await run.exited(20000);
  check(exit.code === 1, `${what}: closing the window ends the start with code 1 (got ${JSON.stringify(exit)})`);
  // Read once the start has ended: its line may reach this test after its window does.
  const said = run.stderr.trim().split('\n').filter((l) => /Quenby/.test(l));
  check(said.some((l) => line.test(l)), `${what}: standard error says ${line} (${said.join(' | ')})`);
  if (exit.code === null) run.child.kill('SIGKILL');
  return seconds;
}

// A user whose data folder is there already, as `prepare` leaves it.
function userWith(name, prepare) {
  const user = makeUser(name);
  fs.mkdirSync(dataOf(user), { mode: 0o700 });
  prepare(user);
  return user;
}

async function phone(run, prefix, what) {
  const page = await Promise.race([
    attachPage(run.debugPort, { shots: options.shots, prefix }).then(async (p) => { await until('the keypad', () => p.exists('dial'), 60000); return p; }),
    run.exit.then((exit) => ({ exit })),
  ]);
  const ended = page.exit ? `it ended: ${JSON.stringify(page.exit)}, ${run.stderr.trim().split('\n').pop()}` : 'it is';
  return check(!page.exit, `${what} (${ended})`) ? page : null;
}

async function quit(run, page, what) {
  page.quit();
  const result = await run.exited(60000);
  check(result.code === 0, `${what}: Ctrl+Q ends it with code 0 (got ${JSON.stringify(result)})`);
  await page.client.close().catch(() => {});
}

const cannot = 'Quenby cannot make sure it runs only once, so this start ends: ';
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

async function refusalsScenario(x, ownDatabase) {
  const others = userWith('others-write', (user) => fs.chmodSync(dataOf(user), 0o777));
  await refused(x, others, 'a data folder others can write in', 'others-write',
    new RegExp(`^${escape(cannot)}the data folder ${escape(dataOf(others))} is not this user's own, or others can write in it$`));

  if (ownDatabase) {
    const shared = userWith('group-write', (user) => { fs.chownSync(dataOf(user), 0, 65534); fs.chmodSync(dataOf(user), 0o770); });
    await refused(x, shared, 'a data folder the group of another user may write in', 'group-write',
      new RegExp(`^${escape(cannot)}the data folder .* \\(its group nogroup may write in it, and other users are in that group\\)$`));
  }

  const link = userWith('lock-link', (user) => {
    fs.writeFileSync(path.join(dataOf(user), 'target'), '');
    fs.symlinkSync(path.join(dataOf(user), 'target'), lockOf(user));
  });
  await refused(x, link, 'a lock file that is a link', 'lock-link',
    new RegExp(`^${escape(cannot)}the lock file ${escape(lockOf(link))}: Too many levels of symbolic links$`));
  const fifo = userWith('lock-fifo', (user) => execFileSync('mkfifo', ['-m', '600', lockOf(user)]));
  await refused(x, fifo, 'a lock file that is a named pipe', 'lock-fifo',
    new RegExp(`^${escape(cannot)}the lock file ${escape(lockOf(fifo))} is not a regular file of this user's own$`));
  const folder = userWith('lock-folder', (user) => fs.mkdirSync(lockOf(user)));
  await refused(x, folder, 'a lock file that is a folder', 'lock-folder',
    new RegExp(`^${escape(cannot)}the lock file ${escape(lockOf(folder))}: Is a directory$`));

  // A lock file others could read, in a folder they may enter, held by another user's process:
  // said as such at once, and the file is the user's alone from then on.
  const held = userWith('lock-foreign', (user) => {
    fs.chmodSync(dataOf(user), 0o755);
    fs.writeFileSync(lockOf(user), '', { mode: 0o644 });
    fs.chmodSync(lockOf(user), 0o644);
  });
  for (let folderUp = path.dirname(dataOf(held)); folderUp !== '/'; folderUp = path.dirname(folderUp)) {
    if ((fs.statSync(folderUp).mode & 0o001) === 0) fs.chmodSync(folderUp, fs.statSync(folderUp).mode | 0o001);
  }
  const holder = await otherUser(options['other-user'], ['lock', lockOf(held), '644']);
  if (!holder) {
    console.log('skipped: no right to run a process as another user here');
  } else {
    const seconds = await refused(x, held, 'a lock file held by a process of uid 65534', 'lock-foreign',
      new RegExp(`^${escape(cannot)}the lock file ${escape(lockOf(held))} is held by a process of another user \\((nobody|65534), process ${holder.pid}\\), not by a Quenby of this user's$`));
    check(seconds < 10, `it says so without waiting for an instance (${seconds.toFixed(1)} s)`);
    check((fs.statSync(lockOf(held)).mode & 0o777) === 0o600, `the lock file is the user's alone now (${(fs.statSync(lockOf(held)).mode & 0o777).toString(8)})`);
    await holder.end();
  }

  // A lock this user's process holds (a stand-in with flock(1)), with no socket named, and with a
  // socket named where nothing listens: after the wait for an instance, each says which.
  const reach = 'Quenby is already running and this start cannot hand its arguments over, so it ends: ';
  const unnamed = userWith('unnamed', () => {});
  const lockHolder = spawn('flock', ['--no-fork', '-x', lockOf(unnamed), 'sleep', '600'], { stdio: 'ignore' });
  children.push(lockHolder);
  await until('the stand-in to hold the lock', () => fs.existsSync(lockOf(unnamed)), 10000);
  await refused(x, unnamed, 'a running instance that has not named its socket', 'unnamed',
    new RegExp(`^${escape(reach)}it has not named its socket in ${escape(path.join(dataOf(unnamed), 'instance.socket-path'))}$`));
  const socketFolder = path.join(unnamed.dirs.runtime, 'quenby-abcdef');
  fs.mkdirSync(socketFolder, { mode: 0o700 });
  const socketPath = path.join(socketFolder, 'socket');
  spawnSync('python3', ['-c', 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])', socketPath]);
  fs.writeFileSync(path.join(dataOf(unnamed), 'instance.socket-path'), `${socketPath}\n`);
  await refused(x, unnamed, 'a running instance whose socket nobody listens at', 'no-listener',
    new RegExp(`^${escape(reach)}nothing listens at the socket it names, ${escape(socketPath)} \\(Connection refused\\)$`), { args: ['tel:123'] });
  lockHolder.kill();
}

// A data folder only the user's private group may write in (umask 002) starts the phone.
async function privateGroupScenario() {
  const user = userWith('private-group', (u) => { fs.chownSync(dataOf(u), process.getuid(), process.getgid()); fs.chmodSync(dataOf(u), 0o770); });
  const run = await startApp(options.app, user, []);
  const page = await phone(run, 'private-group', 'a data folder its user-private group may write in: the start is the phone');
  if (page) await quit(run, page, 'the phone over a group-writable data folder');
}

// A file system without flock: the lock is a link naming host and process.
async function noFlockScenario() {
  const user = userWith('no-flock', () => {});
  const env = { LD_PRELOAD: [options['no-flock'], process.env.LD_PRELOAD].filter(Boolean).join(':') };
  const linkPath = path.join(dataOf(user), 'instance.lock-link');
  const run = await startApp(options.app, user, [], env);
  const page = await phone(run, 'no-flock', 'without flock the start is the phone');
  if (!page) return;
  const named = fs.readlinkSync(linkPath);
  check(named.startsWith(`${os.hostname()}-${run.child.pid}-`), `its lock is a link naming host and process (${named})`);
  const second = await startApp(options.app, user, ['tel:4567'], env, { debug: false });
  const secondExit = await second.exited(60000);
  check(secondExit.code === 0, `a second start hands over and ends with code 0 (got ${JSON.stringify(secondExit)}, ${second.stderr.trim().split('\n').pop()})`);
  await expect('the phone\'s dial field shows 4567', async () => (await page.value('dial')) === '4567', 30000);
  await page.screenshot('dial');
  await quit(run, page, 'the phone without flock');
  check(fs.lstatSync(linkPath, { throwIfNoEntry: false }) === undefined, 'the link went with the phone');

  // A link a process that is gone left behind is taken over.
  fs.symlinkSync(`${os.hostname()}-${run.child.pid}-1`, linkPath);
  const next = await startApp(options.app, user, [], env);
  const nextPage = await phone(next, 'no-flock-stale', 'over a link a dead process left, the start is the phone');
  if (!nextPage) return;
  check(fs.readlinkSync(linkPath).startsWith(`${os.hostname()}-${next.child.pid}-`), 'the link now names the new phone');
  await quit(next, nextPage, 'the phone over a stale link');
}

await main(async () => {
  const ownDatabase = privateUserDatabase();
  const x = await startXvfb(800, 600);
  await refusalsScenario(x, ownDatabase);
  if (ownDatabase) await privateGroupScenario();
  await noFlockScenario();
});
