// Settings, backups and restarts, driven through the window as a person would: the application
// runs on an X server of the test's own (Xvfb, xcb platform) so that its real file dialogs show;
// they are found by their titles and answered with xdotool, typing a path and pressing Return.
// The page is driven over the web engine's remote-debugging protocol on 127.0.0.1.
//
// 1. Levels, codec order, a ticked box and a WAV ringtone chosen in the Settings sheet survive a
//    restart (Ctrl+Q, then the same user folders again): the sheet shows them, the back end
//    reports them and the engine lists the codecs in the saved order.
// 2. Export, then changes (a contact renamed and one deleted, other settings), then Import: the
//    info lines read "Saved to <file>" and "Imported 2 contacts, settings", and the contacts and
//    settings are back, also after a further restart.
// 3. The ringtone's "Reset" goes back to "Built-in ring".
//
// usage: node settings_e2e.mjs --app <quenby> --shots <folder>
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  attach as attachPage, check, expect, main, makeUser, parseOptions, root, sleep, startApp, startXvfb, until, writeWav,
} from './support.mjs';

const options = parseOptions(['app', 'shots']);
const attach = (port) => attachPage(port, { shots: options.shots, prefix: 'settings' });

let x; // the X server
const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8' }).trim();
const xWindows = (title) => {
  try {
    // The window's name is the dialog's title, with the application's name added after a dash
    // once the dialog has settled.
    return xdotool('search', '--onlyvisible', '--name', `^${title}( |$)`).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool answers 1 when nothing matches
  }
};
function shootDisplay(name) {
  try {
    execFileSync('import', ['-window', 'root', path.join(options.shots, `settings-${name}.png`)], { env: { ...process.env, DISPLAY: x.display } });
  } catch (e) {
    console.log(`note: no capture of the X display (${e.message})`);
  }
}

// The file dialog titled `title` once it shows, with the keyboard given to it. A window just
// mapped may not take keys at once, so a moment passes first; the callers retry besides.
async function focusDialog(title) {
  const id = await until(`the file dialog "${title}"`, () => xWindows(title)[0], 30000);
  await sleep(300);
  xdotool('windowfocus', '--sync', id);
  return id;
}
const dialogClosed = async (title, timeoutMs) => {
  try {
    await until(`the dialog "${title}" to close`, () => xWindows(title).length === 0, timeoutMs);
    return true;
  } catch {
    return false;
  }
};

// A click in the dialog's file name field (the wide field above "Files of type", 54 pixels above
// the dialog's lower edge) after giving the dialog the keyboard. False when the dialog is gone.
function clickFileNameField(id) {
  try {
    const geometry = xdotool('getwindowgeometry', id);
    const [width, height] = /Geometry: (\d+)x(\d+)/.exec(geometry).slice(1).map(Number);
    xdotool('windowfocus', '--sync', id);
    xdotool('mousemove', '--window', id, String(Math.round(width / 2)), String(height - 54), 'click', '1');
    return true;
  } catch {
    return false;
  }
}

// Answers the file dialog titled `title` as a person would: a click in the file name field, its
// text selected and replaced by the full path, and Return. A second Return may be needed when the field's
// completion list took the first; when keys were lost (the main window may take the keyboard
// back while the dialog comes up), all again.
async function answerFileDialog(title, file, shot = null) {
  const id = await focusDialog(title);
  for (let round = 0; round < 3; round += 1) {
    if (!clickFileNameField(id)) return true;
    xdotool('key', '--clearmodifiers', 'ctrl+a');
    xdotool('type', '--delay', '10', file);
    if (shot && round === 0) shootDisplay(shot);
    for (let attempt = 0; attempt < 2; attempt += 1) {
      xdotool('key', '--clearmodifiers', 'Return');
      if (await dialogClosed(title, 6000)) return true;
    }
  }
  shootDisplay(`stuck-${title.replace(/\W+/g, '-')}`);
  return check(false, `the file dialog "${title}" took the path ${file}`);
}

// Closes the file dialog titled `title` with Escape, as a person who changed their mind.
async function cancelFileDialog(title) {
  const id = await focusDialog(title);
  for (let attempt = 0; attempt < 3; attempt += 1) {
    if (!clickFileNameField(id)) return true;
    xdotool('key', '--clearmodifiers', 'Escape');
    if (await dialogClosed(title, 6000)) return true;
  }
  return check(false, `Escape closes the file dialog "${title}"`);
}

const near = (a, b) => typeof a === 'number' && Math.abs(a - b) < 1e-4;
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The page's helpers for this test: elements without a test id are found by what a person sees
// (a label's text, a button's tooltip) and clicked through a selector built from their place.
function helpers(page) {
  const sheet = '[data-testid="settings-sheet"]';
  const locate = (finder) => page.evaluate(`(() => { let e = (${finder})(); if (!e) return null; const parts = [];
    while (!e.hasAttribute('data-testid')) { parts.unshift(':nth-child(' + ([...e.parentElement.children].indexOf(e) + 1) + ')'); e = e.parentElement; }
    return '[data-testid="' + e.getAttribute('data-testid') + '"]' + parts.map((p) => ' > ' + p).join(''); })()`);
  // Sheets rise and fade in: a click waits until nothing moves, or it lands beside its target.
  const calm = () => until('the page to stop moving', () => page.evaluate(`document.getAnimations().every((a) => a.playState !== 'running')`), 5000);
  const clickFound = async (finder, what) => {
    await calm();
    const selector = await locate(finder);
    if (!selector) throw new Error(`nothing to click: ${what}`);
    await page.clickAt(selector, what);
  };
  const ctrl = (key, code) => page.press(key, code, 2);
  const invoke = (name, args = {}) => page.evaluate(`window.__QUENBY__.invoke(${JSON.stringify(name)}, ${JSON.stringify(JSON.stringify(args))})
    .then((text) => JSON.parse(text))`);

  // What the Settings sheet shows.
  const view = () => page.evaluate(`(() => { const s = document.querySelector('${sheet}'); if (!s) return null;
    const boxes = {}; for (const l of s.querySelectorAll('label.tick')) if (!l.closest('.codec')) boxes[l.textContent.trim()] = l.querySelector('input').checked;
    return {
      levels: [...s.querySelectorAll('.levelhead')].map((e) => e.lastElementChild.textContent),
      sliders: ['micVolume', 'speakerVolume'].map((k) => Number(s.querySelector('#set-' + k).value)),
      ringtone: s.querySelector('.ringtone .file')?.textContent ?? null,
      ringtoneTip: s.querySelector('.ringtone .file')?.title || null,
      ringtoneButtons: [...s.querySelectorAll('.ringtone button')].map((b) => b.textContent),
      codecs: [...s.querySelectorAll('.codec')].map((e) => ({ label: e.textContent.trim(), on: e.querySelector('input').checked })),
      boxes,
    }; })()`);
  // A choice in the header's menu.
  const menu = async (item) => {
    await page.click('menu-button');
    await until('the menu', () => page.exists('menu'), 5000);
    await calm();
    await page.click(`menu-${item}`);
  };
  const openSettings = async () => {
    await menu('settings');
    await until('the Settings sheet', () => page.exists('settings-sheet'), 20000);
    // The codec list arrives after the device list.
    await until('the codec list in the Settings sheet', async () => (await view())?.codecs.length > 0, 20000);
    await calm();
  };
  // A level slider set with the keyboard: a click gives it focus, Home takes it to 0, and each
  // right arrow adds one step of 5 %.
  const setLevel = async (key, percent) => {
    await calm();
    await page.clickAt(`${sheet} #set-${key}`, key);
    await page.press('Home', 36);
    for (let i = 0; i < percent / 5; i += 1) await page.press('ArrowRight', 39);
  };
  const codecButton = (index, title) => clickFound(`() => document.querySelectorAll('${sheet} .codec')[${index}]?.querySelector('button[title="${title}"]')`, `${title} on codec row ${index}`);
  const codecTick = (index) => clickFound(`() => document.querySelectorAll('${sheet} .codec')[${index}]?.querySelector('input')`, `the tick of codec row ${index}`);
  const tickBox = (label) => clickFound(`() => [...document.querySelectorAll('${sheet} label.tick')].find((l) => l.textContent.trim() === ${JSON.stringify(label)})?.querySelector('input')`, label);
  const ringtoneButton = (label) => clickFound(`() => [...document.querySelectorAll('${sheet} .ringtone button')].find((b) => b.textContent === ${JSON.stringify(label)})`, label);
  const save = async () => {
    await page.click('settings-save');
    await until('the Settings sheet to close', async () => !(await page.exists('settings-sheet')), 10000);
  };
  // Scrolls the sheet with the mouse wheel until the element `finder` finds is at its top, or the
  // sheet can go no further.
  const scrollTo = async (finder, what) => {
    await until(`the sheet scrolled to ${what}`, async () => {
      const where = await page.evaluate(`(() => { const s = document.querySelector('${sheet}'); const e = (${finder})(); if (!s || !e) return null;
        const a = s.getBoundingClientRect(); const b = e.getBoundingClientRect();
        const atEnd = s.scrollTop + s.clientHeight >= s.scrollHeight - 1;
        return { x: a.x + a.width / 2, y: a.y + a.height / 2, up: b.top < a.top, down: b.top > a.top + 48 && !atEnd }; })()`);
      if (!where) return false;
      if (!where.up && !where.down) return true;
      await page.client.Input.dispatchMouseEvent({ type: 'mouseWheel', x: where.x, y: where.y, deltaX: 0, deltaY: where.down ? 60 : -60 });
      await sleep(100);
      return false;
    }, 15000);
  };
  const heading = (text) => `() => [...document.querySelectorAll('${sheet} h2, ${sheet} h3')].find((h) => h.textContent === ${JSON.stringify(text)})`;

  // Contacts
  const contactTitles = () => page.evaluate(`[...document.querySelectorAll('[data-testid="contacts"] .row .title')].map((e) => e.textContent)`);
  const addContact = async (name, number) => {
    await page.click('tab-contacts');
    await page.click('new-contact');
    await until('the contact editor', () => page.exists('contact-editor'), 10000);
    await calm();
    await page.fill('contact-name', name);
    await page.fill('contact-number', number);
    await page.click('contact-save');
    await until(`the contact ${name} listed`, async () => (await contactTitles()).includes(name), 10000);
  };
  const editContact = async (name) => {
    await page.click('tab-contacts');
    await clickFound(`() => [...document.querySelectorAll('[data-testid="contact-row"]')].find((r) => r.querySelector('.title')?.textContent === ${JSON.stringify(name)})?.parentElement.querySelector('button[title="Edit"]')`, `the pencil of ${name}`);
    await until('the contact editor', () => page.exists('contact-editor'), 10000);
    await calm();
  };

  return {
    invoke, ctrl, menu, view, openSettings, setLevel, codecButton, codecTick, tickBox, ringtoneButton, save, scrollTo, heading,
    contactTitles, addContact, editContact, clickFound,
  };
}

// Ctrl+Q ends the application.
async function quit(app, page) {
  page.quit();
  const result = await app.exited(30000);
  check(result.code === 0, `Ctrl+Q ends the application with code 0 (${JSON.stringify(result)})`);
  if (result.code !== 0) console.log(app.stderr.slice(-6000));
  await page.client.close().catch(() => {});
}

async function start(user) {
  const app = await startApp(options.app, user, [], x.env);
  const page = await attach(app.debugPort);
  const h = helpers(page);
  await until('the window to show', async () => (await page.evaluate('document.visibilityState')) === 'visible', 30000);
  await until('settings to be loaded (the menu\'s Settings item enabled)', async () => {
    await page.click('menu-button');
    const ready = (await page.disabled('menu-settings')) === false;
    await page.press('Escape', 27);
    await until('the menu to close', async () => !(await page.exists('menu')), 5000);
    return ready;
  }, 30000);
  return { app, page, h };
}

const statusLine = (page) => page.evaluate(`document.querySelector('[data-testid="status-line"]')?.textContent ?? null`);

async function run() {
  x = await startXvfb();
  const user = makeUser();
  const dataFile = (name) => {
    const found = [];
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else if (entry.name === name) found.push(full);
      }
    };
    walk(user.dirs.data);
    return found.length === 1 ? JSON.parse(fs.readFileSync(found[0], 'utf8')) : null;
  };
  const files = fs.mkdtempSync(path.join(root, 'files-'));
  const ringtoneFile = path.join(files, 'doorbell.wav');
  writeWav(ringtoneFile);
  const backupFile = path.join(files, 'my-backup.json');

  // First run: two contacts, and settings changed in the sheet.
  let { app, page, h } = await start(user);
  await h.addContact('Ann', '1001');
  await h.addContact('Ben', '1002');
  await page.click('tab-keypad');

  await h.openSettings();
  const first = await h.view();
  check(same(first.levels, ['100%', '100%']), `a new user's levels read 100% (${first.levels})`);
  check(first.ringtone === 'Built-in ring' && same(first.ringtoneButtons, ['Choose']), `a new user has the built-in ring and no "Reset" (${first.ringtone}, ${first.ringtoneButtons})`);
  check(first.codecs.length >= 3, `the Codecs section lists the engine's codecs (${first.codecs.map((c) => c.label)})`);
  check(first.codecs.slice(0, 2).map((c) => c.label).join() === 'Opus,G.722 (HD)', `Opus and G.722 are preferred at first (${first.codecs.map((c) => c.label)})`);
  const firstEngine = await h.invoke('codecs');
  check(same(first.codecs.map((c) => c.on), firstEngine.map((c) => c.enabled)) && first.codecs.length === firstEngine.length,
    'the sheet ticks the codecs the engine has enabled, in its order');
  // Screenshots of each part of the sheet.
  await page.screenshot('sheet-devices');
  await h.scrollTo(`() => document.querySelector('[data-testid="settings-sheet"] .ringtone')`, 'Ringtone');
  await page.screenshot('sheet-ringtone-options');
  await h.scrollTo(h.heading('Network'), 'Network');
  await page.screenshot('sheet-network');
  await h.scrollTo(h.heading('Codecs'), 'Codecs');
  await page.screenshot('sheet-codecs'); // the end of the sheet, with Cancel and Save

  // Levels by keyboard, the third codec preferred over the second, one enabled codec unticked,
  // contacts' presence shown, and a ringtone chosen in the file dialog.
  await h.setLevel('micVolume', 150);
  await h.setLevel('speakerVolume', 60);
  await expect('the levels read 150% and 60%', async () => same((await h.view()).levels, ['150%', '60%']), 5000);
  const ids = firstEngine.map((c) => c.id);
  [ids[1], ids[2]] = [ids[2], ids[1]];
  await h.codecButton(2, 'Prefer more');
  const lastOn = firstEngine.map((c) => c.enabled).lastIndexOf(true);
  await h.codecTick(lastOn);
  const wantOn = ids.filter((id) => id !== firstEngine[lastOn].id && firstEngine.find((c) => c.id === id).enabled);
  const shown = await h.view();
  check(shown.codecs[1].label === first.codecs[2].label && shown.codecs[2].label === first.codecs[1].label, '"Prefer more" swaps a codec with the one above');
  check(shown.codecs[lastOn].on === false, 'the unticked codec shows unticked');
  await h.tickBox('Show whether contacts are online');
  await h.ringtoneButton('Choose');
  await answerFileDialog('Choose a ringtone', ringtoneFile, 'ringtone-dialog');
  await expect('the chosen ringtone shows by its file name with "Reset"', async () => {
    const v = await h.view();
    return v.ringtone === 'doorbell.wav' && v.ringtoneTip === ringtoneFile && same(v.ringtoneButtons, ['Choose', 'Reset']);
  }, 10000);
  await h.scrollTo(`() => document.querySelector('[data-testid="settings-sheet"] .ringtone')`, 'Ringtone');
  await page.screenshot('sheet-ringtone-chosen');
  await h.save();
  await expect('saving shows no error', async () => (await statusLine(page))?.trim() === '', 5000);
  const saved = await h.invoke('settings_get');
  check(near(saved.micVolume, 1.5) && near(saved.speakerVolume, 0.6), `the back end holds the levels (${saved.micVolume}, ${saved.speakerVolume})`);
  check(same(saved.codecs, wantOn), `the back end holds the ticked codecs in the order shown (${saved.codecs})`);
  check(saved.ringtone === ringtoneFile && saved.presence === true, `the back end holds the ringtone and presence (${saved.ringtone}, ${saved.presence})`);
  await quit(app, page);
  const file = dataFile('settings.json');
  check(file !== null && same(file.codecs, wantOn) && near(file.micVolume, 1.5) && file.ringtone === ringtoneFile,
    `settings.json keeps them (${JSON.stringify(file?.codecs)}, ${file?.micVolume}, ${file?.ringtone})`);

  // Second run with the same folders: the sheet and the back end show the same.
  ({ app, page, h } = await start(user));
  await h.openSettings();
  const again = await h.view();
  const wantLabels = wantOn.map((id) => first.codecs[firstEngine.findIndex((c) => c.id === id)].label);
  const onLabels = again.codecs.filter((c) => c.on).map((c) => c.label);
  check(same(again.levels, ['150%', '60%']) && near(again.sliders[0], 1.5) && near(again.sliders[1], 0.6), `after a restart the levels read 150% and 60% (${again.levels})`);
  check(same(onLabels, wantLabels) && again.codecs.slice(0, wantOn.length).every((c) => c.on),
    `after a restart the ticked codecs come first in the saved order (${again.codecs.map((c) => `${c.label}${c.on ? '' : ' (off)'}`)})`);
  check(again.codecs.length === first.codecs.length, 'after a restart every codec is still listed');
  check(again.ringtone === 'doorbell.wav' && again.boxes['Show whether contacts are online'] === true, `after a restart the ringtone and presence are kept (${again.ringtone})`);
  const engine = await h.invoke('codecs');
  check(same(engine.filter((c) => c.enabled).map((c) => c.id), wantOn), `after a restart the engine lists the enabled codecs in the saved order (${engine.filter((c) => c.enabled).map((c) => c.id)})`);
  const reread = await h.invoke('settings_get');
  check(near(reread.micVolume, 1.5) && near(reread.speakerVolume, 0.6) && same(reread.codecs, wantOn) && reread.ringtone === ringtoneFile,
    'after a restart the back end reports the same settings');
  await page.screenshot('sheet-after-restart');
  await page.press('Escape', 27);
  await until('the sheet to close', async () => !(await page.exists('settings-sheet')), 5000);

  // Export through the menu and the save dialog; first cancelled.
  await h.menu('export');
  await cancelFileDialog('Export Quenby settings');
  await sleep(500); // an answer to the cancel would show at once
  check((await statusLine(page))?.trim() === '' && fs.readdirSync(files).length === 1, `a cancelled export writes nothing and shows nothing (${await statusLine(page)})`);
  await h.menu('export');
  await answerFileDialog('Export Quenby settings', backupFile, 'export-dialog');
  await expect('the info line reads "Saved to my-backup.json"', async () => (await statusLine(page)) === 'Saved to my-backup.json', 15000);
  await page.screenshot('export-info');
  const backup = fs.existsSync(backupFile) ? JSON.parse(fs.readFileSync(backupFile, 'utf8')) : {};
  check(backup.app === 'Quenby' && backup.version === 1 && same(Object.keys(backup), ['app', 'version', 'settings', 'accounts', 'contacts']),
    `the backup file is a Quenby backup (${Object.keys(backup)})`);
  check(same(backup.contacts, [{ name: 'Ann', number: '1001' }, { name: 'Ben', number: '1002' }]), `the backup holds the contacts (${JSON.stringify(backup.contacts)})`);
  check(same(backup.settings?.codecs, wantOn) && near(backup.settings?.micVolume, 1.5) && backup.settings?.ringtone === ringtoneFile,
    'the backup holds the settings');

  // Changes after the export: a contact renamed, one deleted, one added; other levels, the codec
  // order back, presence off and the ringtone reset.
  await h.editContact('Ann');
  await page.click('contact-name');
  await h.ctrl('a', 65);
  await page.type('Annie');
  await page.click('contact-save');
  await h.editContact('Ben');
  await h.clickFound(`() => [...document.querySelectorAll('[data-testid="contact-editor"] button')].find((b) => b.textContent === 'Delete')`, 'Delete');
  await h.addContact('Cat', '1003');
  await expect('the contacts read Annie and Cat', async () => same([...(await h.contactTitles())].sort(), ['Annie', 'Cat']), 10000);
  await page.click('tab-keypad');
  await h.openSettings();
  await h.setLevel('micVolume', 50);
  await h.setLevel('speakerVolume', 100);
  await h.codecButton(2, 'Prefer more');
  await h.tickBox('Show whether contacts are online');
  await h.ringtoneButton('Reset');
  await expect('"Reset" brings back "Built-in ring" and goes', async () => {
    const v = await h.view();
    return v.ringtone === 'Built-in ring' && same(v.ringtoneButtons, ['Choose']);
  }, 5000);
  await h.save();
  const changed = await h.invoke('settings_get');
  check(near(changed.micVolume, 0.5) && !same(changed.codecs, wantOn) && changed.ringtone === null && changed.presence === false,
    `the changes reached the back end (${changed.micVolume}, ${changed.codecs}, ${changed.ringtone})`);

  // A file that is not a backup is refused before anything changes.
  const notBackup = path.join(files, 'other.json');
  fs.writeFileSync(notBackup, JSON.stringify({ app: 'quenby', version: 1, contacts: [{ name: 'Eve', number: '666' }] }));
  await h.menu('import');
  await answerFileDialog('Import Quenby settings', notBackup);
  await expect('the error line reads "That file is not a Quenby backup"', async () => (await statusLine(page)) === 'That file is not a Quenby backup', 15000);
  await page.click('tab-contacts');
  check(same([...(await h.contactTitles())].sort(), ['Annie', 'Cat']), 'the refused file changed no contact');
  await page.click('tab-keypad');

  // Import through the menu and the open dialog.
  await h.menu('import');
  await answerFileDialog('Import Quenby settings', backupFile, 'import-dialog');
  await expect('the info line reads "Imported 2 contacts, settings"', async () => (await statusLine(page)) === 'Imported 2 contacts, settings', 15000);
  await page.screenshot('import-info');
  await page.click('tab-contacts');
  await expect('the contacts are back: Ann replaces Annie, Ben is added, Cat stays', async () => same([...(await h.contactTitles())].sort(), ['Ann', 'Ben', 'Cat']), 10000);
  await page.screenshot('contacts-imported');
  await page.click('tab-keypad');
  await h.openSettings();
  const imported = await h.view();
  check(same(imported.levels, ['150%', '60%']) && imported.ringtone === 'doorbell.wav' && imported.boxes['Show whether contacts are online'] === true,
    `the imported settings show in the sheet (${imported.levels}, ${imported.ringtone})`);
  check(same(imported.codecs.filter((c) => c.on).map((c) => c.label), wantLabels), `the imported codec order shows in the sheet (${imported.codecs.filter((c) => c.on).map((c) => c.label)})`);
  const back = await h.invoke('settings_get');
  check(near(back.micVolume, 1.5) && same(back.codecs, wantOn) && back.ringtone === ringtoneFile, 'the back end holds the imported settings');
  await page.press('Escape', 27);
  await until('the sheet to close', async () => !(await page.exists('settings-sheet')), 5000);

  // The same backup where its ringtone file is missing, as on another computer: the import stops
  // at the settings with the ringtone's error, but the contacts it took over before stay taken,
  // and the page shows them, so a contact added afterwards does not write the old list back.
  const away = `${ringtoneFile}.away`;
  fs.renameSync(ringtoneFile, away);
  await h.editContact('Ben');
  await h.clickFound(`() => [...document.querySelectorAll('[data-testid="contact-editor"] button')].find((b) => b.textContent === 'Delete')`, 'Delete');
  await expect('Ben is deleted', async () => same([...(await h.contactTitles())].sort(), ['Ann', 'Cat']), 10000);
  await page.click('tab-keypad');
  await h.menu('import');
  await answerFileDialog('Import Quenby settings', backupFile);
  await expect('the import without its ringtone file shows the ringtone\'s error',
    async () => /ringtone/.test((await statusLine(page)) ?? ''), 15000);
  console.log(`     (${await statusLine(page)})`);
  await page.screenshot('import-failed');
  await page.click('tab-contacts');
  await expect('the contact the failed import took over shows', async () => same([...(await h.contactTitles())].sort(), ['Ann', 'Ben', 'Cat']), 5000);
  await h.addContact('Dan', '1004');
  const kept = (await h.invoke('contacts_get')).map((c) => c.name).sort();
  check(same(kept, ['Ann', 'Ben', 'Cat', 'Dan']), `a contact added after the failed import keeps the imported one (${kept})`);
  fs.renameSync(away, ringtoneFile);
  await page.click('tab-keypad');
  await quit(app, page);

  // Third run: the imported settings were saved; the ringtone is reset for good.
  ({ app, page, h } = await start(user));
  await h.openSettings();
  const third = await h.view();
  check(same(third.levels, ['150%', '60%']) && same(third.codecs.filter((c) => c.on).map((c) => c.label), wantLabels),
    `the imported levels and codec order survive a restart (${third.levels}, ${third.codecs.filter((c) => c.on).map((c) => c.label)})`);
  // A file that is no WAV file is refused by the engine, and the error says why.
  const notWav = path.join(files, 'not-audio.wav');
  fs.writeFileSync(notWav, 'this is text, not audio\n');
  await h.ringtoneButton('Choose');
  await answerFileDialog('Choose a ringtone', notWav);
  await until('the chosen file shows', async () => (await h.view()).ringtone === 'not-audio.wav', 10000);
  await h.save();
  await expect('the error line says the ringtone must be a 16-bit PCM WAV file',
    async () => (await statusLine(page))?.startsWith('Could not use that ringtone (it must be a 16-bit PCM WAV file): '), 10000);
  console.log(`     (${await statusLine(page)})`);
  await page.screenshot('ringtone-refused');
  await h.openSettings();
  await h.ringtoneButton('Reset');
  await h.save();
  await expect('after "Reset" and Save the error line is empty', async () => (await statusLine(page))?.trim() === '', 10000);
  await h.openSettings();
  check((await h.view()).ringtone === 'Built-in ring', 'the reset ringtone reads "Built-in ring" when the sheet opens again');
  check((await h.invoke('settings_get')).ringtone === null, 'the back end holds no ringtone');
  await page.press('Escape', 27);
  await page.click('tab-contacts');
  await expect('the contacts survive a restart', async () => same([...(await h.contactTitles())].sort(), ['Ann', 'Ben', 'Cat', 'Dan']), 10000);
  await quit(app, page);
  check(dataFile('settings.json')?.ringtone === null, 'settings.json holds no ringtone');
}

await main(run);
