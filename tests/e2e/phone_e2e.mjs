// A new user's first run, driven through the window as a person would, over the web engine's
// remote-debugging protocol on 127.0.0.1, with sipp peers on 127.0.0.1: add an account against a
// registrar that challenges, answer an incoming call (the window comes up), hold, resume and end
// it and find it in Recents, place a call by typing a number, send tones, and turn a second
// caller away. Screenshots of every main screen go to the shots folder, light and dark.
//
// usage: node phone_e2e.mjs --app <quenby> --peers <tests/peers> --shots <folder>
import dgram from 'node:dgram';
import {
  attach as attachPage, check, expect, finished, freeUdpPort, main, makeUser, parseOptions, serverStandIn, sipp as sippPeer,
  sleep, startApp,
} from './support.mjs';

const options = parseOptions(['app', 'peers', 'shots']);
const sipp = (scenario, port, extra = [], remote = null) => sippPeer(options.peers, scenario, port, { extra, remote });
const attach = (port) => attachPage(port, { shots: options.shots, prefix: 'phone' });

async function run() {
  // The account's server: OPTIONS (the page's server check) and SUBSCRIBE answered in its place,
  // everything else relayed to the peer of the moment, so a check never lands on a peer that
  // waits for a call.
  const registrarPort = await freeUdpPort();
  const server = await serverStandIn(registrarPort);
  const serverPeer = (scenario, extra = []) => server.place(options.peers, scenario, extra);
  // Started hidden, as at login: the incoming call must bring the window up.
  const app = await startApp(options.app, makeUser(), ['--minimized']);
  const page = await attach(app.debugPort);

  // A new user: no account, an empty dial field, the header asks for an account.
  await expect('the page starts with the keypad and "Add account"', async () => (await page.text('header-label')) === 'Add account' && (await page.exists('dial')));
  check((await page.disabled('row-wide')) === true, 'Call is disabled while the dial field is empty');

  // (b) The window is hidden (started as at login): an incoming call brings it up; it is
  // answered, held, resumed and ended, and shows in Recents. A hidden window takes no input, so
  // this comes first.
  check((await page.evaluate('document.visibilityState')) === 'hidden', 'started with --minimized the window is hidden');
  const phone = await app.sipAddress();
  const caller = sipp('media_uac_incoming.xml', await freeUdpPort(), ['-s', 'quenby'], phone);
  await expect('the incoming-call screen shows the caller', async () => (await page.text('incoming-name')) === 'caller');
  await expect('the incoming call brings the window up', async () => (await page.evaluate('document.visibilityState')) === 'visible');
  check(!(await page.exists('status-strip')), 'the status strip hides while the incoming-call screen is up');
  await page.screenshot('incoming');
  await page.click('incoming-answer');
  await expect('the answered call shows "Connected"', async () => (await page.text('call-state'))?.startsWith('Connected'));
  const t0 = await page.text('call-timer');
  check(/^00:0\d$/.test(t0 ?? ''), `the timer starts at 00:0x (${t0})`);
  await expect('the timer runs', async () => { const t = await page.text('call-timer'); return t !== null && t !== t0 && /^00:\d\d$/.test(t); }, 5000);
  await page.screenshot('in-call');
  check((await page.evaluate(`document.querySelector('[data-testid="row-left"]').title`)) === 'Hold', 'the left button is "Hold"');
  await page.click('row-left');
  await expect('Hold puts the call on hold', async () => (await page.text('call-state'))?.startsWith('On hold'));
  check((await page.evaluate(`document.querySelector('[data-testid="row-left"]').title`)) === 'Resume', 'the left button now reads "Resume"');
  await page.screenshot('on-hold');
  await page.click('row-left');
  await expect('Resume makes it active again', async () => (await page.text('call-state'))?.startsWith('Connected'));
  await page.click('row-wide');
  await expect('End ends the call and the dial field comes back', () => page.exists('dial'));
  await finished(caller, 'the caller saw answer, hold, resume and the hang-up');
  await page.click('tab-recents');
  await expect('the call appears in Recents', async () => (await page.evaluate(`[...document.querySelectorAll('[data-testid="recent-row"]')].map((r) => r.textContent).join('|')`))?.includes('caller'));
  await page.screenshot('recents');
  await page.click('tab-keypad');

  // The menu offers "Add account" and shows the version once everything has loaded.
  await page.click('menu-button');
  await expect('the menu shows the version at "Check for updates"', async () => (await page.text('menu-checkForUpdates'))?.includes('0.1.3'));
  const first = (await page.text('menu-accounts'))?.trim();
  check(first === 'Add account', `with no account the menu's first item reads "Add account" (${first})`);
  await page.screenshot('menu');
  await page.press('Escape', 27);
  await expect('Escape closes the menu', async () => !(await page.exists('menu')));

  // (a) Add an account in the editor against a registrar that challenges.
  const registrar = await serverPeer('reg_challenge_ok.xml');
  await page.click('account-button');
  await expect('with no account the header button opens the account editor', () => page.exists('account-editor'));
  check((await page.disabled('acc-submit')) === true, '"Register" is disabled while the form is empty');
  await page.fill('acc-username', 'alice');
  await page.fill('acc-domain', `127.0.0.1:${registrarPort}`);
  await page.fill('acc-password', 'secret');
  await page.screenshot('account-editor-new');
  check((await page.text('acc-submit')) === 'Register' && (await page.disabled('acc-submit')) === false, '"Register" is enabled once the form is complete');
  await page.click('acc-submit');
  await expect('the editor closes', async () => !(await page.exists('account-editor')));
  await expect('the header shows the account registered', async () => (await page.text('header-label')) === 'alice'
    && (await page.evaluate(`document.querySelector('[data-testid="account-button"] .dot').classList.contains('registered')`)), 40000);
  await finished(registrar, 'the registrar saw the challenge answered with the password');
  const contact = /^Contact:\s*<sip:alice@127\.0\.0\.1:(\d+)/m.exec(registrar.messages());
  check(contact !== null && `127.0.0.1:${contact[1]}` === phone, `the registration tells callers where the phone is (${contact?.[1]})`);
  await page.screenshot('registered');
  // Once registered the phone subscribes to the server's voice-mail summary; the stand-in answers
  // "489 Bad Event": this server keeps no voice mail.
  await expect('the phone subscribed to the voice-mail summary of its server', () => server.subscribed, 20000);

  // A call that rings out and is turned away busy: the dialling screen, then the keypad again.
  const busy = await serverPeer('media_uas_ringing.xml', ['-d', '3000']);
  await page.fill('dial', '1003');
  await page.click('row-wide');
  await expect('the placed call shows "Ringing…"', async () => (await page.text('call-state'))?.startsWith('Ringing…'));
  await page.screenshot('dialling');
  await expect('a busy callee ends the call and the keypad comes back', () => page.exists('dial'));
  await finished(busy, 'the busy callee saw the call');
  check((await page.text('status-line')) !== null, 'the status line is back under the dial field');

  // (c) Place a call by typing a number and pressing the call button; (d) tones reach the peer.
  await page.click('tab-keypad');
  // The callee's audio comes to a socket of the test, which reads the tones (RFC 2833 events,
  // payload type 101) out of the RTP stream.
  const rtp = dgram.createSocket('udp4');
  const tones = [];
  rtp.on('message', (packet) => {
    if (packet.length < 16 || (packet[1] & 0x7f) !== 101) return;
    const csrc = packet[0] & 0x0f;
    const event = packet[12 + 4 * csrc];
    const digit = '0123456789*#'[event];
    if (digit !== undefined && tones[tones.length - 1]?.timestamp !== packet.readUInt32BE(4)) tones.push({ digit, timestamp: packet.readUInt32BE(4) });
  });
  await new Promise((resolve) => rtp.bind(0, '127.0.0.1', resolve));
  const callee = await serverPeer('uas_answer_rtp.xml', ['-key', 'rtp_port', String(rtp.address().port)]);
  await page.fill('dial', '10a02');
  check((await page.evaluate(`document.querySelector('[data-testid="dial"]').value`)) === '1002', 'the dial field keeps only what a number can hold');
  await page.click('row-wide');
  await expect('the placed call shows the number', async () => (await page.text('call-remote')) === '1002');
  await expect('the placed call is answered', async () => (await page.text('call-state'))?.startsWith('Connected'));
  await page.screenshot('placed-call');
  for (const key of ['1', '2', '#']) {
    await page.click(`key-${key}`);
    await sleep(400);
  }
  check(!(await page.exists('dial')), 'keypad keys during the call do not go to the dial field');
  await expect('the tones of the keys pressed reach the peer in order', async () => tones.map((t) => t.digit).join('') === '12#', 10000);
  if (tones.map((t) => t.digit).join('') !== '12#') console.log(`tones heard: ${JSON.stringify(tones)}`);

  // A second caller while the call runs: the waiting bar, then Decline.
  const second = sipp('media_uac_incoming.xml', await freeUdpPort(), ['-s', 'alice'], phone);
  await expect('a second caller shows in the waiting bar', async () => (await page.text('waiting-bar'))?.includes('caller is calling'));
  await page.screenshot('two-calls');
  await page.evaluate(`[...document.querySelectorAll('[data-testid="waiting-bar"] button')].find((b) => b.textContent === 'Decline').click()`);
  await expect('Decline turns the second caller away', async () => !(await page.exists('waiting-bar')));
  await finished(second, 'the second caller was turned away');
  await page.click('row-wide');
  await expect('End ends the placed call', () => page.exists('dial'));
  await finished(callee, 'the callee saw the call and its end');
  rtp.close();
  check(/INVITE sip:1002@127\.0\.0\.1/.test(callee.messages()), 'the call went to the typed number at the account\'s server');

  // A contact, and a chat with it: the contact's name stands for the number everywhere, and a
  // message is shown as the text it is, markup and all.
  await page.click('tab-contacts');
  await page.click('new-contact');
  await expect('"New contact" opens the contact editor', () => page.exists('contact-editor'));
  await page.fill('contact-name', 'Bob');
  await page.fill('contact-number', '1002');
  await page.screenshot('contact-editor');
  await page.click('contact-save');
  await expect('the saved contact is listed', async () => (await page.text('contact-row'))?.includes('Bob'));
  await page.screenshot('contacts');
  const messenger = await serverPeer('uas_message_200.xml');
  await page.click('tab-chats');
  await page.fill('chat-peer', '1002');
  await page.click('chat-start');
  await expect('starting a chat opens the conversation with the contact\'s name', async () => (await page.evaluate(`document.querySelector('[data-testid="conversation"] .peer')?.textContent`)) === 'Bob');
  await page.fill('compose', 'Hi <b>Bob</b> & co');
  await page.click('chat-send');
  await expect('the sent message shows as plain text', async () => (await page.text('bubble')) === 'Hi <b>Bob</b> & co'
    && (await page.evaluate(`document.querySelector('[data-testid="bubble"]').children.length`)) === 0);
  await finished(messenger, 'the peer received the message');
  await page.screenshot('chat');
  await page.clickAt('[data-testid="conversation"] button[title="Back"]', 'Back');
  await expect('Back lists the conversation under the contact\'s name', async () => (await page.text('chat-row'))?.includes('Bob'));
  await page.screenshot('chats');
  await page.click('tab-keypad');

  // The other sheets.
  await page.press('p', 80, 2);
  if (await expect('Ctrl+P opens the Settings sheet', () => page.exists('settings-sheet'))) {
    await page.screenshot('settings');
    await page.press('Escape', 27);
  }
  await page.click('menu-button');
  await page.click('menu-shortcuts');
  if (await expect('the menu opens the Shortcuts editor', () => page.exists('shortcuts-editor'))) {
    await page.screenshot('shortcuts');
    await page.press('Escape', 27);
  }
  await page.click('status-strip');
  if (await expect('the status strip opens the Connection sheet', () => page.exists('connection-sheet'))) {
    await page.screenshot('connection');
    await page.press('Escape', 27);
  }

  // The page never reloads: a reload would start it from nothing while calls and registrations
  // live on in the back end.
  await page.evaluate('window.__sameDocument = true');
  await page.press('F5', 116);
  await page.press('r', 82, 2);
  await page.evaluate('location.reload()').catch(() => {});
  await sleep(1500);
  check((await page.evaluate('window.__sameDocument === true').catch(() => false)) === true, 'F5, Ctrl+R and a scripted reload leave the page as it is');
  check((await page.text('header-label')) === 'alice', 'the page still shows the registered account');

  // The first screens again, now that the window shows.
  await page.click('tab-keypad');
  await page.screenshot('idle');
  const cut = await page.overflow();
  check(cut.length === 0, `nothing is cut off on the keypad (${cut})`);
  await page.click('menu-button');
  await page.screenshot('menu');
  await page.click('menu-accounts');
  await expect('the menu opens the Accounts sheet with the account online', async () => (await page.text('account-status'))?.includes('Online'));
  await page.screenshot('accounts-sheet');
  await page.evaluate(`document.querySelector('[data-testid="account-row"] button[title="Edit account"]').click()`);
  await expect('the pencil opens the account editor', () => page.exists('account-editor'));
  check((await page.text('acc-submit')) === 'Save', 'editing an account offers "Save"');
  await page.screenshot('account-editor');
  await page.press('Escape', 27);
  await page.press('Escape', 27);
  await page.fill('dial', '5551234');
  await page.screenshot('typed');

  // Ctrl+Q ends the application.
  page.quit();
  const result = await app.exited(30000);
  check(result.code === 0, `Ctrl+Q ends the application with code 0 (${JSON.stringify(result)})`);
  if (result.code !== 0) console.log(app.stderr.slice(-6000));
  await page.client.close().catch(() => {});
}

await main(run);
