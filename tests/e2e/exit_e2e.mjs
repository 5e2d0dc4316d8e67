// The exit while the name servers are silent: Ctrl+Q ends the application promptly though the
// updater's host lookup is still waiting for an answer, and a SIP engine stuck in its shutdown
// (its unregistration waiting for a host lookup) is left behind after its bound, with one line
// saying so, the data files intact and the next start welcome. And the exit with the standard
// output a full pipe nobody reads, where pjsua writes its log: the process still ends within the
// exit's bound, and the next start is the phone. And the same with the standard error a full
// pipe nobody reads and the engine stuck: the exit's lines never wait for the pipe.
//
// The silent name servers are UDP sockets of this test on 127.0.0.53-55 that read every query and
// answer none; a resolv.conf naming them and a hosts file of the test's own are bind-mounted over
// /etc/resolv.conf and /etc/hosts inside a mount namespace of this test alone.
//
// usage (inside `unshare --mount --propagation private`, in scripts/test-sandbox.sh):
//   node exit_e2e.mjs --app <quenby> --endpoint <release manifest address> --shots <folder>
import dgram from 'node:dgram';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  addAccountThroughEditor, attach, busyServer, check, expect, fillFifo, headerShowsRegistered, main, makeUser,
  parseOptions, root, startApp, until,
} from './support.mjs';

const options = parseOptions(['app', 'endpoint', 'shots']);
const updateHost = new URL(options.endpoint).hostname;
const registrarHost = 'registrar.quenby.test';
const engineLine = 'the SIP engine did not stop in time; Quenby ends without it';
// How long the exit waits for the engine, and then for the tasks (src/lib/desktop/shell_core.h).
const engineBoundS = 8;
const tasksBoundS = 2;
// The bound on the whole exit: those two and the close-down's (src/lib/desktop/shell_core.h).
const wholeBoundS = engineBoundS + tasksBoundS + 2;

function privateMounts() {
  const own = fs.readlinkSync('/proc/self/ns/mnt');
  const parent = fs.readlinkSync(`/proc/${process.ppid}/ns/mnt`);
  if (own === parent || process.env.QUENBY_IN_SANDBOX !== '1') {
    throw new Error('run this test in a mount namespace of its own inside scripts/test-sandbox.sh');
  }
}

// Name servers that take every query and never answer; `asked()` lists the names queried.
async function silentNameServers(addresses) {
  const names = [];
  for (const address of addresses) {
    const socket = dgram.createSocket('udp4');
    await new Promise((resolve, reject) => {
      socket.once('error', reject);
      socket.bind(53, address, resolve);
    });
    socket.on('message', (query) => {
      // The question's name: length-prefixed labels after the 12-byte header.
      const labels = [];
      for (let at = 12; at < query.length && query[at] !== 0; at += query[at] + 1) {
        labels.push(query.subarray(at + 1, at + 1 + query[at]).toString('latin1'));
      }
      names.push(labels.join('.'));
    });
  }
  return { asked: () => [...names] };
}

// The processes below `pid` (the web engine's helpers), by their parent links in /proc.
function descendants(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // ended meanwhile
    }
  }
  const found = [];
  const walk = (parent) => {
    for (const [child, of] of parents) {
      if (of === parent) {
        found.push(child);
        walk(child);
      }
    }
  };
  walk(pid);
  return found;
}
const alive = (pid) => fs.existsSync(`/proc/${pid}`) && !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));

await main(async () => {
  privateMounts();
  const dir = fs.mkdtempSync(path.join(root, 'names-'));
  const hosts = path.join(dir, 'hosts');
  const resolv = path.join(dir, 'resolv.conf');
  const servers = ['127.0.0.53', '127.0.0.54', '127.0.0.55'];
  const nameservers = servers.map((s) => `nameserver ${s}\n`).join('');
  // The machine's own names stay known (the SIP stack and the web engine look the host's name up
  // at start); the update server's and the registrar's are not in it.
  const machineHosts = `${fs.readFileSync('/etc/hosts', 'utf8').trimEnd()}\n`;
  check(!machineHosts.includes(updateHost) && !machineHosts.includes(registrarHost), 'the machine\'s hosts file names neither server');
  fs.writeFileSync(hosts, machineHosts);
  // The resolver's own defaults: 5 s for each try, two tries, so a lookup takes 30 s here.
  fs.writeFileSync(resolv, nameservers);
  execFileSync('mount', ['--bind', hosts, '/etc/hosts']);
  execFileSync('mount', ['--bind', resolv, '/etc/resolv.conf']);
  const names = await silentNameServers(servers);

  // 1. Ctrl+Q while the update check's host lookup waits for the silent servers.
  {
    const user = makeUser('lookup');
    const app = await startApp(options.app, user);
    const page = await attach(app.debugPort, { shots: options.shots, prefix: 'exit' });
    await until(`the update check to ask the name servers for ${updateHost}`,
      () => names.asked().some((name) => name === updateHost), 60000);
    await until('the window to show', async () => (await page.evaluate('document.visibilityState')) === 'visible', 60000);
    await page.screenshot('lookup-pending');
    const quitAt = Date.now();
    page.quit();
    const result = await app.exited(60000);
    const seconds = (Date.now() - quitAt) / 1000;
    check(result.code === 0, `Ctrl+Q ends the application with code 0 (${JSON.stringify(result)})`);
    check(seconds < 10, `it ends promptly though the lookup waits for 30 s (${seconds.toFixed(1)} s)`);
    check(!app.stderr.includes(engineLine), 'the engine stopped as usual');
    if (result.code !== 0) console.log(app.stderr.slice(-4000));
    await page.client.close().catch(() => {});
  }

  // 2. An account whose registrar is known by the hosts file registers; then the name leaves the
  //    hosts file and the name servers wait minutes before giving up, so the engine's shutdown
  //    (which unregisters the account, looking the registrar up first) never ends in time.
  {
    const server = await busyServer();
    fs.writeFileSync(hosts, `${machineHosts}127.0.0.1 ${registrarHost}\n`);
    const user = makeUser('engine');
    const dataDir = path.join(user.dirs.data, 'org.quenby.softphone');
    let app = await startApp(options.app, user);
    let page = await attach(app.debugPort, { shots: options.shots, prefix: 'exit' });
    await expect('the first start asks for an account', async () => (await page.text('header-label')) === 'Add account', 60000);
    await addAccountThroughEditor(page, `${registrarHost}:${server.port}`, 'the account registers with the registrar the hosts file names');
    const registered = () => headerShowsRegistered(page);
    await page.screenshot('registered');
    const accountsBefore = fs.readFileSync(path.join(dataDir, 'accounts.json'), 'utf8');
    const settingsBefore = fs.existsSync(path.join(dataDir, 'settings.json')) ? fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8') : null;

    fs.writeFileSync(hosts, machineHosts);
    fs.writeFileSync(resolv, `${nameservers}options timeout:30 attempts:5\n`);
    const helpers = descendants(app.child.pid);
    const quitAt = Date.now();
    page.quit();
    const result = await app.exited(60000);
    const seconds = (Date.now() - quitAt) / 1000;
    check(names.asked().includes(registrarHost), `the engine's shutdown looked ${registrarHost} up (${JSON.stringify(names.asked())})`);
    check(result.code === 0, `Ctrl+Q ends the application with code 0 though the engine is stuck (${JSON.stringify(result)})`);
    check(seconds >= engineBoundS && seconds < engineBoundS + tasksBoundS + 10,
      `it ends after the engine's bound and within a few seconds of it (${seconds.toFixed(1)} s)`);
    const lines = app.stderr.split('\n').filter((line) => line === engineLine);
    check(lines.length === 1, 'one line says that the engine did not stop');
    if (lines.length !== 1) console.log(app.stderr.slice(-4000));
    await until('the web engine\'s helper processes to end', () => helpers.every((pid) => { try { return !alive(pid); } catch { return true; } }), 20000)
      .then(() => check(helpers.length > 0, `the web engine's ${helpers.length} helper processes ended with it`),
        (e) => check(false, `${e.message}: ${helpers.filter((pid) => fs.existsSync(`/proc/${pid}`))}`));
    check(fs.readFileSync(path.join(dataDir, 'accounts.json'), 'utf8') === accountsBefore, 'accounts.json is intact');
    if (settingsBefore !== null) check(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8') === settingsBefore, 'settings.json is intact');
    await page.client.close().catch(() => {});
    if (result.code === null) app.child.kill('SIGKILL');

    // The next start is its own instance again, with the saved account.
    fs.writeFileSync(hosts, `${machineHosts}127.0.0.1 ${registrarHost}\n`);
    fs.writeFileSync(resolv, nameservers);
    app = await startApp(options.app, user);
    page = await attach(app.debugPort, { shots: options.shots, prefix: 'exit' });
    await expect('the next start registers the saved account', registered, 60000);
    await page.screenshot('next-start');
    page.quit();
    const next = await app.exited(60000);
    check(next.code === 0 && !app.stderr.includes(engineLine), `the next start ends as usual (${JSON.stringify(next)})`);
    await page.client.close().catch(() => {});
  }

  // 3. The standard output is a pipe that nobody reads (a named pipe of the test's, opened for
  //    reading and never read): pjsua writes its log there. Once the account has registered the
  //    test fills the pipe, and Ctrl+Q: the exit's steps and the final flush of that log wait for
  //    ever on the pipe, yet the process ends within the exit's bound and the next start is the
  //    phone.
  {
    const server = await busyServer();
    const user = makeUser('stdout');
    const fifo = path.join(user.base, 'stdout.fifo');
    execFileSync('mkfifo', ['-m', '600', fifo]);
    const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    const output = fs.openSync(fifo, fs.constants.O_WRONLY);
    let app = await startApp(options.app, user, [], {}, { stdout: output });
    fs.closeSync(output);
    let page = await attach(app.debugPort, { shots: options.shots, prefix: 'exit' });
    await expect('the first start asks for an account', async () => (await page.text('header-label')) === 'Add account', 60000);
    await addAccountThroughEditor(page, `${registrarHost}:${server.port}`, 'the account registers while the log goes to the pipe');
    await page.screenshot('stdout-pipe-registered');

    const filled = fillFifo(fifo);
    const quitAt = Date.now();
    page.quit();
    const result = await app.exited(60000);
    const seconds = (Date.now() - quitAt) / 1000;
    check(result.code === 0, `Ctrl+Q ends the application with code 0 though its standard output is full (${filled} bytes waiting) (${JSON.stringify(result)})`);
    check(seconds < wholeBoundS + 5, `it ends within the exit's bound of ${wholeBoundS} s (${seconds.toFixed(1)} s${app.stderr.includes(engineLine) ? ', the engine left behind' : ''})`);
    await page.client.close().catch(() => {});

    // The next start, its log going where it may, is the phone with the saved account, whether
    // the old process has ended or not.
    const old = app;
    app = await startApp(options.app, user);
    page = await attach(app.debugPort, { shots: options.shots, prefix: 'exit' });
    await expect('the next start registers the saved account', () => headerShowsRegistered(page), 60000);
    await page.screenshot('stdout-pipe-next-start');
    check(!app.stderr.includes('already running'), 'the next start never found the old one in its way');
    if (old.child.exitCode === null && old.child.signalCode === null) old.child.kill('SIGKILL');
    page.quit();
    const next = await app.exited(60000);
    check(next.code === 0, `the next start ends as usual (${JSON.stringify(next)})`);
    await page.client.close().catch(() => {});
    fs.closeSync(reader);
  }

  // 4. The standard error is a pipe that nobody reads (a terminal's pager left unscrolled), full,
  //    and the engine is stuck in its shutdown as in 2: the lines of the exit are written only as
  //    far as they fit, so the process still ends within the exit's bound, and the next start is
  //    the phone at once, not a start that finds the old one in its way.
  {
    const server = await busyServer();
    fs.writeFileSync(hosts, `${machineHosts}127.0.0.1 ${registrarHost}\n`);
    const user = makeUser('stderr');
    const fifo = path.join(user.base, 'stderr.fifo');
    execFileSync('mkfifo', ['-m', '600', fifo]);
    const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    const output = fs.openSync(fifo, fs.constants.O_WRONLY);
    let app = await startApp(options.app, user, [], {}, { stderr: output });
    fs.closeSync(output);
    let page = await attach(app.debugPort, { shots: options.shots, prefix: 'exit' });
    await expect('the first start asks for an account', async () => (await page.text('header-label')) === 'Add account', 60000);
    await addAccountThroughEditor(page, `${registrarHost}:${server.port}`, 'the account registers while the standard error goes to the pipe');
    await page.screenshot('stderr-pipe-registered');

    fs.writeFileSync(hosts, machineHosts);
    fs.writeFileSync(resolv, `${nameservers}options timeout:30 attempts:5\n`);
    const filled = fillFifo(fifo);
    const asked = names.asked().length;
    const quitAt = Date.now();
    page.quit();
    const result = await app.exited(60000);
    const seconds = (Date.now() - quitAt) / 1000;
    check(names.asked().slice(asked).includes(registrarHost), 'the engine\'s shutdown waits for its lookup of the registrar');
    check(result.code === 0, `Ctrl+Q ends the application with code 0 though its standard error is full (${filled} bytes waiting) and the engine is stuck (${JSON.stringify(result)})`);
    check(seconds >= engineBoundS && seconds < wholeBoundS + 5, `it ends after the engine's bound and within the exit's bound of ${wholeBoundS} s (${seconds.toFixed(1)} s)`);
    await page.client.close().catch(() => {});

    // The next start, its standard error read again, is the phone with the saved account.
    const old = app;
    fs.writeFileSync(hosts, `${machineHosts}127.0.0.1 ${registrarHost}\n`);
    fs.writeFileSync(resolv, nameservers);
    app = await startApp(options.app, user);
    const next = await Promise.race([
      attach(app.debugPort, { shots: options.shots, prefix: 'exit' }).then((p) => ({ page: p }), (error) => ({ error })),
      app.exit.then((exit) => ({ exit })),
    ]);
    if (check(!next.exit && !next.error, `the next start is the phone (${next.exit ? `it ended: ${JSON.stringify(next.exit)}, "${app.stderr.trim().split('\n').pop()}"` : next.error ?? 'it is'})`)) {
      page = next.page;
      await expect('the next start registers the saved account', () => headerShowsRegistered(page), 60000);
      await page.screenshot('stderr-pipe-next-start');
      page.quit();
      const ended = await app.exited(60000);
      check(ended.code === 0, `the next start ends as usual (${JSON.stringify(ended)})`);
      await page.client.close().catch(() => {});
    }
    check(!app.stderr.includes('already running'), 'the next start never found the old one in its way');
    if (old.child.exitCode === null && old.child.signalCode === null) old.child.kill('SIGKILL');
    fs.closeSync(reader);
  }
});
