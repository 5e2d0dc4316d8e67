import { describe, expect, it } from 'vitest';
import {
  barHeight,
  connectionVerdict,
  diagnostics,
  historyBars,
  internetSummary,
  lastOkMs,
  levelRank,
  lossRatio,
  pushSample,
  runProbe,
  serviceSummary,
  statsLine,
  statusStrip,
  worstOf,
  type Level,
  type QualitySummary,
  type ServiceCard,
} from './diagnostics';
import type { PageState, ProbeSample } from './state';
import { FakeBridge, account, flush, makePage } from './testing';
import type { NetProbeResult, RegistrationState } from './types';

const ok = (ms: number | null): ProbeSample => ({ ok: true, ms });
const fail: ProbeSample = { ok: false, ms: null };
const steady = (n: number, ms = 30) => Array.from({ length: n }, () => ok(ms));

describe('histories', () => {
  it('keeps the last 12 samples', () => {
    let list: ProbeSample[] = [];
    for (let i = 1; i <= 13; i++) list = pushSample(list, ok(i));
    expect(list).toHaveLength(12);
    expect(list[0]!.ms).toBe(2);
    expect(pushSample(undefined, fail)).toEqual([fail]);
  });

  it.each([
    [[], 0, null],
    [[ok(10), fail], 0.5, 10],
    [[ok(10), ok(null)], 0, null],
    [[fail, fail], 1, null],
  ])('loss and last ok time of %j', (list, loss, ms) => {
    expect(lossRatio(list)).toBe(loss);
    expect(lastOkMs(list)).toBe(ms);
  });

  it('ranks levels worst first', () => {
    expect((['good', 'unknown', 'fair', 'bad'] as Level[]).sort((a, b) => levelRank(a) - levelRank(b))).toEqual(['bad', 'fair', 'unknown', 'good']);
  });
});

describe('internet summary', () => {
  it.each<[string, ProbeSample[], Partial<QualitySummary>]>([
    ['no sample', [], { level: 'unknown', label: 'Checking', ms: null, loss: 0 }],
    ['a first failure', [fail], { level: 'bad', label: 'Offline', ms: null, loss: 1 }],
    ['two failures after successes', [ok(20), fail, fail], { level: 'bad', label: 'Offline', ms: null }],
    ['one failure after success', [ok(20), fail], { level: 'fair', label: 'Unstable', ms: 20, loss: 0.5 }],
    ['one failure in 12, last ok', [fail, ...steady(11)], { level: 'good', label: 'Good', ms: 30 }],
    ['two failures in 12', [fail, fail, ...steady(10)], { level: 'fair', label: 'Unstable', ms: 30 }],
    ['one failure in 6', [fail, ...steady(5)], { level: 'fair', label: 'Unstable' }],
    ['jitter exactly 80', [ok(0), ok(80), ok(0), ok(80)], { level: 'good', label: 'Good', ms: 80 }],
    ['jitter above 80', [ok(0), ok(81), ok(0)], { level: 'fair', label: 'Unstable', ms: 0 }],
    ['jitter skips failures', [ok(100), fail, ok(100), ...steady(10, 100)], { level: 'good', label: 'Good' }],
    ['mean exactly 250', steady(3, 250), { level: 'good', label: 'Good', ms: 250 }],
    ['slow', [ok(240), ok(262), ok(260)], { level: 'fair', label: 'Slow', ms: 260 }],
    ['null times count as 0', [ok(null), ok(null)], { level: 'good', label: 'Good', ms: null }],
  ])('%s', (_, list, summary) => {
    expect(internetSummary(list)).toMatchObject(summary);
  });
});

describe('service summary', () => {
  it.each<[string, RegistrationState, ProbeSample[], boolean, Level, Partial<QualitySummary>]>([
    ['internet down', 'registered', [ok(5)], true, 'bad', { level: 'unknown', label: 'No internet', ms: null }],
    ['registered', 'registered', [ok(5)], true, 'good', { level: 'good', label: 'Connected', ms: 5 }],
    ['registered, never a success', 'registered', [fail, fail, fail], true, 'good', { level: 'good', label: 'Connected', ms: null }],
    ['registered, three failures after a success', 'registered', [ok(5), fail, fail, fail], true, 'good', { level: 'bad', label: 'Not responding', ms: null, loss: 0.75 }],
    ['registered, two failures after a success', 'registered', [ok(5), fail, fail], true, 'good', { level: 'good', label: 'Connected', ms: null }],
    ['registering', 'registering', [ok(5)], true, 'fair', { level: 'fair', label: 'Connecting', ms: 5 }],
    ['signed out', 'unregistered', [], true, 'good', { level: 'unknown', label: 'Signed out', ms: null }],
    ['failed, server answers', 'failed', [fail, ok(9)], false, 'good', { level: 'bad', label: 'Sign-in failed', ms: 9 }],
    ['failed, name not resolved', 'failed', [fail], false, 'good', { level: 'bad', label: 'Server not found', ms: null }],
    ['failed, no sample', 'failed', [], false, 'good', { level: 'bad', label: 'Unreachable', ms: null }],
    ['failed, unreachable', 'failed', [ok(3), fail], true, 'good', { level: 'bad', label: 'Unreachable', ms: null }],
  ])('%s', (_, state, list, resolved, internet, summary) => {
    expect(serviceSummary(state, list, resolved, internet)).toMatchObject(summary);
  });
});

const card = (name: string, server: string, level: Level, label: string): ServiceCard => ({
  name,
  server,
  reason: null,
  history: [],
  summary: { level, label, ms: null, loss: 0 },
});
const net = (level: Level, label = '', loss = 0): QualitySummary => ({ level, label, ms: null, loss });

describe('verdict', () => {
  it.each<[string, QualitySummary, ServiceCard[], string]>([
    ['checking', net('unknown'), [], 'Checking your connection…'],
    ['internet down', net('bad'), [card('a', 's', 'bad', 'Unreachable')], 'Your internet connection is down. Check your Wi-Fi or network cable; calls cannot work until it is back.'],
    [
      'sign-in failed',
      net('fair', 'Slow'),
      [card('a', 'a.test', 'fair', 'Connecting'), card('b', 'b.test', 'bad', 'Sign-in failed')],
      "Your internet is working, but b.test is reachable but refused the sign-in. Check the account's username and password.",
    ],
    ['server not found', net('good'), [card('a', 'a.test', 'bad', 'Server not found')], "Your internet is working, but the address a.test does not exist. Check the account's domain."],
    [
      'two bad cards: the first named',
      net('good'),
      [card('a', 'a.test', 'bad', 'Unreachable'), card('b', 'b.test', 'bad', 'Sign-in failed')],
      'Your internet is working, but a.test is not answering. The problem is with the service provider, not your connection.',
    ],
    ['slow', net('fair', 'Slow', 0.5), [], 'Your internet is slow, so calls may break up. The calling service itself is reachable.'],
    ['unstable with loss', net('fair', 'Unstable', 2 / 12), [], 'Your internet is unstable (17% of checks lost), so calls may break up. The calling service itself is reachable.'],
    ['unstable, loss rounds half up', net('fair', 'Unstable', 1 / 8), [], 'Your internet is unstable (13% of checks lost), so calls may break up. The calling service itself is reachable.'],
    ['unstable without loss', net('fair', 'Unstable', 0), [], 'Your internet is unstable, so calls may break up. The calling service itself is reachable.'],
    ['waiting for the service', net('good'), [card('a', 'a', 'good', 'Connected'), card('b', 'b', 'unknown', 'Signed out')], 'Your internet is working. Waiting for the calling service…'],
    ['everything', net('good'), [card('a', 'a', 'good', 'Connected')], 'Everything is working: your internet and the calling service both respond.'],
    ['no card', net('good'), [], 'Your internet is working. Add an account to check the calling service.'],
  ])('%s', (_, internet, cards, text) => {
    expect(connectionVerdict(internet, cards)).toBe(text);
  });

  it('worst card: lowest rank, earliest among equals', () => {
    const cards = [card('a', 'a', 'unknown', ''), card('b', 'b', 'fair', ''), card('c', 'c', 'fair', '')];
    expect(worstOf(cards)!.name).toBe('b');
    expect(worstOf([])).toBeNull();
  });
});

describe('stats line and bars', () => {
  it.each<[Partial<QualitySummary>, string]>([
    [{ ms: 42, loss: 0 }, '42 ms'],
    [{ ms: 42, loss: 2 / 12 }, '42 ms · 17% lost'],
    [{ ms: null, loss: 0.5 }, '50% lost'],
    [{ ms: null, loss: 0 }, ' '],
  ])('%j reads %j', (summary, text) => {
    expect(statsLine({ level: 'good', label: '', ms: null, loss: 0, ...summary })).toBe(text);
  });

  it.each<[ProbeSample, number]>([
    [ok(37), 34.25],
    [ok(null), 25],
    [ok(300), 100],
    [ok(1000), 100],
    [fail, 100],
  ])('bar of %j is %f%%', (sample, height) => {
    expect(barHeight(sample)).toBe(height);
  });

  it('12 slots: empty stubs first, newest on the right', () => {
    const bars = historyBars([ok(0), fail]);
    expect(bars).toHaveLength(12);
    expect(bars.slice(0, 10).every((b) => b.kind === 'empty')).toBe(true);
    expect(bars.slice(10)).toEqual([
      { kind: 'bar', ok: true, height: 25 },
      { kind: 'bar', ok: false, height: 100 },
    ]);
    expect(historyBars(steady(12)).some((b) => b.kind === 'empty')).toBe(false);
  });
});

describe('derived view', () => {
  it('cards fall back to the domain and read "Signed out" before any event; the strip reads "No account" without one', () => {
    const { page } = makePage({ state: { accounts: [account('1001', 'pbx.test:5070', { displayName: 'Work' })] } });
    let d = diagnostics(page.state);
    expect(d.cards[0]).toMatchObject({ name: 'Work', server: 'pbx.test:5070', reason: null, history: [], summary: { label: 'Signed out' } });
    expect(statusStrip(page.state)).toEqual({
      internetLevel: 'unknown',
      internetLabel: 'Checking',
      internetMs: '',
      serviceLevel: 'unknown',
      serviceLabel: 'Signed out',
      tooltip: 'Checking your connection…',
    });
    page.state.accounts = [];
    d = diagnostics(page.state);
    expect(d.allGood).toBe(false);
    expect(statusStrip(page.state).serviceLabel).toBe('No account');
  });

  it.each<[string, ProbeSample[], string]>([
    ['good', [ok(40)], '40 ms'],
    ['slow', [ok(300)], '300 ms'],
    ['unstable', [ok(40), fail], ''],
  ])('the strip shows the time when %s', (_, internet, ms) => {
    const { page } = makePage({ state: { netHistory: { internet, services: {} } } });
    expect(statusStrip(page.state).internetMs).toBe(ms);
  });
});

describe('probe run', () => {
  const result = (reachable: boolean, services: NetProbeResult['services'] = []): NetProbeResult => ({
    internet: { reachable, ms: reachable ? 20 : null },
    services,
  });

  it('records the internet and every listed service, by account, also before the account list arrives', async () => {
    const bridge = new FakeBridge().answer('net_probe', result(true, [{ account: 'x@y', server: 'y', resolved: true, reachable: false, ms: null }]));
    const { page } = makePage({ bridge });
    await runProbe(page);
    expect(page.state.netHistory).toEqual({ internet: [ok(20)], services: { 'x@y': [fail] } });
    expect(page.state.serviceInfo).toEqual({ 'x@y': { server: 'y', resolved: true } });
    expect(page.state.checking).toBe(false);
  });

  it('never overlaps: a tick during a run is dropped', async () => {
    const bridge = new FakeBridge().hold('net_probe');
    const { page } = makePage({ bridge });
    const first = runProbe(page);
    await runProbe(page);
    expect(bridge.commands()).toEqual(['net_probe']);
    bridge.settle('net_probe', { reject: 'Could not probe' });
    await first;
    expect(page.state).toMatchObject({ checking: false, errorText: '' });
    expect(page.state.netHistory.internet).toEqual([]);
  });

  const offline: Partial<PageState> = { netHistory: { internet: [fail, fail], services: {} } };
  const accounts = [account('1001', 'a.test'), account('1002', 'b.test')];
  it.each<[string, Partial<PageState>, boolean, boolean]>([
    ['back from offline with an unregistered account', { ...offline, accounts, registrations: { '1001@a.test': { state: 'registered', reason: null } } }, true, true],
    ['still offline', { ...offline, accounts }, false, false],
    ['was not offline', { netHistory: { internet: [ok(1), fail], services: {} }, accounts }, true, false],
    [
      'every account registered',
      {
        ...offline,
        accounts,
        registrations: { '1001@a.test': { state: 'registered', reason: null }, '1002@b.test': { state: 'registered', reason: null } },
      },
      true,
      false,
    ],
    ['a call exists', { ...offline, accounts, calls: [{ id: 1, state: 'active', remote: 'r', since: null, account: null }] }, true, false],
  ])('re-registers: %s', async (_, extra, reachable, expected) => {
    const bridge = new FakeBridge().answer('net_probe', result(reachable)).hold('sip_register');
    const { page } = makePage({ bridge, state: extra });
    const run = runProbe(page);
    await flush();
    expect(bridge.commands().includes('sip_register')).toBe(expected);
    if (expected) {
      // The run stays under way until the registrations have finished.
      expect(page.state.checking).toBe(true);
      bridge.settle('sip_register', {});
      await flush();
      bridge.settle('sip_register', { reject: 'Could not register: timeout' });
    }
    await run;
    expect(page.state.checking).toBe(false);
    if (expected) expect(page.state.registrations['1002@b.test']).toEqual({ state: 'failed', reason: 'Could not register: timeout' });
  });
});
