import { describe, expect, it } from 'vitest';
import type { CallEntry, PageState } from './state';
import { actionRow, callDisplay, chips, dialStatusText, incomingScreen, keypadView, mainView } from './screen';
import { account, makePage } from './testing';

type Live = CallEntry['state'];
const entry = (id: number, state: Live, remote = String(1000 + id), account: string | null = null): CallEntry => ({
  id,
  state,
  remote,
  since: null,
  account,
});

function stateWith(extra: Partial<PageState>): PageState {
  return makePage({ state: { tab: 'recents', ...extra } }).page.state;
}

const rowWords = (state: PageState) => {
  const row = actionRow(state);
  return [row.left.tooltip, row.wide.label, row.right ? row.right.tooltip : null];
};
const chipWords = (state: PageState) => chips(state).map((chip) => chip.label + (chip.on ? '(on)' : '') + (chip.disabled ? '(disabled)' : ''));

describe('what the screen shows', () => {
  // [situation, state, main view, display, action row, chips]
  it.each<[string, Partial<PageState>, string, string, (string | null)[] | null, string[] | null]>([
    ['no call', {}, 'recents', 'dial', ['Redial', 'Call', 'Delete'], ['DND', 'Auto']],
    ['one incoming', { calls: [entry(1, 'incoming')] }, 'incoming', 'call', null, null],
    ['one calling', { calls: [entry(1, 'calling')] }, 'recents', 'call', ['Hold', 'End', 'Mute'], ['Add(disabled)', 'Transfer(disabled)', 'Rec(disabled)', 'DND']],
    ['one ringing', { calls: [entry(1, 'ringing')] }, 'recents', 'call', ['Hold', 'End', 'Mute'], ['Add(disabled)', 'Transfer(disabled)', 'Rec(disabled)', 'DND']],
    ['one active', { calls: [entry(1, 'active')] }, 'recents', 'call', ['Hold', 'End', 'Mute'], ['Add', 'Transfer', 'Rec', 'DND']],
    ['one held', { calls: [entry(1, 'held')] }, 'recents', 'call', ['Resume', 'End', 'Mute'], ['Add', 'Transfer', 'Rec', 'DND']],
    [
      'current and waiting',
      { calls: [entry(1, 'active'), entry(2, 'incoming')] },
      'recents',
      'call',
      ['Hold', 'End', 'Mute'],
      ['Add(disabled)', 'Transfer', 'Rec', 'DND'],
    ],
    ['two calls', { calls: [entry(1, 'held'), entry(2, 'active')] }, 'recents', 'call', ['Hold', 'End', 'Mute'], ['Merge', 'Transfer', 'Rec', 'DND']],
    [
      'two calls in conference',
      { calls: [entry(1, 'active'), entry(2, 'active')], conference: true },
      'recents',
      'call',
      ['Hold', 'End', 'Mute'],
      ['Merge(on)(disabled)', 'Transfer(disabled)', 'Rec', 'DND'],
    ],
    [
      'incoming current beside a parked call (two ringing, one held)',
      { calls: [entry(1, 'incoming'), entry(2, 'incoming'), entry(3, 'held')] },
      'recents',
      'call',
      ['Decline', 'Answer', null],
      ['DND', 'Auto'],
    ],
  ])('%s', (_, extra, main, display, row, chipList) => {
    const state = stateWith(extra);
    expect(mainView(state)).toBe(main);
    if (main === 'incoming') return;
    expect(keypadView(state).display).toBe(display);
    expect(rowWords(state)).toEqual(row);
    expect(chipWords(state)).toEqual(chipList);
  });

  it('the hold button is disabled in conference and unless active or held; mute unless active or held', () => {
    const row = (extra: Partial<PageState>) => actionRow(stateWith(extra));
    expect(row({ calls: [entry(1, 'active'), entry(2, 'active')], conference: true }).left.disabled).toBe(true);
    expect(row({ calls: [entry(1, 'ringing')] }).left.disabled).toBe(true);
    expect(row({ calls: [entry(1, 'ringing')] }).right!.disabled).toBe(true);
    const held = row({ calls: [entry(1, 'held')], muted: true });
    expect([held.left.disabled, held.left.on, held.right!.tooltip, held.right!.on, held.right!.disabled]).toEqual([false, true, 'Unmute', true, false]);
    expect(row({ calls: [entry(1, 'active')] }).wide).toMatchObject({ label: 'End', danger: true });
  });

  it.each<[string, Partial<PageState>, (string | null)[], boolean[]]>([
    ['no call, empty field, nothing dialled', { dialString: ' ' }, ['Redial', 'Call', 'Delete'], [true, true, false]],
    ['no call, number typed', { dialString: '12', lastDialled: '9' }, ['Redial', 'Call', 'Delete'], [false, false, false]],
    ['no call, empty field', { dialString: '' }, ['Redial', 'Call', 'Delete'], [true, true, true]],
    ['transfer mode', { calls: [entry(1, 'active')], dialMode: 'transfer', dialString: '5' }, ['Cancel', 'Transfer', 'Delete'], [false, false, false]],
    ['add mode, empty', { calls: [entry(1, 'active')], dialMode: 'add', dialString: '' }, ['Cancel', 'Call', 'Delete'], [false, true, true]],
  ])('action row: %s', (_, extra, words, disabled) => {
    const state = stateWith(extra);
    const row = actionRow(state);
    expect(rowWords(state)).toEqual(words);
    expect([row.left.disabled, row.wide.disabled, row.right!.disabled]).toEqual(disabled);
  });

  it('chip tooltips', () => {
    const one = chips(stateWith({ calls: [entry(1, 'active')], dialMode: 'transfer', recording: true }));
    expect(one.map((c) => c.tooltip)).toEqual([
      'Call someone else; this call is put on hold',
      'Transfer this call',
      'Stop recording',
      'Do Not Disturb',
    ]);
    expect(one.map((c) => c.on)).toEqual([false, true, true, false]);
    const two = chips(stateWith({ calls: [entry(1, 'held'), entry(2, 'active')], dnd: true }));
    expect(two.map((c) => c.tooltip)).toEqual([
      'Join both calls into a conference',
      'Connect the two callers to each other',
      'Record this call',
      'Do Not Disturb',
    ]);
    expect(two[3]!.on).toBe(true);
    const none = chips(stateWith({ autoAnswer: true }));
    expect(none.map((c) => [c.tooltip, c.on])).toEqual([
      ['Do Not Disturb', false],
      ['Auto Answer', true],
    ]);
  });
});

describe('call display', () => {
  const contacts = [
    { name: 'Ann', number: '1001' },
    { name: 'Bob', number: '1002' },
  ];
  const accounts = [account('1001', 'a.test', { displayName: 'Work' }), account('2', 'b.test', { displayName: 'Home' })];

  it('one active call with a line name, timer and REC', () => {
    const call = { ...entry(1, 'active', '1001', '1001@a.test'), since: 0 };
    const d = callDisplay(stateWith({ calls: [call], contacts, accounts, now: 65_000, recording: true }))!;
    expect(d).toMatchObject({ remoteLine: 'Ann', small: false, stateText: 'Connected · Work', stateTone: 'accent', timer: '01:05', rec: true });
    expect(d.waitingBar).toBeNull();
    expect(d.swapPill).toBeNull();
  });

  it('a waiting call shows the waiting bar with its line name', () => {
    const d = callDisplay(stateWith({ calls: [entry(1, 'active', '1001'), entry(2, 'incoming', '1002', '2@b.test')], contacts, accounts }))!;
    expect(d.waitingBar).toEqual({ text: 'Bob is calling · Home', id: 2 });
    expect(d.swapPill).toBeNull();
    expect(d.small).toBe(false);
  });

  it('a parked call shows the swap pill and a small remote line', () => {
    const d = callDisplay(stateWith({ calls: [entry(1, 'held', '1001'), entry(2, 'calling', '1003')], contacts }))!;
    expect(d).toMatchObject({ remoteLine: '1003', small: true, stateText: 'Calling…', stateTone: 'muted' });
    expect(d.swapPill).toEqual({ text: 'Ann · On hold · Swap', tooltip: 'Switch to this call' });
  });

  it('conference joins both names and hides the line name and the swap pill', () => {
    const d = callDisplay(
      stateWith({ calls: [entry(1, 'held', '1001', '1001@a.test'), entry(2, 'held', '1002', '1001@a.test')], contacts, accounts, conference: true }),
    )!;
    expect(d).toMatchObject({ remoteLine: 'Bob + Ann', stateText: 'Conference', stateTone: 'warn', swapPill: null });
  });

  it('a dial mode replaces the call display with the dial field', () => {
    const view = keypadView(stateWith({ calls: [entry(1, 'active', '1001')], dialMode: 'add', contacts }));
    expect(view).toMatchObject({ display: 'dial', call: null, placeholder: 'Number to add', statusText: 'Ann stays on the line' });
    expect(keypadView(stateWith({ dialMode: 'transfer' })).placeholder).toBe('Transfer to');
    expect(keypadView(stateWith({})).placeholder).toBe('Enter number');
  });
});

describe('status line under the dial field', () => {
  const accounts = [account('1001', 'a.test')];
  it.each<[string, Partial<PageState>, string]>([
    ['error first', { errorText: 'E', infoText: 'I', dnd: true, calls: [entry(1, 'active')], dialMode: 'add' }, 'E'],
    ['dial mode with a call', { infoText: 'I', calls: [entry(1, 'active', '1001')], dialMode: 'transfer' }, '1001 stays on the line'],
    ['dial mode without a call', { infoText: 'I', dialMode: 'transfer' }, 'I'],
    ['info', { infoText: 'Quenby is up to date', dnd: true }, 'Quenby is up to date'],
    ['dnd', { dnd: true, voicemail: { '1001@a.test': { waiting: true, new: 1 } } }, 'Do Not Disturb is on'],
    ['voicemail', { voicemail: { '1001@a.test': { waiting: true, new: 1 } } }, 'Voicemail: 1 new'],
    ['nothing', {}, '\u00a0'],
  ])('%s', (_, extra, text) => {
    expect(dialStatusText(stateWith({ accounts, ...extra }))).toBe(text);
  });

  it('is drawn as an error only while the error line has text', () => {
    expect(keypadView(stateWith({ errorText: 'x' })).statusIsError).toBe(true);
    expect(keypadView(stateWith({ infoText: 'x' })).statusIsError).toBe(false);
  });
});

describe('incoming-call screen', () => {
  const accounts = [account('1001', 'a.test', { displayName: 'Work' }), account('2', 'b.test')];
  it.each<[string, Partial<PageState>, object | null]>([
    [
      'a contact on a named line',
      { calls: [entry(4, 'incoming', '1001', '1001@a.test')], contacts: [{ name: 'ann', number: '1001' }], accounts },
      { id: 4, label: 'Incoming call · Work', name: 'ann', number: '1001', showNumber: true, initial: 'A' },
    ],
    [
      'an unknown number, one account',
      { calls: [entry(4, 'incoming', '555', '1001@a.test')], accounts: [accounts[0]!] },
      { id: 4, label: 'Incoming call', name: '555', number: '555', showNumber: false, initial: '' },
    ],
    ['a waiting call beside another call is no screen', { calls: [entry(1, 'active'), entry(2, 'incoming')] }, null],
  ])('%s', (_, extra, screen) => {
    expect(incomingScreen(stateWith(extra))).toEqual(screen);
  });
});
