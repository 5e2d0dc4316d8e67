// The desktop application beside a bare Qt WebEngine window from the same Qt build (the floor),
// both offscreen, 320 x 568, with the same Chromium settings and the same waits:
// - time from process start to the page's first answered command, and to the idle keypad
//   shown (dial field and keys laid out, then one frame), against the bare page's first paint;
// - the page's JavaScript as built into the executable: raw and gzip, total and largest chunk;
// - PSS of the whole process tree after 10 s idle, both programs idling side by side and read
//   at the same moments, by process (browser, renderer, GPU, zygote, utility) and by kind
//   (anonymous, file), with an estimate as if each were alone, and the page's JavaScript heap
//   and DOM size;
// - the CPU the tree used over 10 s idle and, last, the round trip of 1000 app_version calls.
// A measurement, not a test: it prints a table of medians and fails only when it cannot measure.
//
// usage (inside scripts/test-sandbox.sh, with builds without sanitizers), e.g. after
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo \
//     -DPJPROJECT_PKGCONFIG_DIR="$(scripts/bootstrap.sh | tail -n1)"
//   cmake --build build/bench -j4 --target quenby bare_webengine
//   scripts/test-sandbox.sh node bench/app_bench.mjs ... as below:
//   node bench/app_bench.mjs --app build/bench/src/quenby --bare build/bench/bench/bare_webengine
//        [--page build/bench/ui/page] [--runs 3] [--idle 10] [--json out.json] [--screenshot shot.png]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const CDP = createRequire(path.join(here, '../ui/package.json'))('chrome-remote-interface');
const options = { runs: '3', idle: '10' };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!options.app || !options.bare) {
  console.error('usage: node bench/app_bench.mjs --app <quenby> --bare <bare_webengine> [--page <dir>] [--runs N] [--idle S] [--json F] [--screenshot F]');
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
  for (const { pid, role: r } of processes) {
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
      if (!header || header[3] === '0' || /^(\/memfd:|\/dev\/|SYSV)/.test(header[4])) continue;
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(block)?.[1] ?? 0);
      const key = `${header[2]} ${header[3]} ${header[1]}`;
      filePages.set(key, Math.max(filePages.get(key) ?? 0, field('Rss') - field('Anonymous')));
    }
  }
  let fileOnce = 0;
  for (const kib of filePages.values()) fileOnce += kib;
  return { ...total, alone: total.anon + total.shmem + fileOnce / 1024, byRole, anonByRole };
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
    command = options.app;
  } else {
    env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`;
    command = options.bare;
  }
  const startedAt = performance.timeOrigin + performance.now();
  const child = spawn(command, [], { env, stdio: 'ignore' });
  const run = { kind, root, port, child, result: {} };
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
      shownMs: shown.shownAt - startedAt,
      alreadyShown: shown.alreadyShown, attachedAt, shown, originMs: shown.origin - startedAt,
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

const median = (xs) => {
  const sorted = [...xs].filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const runs = Number(options.runs);
const scripts = pageScripts(options.page);
const rows = { bare: [], quenby: [] };
for (let i = 0; i < runs; i++) {
  const { bare, quenby } = await measure(i % 2 ? ['quenby', 'bare'] : ['bare', 'quenby']);
  rows.bare.push(bare);
  rows.quenby.push(quenby);
}
const pick = (kind, get) => median(rows[kind].map(get));
const roles = [...new Set([...rows.bare, ...rows.quenby].flatMap((r) => Object.keys(r.memory.byRole)))].sort();

const f = (x, d) => (Number.isFinite(x) ? x.toFixed(d) : '-');
const lines = [];
const row = (name, app, bare, digits, target = '') => {
  const ratio = Number.isFinite(app) && Number.isFinite(bare) && bare > 0 ? (app / bare).toFixed(2) : '-';
  lines.push(`${name.padEnd(44)}${f(app, digits).padStart(10)}${f(bare, digits).padStart(10)}${ratio.padStart(8)}  ${target}`);
};
const both = (name, get, digits, target) => row(name, pick('quenby', get), pick('bare', get), digits, target);
lines.push(`${'median of ' + runs + ' runs'}`.padEnd(44) + 'Quenby'.padStart(10) + 'bare'.padStart(10) + 'ratio'.padStart(8) + '  target');
// The bare page has nothing to wait for: its first contentful paint, else its load event.
row('start to idle keypad / bare first paint (ms)', pick('quenby', (r) => r.shownMs), pick('bare', (r) => r.firstPaintMs), 0);
// Chromium reports no paint timing for a page that was hidden before its first paint, as
// Quenby's is while it loads behind the engine's start-up: then the column shows "-".
both('start to first contentful paint (ms)', (r) => r.fcpMs, 0);
both('start to document parsed (ms)', (r) => r.parsedMs, 0);
both('start to first answered command (ms)', (r) => r.startMs, 0, '< 1.3');
row('page JavaScript, raw (KiB)', scripts.raw / 1024, NaN, 1);
row('page JavaScript, gzip -9 (KiB)', scripts.gzip / 1024, NaN, 1);
row('largest chunk, raw (KiB)', scripts.largest.raw / 1024, NaN, 1, scripts.largest.name);
row('largest chunk, gzip -9 (KiB)', scripts.largest.gzip / 1024, NaN, 1);
row('JavaScript files', scripts.count, NaN, 0);
both(`PSS of the tree after ${options.idle} s idle (MiB)`, (r) => r.memory.pss, 1, '< 1.15');
both('  the same, as if alone on the machine (MiB)', (r) => r.memory.alone, 1, '< 1.15');
for (const r of roles) {
  both(`  PSS of ${r} processes (MiB)`, (x) => x.memory.byRole[r] ?? 0, 1);
  both(`    of which anonymous (MiB)`, (x) => x.memory.anonByRole[r] ?? 0, 1);
}
both('  anonymous, all processes (MiB)', (r) => r.memory.anon, 1);
both('  file-backed, all processes (MiB)', (r) => r.memory.file, 1);
both('  shared memory, all processes (MiB)', (r) => r.memory.shmem, 1);
both('page JS heap used (MiB)', (r) => r.jsHeapUsedMiB, 2);
both('page JS heap total (MiB)', (r) => r.jsHeapTotalMiB, 2);
both('page DOM nodes', (r) => r.nodes, 0);
both(`CPU over ${options.idle} s idle (% of a core)`, (r) => r.cpuPercent, 2, 'Quenby < 1');
both('processes in the tree', (r) => r.processes, 0);
const p50 = pick('quenby', (r) => r.roundTrip.p50);
const p95 = pick('quenby', (r) => r.roundTrip.p95);
lines.push(`app_version round trip (ms): p50 ${f(p50, 3)} (< 1), p95 ${f(p95, 3)} (< 3)`);
const late = rows.quenby.filter((r) => r.alreadyShown).length;
if (late) {
  lines.push(`note: in ${late} of ${runs} runs the keypad was already shown when the bench attached: then its time is`,
    '      an upper bound (the debugging protocol answers only once Quenby\'s event loop runs, as its page does),',
    '      and "document parsed" (DOMContentLoaded) is the lower one: the keypad is drawn by scripts that run after it.');
}
console.log(lines.join('\n'));
if (options.json) fs.writeFileSync(options.json, JSON.stringify({ scripts, rows }, null, 2));
