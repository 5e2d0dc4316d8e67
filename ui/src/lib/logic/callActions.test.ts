import { describe, expect, it } from 'vitest';
import {
  callOrTransfer,
  declineWithMessage,
  dialFilter,
  endCalls,
  leaveDialMode,
  mergeCalls,
  onCallEvent,
  placeCall,
  pressKey,
  recordingName,
  redial,
  setDialText,
  runShortcut,
  shortcutTooltip,
  shortcutUsable,
  swapCalls,
  toggleAddMode,
  toggleAutoAnswer,
  toggleDnd,
  toggleHold,
  toggleMute,
  toggleRecording,
  transferAction,
} from './callActions';
import type { CallEntry, PageState } from './state';
import { FakeBridge, FakeClock, flush, makePage } from './testing';
import type { Shortcut } from './types';

type Live = CallEntry['state'];
const entry = (id: number, state: Live, remote = String(1000 + id)): CallEntry => ({ id, state, remote, since: null, account: null });

function setup(extra: Partial<PageState> = {}, bridge = new FakeBridge()) {
  return makePage({ bridge, state: extra, timeZone: 'UTC' });
}

describe('dial field filter', () => {
  it.each([
    ['+1 (555) 010-2030', '+15550102030'],
    ['*72#', '*72#'],
    ['sip:alice@example.com', ''],
    ['１２3abc٣', '3'],
    ['', ''],
  ])('%j keeps %j', (typed, kept) => {
    expect(dialFilter(typed)).toBe(kept);
  });
});

it('a changed dial field keeps only what the filter keeps, a dial link stays until then', () => {
  const { page } = setup({ dialString: 'sip:alice@example.com' });
  expect(page.state.dialString).toBe('sip:alice@example.com');
  expect(setDialText(page, 'sip:alice@example.com1')).toBe('1');
  expect(page.state.dialString).toBe('1');
});

describe('placing calls', () => {
  it('places the trimmed dial field and resets it on success', async () => {
    const { page, bridge } = setup({ dialString: ' 1001 ', dialMode: 'add', calls: [entry(1, 'active')] });
    bridge.answer('sip_make_call', 42);
    expect(await placeCall(page)).toBe(true);
    expect(bridge.invocations).toEqual([{ command: 'sip_make_call', args: { target: '1001' } }]);
    expect(page.state).toMatchObject({ lastDialled: '1001', dialString: '', dialMode: null, calls: [entry(1, 'active')] });
  });

  it('keeps the field and shows the text on a rejection', async () => {
    const { page, bridge } = setup({ dialString: '1001', infoText: 'old' });
    bridge.rejects('sip_make_call', 'No account registered');
    await placeCall(page);
    expect(page.state).toMatchObject({ dialString: '1001', lastDialled: '', errorText: 'No account registered', infoText: '' });
  });

  it('does nothing for an empty target, and uses a given target as it is', async () => {
    const { page, bridge } = setup({ dialString: '   ' });
    await placeCall(page);
    await redial(page);
    expect(bridge.invocations).toEqual([]);
    await placeCall(page, ' sip:bob@x ');
    expect(bridge.invocations).toEqual([{ command: 'sip_make_call', args: { target: ' sip:bob@x ' } }]);
    await redial(page);
    expect(bridge.invocations[1]).toEqual({ command: 'sip_make_call', args: { target: ' sip:bob@x ' } });
  });
});

describe('dial modes, keys and transfer', () => {
  it('blind transfer leaves the mode before sending, and keeps it left when the transfer fails', async () => {
    const { page, bridge } = setup({ calls: [entry(3, 'active')], dialMode: 'transfer', dialString: ' 2002 ' });
    bridge.rejects('sip_transfer', 'Could not transfer: gone');
    await callOrTransfer(page);
    expect(bridge.invocations).toEqual([{ command: 'sip_transfer', args: { id: 3, target: '2002' } }]);
    expect(page.state).toMatchObject({ dialMode: null, dialString: '', errorText: 'Could not transfer: gone' });
  });

  it('callOrTransfer places a call in add mode and with an empty transfer target', async () => {
    const { page, bridge } = setup({ calls: [entry(3, 'active')], dialMode: 'add', dialString: '2002' });
    await callOrTransfer(page);
    page.state.dialMode = 'transfer';
    page.state.dialString = '  ';
    await callOrTransfer(page);
    expect(bridge.commands()).toEqual(['sip_make_call']);
  });

  it.each<[string, Partial<PageState>, string[], string]>([
    ['no call: to the field', { dialString: '1' }, [], '12'],
    ['call: DTMF', { dialString: '', calls: [entry(7, 'held')] }, ['sip_send_dtmf'], ''],
    ['call in a dial mode: to the field', { dialString: '', calls: [entry(7, 'active')], dialMode: 'add' }, [], '2'],
  ])('pressKey, %s', async (_, extra, commands, field) => {
    const { page, bridge } = setup(extra);
    await pressKey(page, '2');
    expect(bridge.commands()).toEqual(commands);
    if (commands.length) expect(bridge.invocations[0]!.args).toEqual({ id: 7, digits: '2' });
    expect(page.state.dialString).toBe(field);
  });

  it('leaveDialMode empties the field only when a mode was active; the Add chip keeps it', () => {
    const { page } = setup({ dialString: '12' });
    leaveDialMode(page);
    expect(page.state.dialString).toBe('12');
    toggleAddMode(page);
    expect(page.state.dialMode).toBe('add');
    toggleAddMode(page);
    expect(page.state).toMatchObject({ dialMode: null, dialString: '12' });
    toggleAddMode(page);
    leaveDialMode(page);
    expect(page.state).toMatchObject({ dialMode: null, dialString: '' });
  });

  it('the Transfer chip asks for a target without a parked call and connects the two calls with one', async () => {
    const { page, bridge } = setup({ calls: [entry(1, 'active')], dialString: '9' });
    await transferAction(page);
    expect(page.state).toMatchObject({ dialMode: 'transfer', dialString: '9' });
    page.state.dialMode = null;
    page.state.calls = [entry(1, 'held'), entry(2, 'active')];
    await transferAction(page);
    expect(bridge.invocations).toEqual([{ command: 'sip_transfer_to_call', args: { id: 1, to: 2 } }]);
  });
});

describe('hold, swap, merge and end', () => {
  it('swap holds the current call, waits, then resumes the parked one', async () => {
    const bridge = new FakeBridge().hold('sip_set_hold');
    const { page } = setup({ calls: [entry(1, 'held'), entry(2, 'active')] }, bridge);
    const done = swapCalls(page);
    await flush();
    expect(bridge.invocations).toEqual([{ command: 'sip_set_hold', args: { id: 2, hold: true } }]);
    bridge.settle('sip_set_hold', {});
    await flush();
    bridge.settle('sip_set_hold', {});
    await done;
    expect(bridge.invocations[1]).toEqual({ command: 'sip_set_hold', args: { id: 1, hold: false } });
  });

  it('swap stops at a failed hold', async () => {
    const { page, bridge } = setup({ calls: [entry(1, 'held'), entry(2, 'active')] }, new FakeBridge().rejects('sip_set_hold', 'no'));
    await swapCalls(page);
    expect(bridge.invocations).toHaveLength(1);
    expect(page.state.errorText).toBe('no');
  });

  it('swap does nothing in conference or without a parked call', async () => {
    const a = setup({ calls: [entry(1, 'held'), entry(2, 'active')], conference: true });
    await swapCalls(a.page);
    const b = setup({ calls: [entry(1, 'active')] });
    await swapCalls(b.page);
    expect([...a.bridge.invocations, ...b.bridge.invocations]).toEqual([]);
  });

  it.each<[Live, boolean]>([
    ['active', true],
    ['held', false],
  ])('hold button on a %s call sends hold %s', async (state, hold) => {
    const { page, bridge } = setup({ calls: [entry(4, state)] });
    await toggleHold(page);
    expect(bridge.invocations).toEqual([{ command: 'sip_set_hold', args: { id: 4, hold } }]);
  });

  it('merge shows the conference at once and takes it back when refused', async () => {
    const bridge = new FakeBridge().hold('sip_set_conference');
    const { page } = setup({ calls: [entry(1, 'held'), entry(2, 'active')] }, bridge);
    const done = mergeCalls(page);
    expect(page.state.conference).toBe(true);
    bridge.settle('sip_set_conference', { reject: 'Could not merge' });
    await done;
    expect(page.state).toMatchObject({ conference: false, errorText: 'Could not merge' });
    bridge.answer('sip_set_conference', null);
    await mergeCalls(page);
    expect(page.state.conference).toBe(true);
    expect(bridge.invocations.map((i) => i.args)).toEqual([{ enabled: true }, { enabled: true }]);
  });

  it('end hangs up every call at once in conference, else the current call; waits for all, the first rejection shows', async () => {
    const bridge = new FakeBridge().hold('sip_hangup');
    const { page } = setup({ calls: [entry(1, 'active'), entry(2, 'active')], conference: true }, bridge);
    const done = endCalls(page);
    await flush();
    expect(bridge.invocations.map((i) => i.args)).toEqual([{ id: 1 }, { id: 2 }]);
    let finished = false;
    void done.then(() => (finished = true));
    bridge.settle('sip_hangup', { reject: 'first' });
    await flush();
    expect(finished).toBe(false);
    bridge.settle('sip_hangup', { reject: 'second' });
    await done;
    expect(page.state.errorText).toBe('first');

    const single = setup({ calls: [entry(1, 'held'), entry(2, 'active')] });
    await endCalls(single.page);
    expect(single.bridge.invocations).toEqual([{ command: 'sip_hangup', args: { id: 2 } }]);
  });
});

describe('recording', () => {
  it('names the recording from the local time and every call remote', () => {
    const at = Date.UTC(2026, 2, 5, 14, 7, 9);
    expect(recordingName([{ remote: '1001' }, { remote: '1002' }], at, 'UTC')).toBe('2026-03-05 14-07-09 1001 + 1002');
    expect(recordingName([{ remote: '1001' }], at, 'America/New_York')).toBe('2026-03-05 09-07-09 1001');
    expect(recordingName([{ remote: 'a' }], Date.UTC(2026, 0, 1, 0, 0, 0), 'UTC')).toBe('2026-01-01 00-00-00 a');
  });

  it('lists waiting and parked calls by raw remote', async () => {
    const { page, bridge } = makePage({
      clock: new FakeClock(Date.UTC(2026, 2, 5, 14, 7, 9)),
      timeZone: 'UTC',
      state: { calls: [entry(1, 'held', '1001'), entry(2, 'active', '1002'), entry(3, 'incoming', '1003')], contacts: [{ name: 'Ann', number: '1001' }] },
    });
    await toggleRecording(page);
    expect(bridge.invocations).toEqual([{ command: 'recording_start', args: { name: '2026-03-05 14-07-09 1001 + 1002 + 1003' } }]);
    expect(page.state.recording).toBe(true);
  });

  it('shows a recording only once it started', async () => {
    const bridge = new FakeBridge().hold('recording_start');
    const { page } = setup({ calls: [entry(1, 'active')] }, bridge);
    const done = toggleRecording(page);
    expect(page.state.recording).toBe(false);
    bridge.settle('recording_start', { reject: 'Could not start recording: busy' });
    await done;
    expect(page.state).toMatchObject({ recording: false, errorText: 'Could not start recording: busy' });
  });

  it('does not show a recording that started after the last call ended', async () => {
    const bridge = new FakeBridge().hold('recording_start');
    const { page } = setup({}, bridge);
    onCallEvent(page, { type: 'call', id: 1, state: 'active', remote: '1001', account: null });
    const done = toggleRecording(page);
    onCallEvent(page, { type: 'call', id: 1, state: 'ended', remote: '1001', account: null });
    bridge.settle('recording_start', {});
    await done;
    expect(page.state.recording).toBe(false);
  });

  it('stopping clears the flag at once and puts it back when the back end refuses', async () => {
    const bridge = new FakeBridge().hold('recording_stop');
    const { page } = setup({ calls: [entry(1, 'active')], recording: true }, bridge);
    const done = toggleRecording(page);
    expect(page.state.recording).toBe(false);
    bridge.settle('recording_stop', { reject: 'SIP engine is unavailable' });
    await done;
    expect(page.state).toMatchObject({ recording: true, errorText: 'SIP engine is unavailable' });
  });
});

describe('mute, do-not-disturb and auto-answer', () => {
  const toggles = [
    ['muted', toggleMute, 'set_mute', 'muted'],
    ['dnd', toggleDnd, 'set_dnd', 'enabled'],
    ['autoAnswer', toggleAutoAnswer, 'set_auto_answer', 'enabled'],
  ] as const;

  it.each(toggles)('%s flips at once and sends the new value', async (flag, toggle, name, key) => {
    const { page, bridge } = setup();
    await toggle(page);
    expect(page.state[flag]).toBe(true);
    await toggle(page);
    expect(page.state[flag]).toBe(false);
    expect(bridge.invocations).toEqual([
      { command: name, args: { [key]: true } },
      { command: name, args: { [key]: false } },
    ]);
  });

  it.each(toggles)('%s is set back when the command fails', async (flag, toggle, name) => {
    const bridge = new FakeBridge().hold(name);
    const { page } = setup({}, bridge);
    const done = toggle(page);
    expect(page.state[flag]).toBe(true);
    bridge.settle(name, { reject: 'SIP engine is unavailable' });
    await done;
    expect(page.state[flag]).toBe(false);
    expect(page.state.errorText).toBe('SIP engine is unavailable');
  });

  it('a failed toggle does not undo a later one that succeeded', async () => {
    const bridge = new FakeBridge().hold('set_dnd');
    const { page } = setup({}, bridge);
    const first = toggleDnd(page); // on
    const second = toggleDnd(page); // off
    bridge.settle('set_dnd', { reject: 'late failure' });
    bridge.settle('set_dnd', {});
    await Promise.all([first, second]);
    expect(page.state.dnd).toBe(false);
  });
});

describe('decline with a message', () => {
  it('opens the caller conversation on the Chats tab even when the hang-up fails', async () => {
    const { page, bridge } = setup({ calls: [entry(5, 'incoming', '1005')], unread: { '1005': 2 } }, new FakeBridge().rejects('sip_hangup', 'gone'));
    await declineWithMessage(page, page.state.calls[0]!);
    expect(bridge.invocations).toEqual([{ command: 'sip_hangup', args: { id: 5 } }]);
    expect(page.state).toMatchObject({ tab: 'chats', openChatPeer: '1005', errorText: 'gone', unread: {} });
  });
});

describe('shortcuts', () => {
  const call: Shortcut = { label: 'Desk', number: '1001', action: 'call' };
  const transfer: Shortcut = { label: 'Desk', number: '1001', action: 'transfer' };
  const dtmf: Shortcut = { label: 'PIN', number: '12#', action: 'dtmf' };

  it.each<[string, Partial<PageState>, [boolean, boolean, boolean]]>([
    ['no call', {}, [true, false, false]],
    ['active', { calls: [entry(1, 'active')] }, [true, true, true]],
    ['held', { calls: [entry(1, 'held')] }, [true, true, false]],
    ['ringing out', { calls: [entry(1, 'ringing')] }, [false, false, false]],
    ['parked call', { calls: [entry(1, 'held'), entry(2, 'active')] }, [false, true, true]],
    ['waiting call', { calls: [entry(1, 'active'), entry(2, 'incoming')] }, [true, true, true]],
    ['conference', { calls: [entry(1, 'active'), entry(2, 'active')], conference: true }, [false, false, true]],
  ])('usable with %s: call, transfer, dtmf', (_, extra, usable) => {
    const { page } = setup(extra);
    expect([shortcutUsable(page, call), shortcutUsable(page, transfer), shortcutUsable(page, dtmf)]).toEqual(usable);
  });

  it('tooltips', () => {
    expect([shortcutTooltip(call), shortcutTooltip(transfer), shortcutTooltip(dtmf)]).toEqual(['Call 1001', 'Transfer to 1001', 'Send 12#']);
  });

  it('run the matching command, and nothing when unusable', async () => {
    const { page, bridge } = setup({ calls: [entry(4, 'active')] });
    await runShortcut(page, call);
    await runShortcut(page, transfer);
    await runShortcut(page, dtmf);
    page.state.calls = [entry(4, 'held')];
    await runShortcut(page, dtmf);
    expect(bridge.invocations).toEqual([
      { command: 'sip_make_call', args: { target: '1001' } },
      { command: 'sip_transfer', args: { id: 4, target: '1001' } },
      { command: 'sip_send_dtmf', args: { id: 4, digits: '12#' } },
    ]);
  });
});
