// Callers whose From does not fit the SIP stack's fixed URI buffers, driven through the window
// with sipp callers on 127.0.0.1: a 300-character display name in several scripts, a
// 300-character number, long URI parameters, and all three at once; and callers whose From holds
// angle brackets inside a quoted parameter value or another address's scheme in a parameter. The
// incoming-call screen names each caller by the number, and Recents and "call-log.json" keep the
// number. A caller turned away by do-not-disturb leaves a number being typed in the dial field
// alone.
//
// usage: node callers_e2e.mjs --app <quenby> --peers <tests/peers> --shots <folder>
import fs from 'node:fs';
import path from 'node:path';
import { attach as attachPage, check, expect, finished, freeUdpPort, main, makeUser, parseOptions, sipp as sippPeer, startApp } from './support.mjs';

const options = parseOptions(['app', 'peers', 'shots']);
const sipp = (scenario, port, extra = [], remote = null) => sippPeer(options.peers, scenario, port, { extra, remote });
const attach = (port) => attachPage(port, { shots: options.shots, prefix: 'callers' });

// Ten characters: five Arabic letters, an emoji, an e with a combining acute accent, a
// precomposed e-acute and a space; 300 characters in all.
const longName = '\u0645\u0631\u062D\u0628\u0627\u{1F600}e\u0301\u00E9 '.repeat(30);
const longNumber = '0123456789'.repeat(30);
const cases = [
  { what: 'a 300-character display name', shot: 'long-name', display: longName, user: '1001', params: '' },
  { what: 'a 300-character number', shot: 'long-number', display: 'Caller', user: longNumber, params: '' },
  { what: 'long URI parameters', shot: 'long-parameters', display: 'Caller', user: '1002', params: `;x-note=${'parameter'.repeat(34)};x-more=1` },
  { what: 'a display name that looks like another address', shot: 'address-in-name', display: 'sips:999@elsewhere.example', user: '1003', params: '' },
  { what: 'all three', shot: 'all-three', display: longName, user: `+49${longNumber}`, params: `;x-note=${'p'.repeat(300)}` },
  { what: 'an address in a quoted parameter', shot: 'address-in-parameter', display: 'Alice', user: '1004', params: ';x="<sip:666@evil>"' },
  { what: 'an opening bracket in a quoted parameter', shot: 'bracket-in-parameter', display: 'Alice', user: '1005', params: ';x="a<b"' },
  { what: 'another scheme in a parameter', shot: 'scheme-in-parameter', display: 'x', user: '1007', params: ';foo=sips:bank' },
];

async function run() {
  const user = makeUser();
  const app = await startApp(options.app, user);
  const page = await attach(app.debugPort);
  await expect('the page starts with the keypad', () => page.exists('dial'));
  const phone = await app.sipAddress();

  for (const c of cases) {
    const caller = sipp('uac_party.xml', await freeUdpPort(),
      ['-s', 'quenby', '-key', 'display', `"${c.display}" `, '-key', 'from_user', c.user, '-key', 'uri_params', c.params], phone);
    await expect(`${c.what}: the incoming-call screen names the caller by the number`, async () => (await page.text('incoming-name')) === c.user);
    const shown = await page.text('incoming');
    check(!/error|too long/i.test(shown ?? ''), `${c.what}: the incoming-call screen shows no error text (${shown?.slice(0, 80)})`);
    await page.screenshot(`incoming-${c.shot}`);
    await page.click('incoming-decline');
    await expect(`${c.what}: Decline takes the incoming-call screen away`, async () => !(await page.exists('incoming')));
    await finished(caller, `${c.what}: the caller was turned down with 603`);
  }

  // Do-not-disturb turns a caller away while a number is being typed: the number stays.
  const pressed = (id) => page.evaluate(`document.querySelector('[data-testid="${id}"]')?.getAttribute('aria-pressed') ?? null`);
  await page.click('chip-DND');
  await expect('the DND chip turns on', async () => (await pressed('chip-DND')) === 'true');
  await page.fill('dial', '0301234');
  await expect('the typed number shows in the dial field', async () => (await page.value('dial')) === '0301234');
  const refused = sipp('uac_expect_busy.xml', await freeUdpPort(), ['-s', 'quenby'], phone);
  await finished(refused, 'the caller was turned away with 486 while DND is on');
  // A text message sent after the refusal: once the page counts it, every event the back end
  // sent before it has reached the page. Its sender, too, has an address in a quoted parameter.
  const sender = sipp('uac_message_party.xml', await freeUdpPort(),
    ['-s', 'quenby', '-key', 'display', '"Alice" ', '-key', 'from_user', '1006', '-key', 'uri_params', ';x="<sip:666@evil>"'], phone);
  await finished(sender, 'the message was taken');
  await expect('the Chats tab counts the message', async () => (await page.text('unread')) === '1');
  await page.screenshot('dnd-refused-number-kept');
  check((await page.value('dial')) === '0301234', `the number typed stays in the dial field (${await page.value('dial')})`);
  check(!(await page.exists('incoming')), 'the refused caller never shows');
  await page.click('chip-DND');
  await expect('the DND chip turns off again', async () => (await pressed('chip-DND')) === 'false');
  check((await page.value('dial')) === '0301234', 'the number is still there after DND is turned off');

  const numbers = cases.map((c) => c.user);
  await page.click('tab-recents');
  await expect('Recents lists every caller by the number', async () => {
    const rows = (await page.texts('recent-row')) ?? [];
    return rows.length === cases.length && numbers.every((n) => rows.some((r) => r.includes(n)));
  });
  const rows = (await page.texts('recent-row')) ?? [];
  check(!rows.some((r) => /error|too long/i.test(r)), `no Recents row shows an error text (${rows.map((r) => r.slice(0, 40)).join(' | ')})`);
  await page.screenshot('recents');
  await page.click('tab-chats');
  await expect('Chats names the sender by the number', async () => {
    const rows = (await page.texts('chat-row')) ?? [];
    return rows.length === 1 && rows[0].includes('1006') && !rows[0].includes('666');
  });

  const logFile = path.join(user.dirs.data, 'org.quenby.softphone', 'call-log.json');
  let logged = [];
  await expect('"call-log.json" holds the calls', () => {
    try {
      logged = JSON.parse(fs.readFileSync(logFile, 'utf8'));
    } catch {
      return false;
    }
    return Array.isArray(logged) && logged.length === cases.length;
  });
  const remotes = logged.map((r) => r.remote);
  check([...remotes].sort().join('\n') === [...numbers].sort().join('\n'),
    `"call-log.json" holds the real numbers (${remotes.map((r) => String(r).slice(0, 40)).join(' | ')})`);
  check(logged.every((r) => r.direction === 'in' && r.answered === false), 'each is logged as an incoming call not answered');

  page.quit();
  const result = await app.exited(30000);
  check(result.code === 0, `Ctrl+Q ends the application with code 0 (${JSON.stringify(result)})`);
  await page.client.close().catch(() => {});
}

await main(run);
