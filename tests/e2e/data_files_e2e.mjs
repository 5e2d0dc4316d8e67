// Odd entries in place of "settings.json", met through the running application's bridge: a
// symbolic link to a file outside the data folder that is not a settings file, and a folder
// holding files. The application starts on the default settings and shows its keypad; a
// settings_set then answers null, the settings come back from settings_get and from the file
// at the next start, the file outside is untouched, and the link or the folder is kept beside
// the new file.
//
// usage: node data_files_e2e.mjs --app <quenby> --shots <folder>
import fs from 'node:fs';
import path from 'node:path';
import {
  attach as attachPage, check, main, makeUser, parseOptions, startApp, until,
} from './support.mjs';

const options = parseOptions(['app', 'shots']);
const appIdentifier = 'org.quenby.softphone';

async function attach(port) {
  const page = await attachPage(port, { shots: options.shots, prefix: 'data-files', timeoutMs: 120000 });
  await until('the bridge', async () => (await page.evaluate('typeof window.__QUENBY__?.invoke')) === 'function', 60000);
  const invoke = async (command, args = {}) => {
    const answer = await page.evaluate(`window.__QUENBY__.invoke(${JSON.stringify(command)}, ${JSON.stringify(JSON.stringify(args))})
      .then((text) => ({ ok: true, text }), (error) => ({ ok: false, text: String(error) }))`);
    return { ok: answer.ok, value: answer.ok ? JSON.parse(answer.text) : answer.text };
  };
  return { ...page, invoke };
}

// Every entry below `dir`: its kind and bytes (a file) or target (a link).
function snapshot(dir) {
  const entries = {};
  const walk = (at) => {
    for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
      const full = path.join(at, entry.name);
      const name = path.relative(dir, full);
      if (entry.isSymbolicLink()) entries[name] = `link to ${fs.readlinkSync(full)}`;
      else if (entry.isDirectory()) {
        entries[name] = 'folder';
        walk(full);
      } else entries[name] = `file ${fs.readFileSync(full, 'latin1')}`;
    }
  };
  walk(dir);
  return JSON.stringify(entries);
}

const cases = [
  {
    name: 'link',
    plant(user, data) {
      const outside = path.join(user.base, 'outside');
      fs.mkdirSync(outside);
      fs.writeFileSync(path.join(outside, 'passwd'), 'root:x:0:0:root:/root:/bin/bash\n');
      fs.symlinkSync(path.join(outside, 'passwd'), path.join(data, 'settings.json'));
      return outside;
    },
    kept(aside) {
      return fs.lstatSync(aside).isSymbolicLink() && fs.readlinkSync(aside).endsWith(path.join('outside', 'passwd'));
    },
  },
  {
    name: 'folder',
    plant(user, data) {
      const outside = path.join(user.base, 'outside');
      fs.mkdirSync(outside);
      fs.writeFileSync(path.join(outside, 'untouched'), 'x');
      fs.mkdirSync(path.join(data, 'settings.json', 'inner'), { recursive: true });
      fs.writeFileSync(path.join(data, 'settings.json', 'inner', 'kept.txt'), 'kept');
      return outside;
    },
    kept(aside) {
      return fs.lstatSync(aside).isDirectory() && fs.readFileSync(path.join(aside, 'inner', 'kept.txt'), 'utf8') === 'kept';
    },
  },
];

async function scenario() {
  for (const c of cases) {
    const user = makeUser(`data-${c.name}`);
    const data = path.join(user.dirs.data, appIdentifier);
    fs.mkdirSync(data, { recursive: true });
    const outside = c.plant(user, data);
    const before = snapshot(outside);

    let run = await startApp(options.app, user);
    let page = await attach(run.debugPort);
    await until('the window to show', async () => (await page.evaluate('document.visibilityState')) === 'visible', 60000);
    await page.screenshot(`${c.name}-keypad`);
    const current = await page.invoke('settings_get');
    check(current.ok && current.value.ice === false && current.value.micVolume === 1,
      `${c.name}: the application runs on the default settings (${JSON.stringify(current)})`);
    const changed = { ...current.value, ice: true, stunServer: 'stun.example.org' };
    const set = await page.invoke('settings_set', { settings: changed });
    check(set.ok && set.value === null, `${c.name}: settings_set answers null (${JSON.stringify(set)})`);
    const again = await page.invoke('settings_set', { settings: { ...changed, presence: true } });
    check(again.ok && again.value === null, `${c.name}: a second settings_set answers null too (${JSON.stringify(again)})`);
    const reread = await page.invoke('settings_get');
    check(reread.ok && reread.value.ice === true && reread.value.presence === true,
      `${c.name}: settings_get gives back what was set (${JSON.stringify(reread.value)})`);

    check(snapshot(outside) === before, `${c.name}: nothing outside the data folder changed (${snapshot(outside)})`);
    const file = path.join(data, 'settings.json');
    check(fs.lstatSync(file).isFile(), `${c.name}: settings.json is now a regular file`);
    const aside = fs.readdirSync(data).filter((n) => n.startsWith('settings.json.unreadable-'));
    check(aside.length === 1 && c.kept(path.join(data, aside[0])), `${c.name}: the old entry is kept beside it (${aside})`);

    page.invoke('exit_app').catch(() => {});
    check((await run.exited()).code === 0, `${c.name}: the application ends`);
    run = await startApp(options.app, user);
    page = await attach(run.debugPort);
    const restarted = await page.invoke('settings_get');
    check(restarted.ok && restarted.value.ice === true && restarted.value.stunServer === 'stun.example.org',
      `${c.name}: the settings are there at the next start (${JSON.stringify(restarted.value)})`);
    page.invoke('exit_app').catch(() => {});
    check((await run.exited()).code === 0, `${c.name}: the application ends`);
  }
}

main(scenario);
