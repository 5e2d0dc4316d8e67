// Accounts, chats, presence and the Connection sheet, driven through the window as a person
// would, with peers on 127.0.0.1: a registrar that refuses a wrong password, then a server of
// the test's own (registrar, presence agent, message sink and an answer to the reachability
// probe that can fall silent), a sipp peer that sends a message, and a stand-in for "the
// internet" on the loopback address that this build's diagnosis checks.
//
// usage: node sheets_e2e.mjs --app <quenby> --peers <tests/peers> --shots <folder>
//                            --internet <127.0.0.1:port the application checks as the internet>
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import net from 'node:net';
import {
  attach as attachPage, check, expect, finished, freeUdpPort, main, makeUser, parseOptions, sipp as sippPeer, startApp, until,
} from './support.mjs';

const options = parseOptions(['app', 'peers', 'shots', 'internet']);
const sipp = (scenario, port, extra = [], remote = null) => sippPeer(options.peers, scenario, port, { extra, remote });

const NOT_RESPONDING_VERDICT = 'Your internet is working, but 127.0.0.1 is not answering. The problem is with the service provider, not your connection.';
const SIGN_IN_VERDICT = "Your internet is working, but 127.0.0.1 is reachable but refused the sign-in. Check the account's username and password.";
const ALL_GOOD_VERDICT = 'Everything is working: your internet and the calling service both respond.';

// "The internet": a TCP listener on the loopback address the application was built to check.
async function internetStandIn(target) {
  const [host, port] = target.split(':');
  if (host !== '127.0.0.1') throw new Error(`the internet stand-in must be on 127.0.0.1, not ${host}`);
  const seen = [];
  const server = net.createServer((socket) => {
    seen.push(socket.remoteAddress);
    socket.destroy();
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(port), host, resolve);
  });
  return { seen, close: () => server.close() };
}

// One SIP datagram: the start line, the headers in order and the body.
function parseSip(text) {
  const split = text.indexOf('\r\n\r\n');
  const head = split < 0 ? text : text.slice(0, split);
  const body = split < 0 ? '' : text.slice(split + 4);
  const [start, ...lines] = head.split('\r\n');
  const headers = lines.map((line) => {
    const colon = line.indexOf(':');
    return [line.slice(0, colon).trim(), line.slice(colon + 1).trim()];
  });
  const header = (name) => headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1] ?? null;
  const request = /^([A-Z]+) (\S+) SIP\/2\.0$/.exec(start);
  return { start, headers, header, body, method: request?.[1] ?? null, uri: request?.[2] ?? null };
}

const md5 = (text) => crypto.createHash('md5').update(text).digest('hex');
const digestParams = (value) => Object.fromEntries([...value.replace(/^Digest\s+/i, '').matchAll(/(\w+)=(?:"([^"]*)"|([^,\s]*))/g)]
  .map((m) => [m[1].toLowerCase(), m[2] ?? m[3]]));

// A SIP server on 127.0.0.1:`port` over UDP: a registrar that challenges and checks the digest
// answer of `user`/`password`, a presence agent for every number (its status set by the test),
// a sink for messages, a refusal of voice-mail subscriptions, and an answer to OPTIONS while
// `answering` is set; cleared, the socket stays open and says nothing.
async function sipServer(port, { user, password }) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(port, '127.0.0.1', resolve));
  const realm = 'quenby.test';
  // Every nonce handed out stays good: the phone may answer any challenge it has seen.
  const nonces = new Set();
  const challenge = () => {
    const nonce = crypto.randomBytes(8).toString('hex');
    nonces.add(nonce);
    return `WWW-Authenticate: Digest realm="${realm}", nonce="${nonce}", algorithm=MD5`;
  };
  const server = {
    answering: true, rechallenge: false, registered: false, refused: 0, unsubscribed: [], options: [], messages: [], subscriptions: [], notifies: [],
    presence: {}, close: () => socket.close(),
  };
  let tags = 0;
  let branches = 0;
  const send = (text, to) => socket.send(text, to.port, to.address);
  const reply = (msg, to, status, extra = [], body = '') => {
    const lines = msg.headers.filter(([n]) => /^(via|from|call-id|cseq)$/i.test(n)).map(([n, v]) => `${n}: ${v}`);
    let toHeader = msg.header('To');
    if (!/;\s*tag=/i.test(toHeader)) toHeader += `;tag=server-${++tags}`;
    lines.splice(1, 0, `To: ${toHeader}`);
    send(`SIP/2.0 ${status}\r\n${[...lines, ...extra].join('\r\n')}\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`, to);
    return toHeader;
  };
  const userOf = (uri) => /sips?:([^@;>]+)@/.exec(uri)?.[1] ?? '';
  const notify = (dialog) => {
    const basic = server.presence[dialog.number] ?? 'open';
    const note = basic === 'open' ? '<note>At my desk</note>' : '';
    const entity = `sip:${dialog.number}@127.0.0.1:${port}`;
    const body = `<?xml version="1.0" encoding="UTF-8"?>\r\n<presence xmlns="urn:ietf:params:xml:ns:pidf" entity="${entity}">\r\n`
      + `<tuple id="t1"><status><basic>${basic}</basic></status>${note}</tuple>\r\n</presence>\r\n`;
    dialog.cseq += 1;
    send([
      `NOTIFY ${dialog.contact} SIP/2.0`,
      `Via: SIP/2.0/UDP 127.0.0.1:${port};branch=z9hG4bK-server-${++branches};rport`,
      `From: ${dialog.local}`,
      `To: ${dialog.remote}`,
      `Call-ID: ${dialog.callId}`,
      `CSeq: ${dialog.cseq} NOTIFY`,
      `Contact: <${entity}>`,
      'Max-Forwards: 70',
      'Event: presence',
      dialog.expires > 0 ? `Subscription-State: active;expires=${dialog.expires}` : 'Subscription-State: terminated;reason=timeout',
      'Content-Type: application/pidf+xml',
      `Content-Length: ${Buffer.byteLength(body)}`,
      '',
      body,
    ].join('\r\n'), dialog.from);
  };
  const dialogs = new Map();
  server.setPresence = (number, basic) => {
    server.presence[number] = basic;
    for (const dialog of dialogs.values()) if (dialog.number === number && dialog.expires > 0) notify(dialog);
  };
  socket.on('message', (packet, from) => {
    const msg = parseSip(packet.toString('utf8'));
    if (!msg.method) {
      if (msg.start.startsWith('SIP/2.0 ') && /NOTIFY/.test(msg.header('CSeq') ?? '')) server.notifies.push(msg.start);
      return;
    }
    switch (msg.method) {
      case 'REGISTER': {
        const auth = msg.header('Authorization');
        if (!auth) {
          reply(msg, from, '401 Unauthorized', [challenge()]);
          return;
        }
        const p = digestParams(auth);
        const expected = md5(`${md5(`${user}:${realm}:${password}`)}:${p.nonce}:${md5(`REGISTER:${p.uri}`)}`);
        if (p.username === user && p.realm === realm && nonces.has(p.nonce) && p.response === expected) {
          server.registered = true;
          reply(msg, from, '200 OK', [`Contact: ${msg.header('Contact')};expires=3600`, 'Expires: 3600']);
        } else if (server.rechallenge) {
          // As some servers do: a wrong answer is challenged again, with a fresh nonce.
          server.refused += 1;
          reply(msg, from, '401 Unauthorized', [challenge()]);
        } else {
          server.refused += 1;
          reply(msg, from, '403 Forbidden');
        }
        return;
      }
      case 'OPTIONS':
        server.options.push({ address: from.address, userAgent: msg.header('User-Agent') });
        if (server.answering) reply(msg, from, '200 OK');
        return;
      case 'MESSAGE':
        server.messages.push({ to: userOf(msg.uri), type: msg.header('Content-Type'), body: msg.body });
        reply(msg, from, '200 OK');
        return;
      case 'SUBSCRIBE': {
        if (!/^presence\b/i.test(msg.header('Event') ?? '')) {
          reply(msg, from, '489 Bad Event');
          return;
        }
        const expires = Number(msg.header('Expires') ?? 600);
        const callId = msg.header('Call-ID');
        const known = dialogs.get(callId);
        const local = known?.local ?? reply(msg, from, '200 OK', [`Contact: <sip:${userOf(msg.uri)}@127.0.0.1:${port}>`, `Expires: ${expires}`]);
        if (known) reply(msg, from, '200 OK', [`Contact: <sip:${known.number}@127.0.0.1:${port}>`, `Expires: ${expires}`]);
        const dialog = known ?? {
          number: userOf(msg.uri), callId, local, remote: msg.header('From'), cseq: 0, from,
          contact: /<([^>]+)>/.exec(msg.header('Contact') ?? '')?.[1] ?? msg.header('Contact'),
        };
        dialog.expires = expires;
        dialogs.set(callId, dialog);
        if (expires === 0) server.unsubscribed.push(dialog.number);
        server.subscriptions.push({ number: dialog.number, expires, accept: msg.header('Accept') });
        notify(dialog);
        return;
      }
      case 'ACK':
        return;
      default:
        reply(msg, from, '501 Not Implemented');
    }
  });
  return server;
}

// The Connection sheet as a person reads it: the verdict and, per card, its title and level word.
const connectionView = (page) => page.evaluate(`(() => {
  const sheet = document.querySelector('[data-testid="connection-sheet"]');
  if (!sheet) return null;
  const verdict = sheet.querySelector('[data-testid="verdict"]');
  const cards = [...sheet.querySelectorAll('.card')].map((card) => ({
    title: card.querySelector('.titles b')?.textContent,
    sub: card.querySelector('.titles .sub')?.textContent,
    label: card.querySelector('.level b')?.textContent,
    stats: card.querySelector('.level .stats')?.textContent,
    bars: [...card.querySelectorAll('.bars .bar')].map((b) => (b.classList.contains('failed') ? 'x' : 'o')).join(''),
    reason: card.querySelector('.reason')?.textContent ?? null,
  }));
  const button = [...sheet.querySelectorAll('button')].find((b) => /^Check/.test(b.textContent));
  return { verdict: verdict?.textContent, good: verdict?.classList.contains('good'), cards, check: button?.textContent, checking: button?.disabled };
})()`);

async function run() {
  const internet = await internetStandIn(options.internet);
  const serverPort = await freeUdpPort();
  const server = `127.0.0.1:${serverPort}`;
  const app = await startApp(options.app, makeUser());
  const page = await attachPage(app.debugPort, { shots: options.shots, prefix: 'sheets' });
  // A sheet rises into place: a click waits until it stands still, as a person's eye would.
  const opened = async (what, testid) => {
    const shown = await expect(what, () => page.exists(testid));
    await until('the sheet to stand still', () => page.evaluate('document.getAnimations().every((a) => a.playState !== "running")'), 5000)
      .catch(() => {});
    return shown;
  };
  await expect('the page starts with "Add account" in the header', async () => (await page.text('header-label')) === 'Add account');
  await expect('the window shows', async () => (await page.evaluate('document.visibilityState')) === 'visible');

  // 1. A wrong password: the registrar challenges, checks the answer and refuses it with 403.
  const strict = sipp('reg_challenge_ok.xml', serverPort);
  await strict.listening();
  await page.click('account-button');
  await opened('with no account the header button opens the account editor', 'account-editor');
  await page.fill('acc-username', 'alice');
  await page.fill('acc-domain', server);
  await page.fill('acc-password', 'not-the-secret');
  await page.click('acc-submit');
  await expect('the header reads "Failed" with the danger dot', async () => (await page.text('header-label')) === 'Failed'
    && (await page.evaluate(`document.querySelector('[data-testid="account-button"] .dot').classList.contains('failed')`)), 40000);
  await finished(strict, 'the registrar challenged the phone and refused its answer');
  check(/^Authorization: Digest [^\n]*username="alice"/m.test(strict.messages()) && /SIP\/2\.0 403 Forbidden/.test(strict.messages()),
    'the phone answered the challenge as alice and got 403 Forbidden');
  const errorLine = await page.text('status-line');
  check(errorLine === 'Forbidden (403)', `the error line gives the server's reason and code ("${errorLine}")`);
  check(await page.evaluate(`document.querySelector('[data-testid="status-line"]').classList.contains('error')`), 'the error line is drawn as an error');
  await page.screenshot('wrong-password');
  await page.click('account-button');
  await opened('with an account the header button opens the Accounts sheet', 'accounts-sheet');
  const failedStatus = await page.text('account-status');
  check(failedStatus === 'Failed · Forbidden (403)', `the account's status line reads "Failed · Forbidden (403)" ("${failedStatus}")`);
  check(await page.evaluate(`document.querySelector('[data-testid="account-status"]').title`) === 'Forbidden (403)', 'the reason is the status line\'s tooltip');
  await page.screenshot('accounts-failed');

  // Another wrong password, against a server of the test's own on the same address that
  // challenges a wrong answer again instead of refusing it.
  const sip = await sipServer(serverPort, { user: 'alice', password: 'secret' });
  sip.rechallenge = true;
  await page.clickAt('[data-testid="account-row"] button[title="Edit account"]', 'Edit account');
  await opened('the pencil opens the account editor', 'account-editor');
  await page.fill('acc-password', 'still-wrong');
  await page.click('acc-submit');
  await expect('a second challenge of a wrong answer reads "Failed · Unauthorized (401)"', async () => (await page.text('account-status')) === 'Failed · Unauthorized (401)', 40000);
  check(sip.refused >= 1 && !sip.registered, `the server challenged the wrong answer again (${sip.refused})`);
  check((await page.text('header-label')) === 'Failed', 'the header still reads "Failed"');

  // The Connection sheet tells a refused sign-in from a server that does not answer: this one
  // answers its reachability check.
  await page.press('Escape', 27);
  await expect('Escape closes the Accounts sheet', async () => !(await page.exists('accounts-sheet')));
  await page.click('status-strip');
  await opened('the status strip opens the Connection sheet', 'connection-sheet');
  let view = null;
  const serviceCard = () => view?.cards?.find((c) => c.title === 'alice');
  const checkNowUntil = (what, done, timeoutMs) => expect(what, async () => {
    view = await connectionView(page);
    if (view && done()) return true;
    if (view && !view.checking) await page.clickAt('[data-testid="connection-sheet"] .actions button.secondary', 'Check now');
    return false;
  }, timeoutMs);
  await checkNowUntil('an answered check of the refusing server reads "Sign-in failed" with its verdict and reason',
    () => serviceCard()?.label === 'Sign-in failed' && serviceCard().reason === 'Unauthorized (401)' && view.verdict === SIGN_IN_VERDICT, 40000);
  if (serviceCard()?.label !== 'Sign-in failed') console.log(JSON.stringify(view));
  check(/Service\s*Sign-in failed/.test((await page.text('status-strip')) ?? ''), 'the status strip reads "Service Sign-in failed"');
  await page.screenshot('connection-sign-in-failed');
  await page.press('Escape', 27);
  await expect('Escape closes the Connection sheet', async () => !(await page.exists('connection-sheet')));
  await page.click('account-button');
  await opened('the header button opens the Accounts sheet again', 'accounts-sheet');

  // The right password, given in the editor.
  sip.rechallenge = false;
  const refusedSoFar = sip.refused;
  await page.clickAt('[data-testid="account-row"] button[title="Edit account"]', 'Edit account');
  await opened('the pencil opens the account editor', 'account-editor');
  check(await page.evaluate(`document.querySelector('[data-testid="acc-password"]').placeholder`) === 'Saved. Leave blank to keep it',
    'editing keeps the saved password unless a new one is typed');
  await page.fill('acc-password', 'secret');
  await page.click('acc-submit');
  await expect('the header shows the account registered', async () => (await page.text('header-label')) === 'alice'
    && (await page.evaluate(`document.querySelector('[data-testid="account-button"] .dot').classList.contains('registered')`)), 40000);
  check(sip.registered && sip.refused === refusedSoFar, 'the server checked the new password and accepted it');
  await expect('the Accounts sheet comes back and reads "Online"', async () => (await page.text('account-status')) === 'Online');
  await page.screenshot('accounts');
  await page.press('Escape', 27);
  await expect('Escape closes the Accounts sheet', async () => !(await page.exists('accounts-sheet')));

  // 4. Presence: shown once the user asks for it; a contact's dot follows the peer's NOTIFYs.
  await page.press('p', 80, 2);
  await opened('Ctrl+P opens the Settings sheet', 'settings-sheet');
  await page.evaluate(`[...document.querySelectorAll('[data-testid="settings-sheet"] label')]
    .find((l) => l.textContent.trim() === 'Show whether contacts are online')?.setAttribute('data-e2e', 'presence-box')`);
  await page.clickAt('[data-e2e="presence-box"] input', 'Show whether contacts are online');
  check(await page.evaluate(`document.querySelector('[data-e2e="presence-box"] input').checked`), 'the presence box is ticked');
  await page.click('settings-save');
  await expect('Save closes the Settings sheet', async () => !(await page.exists('settings-sheet')));
  await page.click('tab-contacts');
  await page.click('new-contact');
  await opened('"New contact" opens the contact editor', 'contact-editor');
  await page.fill('contact-name', 'Bob');
  await page.fill('contact-number', '1002');
  await page.screenshot('contact-editor');
  await page.click('contact-save');
  await expect('the saved contact is listed', async () => (await page.text('contact-row'))?.includes('Bob'));
  const dot = () => page.evaluate(`(() => { const d = document.querySelector('[data-testid="contact-row"] .presence');
    return d ? { online: d.classList.contains('online'), title: d.title } : null; })()`);
  await expect('the phone subscribes to the contact\'s presence at the server', () => sip.subscriptions.some((s) => s.number === '1002' && s.expires > 0), 20000);
  check(sip.subscriptions.every((s) => /application\/pidf\+xml/.test(s.accept ?? '')), 'the subscription asks for PIDF documents');
  await expect('the contact\'s dot turns online', async () => (await dot())?.online === true, 20000);
  const online = await dot();
  check(online?.title === 'At my desk', `the dot's tooltip is the peer's note (${online?.title})`);
  const subLine = await page.evaluate(`document.querySelector('[data-testid="contact-row"] .sub')?.textContent`);
  check(subLine === '1002 · At my desk', `the sub-line gives the number and the note (${subLine})`);
  await page.screenshot('contacts-online');
  sip.setPresence('1002', 'closed');
  await expect('the contact\'s dot turns offline on the closed NOTIFY', async () => { const d = await dot(); return d !== null && d.online === false; }, 20000);
  check(sip.notifies.length >= 2 && sip.notifies.every((line) => line.startsWith('SIP/2.0 200')), `the phone accepted every NOTIFY (${sip.notifies})`);
  await page.screenshot('contacts-offline');
  sip.setPresence('1002', 'open');
  await expect('and online again on the next open NOTIFY', async () => (await dot())?.online === true, 20000);

  // 2. An incoming message while the Contacts tab shows: the Chats tab counts it; opening the
  // conversation shows it as text and clears the count; the reply reaches the peer.
  const incoming = 'Meet at <b>3</b> & bring "snacks"';
  const phone = await app.sipAddress();
  const receive = async (text) => {
    const sender = sipp('uac_message.xml', await freeUdpPort(),
      ['-s', 'alice', '-key', 'from_user', '1002', '-key', 'type_line', 'Content-Type: text/plain', '-key', 'text', text], phone);
    await finished(sender, `the phone took the message "${text}" with 200`);
  };
  await receive(incoming);
  await expect('the Chats tab shows an unread count of 1', async () => (await page.text('unread')) === '1');
  await page.click('tab-chats');
  const row = await page.evaluate(`(() => { const r = document.querySelector('[data-testid="chat-row"]'); return r && {
    title: r.querySelector('.title')?.textContent, sub: r.querySelector('.sub')?.textContent, unread: r.querySelector('.unread')?.textContent ?? null }; })()`);
  check(row?.title === 'Bob' && row?.unread === '1' && row?.sub?.trimEnd() === incoming,
    `the conversation row names the contact, shows the text and the count (${JSON.stringify(row)})`);
  check((await page.text('unread')) === '1', 'the count stays on the tab while the list shows');
  await page.screenshot('chats-unread');
  await page.click('chat-row');
  await expect('the conversation opens with the contact\'s name', async () => (await page.evaluate(`document.querySelector('[data-testid="conversation"] .peer')?.textContent`)) === 'Bob');
  await expect('opening the conversation clears the count', async () => !(await page.exists('unread')));
  const bubble = await page.evaluate(`(() => { const b = document.querySelector('[data-testid="bubble"]');
    return b && { text: b.textContent, children: b.children.length, out: b.parentElement.classList.contains('out') }; })()`);
  check(bubble?.text?.trimEnd() === incoming && bubble?.children === 0 && bubble?.out === false,
    `the incoming bubble holds the text as text, on the peer's side (${JSON.stringify(bubble)})`);
  const reply = 'On my way <i>now</i> & then';
  await page.fill('compose', reply);
  await page.click('chat-send');
  await expect('the reply reaches the peer at the server with its text as the body', () => sip.messages.some((m) => m.to === '1002' && m.body === reply), 20000);
  check(sip.messages.every((m) => /^text\/plain/.test(m.type ?? '')), `the reply is plain text (${sip.messages.map((m) => m.type)})`);
  await expect('the reply shows as an outgoing bubble', async () => (await page.evaluate(`[...document.querySelectorAll('[data-testid="bubble"]')]
    .map((b) => (b.parentElement.classList.contains('out') ? 'out:' : 'in:') + b.textContent.trimEnd()).join('|')`)) === `in:${incoming}|out:${reply}`);
  check((await page.value('compose')) === '', 'the compose field is empty again');
  await page.screenshot('conversation');
  const thread = () => page.evaluate(`[...document.querySelectorAll('[data-testid="bubble"]')].map((b) => b.textContent.trimEnd())`);
  // A message for the open conversation is read at once; one that comes while another tab shows
  // counts until the Chats tab shows that conversation again.
  await receive('Second');
  await expect('a message for the open conversation shows at once', async () => (await thread()).at(-1) === 'Second');
  check(!(await page.exists('unread')), 'and is not counted as unread');
  await page.click('tab-keypad');
  await receive('Third');
  await expect('one that comes while the Keypad tab shows is counted', async () => (await page.text('unread')) === '1');
  await page.click('tab-chats');
  await expect('back on the Chats tab the open conversation shows it and the count clears', async () => (await thread()).at(-1) === 'Third'
    && !(await page.exists('unread')));
  await page.clickAt('[data-testid="conversation"] button[title="Back"]', 'Back');
  await expect('Back shows the list without a count', async () => (await page.exists('chat-row'))
    && (await page.evaluate(`document.querySelector('[data-testid="chat-row"] .unread')`)) === null);

  // 3. The Connection sheet: the connected verdict while the server answers OPTIONS, then "Not
  // responding" once it falls silent after an earlier answer.
  await page.click('tab-keypad');
  await page.click('status-strip');
  await opened('the status strip opens the Connection sheet', 'connection-sheet');
  await expect('the sheet reads the connected verdict with a good internet and an answered server check', async () => {
    view = await connectionView(page);
    return view?.verdict === ALL_GOOD_VERDICT && view.good && view.cards[0]?.label === 'Good' && serviceCard()?.label === 'Connected'
      && serviceCard().bars.includes('o');
  }, 40000);
  if (!(view?.verdict === ALL_GOOD_VERDICT)) console.log(JSON.stringify(view));
  check(serviceCard()?.sub === '127.0.0.1' && /^\d+ ms( · \d+% lost)?$/.test(serviceCard()?.stats ?? ''), `the card names the server and the time of its answer (${JSON.stringify(serviceCard())})`);
  await page.screenshot('connection-good');

  sip.answering = false;
  const answeredBefore = sip.options.length;
  // "Check now" as often as it can be pressed, until three checks in a row went unanswered.
  let sawChecking = false;
  await checkNowUntil('the silent server reads "Not responding" with its verdict', () => {
    if (view.checking && view.check === 'Checking…') sawChecking = true;
    return serviceCard()?.label === 'Not responding' && view.verdict === NOT_RESPONDING_VERDICT;
  }, 60000);
  check(!view?.good && /ox{3,}$/.test(serviceCard()?.bars ?? '') && /^\d+% lost$/.test(serviceCard()?.stats ?? ''),
    `three red bars end the server's history, and its stats give the loss but no time (${JSON.stringify(serviceCard())})`);
  check(sip.options.length >= answeredBefore + 3, 'the server got a check for every red bar');
  check(sawChecking, '"Check now" reads "Checking…" and is disabled while a check runs');
  const strip = await page.text('status-strip');
  check(/Service\s*Not responding/.test(strip ?? ''), `the status strip reads "Service Not responding" (${strip})`);
  await page.screenshot('connection-not-responding');

  // The checks go on by themselves every 10 seconds while nobody presses anything.
  const checksSoFar = internet.seen.length;
  await expect('a new check comes by itself within the 10-second loop', () => internet.seen.length > checksSoFar, 25000);
  check(sip.options.length > 0 && sip.options.every((o) => o.address === '127.0.0.1' && o.userAgent === 'Quenby'),
    `every server check came from 127.0.0.1 as "Quenby" (${sip.options.length})`);
  check(internet.seen.length > 0 && internet.seen.every((a) => /^(::ffff:)?127\.0\.0\.1$/.test(a)),
    `every internet check went to the loopback stand-in (${internet.seen.length})`);

  // The server answers again: the next check restores "Connected".
  sip.answering = true;
  await checkNowUntil('an answered check brings "Connected" back', () => serviceCard()?.label === 'Connected' && view.verdict === ALL_GOOD_VERDICT, 30000);
  await page.clickAt('[data-testid="connection-sheet"] .actions button.primary', 'Done');
  await expect('"Done" closes the Connection sheet', async () => !(await page.exists('connection-sheet')));

  // Deleting the contact in its editor ends the presence subscription.
  await page.click('tab-contacts');
  await page.clickAt('button[title="Edit"]', 'Edit');
  await opened('the pencil opens the contact editor', 'contact-editor');
  check((await page.value('contact-name')) === 'Bob', 'the editor starts from the contact\'s values');
  await page.clickAt('[data-testid="contact-editor"] .danger', 'Delete');
  await expect('"Delete" removes the contact at once', async () => !(await page.exists('contact-row')) && !(await page.exists('contact-editor')));
  await expect('the phone ends its presence subscription', () => sip.unsubscribed.includes('1002'), 20000);

  page.quit();
  const result = await app.exited(30000);
  check(result.code === 0, `Ctrl+Q ends the application with code 0 (${JSON.stringify(result)})`);
  if (result.code !== 0) console.log(app.stderr.slice(-6000));
  await page.client.close().catch(() => {});
  sip.close();
  internet.close();
}

await main(run);
