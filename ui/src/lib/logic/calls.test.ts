import { describe, expect, it } from 'vitest';
import { onCallEvent } from './callActions';
import { callStateText, callTimerText, deriveCalls, lineName } from './calls';
import type { CallEntry, PageState } from './state';
import { FakeBridge, account, flush, makePage } from './testing';
import type { CallEvent, CallState } from './types';

type Live = Exclude<CallState, 'ended'>;
const entry = (id: number, state: Live, remote = String(id)): CallEntry => ({ id, state, remote, since: null, account: null });
const ev = (id: number, state: CallState, remote = String(id), account: string | null = null): CallEvent => ({
  type: 'call',
  id,
  state,
  remote,
  account,
});

describe('derived calls', () => {
  // [calls, waiting, current, other, incoming screen, activeOrHeld]
  it.each<[string, CallEntry[], number | null, number | null, number | null, number | null, boolean]>([
    ['none', [], null, null, null, null, false],
    ['one incoming', [entry(1, 'incoming')], null, 1, null, 1, false],
    ['one calling', [entry(1, 'calling')], null, 1, null, null, false],
    ['one held', [entry(1, 'held')], null, 1, null, null, true],
    ['active and a waiting call', [entry(1, 'active'), entry(2, 'incoming')], 2, 1, null, null, true],
    ['waiting call listed first', [entry(2, 'incoming'), entry(1, 'held')], 2, 1, null, null, true],
    ['held and active', [entry(1, 'held'), entry(2, 'active')], null, 2, 1, null, true],
    ['both held: the last is current', [entry(1, 'held'), entry(2, 'held')], null, 2, 1, null, true],
    ['two incoming: the first waits', [entry(1, 'incoming'), entry(2, 'incoming')], 1, 2, null, 2, false],
    ['three calls', [entry(1, 'held'), entry(2, 'active'), entry(3, 'incoming')], 3, 2, 1, null, true],
  ])('%s', (_, calls, waiting, current, other, screen, activeOrHeld) => {
    const d = deriveCalls(calls);
    expect(d.waitingCall?.id ?? null).toBe(waiting);
    expect(d.currentCall?.id ?? null).toBe(current);
    expect(d.otherCall?.id ?? null).toBe(other);
    expect(d.incomingScreenCall?.id ?? null).toBe(screen);
    expect(d.activeOrHeld).toBe(activeOrHeld);
  });
});

describe('texts', () => {
  it.each<[CallState, string]>([
    ['calling', 'Calling…'],
    ['ringing', 'Ringing…'],
    ['incoming', 'Incoming call'],
    ['active', 'Connected'],
    ['held', 'On hold'],
    ['ended', 'Ended'],
  ])('%s reads %j', (state, text) => {
    expect(callStateText(state)).toBe(text);
  });

  it.each<[number | null, number, string]>([
    [null, 5_000, ''],
    [0, 0, '00:00'],
    [0, 999, '00:00'],
    [0, 59_999, '00:59'],
    [0, 3_599_000, '59:59'],
    [0, 3_600_000, '60:00'],
    [0, 3_665_000, '61:05'],
    [10_000, 0, '00:00'],
  ])('since %j, now %j reads %j', (since, now, text) => {
    expect(callTimerText({ since }, now)).toBe(text);
  });

  it.each([
    ['one account', [account('1001', 'a.test', { displayName: 'Work' })], '1001@a.test', ''],
    ['two accounts', [account('1001', 'a.test', { displayName: 'Work' }), account('2', 'b.test')], '1001@a.test', 'Work'],
    ['two accounts, call without account', [account('1001', 'a.test'), account('2', 'b.test')], null, ''],
    ['two accounts, unknown account', [account('1001', 'a.test'), account('2', 'b.test')], 'x@y', ''],
  ])('line name with %s', (_, accounts, id, text) => {
    expect(lineName(accounts, { account: id })).toBe(text);
  });
});

describe('call list from events', () => {
  it('keeps order of first sight, updates state and remote but never the account, and selects the keypad', () => {
    const { page } = makePage({ state: { tab: 'chats' } });
    onCallEvent(page, ev(5, 'calling', '1001', 'a@x'));
    onCallEvent(page, ev(3, 'incoming', '2002', 'b@x'));
    onCallEvent(page, ev(5, 'ringing', '1001x', null));
    expect(page.state.calls).toEqual([
      { id: 5, state: 'ringing', remote: '1001x', since: null, account: 'a@x' },
      { id: 3, state: 'incoming', remote: '2002', since: null, account: 'b@x' },
    ]);
    expect(page.state.tab).toBe('keypad');
  });

  it('the timer starts at 00:00 when a call is first seen active, counts through hold and follows the current call', () => {
    const { page, clock } = makePage();
    const timer = () => callTimerText(deriveCalls(page.state.calls).currentCall, page.state.now);
    onCallEvent(page, ev(1, 'calling'));
    expect(timer()).toBe('');
    clock.advance(2_500);
    onCallEvent(page, ev(1, 'active'));
    expect(timer()).toBe('00:00');
    clock.advance(3_000);
    expect(timer()).toBe('00:03');
    onCallEvent(page, ev(1, 'held'));
    clock.advance(2_000);
    onCallEvent(page, ev(1, 'active'));
    expect(timer()).toBe('00:05');
    // A second call is placed: the first is held, the new one becomes current with its own time.
    onCallEvent(page, ev(1, 'held'));
    onCallEvent(page, ev(2, 'calling'));
    expect(timer()).toBe('');
    clock.advance(1_000);
    onCallEvent(page, ev(2, 'active'));
    clock.advance(4_000);
    expect(timer()).toBe('00:04');
    // Swap: the first call shows its own time again.
    onCallEvent(page, ev(2, 'held'));
    onCallEvent(page, ev(1, 'active'));
    expect(timer()).toBe('00:10');
    clock.advance(3_600_000);
    expect(timer()).toBe('60:10');
  });

  // A page loaded again during a call hears it with the time it connected.
  it.each<[Live, number, string, string]>([
    ['active', 600_000, '10:00', '10:05'],
    ['held', 65_000, '01:05', '01:10'],
  ])('a call heard %s with its connection time %j ms ago shows %j, then counts on', (state, ago, first, later) => {
    const { page, clock } = makePage();
    clock.advance(1_000_000);
    const timer = () => callTimerText(deriveCalls(page.state.calls).currentCall, page.state.now);
    onCallEvent(page, { ...ev(4, state, '4004'), connectedAt: clock.now() - ago });
    expect(timer()).toBe(first);
    clock.advance(5_000);
    expect(timer()).toBe(later);
    // Later events of the call keep that time.
    onCallEvent(page, ev(4, state === 'active' ? 'held' : 'active', '4004'));
    expect(timer()).toBe(later);
  });

  it('the clock runs only while calls exist', () => {
    const { page, clock } = makePage();
    const created = page.state.now;
    clock.advance(5_000);
    expect(page.state.now).toBe(created);
    onCallEvent(page, ev(1, 'incoming'));
    expect(clock.timers.size).toBe(1);
    clock.advance(3_000);
    expect(page.state.now).toBe(created + 8_000);
    onCallEvent(page, ev(1, 'ended'));
    expect(clock.timers.size).toBe(0);
    clock.advance(3_000);
    expect(page.state.now).toBe(created + 8_000);
  });

  it('the last call ending clears conference, recording, the dial mode and field, and unmutes', async () => {
    const bridge = new FakeBridge();
    const { page } = makePage({ bridge, state: { errorText: 'e', infoText: 'i' } });
    onCallEvent(page, ev(1, 'active'));
    onCallEvent(page, ev(2, 'active'));
    Object.assign(page.state, { conference: true, recording: true, muted: true, dialMode: 'add', dialString: '55' });
    onCallEvent(page, ev(2, 'ended'));
    expect(page.state).toMatchObject({ conference: false, recording: true, dialMode: 'add', dialString: '55', muted: true });
    onCallEvent(page, ev(1, 'ended'));
    expect(page.state).toMatchObject({ calls: [], recording: false, dialMode: null, dialString: '' });
    await flush();
    expect(bridge.invocations).toEqual([{ command: 'set_mute', args: { muted: false } }]);
    expect(page.state).toMatchObject({ muted: false, errorText: '', infoText: '' });
  });

  // A caller turned away before the page listed it (do-not-disturb, or too many calls) ends
  // without ever having been shown: the page stays exactly as it was.
  it.each<[string, Partial<PageState>]>([
    ['a number being typed', { dialString: '0301234', tab: 'keypad' }],
    ['another tab open', { dialString: '55', tab: 'recents', errorText: 'No account registered' }],
    ['a call in a dial mode', { calls: [entry(1, 'active')], dialMode: 'add', dialString: '12', recording: true, muted: true }],
    ['a transfer being typed', { calls: [entry(1, 'held')], dialMode: 'transfer', dialString: '7' }],
    ['a conference', { calls: [entry(1, 'active'), entry(2, 'active')], conference: true, muted: true }],
    ['muted, no call', { muted: true, infoText: 'Saved' }],
  ])('an ended event for a call never listed changes nothing: %s', async (_, extra) => {
    const bridge = new FakeBridge();
    const { page } = makePage({ bridge, state: extra });
    const before = structuredClone(page.state);
    onCallEvent(page, ev(9, 'ended'));
    onCallEvent(page, ev(4294967295, 'ended'));
    await flush();
    expect(page.state).toEqual(before);
    expect(bridge.invocations).toEqual([]);
  });
});
