// Ringtones whose file names hold printf directives, driven through the real application over
// the web engine's remote-debugging protocol on 127.0.0.1: each is set through the page's bridge
// as the Settings sheet saves it and the phone keeps running; Ctrl+Q ends it normally, and the
// next start shows the window, names the file in the Settings sheet and rings for a sipp caller
// on 127.0.0.1, who is declined from the incoming-call screen.
//
// usage: node ringtone_e2e.mjs --app <quenby> --peers <tests/peers> --shots <folder>
import fs from 'node:fs';
import path from 'node:path';
import {
  attach as attachPage, check, expect, finished, freeUdpPort, main, makeUser, parseOptions, root, sipp, startApp, until, writeWav,
} from './support.mjs';

const options = parseOptions(['app', 'peers', 'shots']);

// The application started for `user`, its page attached and its window shown.
async function start(user, shot) {
  const app = await startApp(options.app, user);
  const page = await attachPage(app.debugPort, { shots: options.shots, prefix: 'ringtone' });
  await expect('the window shows', async () => (await page.evaluate('document.visibilityState')) === 'visible', 60000);
  await expect('the keypad shows', () => page.exists('dial'), 30000);
  await page.screenshot(shot);
  const invoke = (name, args = {}) => page.evaluate(`window.__QUENBY__.invoke(${JSON.stringify(name)}, ${JSON.stringify(JSON.stringify(args))})
    .then((text) => ({ ok: true, value: JSON.parse(text) }), (error) => ({ ok: false, value: String(error) }))`);
  return { app, page, invoke };
}

// Ctrl+Q: the application must end by itself with status 0, not by a signal.
async function quit({ app, page }, what) {
  page.quit();
  const ended = await app.exited(30000);
  check(ended.code === 0 && ended.signal === null, `${what}: Ctrl+Q ends the application normally (${JSON.stringify(ended)})`);
  if (ended.code !== 0) console.log(app.stderr.slice(-3000));
}

async function run() {
  const files = fs.mkdtempSync(path.join(root, 'files-'));
  const user = makeUser('ringtone');
  let phone = await start(user, 'first-start');

  for (const [index, name] of ['100% loud.wav', '%s%s%s%n%n%n.wav'].entries()) {
    const file = path.join(files, name);
    writeWav(file);

    const current = await phone.invoke('settings_get');
    check(current.ok, `settings_get answers (${JSON.stringify(current)})`);
    const set = await phone.invoke('settings_set', { settings: { ...current.value, ringtone: file } })
      .catch(async (e) => ({ ok: false, value: `${e.message}; the phone ended with ${JSON.stringify(await phone.app.exited(5000))}` }));
    check(set.ok && set.value === null, `settings_set with the ringtone "${name}" answers null (${JSON.stringify(set)})`);
    check(phone.app.child.exitCode === null && phone.app.child.signalCode === null, `the phone is still running after "${name}" was set`);

    await quit(phone, `with the ringtone "${name}"`);

    // The next start finds the ringtone and rings with it.
    phone = await start(user, `restart-${index}`);
    if (!check(!/could not apply/.test(phone.app.stderr), `the start applies the ringtone "${name}" without complaint`)) {
      console.log(phone.app.stderr.slice(-2000));
    }
    const reread = await phone.invoke('settings_get');
    check(reread.ok && reread.value.ringtone === file, `after a restart the ringtone is still "${name}" (${JSON.stringify(reread.value?.ringtone)})`);
    // The Settings sheet names the file.
    await phone.page.click('menu-button');
    await until('the menu', () => phone.page.exists('menu'), 5000);
    await until('the menu to settle', () => phone.page.evaluate(`document.getAnimations().every((a) => a.playState !== 'running')`), 5000);
    await phone.page.click('menu-settings');
    const shown = () => phone.page.evaluate(`document.querySelector('[data-testid="settings-sheet"] .ringtone .file')?.textContent ?? null`);
    await expect(`the Settings sheet names the ringtone "${name}"`, async () => (await shown()) === name, 20000);
    await phone.page.evaluate(`document.querySelector('[data-testid="settings-sheet"] .ringtone')?.scrollIntoView()`);
    await phone.page.screenshot(`sheet-${index}`);
    await phone.page.press('Escape', 27);
    await until('the sheet to close', async () => !(await phone.page.exists('settings-sheet')), 5000);

    const caller = sipp(options.peers, 'media_uac_incoming.xml', await freeUdpPort(), { extra: ['-s', 'quenby'], remote: await phone.app.sipAddress() });
    if (!(await expect('the incoming-call screen shows the caller', async () => (await phone.page.text('incoming-name')) === 'caller'))) {
      console.log(caller.errors(), caller.messages().slice(-3000));
    }
    await phone.page.screenshot(`incoming-${index}`);
    await phone.page.click('incoming-decline');
    await finished(caller, 'the caller rang and was declined');
    await expect('the keypad comes back', () => phone.page.exists('dial'), 10000);
    check(phone.app.child.exitCode === null, `the phone is still running after ringing with "${name}"`);
  }
  await quit(phone, 'at the end');
}

await main(run);
