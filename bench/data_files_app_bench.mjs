// The application's start with a data folder of its own files against one where a data file is
// 50 MiB of unterminated nesting: time from the process start to the idle keypad (dial field and
// keys laid out) and the main process's peak resident memory (VmHWM) once it is shown. Runs
// alternate between the two; medians are printed. A measurement, not a test.
//
// usage (inside scripts/test-sandbox.sh, with a build without sanitizers):
//   node bench/data_files_app_bench.mjs --app build/e2e/src/quenby [--runs 3] [--file settings.json]
import fs from 'node:fs';
import path from 'node:path';
import { attach, makeUser, root, startApp, until } from '../tests/e2e/support.mjs';

const options = { runs: '3', file: 'settings.json' };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!options.app) {
  console.error('usage: node bench/data_files_app_bench.mjs --app <quenby> [--runs N] [--file <data file>]');
  process.exit(2);
}
const appIdentifier = 'org.quenby.softphone';

const keypadShown = `(() => { const laid = (el) => { if (!el) return false; const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden'; };
  if (!laid(document.querySelector('[data-testid="dial"]'))) return false;
  for (const k of '0123456789') if (!laid(document.querySelector('[data-testid="key-' + k + '"]'))) return false;
  return true; })()`;

const peakMiB = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

async function once(nested) {
  const user = makeUser(nested ? 'nested' : 'ordinary');
  const data = path.join(user.dirs.data, appIdentifier);
  fs.mkdirSync(data, { recursive: true });
  if (nested) fs.writeFileSync(path.join(data, options.file), '['.repeat(50 * 1024 * 1024));
  const startedAt = performance.now();
  const run = await startApp(options.app, user);
  const page = await attach(run.debugPort, { shots: null, prefix: 'bench', timeoutMs: 120000 });
  await until('the idle keypad', async () => {
    try {
      return await page.evaluate(keypadShown);
    } catch {
      return false; // the page's document is still being replaced
    }
  }, 120000);
  const shownMs = performance.now() - startedAt;
  const peak = peakMiB(run.child.pid);
  page.evaluate(`window.__QUENBY__.invoke('exit_app', '{}')`).catch(() => {});
  await run.exited();
  fs.rmSync(user.base, { recursive: true, force: true });
  return { shownMs, peak };
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const results = { ordinary: [], nested: [] };
for (let i = 0; i < Number(options.runs); i += 1) {
  results.ordinary.push(await once(false));
  results.nested.push(await once(true));
}
const ordinary = { ms: median(results.ordinary.map((r) => r.shownMs)), peak: median(results.ordinary.map((r) => r.peak)) };
const nested = { ms: median(results.nested.map((r) => r.shownMs)), peak: median(results.nested.map((r) => r.peak)) };
console.log(`data folder                         start to idle keypad (ms)   peak of the main process (MiB)`);
console.log(`ordinary files                      ${ordinary.ms.toFixed(0).padStart(10)}                  ${ordinary.peak.toFixed(1).padStart(8)}`);
console.log(`${(options.file + ' 50 MiB nested').padEnd(36)}${nested.ms.toFixed(0).padStart(10)} (x${(nested.ms / ordinary.ms).toFixed(2)})         ${nested.peak.toFixed(1).padStart(8)} (${(nested.peak - ordinary.peak >= 0 ? '+' : '')}${(nested.peak - ordinary.peak).toFixed(1)})`);
fs.rmSync(root, { recursive: true, force: true });
process.exit(0);
