// Call control driven through the window as a person would, over the web engine's
// remote-debugging protocol on 127.0.0.1, with sipp peers on 127.0.0.1: a saved account registers
// by itself at the next start; do-not-disturb turns a caller away unseen; a caller is declined
// from the incoming-call screen; a second caller is answered from the waiting bar, the two calls
// are swapped back and forth, merged into a conference and recorded; one call is handed to the
// other (attended transfer); Redial; a blind transfer that the far end reports as failed; a sip:
// link from a second start. Screenshots go to the shots folder, light and dark.
//
// usage: node calls_e2e.mjs --app <quenby> --peers <tests/peers> --shots <folder>
import fs from 'node:fs';
import path from 'node:path';
import {
  addAccountThroughEditor, attach as attachPage, check, expect, finished, freeUdpPort,
  headerShowsRegistered, main, makeUser, parseOptions, serverStandIn, sipp as sippPeer, startApp,
  until,
} from './support.mjs';

const options = parseOptions(['app', 'peers', 'shots']);
const sipp = (scenario, port, extra = [], remote = null) => sippPeer(options.peers, scenario, port, { extra, remote });
const attach = (port) => attachPage(port, { shots: options.shots, prefix: 'calls' });

// The SIP messages a peer received, each as its text.
function received(peer) {
  return peer.messages().split(/^-+ .*$/m).filter((m) => /message received/.test(m)).map((m) => m.replace(/^[\s\S]*?message received[^\n]*\n\s*/, ''));
}
// The offers of the re-INVITEs a calling peer received, each as "hold" or "resume".
function reinvites(peer) {
  return received(peer).filter((m) => m.startsWith('INVITE '))
    .map((m) => (/a=sendonly/.test(m) ? 'hold' : /a=sendrecv/.test(m) ? 'resume' : 'other')).join(',');
}

async function run() {
  // The account's server: OPTIONS and SUBSCRIBE answered in its place, everything else relayed
  // to the peer of the moment.
  const registrarPort = await freeUdpPort();
  const server = await serverStandIn(registrarPort);
  // A peer in the server's place.
  const serverPeer = (scenario, extra = []) => server.place(options.peers, scenario, extra);
  const user = makeUser();
  // Recordings go to the Documents folder that the user's folder settings name.
  const documents = path.join(user.dirs.home, 'Documents');
  fs.writeFileSync(path.join(user.dirs.config, 'user-dirs.dirs'), 'XDG_DOCUMENTS_DIR="$HOME/Documents"\n');
  const recordings = path.join(documents, 'Quenby Recordings');

  // 1. The account is added once in the editor; the application ends with Ctrl+Q.
  let app = await startApp(options.app, user);
  let page = await attach(app.debugPort);
  await expect('the first start asks for an account', async () => (await page.text('header-label')) === 'Add account');
  let registrar = await serverPeer('reg_challenge_ok.xml');
  await addAccountThroughEditor(page, `127.0.0.1:${registrarPort}`, 'the new account registers');
  const registered = () => headerShowsRegistered(page);
  await finished(registrar, 'the registrar saw the first registration');
  page.quit();
  let result = await app.exited(30000);
  check(result.code === 0, `Ctrl+Q ends the first start with code 0 (${JSON.stringify(result)})`);
  await page.client.close().catch(() => {});

  // The next start registers the saved account by itself, with the password kept for it.
  registrar = await serverPeer('reg_challenge_ok.xml');
  server.subscribed = false;
  app = await startApp(options.app, user);
  page = await attach(app.debugPort);
  await expect('at the next start the saved account registers by itself', registered, 40000);
  await finished(registrar, 'the registrar saw REGISTER, challenged, and took the saved password');
  check(/^REGISTER sip:127\.0\.0\.1/m.test(registrar.messages()), 'the registration went to the saved account\'s server');
  await expect('the registered phone subscribes to its voice-mail summary', () => server.subscribed);
  const phone = await app.sipAddress();

  // Everything the page ever showed of an incoming call, from here on.
  await page.evaluate(`(() => { window.__seen = new Set();
    const note = () => { for (const id of ['incoming', 'waiting-bar']) if (document.querySelector('[data-testid="' + id + '"]')) window.__seen.add(id); };
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true }); return true; })()`);
  const pressed = (id) => page.evaluate(`document.querySelector('[data-testid="${id}"]')?.getAttribute('aria-pressed') ?? null`);
  const title = (id) => page.evaluate(`document.querySelector('[data-testid="${id}"]')?.title ?? null`);
  const placeholder = () => page.evaluate(`document.querySelector('[data-testid="dial"]')?.placeholder ?? null`);
  const callShows = (remote, state) => async () => (await page.text('call-remote')) === remote && (await page.text('call-state'))?.startsWith(state);
  const caller = async (name) => sipp('uac_incoming_holds.xml', await freeUdpPort(), ['-s', 'alice', '-key', 'caller', name], phone);

  // 3. Do-not-disturb: the caller is turned away busy, nothing rings, nothing is logged.
  await page.click('chip-DND');
  await expect('the DND chip turns on', async () => (await pressed('chip-DND')) === 'true');
  await expect('the status line reads "Do Not Disturb is on"', async () => (await page.text('status-line')) === 'Do Not Disturb is on');
  await page.screenshot('dnd-on');
  const dora = await caller('dora');
  await finished(dora, 'the caller was turned away while DND is on');
  check(received(dora).some((m) => m.startsWith('SIP/2.0 486 Busy Here')), 'with DND on the caller receives "486 Busy Here"');
  check(!received(dora).some((m) => /^SIP\/2\.0 180/.test(m)), 'with DND on the phone does not ring (no 180)');
  check((await page.evaluate('[...window.__seen].join()')) === '', 'with DND on the page shows no incoming call');
  check((await page.exists('dial')) && (await page.text('status-line')) === 'Do Not Disturb is on', 'the keypad stays as it was');
  await page.click('chip-DND');
  await expect('the DND chip turns off again', async () => (await pressed('chip-DND')) === 'false'
    && (await page.text('status-line')) !== 'Do Not Disturb is on');

  // A caller declined from the incoming-call screen.
  const eve = await caller('eve');
  await expect('the incoming-call screen shows eve', async () => (await page.text('incoming-name')) === 'eve');
  await page.click('incoming-decline');
  await expect('Decline brings the keypad back', () => page.exists('dial'));
  await finished(eve, 'the declined caller saw the refusal');
  check(received(eve).some((m) => m.startsWith('SIP/2.0 603 Decline')), 'the declined caller receives "603 Decline"');

  // 2. A call, a second caller waiting, answered from the waiting bar, swapped and swapped back.
  const anna = await caller('anna');
  await expect('the incoming-call screen shows anna', async () => (await page.text('incoming-name')) === 'anna');
  await page.click('incoming-answer');
  await expect('anna is connected', callShows('anna', 'Connected'));
  // Mute and unmute.
  check((await title('row-right')) === 'Mute', 'the right button reads "Mute"');
  await page.click('row-right');
  await expect('Mute turns into "Unmute"', async () => (await title('row-right')) === 'Unmute'
    && (await page.evaluate(`document.querySelector('[data-testid="row-right"]').classList.contains('on')`)));
  await page.click('row-right');
  await expect('Unmute turns back into "Mute"', async () => (await title('row-right')) === 'Mute');

  const ben = await caller('ben');
  await expect('ben waits in the waiting bar', async () => (await page.text('waiting-bar'))?.startsWith('ben is calling'));
  check(await callShows('anna', 'Connected')(), 'anna stays the current call while ben waits');
  check((await page.disabled('chip-Add')) === true, '"Add" is disabled while a call waits');
  await page.screenshot('two-calls');
  await page.clickAt('[data-testid="waiting-bar"] button[title^="Answer"]', 'the waiting bar\'s Answer');
  await expect('Answer makes ben the current call', callShows('ben', 'Connected'));
  await expect('anna is parked on hold', async () => (await page.text('swap')) === 'anna · On hold · Swap');
  await expect('anna\'s phone saw the hold', async () => reinvites(anna) === 'hold', 10000);
  await page.click('swap');
  await expect('Swap makes anna current again', callShows('anna', 'Connected'));
  await expect('and parks ben on hold', async () => (await page.text('swap')) === 'ben · On hold · Swap');
  await page.screenshot('swapped');
  await page.click('swap');
  await expect('Swap again brings ben back', async () => (await callShows('ben', 'Connected')()) && (await page.text('swap')) === 'anna · On hold · Swap');

  // 5. Merge into a conference, record, end both.
  check((await title('chip-Merge')) === 'Join both calls into a conference', 'with a parked call the chips offer "Merge"');
  await page.click('chip-Merge');
  await expect('the conference takes anna off hold', async () => reinvites(anna) === 'hold,resume,hold,resume', 10000);
  // Both calls active: anna, listed first, leads the line.
  await expect('the page shows the conference of both', async () => (await page.text('call-remote')) === 'anna + ben'
    && (await page.text('call-state'))?.startsWith('Conference') && !(await page.exists('swap')));
  check((await pressed('chip-Merge')) === 'true' && (await page.disabled('chip-Merge')) === true, '"Merge" is on and disabled in conference');
  check((await page.disabled('chip-Transfer')) === true && (await page.disabled('row-left')) === true, 'Transfer and Hold are disabled in conference');
  await page.screenshot('conference');
  await page.click('chip-Rec');
  await expect('the call display shows REC', async () => (await page.text('call-state'))?.includes('REC') && (await pressed('chip-Rec')) === 'true');
  const file = await until('the recording file', () => (fs.existsSync(recordings) ? fs.readdirSync(recordings).find((f) => f.endsWith('.wav')) : null), 10000)
    .catch(() => null);
  check(/^\d{4}-\d\d-\d\d \d\d-\d\d-\d\d anna \+ ben\.wav$/.test(file ?? ''), `the recording is named after the time and both callers (${file})`);
  if (file) {
    await expect('the recording grows', () => fs.statSync(path.join(recordings, file)).size > 4000, 15000);
  }
  await page.screenshot('recording');
  await page.click('chip-Rec');
  await expect('Rec again stops the recording', async () => !(await page.text('call-state'))?.includes('REC') && (await pressed('chip-Rec')) === 'false');
  if (file) {
    // A closed WAV file's header gives its full length.
    await expect('the stopped recording is a complete WAV file', () => {
      const wav = fs.readFileSync(path.join(recordings, file));
      return wav.toString('latin1', 0, 4) === 'RIFF' && wav.readUInt32LE(4) === wav.length - 8 && wav.length > 4000;
    }, 10000);
  }
  await page.click('row-wide');
  await expect('End ends both calls of the conference', () => page.exists('dial'), 15000);
  await finished(anna, 'anna saw hold, resume, hold, resume and the hang-up');
  await finished(ben, 'ben saw hold, resume and the hang-up');
  check(reinvites(anna) === 'hold,resume,hold,resume', `anna's phone was told hold, resume, hold, resume (${reinvites(anna)})`);
  check(reinvites(ben) === 'hold,resume', `ben's phone was told hold, resume (${reinvites(ben)})`);
  // The callers number their codecs themselves (96 speex/16000, 99 opus/48000/2, 101
  // telephone-event/8000): every hold and resume offer keeps those numbers for those codecs.
  const keepsNumbers = (peer) => received(peer).filter((m) => m.startsWith('INVITE ')).every((m) =>
    /^a=rtpmap:96 speex\/16000\r?$/m.test(m) && /^a=rtpmap:99 opus\/48000\/2\r?$/m.test(m) && /^a=rtpmap:101 telephone-event\/8000\r?$/m.test(m));
  check(keepsNumbers(anna) && keepsNumbers(ben), 'the held and resumed calls keep the callers\' payload numbers (96 speex/16000, 99 opus, 101 telephone-event)');
  check(received(anna).some((m) => m.startsWith('BYE ')) && received(ben).some((m) => m.startsWith('BYE ')), 'both callers received BYE');

  // Attended transfer: a placed call is parked while dave is answered, then handed to dave.
  const carol = await serverPeer('uas_refer.xml', ['-key', 'final_code', '200', '-key', 'final_text', 'OK']);
  await page.fill('dial', '1002');
  await page.click('row-wide');
  await expect('the placed call is connected', callShows('1002', 'Connected'));
  const dave = await caller('dave');
  await expect('dave waits', async () => (await page.text('waiting-bar'))?.startsWith('dave is calling'));
  await page.clickAt('[data-testid="waiting-bar"] button[title^="Answer"]', 'the waiting bar\'s Answer');
  await expect('dave is current and 1002 parked', async () => (await callShows('dave', 'Connected')()) && (await page.text('swap')) === '1002 · On hold · Swap');
  check((await title('chip-Transfer')) === 'Connect the two callers to each other', 'with a parked call "Transfer" connects the two callers');
  await page.screenshot('transfer-attended');
  await page.click('chip-Transfer');
  await finished(carol, 'the parked peer took the REFER, reported success and was hung up');
  const refer = received(carol).find((m) => m.startsWith('REFER '));
  const referTo = /^Refer-To:\s*(.*)$/mi.exec(refer ?? '')?.[1] ?? '';
  check(/<?sip:dave@127\.0\.0\.1:\d+.*Replaces=/i.test(referTo), `the parked peer is referred to dave with Replaces (${referTo})`);
  await expect('dave stays, alone', async () => (await callShows('dave', 'Connected')()) && !(await page.exists('swap')), 10000);
  check(!/Transfer failed/.test(await page.evaluate('document.body.textContent')), 'a transfer that succeeded shows no failure');
  await page.click('row-wide');
  await expect('End ends dave\'s call', () => page.exists('dial'));
  await finished(dave, 'dave saw the answer and the hang-up');
  check(reinvites(dave) === '', `dave's call was never held (${reinvites(dave)})`);

  // Redial places the last number again; a blind transfer that the far end reports as failed.
  check((await title('row-left')) === 'Redial' && (await page.disabled('row-left')) === false, 'Redial is enabled after a placed call');
  const frank = await serverPeer('uas_refer.xml', ['-key', 'final_code', '486', '-key', 'final_text', 'Busy Here']);
  await page.click('row-left');
  await expect('Redial calls 1002 again', callShows('1002', 'Connected'));
  check(received(frank).some((m) => /^INVITE sip:1002@127\.0\.0\.1/.test(m)), 'the redialled call went to 1002');
  await page.click('chip-Transfer');
  await expect('Transfer asks for the target', async () => (await placeholder()) === 'Transfer to'
    && (await page.text('status-line')) === '1002 stays on the line' && (await page.text('row-wide'))?.trim() === 'Transfer');
  await page.fill('dial', '2000');
  await page.screenshot('transfer');
  await page.click('row-wide');
  await expect('the transfer leaves the dial mode and shows the call', callShows('1002', 'Connected'));
  const referred = await until('the REFER', () => received(frank).find((m) => m.startsWith('REFER ')), 15000).catch(() => null);
  check(/^Refer-To:\s*<?sip:2000@127\.0\.0\.1/mi.test(referred ?? ''), 'the peer is asked to call 2000 at the account\'s server');
  // The error line is under the dial field: the Transfer chip brings it up.
  let failure = null;
  await expect('the failure reads "Transfer failed: Busy Here (486)"', async () => {
    if (!(await page.exists('dial'))) await page.click('chip-Transfer');
    failure = await page.text('status-line');
    return failure === 'Transfer failed: Busy Here (486)';
  }, 15000);
  if (failure !== 'Transfer failed: Busy Here (486)') console.log(`status line: ${failure}`);
  check(await page.evaluate(`document.querySelector('[data-testid="status-line"]').classList.contains('error')`), 'the failure is drawn as an error');
  await page.screenshot('transfer-failed');
  await page.click('row-left');
  await expect('Cancel shows the call again, still connected', callShows('1002', 'Connected'));
  await page.click('row-wide');
  await expect('End ends the call', () => page.exists('dial'));
  await finished(frank, 'the peer that failed the transfer saw the hang-up');

  // A placed call whose callee answers with several codecs on numbers of its own (96
  // speex/16000, 100 opus/48000/2, 101 telephone-event/8000): pjsua's re-offer that keeps one
  // codec, the hold and the resume all use the callee's numbers (its scenario checks each offer).
  const count = (peer, start) => received(peer).filter((m) => m.startsWith(start)).length;
  const settled = (peer, invites) => async () => count(peer, 'INVITE ') >= invites && count(peer, 'ACK ') >= invites;
  const gina = await serverPeer('uas_answer_several_codecs.xml');
  await page.fill('dial', '1003');
  await page.click('row-wide');
  await expect('the call to 1003 is connected', callShows('1003', 'Connected'));
  await expect('the callee took the re-offer that keeps one codec', settled(gina, 2), 15000);
  await page.click('row-left');
  await expect('Hold puts 1003 on hold', callShows('1003', 'On hold'));
  await expect('the held call settles', settled(gina, 4), 15000);
  await page.screenshot('hold-callee-numbers');
  await page.click('row-left');
  await expect('Resume makes 1003 active again', callShows('1003', 'Connected'));
  await expect('the resumed call settles', settled(gina, 6), 15000);
  await page.click('row-wide');
  await expect('End ends the call to 1003', () => page.exists('dial'));
  await finished(gina, 'the callee found its own numbers in every re-offer and saw the hang-up');
  const offers = received(gina).filter((m) => m.startsWith('INVITE ')).slice(1);
  const full = offers.filter((m) => /a=(sendonly|sendrecv)/.test(m) && /opus\/48000/.test(m));
  check(offers.every((m) => /^a=rtpmap:96 speex\/16000\r?$/m.test(m) && /^a=rtpmap:101 telephone-event\/8000\r?$/m.test(m)),
    'every re-offer to the callee names 96 speex/16000 and 101 telephone-event/8000');
  check(full.length >= 2 && full.every((m) => /^a=rtpmap:100 opus\/48000\/2\r?$/m.test(m)),
    `the hold and the resume offer opus on the callee's 100 (${full.length} full offers)`);

  // Recents: every call but the one DND turned away.
  await page.click('tab-recents');
  const rows = async () => (await page.texts('recent-row')).join('|');
  const taken = ['dave', 'anna', 'ben', 'eve', '1002', '1003'];
  await expect('Recents lists the calls taken, declined and placed', async () => { const r = await rows(); return taken.every((n) => r.includes(n)); }, 10000);
  const listed = await rows();
  console.log(`Recents: ${listed}`);
  check(!listed.includes('dora'), 'the caller DND turned away is not in Recents');
  await page.click('tab-keypad');

  // 6. A sip: link given to a second start fills the dial field of the running one.
  const second = await startApp(options.app, user, ['sip:bob@example.org;transport=udp']);
  check((await second.exited(30000)).code === 0, 'a second start with a link exits 0');
  await expect('the link\'s address fills the dial field', async () => (await page.value('dial')) === 'bob@example.org');

  page.quit();
  result = await app.exited(30000);
  check(result.code === 0, `Ctrl+Q ends the application with code 0 (${JSON.stringify(result)})`);
  if (result.code !== 0) console.log(app.stderr.slice(-6000));
  await page.client.close().catch(() => {});
  server.close();
}

await main(run);
