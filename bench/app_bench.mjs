// The desktop application beside a bare Qt WebEngine window from the same Qt build (the floor),
// both offscreen, 320 x 568, with the same Chromium settings and the same waits:
// - time from process start to the page's first answered command, and to the idle keypad's
//   first frame (the page's mark "keypad-first-frame", set in the first animation frame after
//   the keypad mounts; without it, the keypad laid out and then one frame, as polled after
//   attaching), against the bare page's first frame (its own mark) and first paint; with the
//   application's start-up phases (QUENBY_TRACE_STARTUP) on the way;
// - the page's JavaScript as built into the executable: raw and gzip, total and largest chunk;
// - PSS of the whole process tree after 10 s idle, both programs idling side by side and read
//   at the same moments, by process (browser, renderer, GPU, zygote, utility) and by kind
//   (anonymous, file), with an estimate as if each were alone, and the page's JavaScript heap
//   and DOM size;
// - the CPU the tree used over 10 s idle and, last, the round trip of 1000 app_version calls;
// - under X11 (Xvfb, the xcb platform): the time from an INVITE sent by sipp on 127.0.0.1 to
//   the incoming-call screen's first frame, for the first call after a "--minimized" start and
//   then for --calls more calls while the window stays up (each caller gives up after ringing).
// A measurement, not a test: it prints a table of medians with the spread (lowest and highest
// of the runs) and fails only when it cannot measure.
//
// usage (inside scripts/test-sandbox.sh, with builds without sanitizers), e.g. after
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo \
//     -DPJPROJECT_PKGCONFIG_DIR="$(scripts/bootstrap.sh | tail -n1)"
//   cmake --build build/bench -j4 --target quenby bare_webengine
//   scripts/test-sandbox.sh node bench/app_bench.mjs ... as below:
//   node bench/app_bench.mjs --app build/bench/src/quenby --bare build/bench/bench/bare_webengine
//        [--page build/bench/ui/page] [--runs 5] [--idle 10] [--calls 10] [--part calls|start] [--json out.json]
//        [--screenshot shot.png]
import { execFileSync, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const CDP = createRequire(path.join(here, '../ui/package.json'))('chrome-remote-interface');
const options = { runs: '5', idle: '10', calls: '10' };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!options.app || !options.bare) {
  console.error('usage: node bench/app_bench.mjs --app <quenby> --bare <bare_webengine> [--page <dir>] [--runs N] [--idle S] [--calls N] [--json F] [--screenshot F]');
  process.exit(2);
}
// The CMake build writes the page next to the executable's folder: <build>/ui/page.
options.page ??= path.join(path.dirname(options.app), '..', 'ui', 'page');
const idleMs = Number(options.idle) * 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ticks = 100; // USER_HZ on Linux

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// What a process of the tree is: the browser (the program itself) or one of Chromium's helpers.
function role(pid, root) {
  if (pid === root) return 'browser';
  try {
    // Chromium's helpers rewrite their command line into one line joined by blanks.
    const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
    const type = args.find((a) => a.startsWith('--type='))?.slice('--type='.length);
    if (type === 'gpu-process') return 'gpu';
    if (type) return type; // renderer, zygote, utility
  } catch {}
  return 'other';
}

function tree(root) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), { ppid: Number(fields[1]), cpu: Number(fields[11]) + Number(fields[12]) });
    } catch {}
  }
  const pids = [root];
  for (let i = 0; i < pids.length; i++) {
    for (const [pid, info] of parents) if (info.ppid === pids[i]) pids.push(pid);
  }
  return pids.map((pid) => ({ pid, cpu: parents.get(pid)?.cpu ?? 0, role: role(pid, root) }));
}

// PSS of each process in MiB, with its anonymous and file-backed shares. Other programs on the
// machine that map the same libraries (any other Qt WebEngine program) take their share of the
// file-backed pages, so PSS moves with what else runs. "alone" is the tree's memory as PSS
// would count it with no other program (an estimate): its anonymous and shared-memory PSS, and each page of
// a file that the tree has mapped counted once.
function memory(processes) {
  const total = { pss: 0, anon: 0, file: 0, shmem: 0 };
  const byRole = {};
  const anonByRole = {};
  const filePages = new Map();
  const browserByMapping = {};
  const root = {};
  for (const { pid, role: r } of processes) {
    if (r === 'browser') {
      try {
        root.exe = fs.readlinkSync(`/proc/${pid}/exe`);
      } catch {}
    }
    let rollup, maps;
    try {
      rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      maps = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
    } catch {
      continue;
    }
    const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
    const pss = kib('Pss') / 1024;
    total.pss += pss;
    total.anon += kib('Pss_Anon') / 1024;
    total.file += kib('Pss_File') / 1024;
    total.shmem += kib('Pss_Shmem') / 1024;
    byRole[r] = (byRole[r] ?? 0) + pss;
    anonByRole[r] = (anonByRole[r] ?? 0) + kib('Pss_Anon') / 1024;
    // One mapping: its header, then its fields; a mapped file's pages are Rss less Anonymous.
    for (const block of maps.split(/\n(?=[0-9a-f]+-[0-9a-f]+ )/)) {
      const header = /^[0-9a-f]+-[0-9a-f]+ \S+ ([0-9a-f]+) (\S+) (\d+)\s*(.*)$/m.exec(block);
      // The browser process by what is mapped: each library, the executable, the heap, and the
      // rest of its anonymous memory.
      if (header && r === 'browser') {
        const pss = Number(/^Pss:\s+(\d+) kB/m.exec(block)?.[1] ?? 0) / 1024;
        const mapped = /^[0-9a-f]+-[0-9a-f]+ \S+ [0-9a-f]+ \S+ \d+[ \t]*(.*)$/m.exec(block)[1];
        const name = mapped === '' ? '[anonymous]' : mapped === root.exe ? '[executable]' : path.basename(mapped);
        browserByMapping[name] = (browserByMapping[name] ?? 0) + pss;
      }
      if (!header || header[3] === '0' || /^(\/memfd:|\/dev\/|SYSV)/.test(header[4])) continue;
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(block)?.[1] ?? 0);
      const key = `${header[2]} ${header[3]} ${header[1]}`;
      filePages.set(key, Math.max(filePages.get(key) ?? 0, field('Rss') - field('Anonymous')));
    }
  }
  let fileOnce = 0;
  for (const kib of filePages.values()) fileOnce += kib;
  return { ...total, alone: total.anon + total.shmem + fileOnce / 1024, byRole, anonByRole, browserByMapping };
}

// The page's JavaScript files as the build wrote them (and the executable embeds them).
function pageScripts(dir) {
  const files = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.m?js$/.test(entry.name)) {
        const data = fs.readFileSync(full);
        files.push({ name: path.relative(dir, full), raw: data.length, gzip: zlib.gzipSync(data, { level: 9 }).length });
      }
    }
  };
  walk(dir);
  if (files.length === 0) throw new Error(`no JavaScript files under ${dir}: give the page build with --page`);
  const largest = files.reduce((a, b) => (b.raw > a.raw ? b : a));
  const sum = (key) => files.reduce((s, f) => s + f[key], 0);
  return { count: files.length, raw: sum('raw'), gzip: sum('gzip'), largest };
}

async function attach(port, child) {
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the program ended (${child.exitCode}) before its page appeared`);
    try {
      const target = (await CDP.List({ host: '127.0.0.1', port })).find((t) => t.type === 'page');
      if (target) return await CDP({ host: '127.0.0.1', port, target });
    } catch {}
    await sleep(20);
  }
}

// Runs in the page: waits until `ready()` holds, then for the next frame, and answers that
// frame's time (epoch ms), whether it already held at the first look, and the first
// contentful paint.
const waitShown = (ready) => `(async () => {
  const ready = ${ready};
  const firstLook = ready();
  while (!ready()) await new Promise((r) => setTimeout(r, 5));
  const seen = performance.now();
  // One frame, else give up waiting for it after 100 ms (a hidden page draws no frames).
  const frame = await Promise.race([new Promise((r) => requestAnimationFrame(() => r(performance.now()))),
    new Promise((r) => setTimeout(() => r(seen), 100))]);
  const fcp = performance.getEntriesByName('first-contentful-paint')[0];
  const nav = performance.getEntriesByType('navigation')[0];
  return { shownAt: performance.timeOrigin + frame, alreadyShown: firstLook, origin: performance.timeOrigin,
    seen, frame, dcl: nav?.domContentLoadedEventEnd, load: nav?.loadEventEnd,
    fcpAt: fcp ? performance.timeOrigin + fcp.startTime : null };
})()`;
const laidOut = `(el) => { if (!el) return false; const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden'; }`;
const keypadShown = `() => { const laid = ${laidOut};
  if (!laid(document.querySelector('[data-testid="dial"]'))) return false;
  for (const k of '0123456789') if (!laid(document.querySelector('[data-testid="key-' + k + '"]'))) return false;
  return true; }`;
const bareShown = `() => document.readyState === 'complete' && (${laidOut})(document.querySelector('p'))`;

// Starts one program and times it up to its first answered command. It stays up for the rest.
async function start(kind) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `quenby-bench-${kind}-`));
  const env = { ...process.env, QT_QPA_PLATFORM: 'offscreen', HOME: root, XDG_DATA_HOME: `${root}/data`,
    XDG_CONFIG_HOME: `${root}/config`, XDG_CACHE_HOME: `${root}/cache`, XDG_RUNTIME_DIR: `${root}/run` };
  fs.mkdirSync(`${root}/run`, { mode: 0o700 });
  const port = await freePort();
  let command;
  if (kind === 'quenby') {
    env.QUENBY_REMOTE_DEBUGGING_PORT = String(port);
    env.QUENBY_TRACE_STARTUP = '1';
    command = options.app;
  } else {
    env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`;
    command = options.bare;
  }
  const startedAt = performance.timeOrigin + performance.now();
  const child = spawn(command, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const run = { kind, root, port, child, result: {}, phases: traced(child) };
  try {
    const client = await attach(port, child);
    const evaluate = evaluator(client);
    const attachedAt = performance.timeOrigin + performance.now() - startedAt;
    // Attached before the page's document replaced the first, empty one: look again in the new.
    let shown;
    for (;;) {
      try {
        shown = await evaluate(waitShown(kind === 'quenby' ? keypadShown : bareShown));
        break;
      } catch (error) {
        if (!/context was destroyed|Cannot find context/i.test(error.message)) throw error;
      }
    }
    // The page's own mark of its first keypad frame, set before the frame that the poll waited for.
    const markedAt = await evaluate(`(async () => {
      for (let i = 0; i < 20; i++) {
        const m = performance.getEntriesByName('keypad-first-frame')[0];
        if (m) return performance.timeOrigin + m.startTime;
        await new Promise((r) => setTimeout(r, 10));
      }
      return null; })()`);
    // What "shown" means, to look at: the window as it was when the keypad counted as shown.
    if (options.screenshot) {
      const shot = await client.Page.captureScreenshot({ format: 'png' });
      fs.writeFileSync(options.screenshot.replace(/(\.png)?$/, `-${kind}.png`), Buffer.from(shot.data, 'base64'));
    }
    let readyAt;
    for (;;) {
      readyAt = await evaluate(`(() => { const m = performance.getEntriesByName('quenby:first-answer')[0];
        return m ? performance.timeOrigin + m.startTime : null; })()`);
      if (readyAt) break;
      await sleep(20);
    }
    // Idle with nobody attached: the debugging client is not part of either program.
    await client.close();
    const result = run.result;
    Object.assign(result, {
      startMs: readyAt - startedAt,
      shownMs: (markedAt ?? shown.shownAt) - startedAt,
      marked: markedAt !== null,
      alreadyShown: shown.alreadyShown, attachedAt, shown, originMs: shown.origin - startedAt,
      loadedMs: shown.origin + shown.load - startedAt,
      phases: Object.fromEntries(Object.entries(run.phases).map(([name, at]) => [name, at - startedAt])),
      fcpMs: shown.fcpAt ? shown.fcpAt - startedAt : NaN,
      parsedMs: shown.origin + shown.dcl - startedAt
    });
    result.firstPaintMs = Number.isFinite(result.fcpMs) ? result.fcpMs : shown.origin + shown.load - startedAt;
    return run;
  } catch (error) {
    await stop(run);
    throw error;
  }
}

// The application's start-up phases as it reports them on its standard error stream with
// QUENBY_TRACE_STARTUP set: phase name -> wall clock (epoch ms).
function traced(child) {
  const phases = {};
  let rest = '';
  child.stderr.on('data', (data) => {
    const lines = (rest + data).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      const match = /^quenby-startup (\S+) ([\d.]+)$/.exec(line);
      if (match && !(match[1] in phases)) phases[match[1]] = Number(match[2]);
    }
  });
  return phases;
}

function evaluator(client) {
  return async (expression) => {
    const answer = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
    if (answer.exceptionDetails) throw new Error(`page script failed: ${answer.exceptionDetails.text}`);
    return answer.result.value;
  };
}

// Both programs idle side by side, untouched, and their trees are read at the same moments:
// whatever else on the machine shares their libraries weighs on both alike.
async function idle(runs) {
  await sleep(idleMs);
  const before = runs.map((r) => tree(r.child.pid));
  const t0 = process.hrtime.bigint();
  await sleep(idleMs);
  const after = runs.map((r) => tree(r.child.pid));
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  runs.forEach((run, i) => {
    const cpuBefore = new Map(before[i].map((p) => [p.pid, p.cpu]));
    const used = after[i].reduce((sum, p) => sum + (p.cpu - (cpuBefore.get(p.pid) ?? 0)), 0) / ticks;
    run.result.cpuPercent = (100 * used) / seconds;
    run.result.memory = memory(after[i]);
    run.result.processes = after[i].length;
  });
}

// The page's own share, read after the trees' memory so that reading it costs nothing there;
// the round trips last, so that neither the memory nor the idle CPU carries their traces.
async function finish(run) {
  const client = await attach(run.port, run.child);
  const evaluate = evaluator(client);
  const result = run.result;
  await client.Performance.enable();
  const metrics = Object.fromEntries((await client.Performance.getMetrics()).metrics.map((m) => [m.name, m.value]));
  result.jsHeapUsedMiB = metrics.JSHeapUsedSize / 1048576;
  result.jsHeapTotalMiB = metrics.JSHeapTotalSize / 1048576;
  result.nodes = metrics.Nodes;
  result.listeners = metrics.JSEventListeners;
  if (run.kind === 'quenby') {
    result.roundTrip = await evaluate(`(async () => {
      const times = [];
      for (let i = 0; i < 1000; i++) {
        const t = performance.now();
        await window.__QUENBY__.invoke('app_version', '{}');
        times.push(performance.now() - t);
      }
      times.sort((a, b) => a - b);
      return { p50: times[499], p95: times[949] };
    })()`);
  }
  await client.close();
}

async function stop(run) {
  run.child.kill('SIGTERM');
  if (run.child.exitCode === null) await new Promise((r) => run.child.on('exit', r));
  fs.rmSync(run.root, { recursive: true, force: true });
}

// ---- The incoming call under X11 ----

const peers = path.join(here, '../tests/peers');
const have = (tool) => {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};

async function until(what, probe, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    try {
      const value = await probe();
      if (value) return value;
    } catch {}
    await sleep(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function startXvfb() {
  for (let number = 120 + (process.pid % 100); ; number += 1) {
    if (fs.existsSync(`/tmp/.X11-unix/X${number}`) || fs.existsSync(`/tmp/.X${number}-lock`)) continue;
    const child = spawn('Xvfb', [`:${number}`, '-screen', '0', '800x700x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    await until('the X server', async () => child.exitCode !== null || fs.existsSync(`/tmp/.X11-unix/X${number}`), 20000);
    if (child.exitCode === null) return { display: `:${number}`, child };
  }
}

const freeUdpPort = () => new Promise((resolve) => {
  const socket = dgram.createSocket('udp4');
  socket.bind(0, '127.0.0.1', () => {
    const { port } = socket.address();
    socket.close(() => resolve(port));
  });
});

// Relays what the caller sends to the phone, noting when each INVITE passed: the phone answers
// the caller directly (at its Via address).
async function relay(target) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const invites = [];
  socket.on('message', (packet) => {
    if (packet.toString('latin1', 0, 7) === 'INVITE ') invites.push(performance.timeOrigin + performance.now());
    socket.send(packet, target, '127.0.0.1');
  });
  return { port: socket.address().port, invites, close: () => socket.close() };
}

// Runs in the page before each call: resolves with the wall clock when the incoming-call screen
// entered the document and at its first animation frame (none while the window is hidden).
const armIncoming = `(window.__eventAt = null, window.__incomingShown = new Promise((resolve) => {
  const observer = new MutationObserver(() => {
    if (!document.querySelector('[data-testid="incoming-name"]')?.textContent) return;
    observer.disconnect();
    const inDom = performance.timeOrigin + performance.now();
    requestAnimationFrame(() => resolve({ inDom, event: window.__eventAt, frame: performance.timeOrigin + performance.now() }));
  });
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
}), true)`;

// One start with "--minimized" on an X server of its own, then 1 + --calls incoming calls,
// one after the other, each rung for a moment and given up by the caller.
async function incoming() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quenby-bench-calls-'));
  const xvfb = await startXvfb();
  const port = await freePort();
  for (const d of ['home', 'run']) fs.mkdirSync(`${root}/${d}`, { mode: 0o700 });
  // No sound card: the ring goes to ALSA's null device.
  fs.writeFileSync(`${root}/home/.asoundrc`, 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n');
  const env = { ...process.env, QT_QPA_PLATFORM: 'xcb', DISPLAY: xvfb.display, HOME: `${root}/home`,
    XDG_DATA_HOME: `${root}/data`, XDG_CONFIG_HOME: `${root}/config`, XDG_CACHE_HOME: `${root}/cache`,
    XDG_RUNTIME_DIR: `${root}/run`, QUENBY_REMOTE_DEBUGGING_PORT: String(port) };
  const child = spawn(options.app, ['--minimized'], { env, stdio: 'ignore' });
  let client;
  let forward;
  const calls = [];
  try {
    client = await attach(port, child);
    const evaluate = evaluator(client);
    await until('the page to answer its first command', () => evaluate(`(() => {
      try { return performance.getEntriesByName('quenby:first-answer').length > 0 && !!document.querySelector('[data-testid="dial"]'); }
      catch { return false; } })()`));
    const sip = await until('the phone\'s SIP port', async () => {
      const line = execFileSync('ss', ['-lunpH'], { encoding: 'utf8' }).split('\n').find((l) => l.includes(`pid=${child.pid},`));
      const match = line && /127\.0\.0\.1:(\d+)|0\.0\.0\.0:(\d+)|\*:(\d+)/.exec(line);
      return match ? Number(match[1] ?? match[2] ?? match[3]) : null;
    });
    forward = await relay(sip);
    // When the page receives the event of an incoming call, beside the page's own listener.
    await evaluate(`window.__QUENBY__.listen('sip-event', (payload) => {
      const event = JSON.parse(payload);
      if (event.type === 'call' && event.state === 'incoming' && window.__eventAt === null) window.__eventAt = performance.timeOrigin + performance.now();
    }).then(() => true)`);
    await sleep(2000); // settled, as a phone started at login would be
    for (let i = 0; i <= Number(options.calls); i++) {
      await evaluate(armIncoming);
      forward.invites.length = 0;
      const dir = fs.mkdtempSync(path.join(root, 'sipp-'));
      const media = 10000 + 2 * Math.floor(Math.random() * 9000);
      const caller = spawn('sipp', ['-sf', path.join(peers, 'uac_cancel.xml'), '-i', '127.0.0.1', '-p', String(await freeUdpPort()),
        '-mp', String(media), '-m', '1', '-d', '300', '-s', 'quenby', '-nostdin', '-timeout', '30s', '-timeout_error',
        `127.0.0.1:${forward.port}`], { cwd: dir, stdio: 'ignore' });
      const ended = new Promise((resolve) => caller.on('exit', resolve));
      const shown = await Promise.race([evaluate('window.__incomingShown'), sleep(30000).then(() => null)]);
      const code = await Promise.race([ended, sleep(30000).then(() => 'timeout')]);
      if (!shown || !forward.invites.length || code !== 0) throw new Error(`incoming call ${i + 1} failed (sipp ${code})`);
      calls.push({ eventMs: (shown.event ?? NaN) - forward.invites[0], inDomMs: shown.inDom - forward.invites[0],
        frameMs: shown.frame - forward.invites[0] });
      await until('the keypad after the call', () => evaluate(`!document.querySelector('[data-testid="incoming-name"]') && !!document.querySelector('[data-testid="dial"]')`));
      await sleep(500);
    }
    const later = calls.slice(1).map((c) => c.frameMs);
    return { first: calls[0], calls, p50: median(later), max: Math.max(...later) };
  } finally {
    forward?.close();
    await client?.close().catch(() => {});
    child.kill('SIGTERM');
    if (child.exitCode === null) await new Promise((r) => child.on('exit', r));
    xvfb.child.kill();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

async function measure(order) {
  const started = [];
  try {
    // One after the other, so that neither start-up competes with the other's; the first to
    // start idles a little longer, so the runs take turns.
    for (const kind of order) started.push(await start(kind));
    await idle(started);
    for (const run of started) await finish(run);
    return Object.fromEntries(started.map((r) => [r.kind, r.result]));
  } finally {
    for (const run of started) await stop(run);
  }
}

const finite = (xs) => [...xs].filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
const median = (xs) => {
  const sorted = finite(xs);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const spread = (xs) => {
  const sorted = finite(xs);
  return sorted.length ? [sorted[0], sorted[sorted.length - 1]] : [NaN, NaN];
};
const runs = Number(options.runs);
const scripts = pageScripts(options.page);
const rows = { bare: [], quenby: [] };
const callRuns = [];
const callsToo = options.part !== 'start' && have('Xvfb') && have('sipp') && have('ss');
// --part calls: only the incoming calls; --part start: only the start-up, idle and round trip.
const startToo = options.part !== 'calls';
for (let i = 0; i < runs; i++) {
  if (startToo) {
    const { bare, quenby } = await measure(i % 2 ? ['quenby', 'bare'] : ['bare', 'quenby']);
    rows.bare.push(bare);
    rows.quenby.push(quenby);
  }
  if (callsToo) callRuns.push(await incoming());
}
const values = (kind, get) => rows[kind].map((r) => {
  try {
    return get(r);
  } catch {
    return NaN;
  }
});
const roles = [...new Set([...rows.bare, ...rows.quenby].flatMap((r) => Object.keys(r.memory.byRole)))].sort();

const f = (x, d) => (Number.isFinite(x) ? x.toFixed(d) : '-');
const lines = [];
// One figure: the median of the runs, and their lowest and highest.
const cell = (xs, digits) => {
  const [low, high] = spread(xs);
  return `${f(median(xs), digits).padStart(9)} ${(Number.isFinite(low) ? `${f(low, digits)}-${f(high, digits)}` : '').padEnd(13)}`;
};
const row = (name, app, bare, digits, target = '') => {
  const a = median(app);
  const b = median(bare);
  const ratio = Number.isFinite(a) && Number.isFinite(b) && b > 0 ? (a / b).toFixed(2) : '-';
  lines.push(`${name.padEnd(48)}${cell(app, digits)}${cell(bare, digits)}${ratio.padStart(6)}  ${target}`);
};
const none = [];
const both = (name, get, digits, target) => row(name, values('quenby', get), values('bare', get), digits, target);
lines.push(`median (lowest-highest) of ${runs} runs`.padEnd(48) + 'Quenby'.padStart(9) + ''.padEnd(14) + 'bare'.padStart(9) +
  ''.padEnd(14) + 'ratio'.padStart(6) + '  target');
// Both columns at the same moment of the page: its first frame with the keypad (Quenby's mark)
// and the bare page's first frame (its mark).
row('start to idle keypad frame / bare first frame (ms)', values('quenby', (r) => r.shownMs), values('bare', (r) => r.shownMs), 0, '<= 1.25');
row('  the same, bare first contentful paint (ms)', values('quenby', (r) => r.shownMs), values('bare', (r) => r.firstPaintMs), 0);
// Where Quenby's start-up goes: its own trace, then the page's navigation timing.
for (const [phase, what] of [['main', 'main() entered'], ['app-object', 'application object made'], ['setup', 'page requested, setup begins'],
  ['engine-started', 'SIP engine started'], ['setup-done', 'setup done'], ['event-loop', 'event loop runs'], ['page-loaded', 'page loaded (load event)']]) {
  row(`  start to ${what} (ms)`, values('quenby', (r) => r.phases[phase] ?? NaN), none, 0);
}
both('  start to the document\'s time origin (ms)', (r) => r.originMs, 0);
both('  start to document parsed (ms)', (r) => r.parsedMs, 0);
both('  start to load event (ms)', (r) => r.loadedMs, 0);
// Chromium reports no paint timing for a page that was hidden before its first paint, as
// Quenby's is while it loads behind the engine's start-up: then the column shows "-".
both('start to first contentful paint (ms)', (r) => r.fcpMs, 0);
both('start to first answered command (ms)', (r) => r.startMs, 0, '< 1.3');
row('page JavaScript, raw (KiB)', [scripts.raw / 1024], none, 1);
row('page JavaScript, gzip -9 (KiB)', [scripts.gzip / 1024], none, 1);
row('largest chunk, raw (KiB)', [scripts.largest.raw / 1024], none, 1, scripts.largest.name);
row('largest chunk, gzip -9 (KiB)', [scripts.largest.gzip / 1024], none, 1);
row('JavaScript files', [scripts.count], none, 0);
both(`PSS of the tree after ${options.idle} s idle (MiB)`, (r) => r.memory.pss, 1, '<= 1.2');
both('  the same, as if alone on the machine (MiB)', (r) => r.memory.alone, 1, '<= 1.2');
for (const r of roles) {
  both(`  PSS of ${r} processes (MiB)`, (x) => x.memory.byRole[r] ?? 0, 1);
  both(`    of which anonymous (MiB)`, (x) => x.memory.anonByRole[r] ?? 0, 1);
}
// Where the browser process's extra memory lies: the mappings with the largest difference.
const mappings = [...new Set([...rows.bare, ...rows.quenby].flatMap((r) => Object.keys(r.memory.browserByMapping ?? {})))];
const mappingDelta = (name) => median(values('quenby', (x) => x.memory.browserByMapping[name] ?? 0)) -
  median(values('bare', (x) => x.memory.browserByMapping[name] ?? 0));
for (const name of mappings.sort((a, b) => Math.abs(mappingDelta(b)) - Math.abs(mappingDelta(a))).slice(0, 10)) {
  both(`    browser: ${name.slice(0, 30)} (MiB)`, (x) => x.memory.browserByMapping[name] ?? 0, 1);
}
both('  anonymous, all processes (MiB)', (r) => r.memory.anon, 1);
both('  file-backed, all processes (MiB)', (r) => r.memory.file, 1);
both('  shared memory, all processes (MiB)', (r) => r.memory.shmem, 1);
both('page JS heap used (MiB)', (r) => r.jsHeapUsedMiB, 2);
both('page JS heap total (MiB)', (r) => r.jsHeapTotalMiB, 2);
both('page DOM nodes', (r) => r.nodes, 0);
both(`CPU over ${options.idle} s idle (% of a core)`, (r) => r.cpuPercent, 2, 'Quenby <= 0.3');
both('processes in the tree', (r) => r.processes, 0);
row('app_version round trip p50 (ms)', values('quenby', (r) => r.roundTrip.p50), none, 3, '< 1');
row('app_version round trip p95 (ms)', values('quenby', (r) => r.roundTrip.p95), none, 3, '< 3');
if (callRuns.length) {
  const all = callRuns.flatMap((c) => c.calls.map((x) => x.frameMs));
  lines.push('INVITE to incoming screen frame, under X11 (ms)');
  row('  first call after --minimized', callRuns.map((c) => c.first.frameMs), none, 1, '< 60');
  row('    of which INVITE to the event in the page', callRuns.map((c) => c.first.eventMs), none, 1);
  row('    of which INVITE to screen in the page', callRuns.map((c) => c.first.inDomMs), none, 1);
  row(`  next ${options.calls} calls, p50`, callRuns.map((c) => c.p50), none, 1, '< 60');
  row(`  next ${options.calls} calls, max`, callRuns.map((c) => c.max), none, 1, '< 60');
  row('    INVITE to the event in the page, p50', callRuns.map((c) => median(c.calls.slice(1).map((x) => x.eventMs))), none, 1);
  row('    INVITE to screen in the page, p50', callRuns.map((c) => median(c.calls.slice(1).map((x) => x.inDomMs))), none, 1);
  lines.push(`  every call of every run: max ${f(Math.max(...all), 1)} ms, ${all.filter((x) => x >= 60).length} of ${all.length} at 60 ms or more`);
} else {
  lines.push('incoming calls not measured: Xvfb, sipp or ss is missing');
}
const polled = rows.quenby.filter((r) => !r.marked).length;
const late = rows.quenby.filter((r) => !r.marked && r.alreadyShown).length;
if (polled) {
  lines.push(`note: in ${polled} of ${runs} runs the page set no "keypad-first-frame" mark: its time was polled after attaching,`,
    `      and in ${late} of them the keypad was already shown then: that time is an upper bound.`);
}
console.log(lines.join('\n'));
if (options.json) fs.writeFileSync(options.json, JSON.stringify({ scripts, rows, callRuns }, null, 2));
