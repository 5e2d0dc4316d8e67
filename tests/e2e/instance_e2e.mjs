// The single instance around its edges, driven as a person would: Ctrl+Q and at once a link
// start (the new start waits for the old instance to end and becomes the phone, the link in its
// dial field); a link start while the first instance is still starting, before its page listens
// (the link reaches the dial field, also started hidden, and wins over the first start's own
// link); and a runtime
// folder too long for a socket address (a second start still hands over).
//
// usage: node instance_e2e.mjs --app <quenby> --shots <folder>
import fs from 'node:fs';
import path from 'node:path';
import {
  attach as attachPage, check, expect, main, makeUser, parseOptions, sleep, startApp, until,
} from './support.mjs';

const options = parseOptions(['app', 'shots']);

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

await main(async () => {
  await restartScenario();
  await startingScenario();
  await longRuntimeScenario();
});
