// What the call buttons, keys and chips do: each turns into one or more of the back end's call
// commands, run through `runAction`.

import { command, runAction } from './actions';
import { applyCallEvent, deriveCalls } from './calls';
import { markOpenChatRead } from './chats';
import { localParts, pad2 } from './format';
import { restoreFlag, setFlag, type CallEntry, type Page } from './state';
import type { CallEvent, Shortcut } from './types';

export function onCallEvent(page: Page, event: CallEvent): void {
  applyCallEvent(page, event, () => {
    void toggleMute(page);
  });
}

// Keeps only what a telephone number can hold: digits, "*", "#" and "+".
export function dialFilter(text: string): string {
  return text.replace(/[^0-9*#+]/g, '');
}

// Resolves true when the call was placed.
export async function placeCall(page: Page, target?: string): Promise<boolean> {
  const state = page.state;
  const to = target === undefined ? state.dialString.trim() : target;
  if (to === '') return false;
  return runAction(state, async () => {
    await command<number>(page, 'sip_make_call', { target: to });
    state.lastDialled = to;
    state.dialString = '';
    state.dialMode = null;
  });
}

export function leaveDialMode(page: Page): void {
  const state = page.state;
  if (state.dialMode !== null) {
    state.dialMode = null;
    state.dialString = '';
  }
}

export async function callOrTransfer(page: Page): Promise<void> {
  const state = page.state;
  const target = state.dialString.trim();
  const { currentCall } = deriveCalls(state.calls);
  if (state.dialMode === 'transfer' && currentCall && target !== '') {
    const id = currentCall.id;
    leaveDialMode(page);
    await runAction(state, () => command(page, 'sip_transfer', { id, target }));
    return;
  }
  await placeCall(page);
}

export async function pressKey(page: Page, key: string): Promise<void> {
  const state = page.state;
  const { currentCall } = deriveCalls(state.calls);
  if (currentCall && state.dialMode === null) {
    await runAction(state, () => command(page, 'sip_send_dtmf', { id: currentCall.id, digits: key }));
    return;
  }
  state.dialString += key;
}

// A change of the dial field's text: only what the filter keeps stays, and the field shows that.
export function setDialText(page: Page, text: string): string {
  page.state.dialString = dialFilter(text);
  return page.state.dialString;
}

// Removes the last character of the dial field.
export function deleteLast(page: Page): void {
  page.state.dialString = page.state.dialString.slice(0, -1);
}

export async function transferAction(page: Page): Promise<void> {
  const state = page.state;
  const { currentCall, otherCall } = deriveCalls(state.calls);
  if (!currentCall) return;
  if (otherCall) {
    await runAction(state, () => command(page, 'sip_transfer_to_call', { id: otherCall.id, to: currentCall.id }));
    return;
  }
  state.dialMode = 'transfer';
}

// The Add chip: switches between add mode and none, keeping the dial field's text.
export function toggleAddMode(page: Page): void {
  page.state.dialMode = page.state.dialMode === 'add' ? null : 'add';
}

export async function swapCalls(page: Page): Promise<void> {
  const state = page.state;
  const { currentCall, otherCall } = deriveCalls(state.calls);
  if (!currentCall || !otherCall || state.conference) return;
  const a = currentCall.id;
  const b = otherCall.id;
  await runAction(state, async () => {
    await command(page, 'sip_set_hold', { id: a, hold: true });
    await command(page, 'sip_set_hold', { id: b, hold: false });
  });
}

// Merges the calls. The page shows the conference at once and takes it back when the back end
// refuses it.
export async function mergeCalls(page: Page): Promise<void> {
  const state = page.state;
  const before = state.conference;
  const revision = setFlag(page, 'conference', true);
  const ok = await runAction(state, () => command(page, 'sip_set_conference', { enabled: true }));
  if (!ok) restoreFlag(page, 'conference', revision, before);
}

// Hangs up every call of the conference, else the current call, all at once; waits for every
// answer and shows the first failure in list order.
export async function endCalls(page: Page): Promise<void> {
  const state = page.state;
  const { currentCall } = deriveCalls(state.calls);
  const toEnd: CallEntry[] = state.conference ? [...state.calls] : currentCall ? [currentCall] : [];
  if (toEnd.length === 0) return;
  await runAction(state, async () => {
    const outcomes = await Promise.allSettled(toEnd.map((call) => command(page, 'sip_hangup', { id: call.id })));
    const failed = outcomes.find((outcome) => outcome.status === 'rejected');
    if (failed) throw (failed as PromiseRejectedResult).reason;
  });
}

export async function answerCall(page: Page, id: number): Promise<void> {
  await runAction(page.state, () => command(page, 'sip_answer', { id }));
}

export async function hangupCall(page: Page, id: number): Promise<void> {
  await runAction(page.state, () => command(page, 'sip_hangup', { id }));
}

// The Hold/Resume button: holds an active call, resumes any other.
export async function toggleHold(page: Page): Promise<void> {
  const { currentCall } = deriveCalls(page.state.calls);
  if (!currentCall) return;
  const hold = currentCall.state === 'active';
  await runAction(page.state, () => command(page, 'sip_set_hold', { id: currentCall.id, hold }));
}

// "2026-03-05 14-07-09 1001 + 1002": the local date and time, then every call's remote.
export function recordingName(calls: Pick<CallEntry, 'remote'>[], ms: number, timeZone?: string): string {
  const p = localParts(ms, timeZone);
  const year = String(p.year).padStart(4, '0');
  const stamp = `${year}-${pad2(p.month)}-${pad2(p.day)} ${pad2(p.hour)}-${pad2(p.minute)}-${pad2(p.second)}`;
  return `${stamp} ${calls.map((call) => call.remote).join(' + ')}`;
}

// The Rec chip. Stopping shows at once and is taken back when the back end refuses it; starting
// shows only once the back end confirms it.
export async function toggleRecording(page: Page): Promise<void> {
  const state = page.state;
  if (state.recording) {
    const revision = setFlag(page, 'recording', false);
    const ok = await runAction(state, () => command(page, 'recording_stop'));
    if (!ok) restoreFlag(page, 'recording', revision, true);
    return;
  }
  const name = recordingName(state.calls, page.clock.now(), page.timeZone);
  const revision = page.flagRevisions.recording;
  await runAction(state, async () => {
    await command(page, 'recording_start', { name });
    restoreFlag(page, 'recording', revision, true);
  });
}

async function toggleFlag(page: Page, flag: 'muted' | 'dnd' | 'autoAnswer', name: string, key: string): Promise<void> {
  const state = page.state;
  const before = state[flag];
  const value = !before;
  const revision = setFlag(page, flag, value);
  const ok = await runAction(state, () => command(page, name, { [key]: value }));
  if (!ok) restoreFlag(page, flag, revision, before);
}

export function toggleMute(page: Page): Promise<void> {
  return toggleFlag(page, 'muted', 'set_mute', 'muted');
}

export function toggleDnd(page: Page): Promise<void> {
  return toggleFlag(page, 'dnd', 'set_dnd', 'enabled');
}

export function toggleAutoAnswer(page: Page): Promise<void> {
  return toggleFlag(page, 'autoAnswer', 'set_auto_answer', 'enabled');
}

export async function declineWithMessage(page: Page, call: Pick<CallEntry, 'id' | 'remote'>): Promise<void> {
  const state = page.state;
  state.openChatPeer = call.remote;
  state.tab = 'chats';
  markOpenChatRead(state);
  await runAction(state, () => command(page, 'sip_hangup', { id: call.id }));
}

export function shortcutUsable(page: Page, shortcut: Shortcut): boolean {
  const state = page.state;
  const { currentCall, otherCall, activeOrHeld } = deriveCalls(state.calls);
  switch (shortcut.action) {
    case 'call':
      return !currentCall || (activeOrHeld && !otherCall);
    case 'transfer':
      return activeOrHeld && !state.conference;
    case 'dtmf':
      return currentCall !== null && currentCall.state === 'active';
    default:
      return false;
  }
}

export function shortcutTooltip(shortcut: Shortcut): string {
  switch (shortcut.action) {
    case 'call':
      return `Call ${shortcut.number}`;
    case 'transfer':
      return `Transfer to ${shortcut.number}`;
    default:
      return `Send ${shortcut.number}`;
  }
}

export async function runShortcut(page: Page, shortcut: Shortcut): Promise<void> {
  if (!shortcutUsable(page, shortcut)) return;
  const state = page.state;
  const { currentCall } = deriveCalls(state.calls);
  switch (shortcut.action) {
    case 'call':
      await placeCall(page, shortcut.number);
      return;
    case 'transfer':
      await runAction(state, () => command(page, 'sip_transfer', { id: currentCall!.id, target: shortcut.number }));
      return;
    case 'dtmf':
      await runAction(state, () => command(page, 'sip_send_dtmf', { id: currentCall!.id, digits: shortcut.number }));
      return;
  }
}

// Redial: places exactly the target placed last.
export function redial(page: Page): Promise<boolean> {
  return placeCall(page, page.state.lastDialled);
}
