// The desktop application beside a bare Qt WebEngine window from the same Qt build (the floor):
// time from process start to the page's first answered command, the round trip of 1000
// app_version calls through the real bridge, PSS of the whole process tree after 10 s idle and
// the CPU it used over 10 s idle. A measurement, not a test.
//
// usage (inside scripts/test-sandbox.sh, with builds without sanitizers):
//   node bench/app_bench.mjs --app build/bench/src/quenby --bare build/bench/bench/bare_webengine [--runs 3]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const CDP = createRequire(path.join(here, '../ui/package.json'))('chrome-remote-interface');
const options = { runs: '3' };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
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
  return pids.map((pid) => ({ pid, cpu: parents.get(pid)?.cpu ?? 0 }));
}

function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch {}
  }
  return total;
}

async function measure(kind) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `quenby-bench-${kind}-`));
  const env = { ...process.env, QT_QPA_PLATFORM: 'offscreen', HOME: root, XDG_DATA_HOME: `${root}/data`,
    XDG_CONFIG_HOME: `${root}/config`, XDG_CACHE_HOME: `${root}/cache`, XDG_RUNTIME_DIR: `${root}/run` };
  fs.mkdirSync(`${root}/run`, { mode: 0o700 });
  // No sound device: ALSA's null device has no clock, so the media stack would spin on it.
  const port = await freePort();
  let command;
  if (kind === 'quenby') {
    env.QUENBY_REMOTE_DEBUGGING_PORT = String(port);
    command = options.app;
  } else {
    env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`;
    command = options.bare;
  }
  const startedAt = Date.now();
  const child = spawn(command, [], { env, stdio: 'ignore' });
  let target;
  for (;;) {
    try {
      target = (await CDP.List({ host: '127.0.0.1', port })).find((t) => t.type === 'page');
      if (target) break;
    } catch {}
    await sleep(20);
  }
  const client = await CDP({ host: '127.0.0.1', port, target });
  const evaluate = async (expression) =>
    (await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true })).result.value;
  let readyAt;
  for (;;) {
    readyAt = await evaluate(`(() => { const m = performance.getEntriesByName('quenby:first-answer')[0];
      return m ? performance.timeOrigin + m.startTime : null; })()`);
    if (readyAt) break;
    await sleep(20);
  }
  const result = { startMs: readyAt - startedAt };
  if (kind === 'quenby') {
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
  await sleep(10000);
  const before = tree(child.pid);
  const t0 = process.hrtime.bigint();
  await sleep(10000);
  const after = tree(child.pid);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpuBefore = new Map(before.map((p) => [p.pid, p.cpu]));
  const used = after.reduce((sum, p) => sum + (p.cpu - (cpuBefore.get(p.pid) ?? 0)), 0) / ticks;
  result.cpuPercent = (100 * used) / seconds;
  result.pssMiB = pssKiB(after.map((p) => p.pid)) / 1024;
  result.processes = after.length;
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  fs.rmSync(root, { recursive: true, force: true });
  return result;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const runs = Number(options.runs);
const rows = { bare: [], quenby: [] };
for (let i = 0; i < runs; i++) {
  rows.bare.push(await measure('bare'));
  rows.quenby.push(await measure('quenby'));
}
const summary = (list) => ({
  startMs: median(list.map((r) => r.startMs)),
  pssMiB: median(list.map((r) => r.pssMiB)),
  cpuPercent: median(list.map((r) => r.cpuPercent)),
  processes: median(list.map((r) => r.processes))
});
const bare = summary(rows.bare);
const app = summary(rows.quenby);
const p50 = median(rows.quenby.map((r) => r.roundTrip.p50));
const p95 = median(rows.quenby.map((r) => r.roundTrip.p95));
const f = (x, d = 1) => x.toFixed(d);
console.log(`median of ${runs} runs each          bare window    Quenby    ratio   target`);
console.log(`start to first answer (ms)      ${f(bare.startMs, 0).padStart(11)} ${f(app.startMs, 0).padStart(9)} ${f(app.startMs / bare.startMs, 2).padStart(7)}   < 1.3`);
console.log(`PSS after 10 s idle (MiB)       ${f(bare.pssMiB).padStart(11)} ${f(app.pssMiB).padStart(9)} ${f(app.pssMiB / bare.pssMiB, 2).padStart(7)}   < 1.15`);
console.log(`CPU over 10 s idle (% of a core)${f(bare.cpuPercent, 2).padStart(11)} ${f(app.cpuPercent, 2).padStart(9)}           < 1`);
console.log(`processes in the tree           ${String(bare.processes).padStart(11)} ${String(app.processes).padStart(9)}`);
console.log(`app_version round trip (ms)     p50 ${f(p50, 3)} (< 1)   p95 ${f(p95, 3)} (< 3)`);
