// The page's list of calls, built only from the back end's call events, and what derives from it.

import { CALL_CLOCK_MS } from './clock';
import { accountName, findAccount } from './names';
import { setFlag, type CallEntry, type Page, type PageState } from './state';
import type { AccountConfig, CallEvent, CallState } from './types';

export interface DerivedCalls {
  waitingCall: CallEntry | null;
  currentCall: CallEntry | null;
  otherCall: CallEntry | null;
  incomingScreenCall: CallEntry | null;
  activeOrHeld: boolean;
}

export function deriveCalls(calls: CallEntry[]): DerivedCalls {
  const waitingCall = calls.length > 1 ? (calls.find((call) => call.state === 'incoming') ?? null) : null;
  const remaining = waitingCall ? calls.filter((call) => call !== waitingCall) : calls;
  let currentCall = remaining.find((call) => call.state !== 'held') ?? null;
  if (!currentCall && remaining.length > 0) currentCall = remaining[remaining.length - 1]!;
  const otherCall = remaining.find((call) => call !== currentCall) ?? null;
  const incomingScreenCall = currentCall && currentCall.state === 'incoming' && !otherCall ? currentCall : null;
  const activeOrHeld = currentCall !== null && (currentCall.state === 'active' || currentCall.state === 'held');
  return { waitingCall, currentCall, otherCall, incomingScreenCall, activeOrHeld };
}

const STATE_TEXTS: Record<CallState, string> = {
  calling: 'Calling…',
  ringing: 'Ringing…',
  incoming: 'Incoming call',
  active: 'Connected',
  held: 'On hold',
  ended: 'Ended',
};

export function callStateText(state: CallState): string {
  return STATE_TEXTS[state];
}

// The name of the call's account, shown only when more than one account is saved.
export function lineName(accounts: AccountConfig[], call: Pick<CallEntry, 'account'>): string {
  if (accounts.length <= 1 || call.account === null) return '';
  const account = findAccount(accounts, call.account);
  return account ? accountName(account) : '';
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

export function callTimerText(currentCall: Pick<CallEntry, 'since'> | null, now: number): string {
  if (!currentCall || currentCall.since === null) return '';
  const seconds = Math.max(0, Math.floor((now - currentCall.since) / 1000));
  return `${pad2(Math.floor(seconds / 60))}:${pad2(seconds % 60)}`;
}

// The call clock: while calls exist `now` follows the time every second; it restarts whenever
// the list changes and stops when the list is empty.
export function syncCallClock(page: Page): void {
  if (page.callClock !== null) {
    page.clock.clearInterval(page.callClock);
    page.callClock = null;
  }
  if (page.state.calls.length > 0) {
    page.callClock = page.clock.setInterval(() => {
      page.state.now = page.clock.now();
    }, CALL_CLOCK_MS);
  }
}

export function stopCallClock(page: Page): void {
  if (page.callClock !== null) {
    page.clock.clearInterval(page.callClock);
    page.callClock = null;
  }
}

// Applies one call event to the list. `unmute` is run when the last call ends while muted.
// The end of a call the page never listed (a caller turned away before it rang) changes
// nothing: a number being typed, the dial mode and the flags stay as they are.
export function applyCallEvent(page: Page, event: CallEvent, unmute: () => void): void {
  const state: PageState = page.state;
  const index = state.calls.findIndex((call) => call.id === event.id);
  if (event.state === 'ended') {
    if (index < 0) return;
    state.calls = state.calls.filter((_, i) => i !== index);
    syncCallClock(page);
    if (state.calls.length < 2 && state.conference) setFlag(page, 'conference', false);
    if (state.calls.length === 0) {
      setFlag(page, 'recording', false);
      state.dialMode = null;
      state.dialString = '';
      if (state.muted) unmute();
    }
    return;
  }
  const entry = index >= 0 ? state.calls[index]! : null;
  let since: number | null = entry ? entry.since : null;
  if (typeof event.connectedAt === 'number') {
    // A page that starts during a call learns from the back end when it connected: the timer
    // shows the call's whole duration, held or not.
    since = event.connectedAt;
    state.now = page.clock.now();
  } else if (since === null && event.state === 'active') {
    since = page.clock.now();
    state.now = since;
  }
  if (entry) {
    const updated: CallEntry = { ...entry, state: event.state, remote: event.remote, since };
    state.calls = state.calls.map((call, i) => (i === index ? updated : call));
  } else {
    state.calls = [
      ...state.calls,
      { id: event.id, state: event.state, remote: event.remote, since, account: event.account },
    ];
  }
  syncCallClock(page);
  state.tab = 'keypad';
}
