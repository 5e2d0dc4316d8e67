// Every control's own text fits the 320 x 568 window, light and dark: each screen and sheet is
// opened as a person would, with lists holding typical content (two accounts, contacts, calls,
// chats, shortcuts of all three actions), and no button, drop-down list, filled text field,
// label or tab may show its text cut off. Only the texts that the page cuts with an ellipsis on
// purpose are left out: the account button's label, the call screen's remote line, the keypad's
// shortcut pills and the incoming caller's name. Screenshots of each go to the shots folder.
//
// usage: node fit_e2e.mjs --app <quenby> --peers <tests/peers> --shots <folder>
import fs from 'node:fs';
import path from 'node:path';
import {
  attach as attachPage, check, expect, finished, freeUdpPort, main, makeUser, parseOptions, sipp as sippPeer, startApp, writeWav,
} from './support.mjs';

const options = parseOptions(['app', 'peers', 'shots']);
const peers = path.resolve(options.peers);

// The elements that cut long names with an ellipsis by design.
const ELLIPSIS = ['[data-testid="account-button"] .label', '[data-testid="keypad"] .remote', '.shortcuts .shortcut', '[data-testid="incoming"] .name'];

// Every control whose text does not fit: a control or an element inside it whose content is
// wider (or, for a box that clips, taller) than its box, and a drop-down list narrower than its
// widest choice. Each is named by its test id, its label or its text.
const CLIPPED = `((excluded) => {
  const name = (e) => {
    const c = e.closest('[data-testid]');
    const own = e.getAttribute('aria-label') || e.getAttribute('title') || e.value || e.textContent.trim();
    return (c ? c.getAttribute('data-testid') + ': ' : '') + e.tagName.toLowerCase() + (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\\s+/).join('.') : '') + ' "' + String(own).slice(0, 40) + '"';
  };
  const shown = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden'; };
  const skip = (e) => excluded.some((s) => e.closest(s));
  const found = [];
  const controls = [...document.querySelectorAll('button, select, input, textarea, label, [role="tab"]')].filter(shown);
  for (const control of controls) {
    if (control.matches('input') && (['checkbox', 'radio', 'range', 'hidden', 'file'].includes(control.type) || control.value === '')) continue;
    for (const e of [control, ...control.querySelectorAll('*')]) {
      if (e instanceof SVGElement || skip(e) || !shown(e) || e.clientWidth === 0) continue;
      const style = getComputedStyle(e);
      const clips = style.overflowY !== 'visible' || e === control;
      if (e.scrollWidth > e.clientWidth + 1) found.push(name(e) + ' is ' + e.scrollWidth + ' wide in ' + e.clientWidth);
      else if (clips && !e.matches('input, select') && e.scrollHeight > e.clientHeight + 1) found.push(name(e) + ' is ' + e.scrollHeight + ' high in ' + e.clientHeight);
    }
    if (control.matches('select') && !skip(control)) {
      const width = control.getBoundingClientRect().width;
      const saved = control.getAttribute('style');
      for (const [k, v] of [['width', 'max-content'], ['min-width', '0'], ['max-width', 'none'], ['flex', 'none']]) control.style.setProperty(k, v, 'important');
      const needed = control.getBoundingClientRect().width;
      if (saved === null) control.removeAttribute('style'); else control.setAttribute('style', saved);
      if (needed > width + 1) found.push(name(control) + ' needs ' + needed.toFixed(1) + ' for its widest choice, has ' + width.toFixed(1));
    }
  }
  return [...new Set(found)];
})(${JSON.stringify(ELLIPSIS)})`;

function writeData(user) {
  const folder = path.join(user.dirs.data, 'org.quenby.softphone');
  fs.mkdirSync(folder, { recursive: true });
  const write = (file, value) => fs.writeFileSync(path.join(folder, file), JSON.stringify(value, null, 2));
  const now = Date.now();
  const hour = 3_600_000;
  // Two accounts on servers where nothing answers: they stay "Connecting" or fail.
  write('accounts.json', [
    { displayName: 'Office', username: 'alice', domain: '127.0.0.1:9', transport: 'udp', mediaEncryption: 'mandatory' },
    { displayName: '', username: '1002', domain: 'sip.example.org', transport: 'tls', mediaEncryption: 'optional' },
  ]);
  write('contacts.json', [
    { name: 'Anna Schmidt', number: '1001' },
    { name: 'Reception', number: '200' },
    { name: 'Support desk', number: 'support@sip.example.org' },
  ]);
  write('call-log.json', [
    { remote: '1001', direction: 'in', startedAt: now - hour, answered: true, durationSecs: 754 },
    { remote: '200', direction: 'out', startedAt: now - 26 * hour, answered: false, durationSecs: 0 },
    { remote: '+49 30 1234567', direction: 'in', startedAt: now - 50 * hour, answered: false, durationSecs: 0 },
  ]);
  write('messages.json', [
    { peer: '1001', outgoing: false, text: 'Are we still on for the meeting at three?', at: now - 2 * hour },
    { peer: '1001', outgoing: true, text: 'Yes, see you there.', at: now - hour },
    { peer: '200', outgoing: false, text: 'Your parcel has arrived at the front desk.', at: now - 30 * hour },
  ]);
  const ringtone = path.join(user.dirs.home, 'Music', 'Morning chime.wav');
  fs.mkdirSync(path.dirname(ringtone), { recursive: true });
  writeWav(ringtone);
  write('settings.json', {
    micVolume: 1, speakerVolume: 0.85, ringtone,
    stunServer: 'stun.example.org', verifyTls: true, presence: true,
    shortcuts: [
      { label: 'Reception', number: '200', action: 'call' },
      { label: 'Front desk', number: '201', action: 'transfer' },
      { label: 'Voicemail', number: '*97', action: 'dtmf' },
    ],
  });
}

async function run() {
  const user = makeUser();
  writeData(user);
  const app = await startApp(options.app, user);
  const page = await attachPage(app.debugPort, { shots: options.shots, prefix: 'fit' });
  await expect('the keypad shows with the saved shortcuts', async () => (await page.exists('dial'))
    && (await page.evaluate(`document.querySelectorAll('.shortcuts .shortcut').length`)) === 3);

  // Looks at the screen in light and dark, then takes its screenshots.
  const look = async (what, shot) => {
    for (const dark of [false, true]) {
      await page.client.Emulation.setEmulatedMedia({ features: [{ name: 'prefers-color-scheme', value: dark ? 'dark' : 'light' }] });
      await page.evaluate('document.fonts.ready.then(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))))');
      const clipped = await page.evaluate(CLIPPED);
      check(clipped.length === 0, `${what} (${dark ? 'dark' : 'light'}): no control's text is cut off${clipped.length ? `: ${clipped.join('; ')}` : ''}`);
    }
    await page.client.Emulation.setEmulatedMedia({ features: [] });
    await page.screenshot(shot);
  };
  const open = async (what, selector, clicks) => {
    for (const c of clicks) await (c.startsWith('[') || c.includes(' ') ? page.clickAt(c) : page.click(c));
    await expect(`${what} opens`, async () => page.evaluate(`!!document.querySelector(${JSON.stringify(selector)})`));
  };
  const closeSheet = async (selector) => {
    await page.press('Escape', 27);
    await expect('Escape closes it', async () => !(await page.evaluate(`!!document.querySelector(${JSON.stringify(selector)})`)));
  };

  // The keypad, with a number typed.
  await page.fill('dial', '+49 30 1234567');
  await look('the keypad', 'keypad');
  await page.evaluate(`(() => { const d = document.querySelector('[data-testid="dial"]'); d.value = ''; d.dispatchEvent(new Event('input', { bubbles: true })); })()`);

  // The menu and every sheet it opens.
  await open('the menu', '[data-testid="menu"]', ['menu-button']);
  await look('the menu', 'menu');
  await page.click('menu-accounts');
  await expect('the Accounts sheet opens', () => page.exists('account-row'));
  await look('the Accounts sheet', 'accounts');
  await page.clickAt('[data-testid="account-row"] button[title="Edit account"]', 'Edit account');
  await expect('the account editor opens', () => page.exists('account-editor'));
  await look('the account editor', 'account-editor');
  await closeSheet('[data-testid="account-editor"]');
  await closeSheet('[data-testid="account-row"]');
  await page.click('menu-button');
  await page.click('menu-settings');
  await expect('the Settings sheet opens with its codecs', async () => (await page.exists('settings-save'))
    && (await page.evaluate(`document.querySelectorAll('[data-testid="settings-sheet"] .codec').length`)) > 0);
  await look('the Settings sheet', 'settings');
  await page.evaluate(`document.querySelector('[data-testid="settings-save"]').scrollIntoView()`);
  await look('the Settings sheet, scrolled down', 'settings-end');
  await closeSheet('[data-testid="settings-save"]');
  await page.click('menu-button');
  await page.click('menu-shortcuts');
  await expect('the Shortcuts editor opens', () => page.exists('shortcuts-editor'));
  await look('the Shortcuts editor', 'shortcuts');
  await closeSheet('[data-testid="shortcuts-editor"]');
  await open('the Connection sheet', '[data-testid="connection-sheet"]', ['status-strip']);
  await look('the Connection sheet', 'connection');
  await closeSheet('[data-testid="connection-sheet"]');

  // The lists, the conversation and the contact editor.
  await page.click('tab-recents');
  await expect('Recents lists the calls', async () => (await page.texts('recent-row')).length === 3);
  await look('Recents', 'recents');
  await page.click('tab-contacts');
  await expect('Contacts lists the contacts', async () => (await page.texts('contact-row')).length === 3);
  await look('Contacts', 'contacts');
  await page.clickAt('button[title="Edit"]', 'Edit');
  await expect('the contact editor opens', () => page.exists('contact-editor'));
  await look('the contact editor', 'contact-editor');
  await closeSheet('[data-testid="contact-editor"]');
  await page.click('tab-chats');
  await expect('Chats lists the conversations', async () => (await page.texts('chat-row')).length === 2);
  await look('Chats', 'chats');
  await page.click('chat-row');
  await expect('the conversation opens', () => page.exists('conversation'));
  await look('the conversation', 'conversation');
  await page.clickAt('[data-testid="conversation"] button[title="Back"]', 'Back');
  await page.click('tab-keypad');

  // An incoming call, answered: the incoming-call screen and the call screen.
  const phone = await app.sipAddress();
  const caller = sippPeer(peers, 'media_uac_incoming.xml', await freeUdpPort(), { extra: ['-s', 'quenby'], remote: phone });
  await expect('the incoming-call screen shows', async () => (await page.text('incoming-name')) === 'caller');
  await look('the incoming-call screen', 'incoming');
  await page.click('incoming-answer');
  await expect('the answered call shows "Connected"', async () => (await page.text('call-state'))?.startsWith('Connected'));
  await look('the call screen', 'in-call');
  await page.click('row-wide');
  await expect('End ends the call', () => page.exists('dial'));
  await finished(caller, 'the caller saw the answer and the hang-up');

  page.quit();
  const result = await app.exited(30000);
  check(result.code === 0, `Ctrl+Q ends the application with code 0 (${JSON.stringify(result)})`);
  await page.client.close().catch(() => {});
}

await main(run);
