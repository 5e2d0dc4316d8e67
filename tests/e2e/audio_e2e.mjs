// What a person on a call hears, driven through the window: pjsua sample applications on
// 127.0.0.1 as the other phones, each playing a tone of its own and recording what it hears,
// and the phone on the sandbox's sound server, whose microphone speaks a 440 Hz tone. After the
// answer, after hold and resume, after a blind and an attended transfer (done by the other
// side) and in a merged conference, each side hears the other at its pitch: the peer's
// recording holds the phone's 440 Hz, and the phone's own recording (the Rec chip) holds the
// peer's tone. The RTP packets on loopback show both directions at the codec's rate of 50 a
// second (20 ms frames), on hold too, with no burst. One call each with speex, opus and PCMU.
// The phone's standard error stays small over all of it.
//
// usage: node audio_e2e.mjs --app <quenby> --pjsua <pjsua> --watch <rtp_watch.py> --shots <folder>
import fs from 'node:fs';
import path from 'node:path';
import {
  amplitudeAt, attach as attachPage, check, expect, main, makeUser, packetRate, parseOptions, pjsuaPeer, sleep,
  startApp, until, watchRtp,
} from './support.mjs';

const options = parseOptions(['app', 'pjsua', 'watch', 'shots']);
const attach = (port) => attachPage(port, { shots: options.shots, prefix: 'audio' });

// The pitch of the phone's microphone (the sandbox's voice, 300 ms on and 200 ms off).
const PHONE_HZ = 440;
// Packets at 20 ms a frame: 50 a second, 20 ms apart (the median gap, within 2 ms), never more
// than 60 a second nor 20 within any 200 ms. The peers send every frame (at least 40 a second);
// the phone's speex leaves out frames it takes for silence (its voice activity detection, as
// in the voice's pauses, 40 % of the time), so from the phone at least 25 a second.
const RATE = 50;
const GAP_MS = 20;
const RATE_LOW = 40;
const RATE_LOW_PHONE = 25;
const RATE_HIGH = 60;
const BURST_WINDOW = 0.2;
const BURST_MOST = 20;
// A tone counts as heard when its amplitude in a recording reaches this (full scale 32767).
const HEARD = 400;

// ------------------------------------------------------------------ WAV files and tones

// The samples of a growing 16-bit PCM WAV file from byte `from` of its data on (the writer has
// not yet written the lengths into its header), with its rate.
function wavSince(file, from = 0) {
  const data = fs.readFileSync(file);
  let at = 12;
  let rate = 0;
  let channels = 1;
  while (at + 8 <= data.length) {
    const id = data.toString('latin1', at, at + 4);
    const size = data.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      channels = data.readUInt16LE(at + 10);
      rate = data.readUInt32LE(at + 12);
    }
    if (id === 'data') {
      const start = at + 8;
      const body = data.subarray(start + from - (from % (2 * channels)));
      const samples = new Float64Array(Math.floor(body.length / 2 / channels));
      for (let i = 0; i < samples.length; i += 1) samples[i] = body.readInt16LE(i * 2 * channels);
      return { rate, samples, bytes: data.length - start };
    }
    at += 8 + size + (size % 2);
  }
  return { rate, samples: new Float64Array(0), bytes: 0 };
}
const dataBytes = (file) => (fs.existsSync(file) ? wavSince(file, 1 << 30).bytes : 0);

// The strongest frequency within 25 Hz of `hz`, to a quarter of a hertz, with its amplitude.
function toneNear(samples, rate, hz) {
  let best = { hz, amplitude: 0 };
  for (let f = hz - 25; f <= hz + 25; f += 1) {
    const amplitude = amplitudeAt(samples, rate, f);
    if (amplitude > best.amplitude) best = { hz: f, amplitude };
  }
  for (let f = best.hz - 0.75; f <= best.hz + 0.75; f += 0.25) {
    const amplitude = amplitudeAt(samples, rate, f);
    if (amplitude > best.amplitude) best = { hz: f, amplitude };
  }
  return best;
}

// ------------------------------------------------------------------ peers

// The pjsua sample application as the phone at the other end, calls answered at once. `call`:
// a URI it calls at start.
const answeringPeer = (name, hz, codecs, call = null) => pjsuaPeer(options.pjsua, name, hz,
  { codecs, logLevel: 4, extra: ['--auto-answer=200', ...(call ? [call] : [])] });

// The codec of the peer's call that is on, as pjsua's call dump names it ("speex @16kHz").
async function codecOf(peer) {
  const before = peer.text().length;
  peer.command('dq');
  const line = await until(`pjsua ${peer.name}'s call dump`, () => {
    const dump = peer.text().slice(before);
    return /#\d+ audio (\S+ @\d+kHz)/.exec(dump)?.[1];
  }, 10000).catch(() => null);
  return line;
}

// ------------------------------------------------------------------ RTP on loopback

// The packets of both directions between the phone and `peer` between two times (seconds).
function flows(watch, peer, from, to) {
  const mine = (port) => port >= peer.rtpBase && port < peer.rtpBase + 40;
  const inWindow = watch.packets.filter((p) => p.t >= from && p.t < to);
  return {
    sent: inWindow.filter((p) => mine(p.to) && !mine(p.from)),
    received: inWindow.filter((p) => mine(p.from) && !mine(p.to)),
  };
}

// Packets a second, the most within any `BURST_WINDOW`, and the median gap between two
// packets in milliseconds.
const rateOf = (packets, from, to) => packetRate(packets, from, to, BURST_WINDOW);
const steady = (flow, low) => flow.rate >= low && flow.rate <= RATE_HIGH && flow.most <= BURST_MOST && Math.abs(flow.gap - GAP_MS) <= 2;
const described = (flow) => `${flow.rate.toFixed(1)} packets a second, ${flow.gap.toFixed(1)} ms apart (median), at most ${flow.most} within ${BURST_WINDOW * 1000} ms`;

// ------------------------------------------------------------------ the run

const figures = [];

async function run() {
  const watch = await watchRtp(options.watch);
  const user = makeUser();
  const documents = path.join(user.dirs.home, 'Documents');
  fs.writeFileSync(path.join(user.dirs.config, 'user-dirs.dirs'), 'XDG_DOCUMENTS_DIR="$HOME/Documents"\n');
  const recordings = path.join(documents, 'Quenby Recordings');
  const app = await startApp(options.app, user);
  // All the phone writes on its standard error, counted as it comes.
  const errors = { bytes: 0, lines: 0, echo: 0, tail: '' };
  app.child.stderr.on('data', (d) => {
    const text = d.toString();
    errors.bytes += d.length;
    errors.lines += (text.match(/\n/g) ?? []).length;
    errors.echo += (text.match(/playback frame/g) ?? []).length;
    errors.tail = (errors.tail + text).slice(-3000);
  });
  const page = await attach(app.debugPort);
  await expect('the page starts with the keypad', () => page.exists('dial'), 60000);
  const phone = await app.sipAddress();
  const phoneUri = `sip:quenby@${phone}`;
  const pressed = (id) => page.evaluate(`document.querySelector('[data-testid="${id}"]')?.getAttribute('aria-pressed') ?? null`);
  const callShows = (remote, state) => async () => (await page.text('call-remote')) === remote && (await page.text('call-state'))?.startsWith(state);

  // The phone's recording of the moment: the newest file of the recordings folder. Rec is
  // pressed when no recording runs (the last call's end stops one).
  const recordingNow = async () => {
    if (!(await page.text('call-state'))?.includes('REC')) {
      await page.click('chip-Rec');
      await expect('Rec starts a recording', async () => (await page.text('call-state'))?.includes('REC') && (await pressed('chip-Rec')) === 'true', 10000);
    }
    return until('the recording file', () => {
      if (!fs.existsSync(recordings)) return null;
      const files = fs.readdirSync(recordings).filter((f) => f.endsWith('.wav'))
        .map((f) => path.join(recordings, f)).sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
      return files[0] ?? null;
    }, 10000);
  };

  // After `what`: each of `peers` hears the phone's tone (and in a conference the other
  // peers' tones) and the phone hears each peer's tone, in two seconds of sound recorded on
  // both sides; RTP flows both ways at the codec's rate without a burst.
  const heard = async (what, peers, { conference = false } = {}) => {
    const mine = await recordingNow();
    // The phone's sound starts a moment after the call's media: from then on RTP flows both
    // ways (at least 20 packets each way within the last half second), and a second later the
    // measure starts.
    const started = Date.now() / 1000;
    const flowing = (peer) => {
      const now = Date.now() / 1000;
      const { sent, received } = flows(watch, peer, now - 0.5, now);
      return sent.length >= 20 && received.length >= 20;
    };
    await until(`${what}: RTP both ways`, () => peers.every(flowing), 15000).catch(() => {});
    figures.push(`${what}: RTP flowed both ways ${(Date.now() / 1000 - started).toFixed(1)} s after the recording was on`);
    // At a call's start the phone's voice comes through faint for a few seconds (its echo
    // canceller settles): the measure starts once each peer's last second holds it.
    const lastSecond = (file) => {
      const { rate, bytes } = wavSince(file, 1 << 30);
      return wavSince(file, Math.max(0, bytes - rate * 2));
    };
    const audible = (peer) => {
      const { samples, rate } = lastSecond(peer.recording);
      return samples.length > 0 && amplitudeAt(samples, rate, PHONE_HZ) >= HEARD;
    };
    await until(`${what}: the peers to hear the phone`, () => peers.every(audible), 15000).catch(() => {});
    figures.push(`${what}: the phone heard ${(Date.now() / 1000 - started).toFixed(1)} s after the recording was on`);
    // A person hears the other side within a few seconds: up to three windows of two seconds
    // each, the first in which every check holds counts (the phone's voice can fade for a
    // moment while its echo canceller settles); else the last one's checks are reported.
    const measure = async () => {
      const results = [];
      const notes = [];
      const from = Date.now() / 1000;
      const marks = new Map([[mine, dataBytes(mine)], ...peers.map((p) => [p.recording, dataBytes(p.recording)])]);
      // Two seconds of sound in every recording (16-bit samples at the recording's rate).
      await until(`${what}: two seconds of sound recorded`, () => [...marks].every(([file, mark]) => {
        const { rate, bytes } = wavSince(file, 1 << 30);
        return rate > 0 && bytes - mark >= rate * 2 * 2;
      }), 20000).catch(() => {});
      const to = Date.now() / 1000;
      const listen = (file) => wavSince(file, marks.get(file));
      const inPhone = listen(mine);
      for (const peer of peers) {
        const atPeer = listen(peer.recording);
        const expected = [PHONE_HZ, ...(conference ? peers.filter((p) => p !== peer).map((p) => p.hz) : [])];
        for (const hz of expected) {
          const tone = toneNear(atPeer.samples, atPeer.rate, hz);
          const source = hz === PHONE_HZ ? 'the phone\'s' : `${peers.find((p) => p.hz === hz).name}'s`;
          notes.push(`${what}: ${peer.name} hears ${source} ${hz} Hz at ${tone.hz} Hz, amplitude ${Math.round(tone.amplitude)}`);
          results.push([tone.amplitude >= HEARD && Math.abs(tone.hz - hz) <= 2,
            `${what}: ${peer.name} hears ${source} tone (${tone.hz} Hz, amplitude ${Math.round(tone.amplitude)} in ${(atPeer.samples.length / (atPeer.rate || 1)).toFixed(1)} s)`]);
        }
        const tone = toneNear(inPhone.samples, inPhone.rate, peer.hz);
        notes.push(`${what}: the phone hears ${peer.name}'s ${peer.hz} Hz at ${tone.hz} Hz, amplitude ${Math.round(tone.amplitude)}`);
        results.push([tone.amplitude >= HEARD && Math.abs(tone.hz - peer.hz) <= 2,
          `${what}: the phone's recording holds ${peer.name}'s tone (${tone.hz} Hz, amplitude ${Math.round(tone.amplitude)} in ${(inPhone.samples.length / (inPhone.rate || 1)).toFixed(1)} s)`]);
        const { sent, received } = flows(watch, peer, from, to);
        const out = rateOf(sent, from, to);
        const back = rateOf(received, from, to);
        notes.push(`${what}: RTP with ${peer.name}: sent ${described(out)}; received ${described(back)}`);
        results.push([steady(out, RATE_LOW_PHONE), `${what}: the phone sends ${peer.name} ${described(out)} (${RATE} a second expected)`]);
        results.push([steady(back, RATE_LOW), `${what}: ${peer.name} sends the phone ${described(back)}`]);
      }
      return { results, notes };
    };
    for (let attempt = 1; ; attempt += 1) {
      await sleep(500);
      const { results, notes } = await measure();
      if (attempt < 3 && !results.every(([ok]) => ok)) continue;
      figures.push(`${what}: measured in window ${attempt}`, ...notes);
      for (const [ok, text] of results) check(ok, text);
      break;
    }
  };

  // While held: neither side sends more than the codec's rate, and nothing comes in bursts.
  const calmWhileHeld = async (what, peer) => {
    const from = Date.now() / 1000;
    await sleep(2500);
    const to = Date.now() / 1000;
    const { sent, received } = flows(watch, peer, from, to);
    const out = rateOf(sent, from, to);
    const back = rateOf(received, from, to);
    figures.push(`${what}: RTP with ${peer.name}: sent ${described(out)}; received ${described(back)}`);
    check(out.rate <= RATE_HIGH && out.most <= BURST_MOST && back.rate <= RATE_HIGH && back.most <= BURST_MOST,
      `${what}: at most the codec's rate either way (${out.rate.toFixed(1)}/s sent, ${back.rate.toFixed(1)}/s received), no burst`);
  };

  const codecIs = async (peer, expected) => {
    const codec = await codecOf(peer);
    figures.push(`call with ${peer.name}: ${codec}`);
    check(codec === expected, `the call with ${peer.name} runs on ${expected} (${codec})`);
  };

  // 1. speex: anna calls, the call is answered in the window, held and resumed.
  const anna = await answeringPeer('anna', 1000, ['speex/16000'], phoneUri);
  await expect('the incoming-call screen shows anna', async () => (await page.text('incoming-name')) === 'anna', 20000);
  await page.click('incoming-answer');
  await expect('anna is connected', callShows('anna', 'Connected'), 20000);
  await codecIs(anna, 'speex @16kHz');
  await heard('after the answer', [anna]);
  await page.screenshot('answered');
  await page.click('row-left');
  await expect('Hold puts anna on hold', callShows('anna', 'On hold'), 15000);
  await calmWhileHeld('on hold', anna);
  await page.click('row-left');
  await expect('Resume brings anna back', callShows('anna', 'Connected'), 15000);
  await heard('after hold and resume', [anna]);

  // 2. opus: anna hands the phone over to ben (a blind transfer): the phone calls ben. (Ben
  // takes PCMU as well, for his own call to cora.)
  const ben = await answeringPeer('ben', 1250, ['opus/48000/2', 'PCMU/8000']);
  anna.command('x');
  await sleep(300);
  anna.command(ben.uri);
  await expect('after anna\'s blind transfer the phone is connected with ben alone', async () => (await callShows('ben', 'Connected')())
    && !(await page.exists('swap')) && !(await page.exists('waiting-bar')), 30000);
  await codecIs(ben, 'opus @48kHz');
  await heard('after a blind transfer', [ben]);
  await page.screenshot('transferred');
  await anna.quit();

  // 3. PCMU: ben calls cora, then hands the phone over to her in his place (an attended
  // transfer: the phone's call to cora replaces ben's call with her).
  const cora = await answeringPeer('cora', 1600, ['PCMU/8000']);
  ben.command('m');
  await sleep(300);
  ben.command(cora.uri);
  await until('ben\'s call with cora', () => /Call \d+ state changed to CONFIRMED[\s\S]*Call \d+ state changed to CONFIRMED/.test(ben.text()), 20000)
    .catch(() => {});
  // Back to the call with the phone, which is the one transferred.
  ben.command(']');
  await sleep(300);
  const listed = ben.text().length;
  ben.command('X');
  // pjsua lists the calls it may replace, each as "<number>  <remote> [state]": cora's.
  const coraCall = await until('ben\'s list of calls to replace', () => {
    const list = ben.text().slice(listed).split(/to one of the following:/)[1] ?? '';
    return /^(\d+)\s+<?sip:cora@/m.exec(list)?.[1];
  }, 10000).catch(() => null);
  ben.command(coraCall ?? '1');
  if (!await expect('after ben\'s attended transfer the phone is connected with cora alone', async () => (await callShows('cora', 'Connected')())
    && !(await page.exists('swap')) && !(await page.exists('waiting-bar')), 30000)) {
    console.log(`ben's console:\n${ben.text().slice(-6000)}`);
  }
  await codecIs(cora, 'PCMU @8kHz');
  await heard('after an attended transfer', [cora]);
  await ben.quit();

  // 4. A conference: dan calls in, is answered from the waiting bar, and the two are merged.
  const dan = await answeringPeer('dan', 2050, ['speex/16000'], phoneUri);
  await expect('dan waits', async () => (await page.text('waiting-bar'))?.startsWith('dan is calling'), 20000);
  await page.clickAt('[data-testid="waiting-bar"] button[title^="Answer"]', 'the waiting bar\'s Answer');
  await expect('dan is current and cora parked', async () => (await callShows('dan', 'Connected')()) && (await page.text('swap'))?.startsWith('cora'), 15000);
  await page.click('chip-Merge');
  await expect('the page shows the conference', async () => (await page.text('call-state'))?.startsWith('Conference'), 15000);
  await heard('in the conference', [cora, dan], { conference: true });
  await page.screenshot('conference');
  await page.click('row-wide');
  await expect('End ends both calls', () => page.exists('dial'), 15000);
  await cora.quit();
  await dan.quit();

  // The phone's standard error over all of it: a few lines, not a warning for every frame (a
  // device without a clock made the echo canceller warn thousands of times a second, 100,000
  // times over these calls). A desktop sound server's jitter makes it warn now and then: 50 to
  // 200 times here.
  console.log(`the phone's standard error: ${errors.lines} lines, ${errors.bytes} bytes, ${errors.echo} echo-canceller warnings`);
  check(errors.bytes < 262144 && errors.echo < 2000,
    `the phone's standard error stays small over the calls (${errors.lines} lines, ${errors.bytes} bytes, ${errors.echo} echo-canceller warnings)`);
  if (errors.bytes >= 262144 || errors.echo >= 2000) console.log(errors.tail);

  page.quit();
  const result = await app.exited(30000);
  check(result.code === 0, `Ctrl+Q ends the application with code 0 (${JSON.stringify(result)})`);
  await page.client.close().catch(() => {});
  watch.stop();
  console.log(figures.join('\n'));
}

await main(run);
