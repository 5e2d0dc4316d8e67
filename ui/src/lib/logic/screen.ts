// What the keypad and the incoming-call screen show, derived from the page state alone.

import { callStateText, callTimerText, deriveCalls, lineName } from './calls';
import { nameFor, voicemailText } from './names';
import type { PageState } from './state';

export type ButtonAction =
  | 'leaveDialMode'
  | 'callOrTransfer'
  | 'deleteLast'
  | 'decline'
  | 'answer'
  | 'toggleHold'
  | 'endCalls'
  | 'toggleMute'
  | 'redial'
  | 'placeCall';

export interface RowButton {
  action: ButtonAction;
  label: string; // the visible word of the wide button; empty on round buttons
  tooltip: string;
  disabled: boolean;
  on: boolean; // drawn in the warning colour (held, muted)
  danger: boolean; // drawn on the danger colour (End, Decline)
}

export interface ActionRow {
  left: RowButton;
  wide: RowButton;
  right: RowButton | null; // null: an empty space of the same size
}

export type ChipAction = 'mergeCalls' | 'toggleAddMode' | 'transferAction' | 'toggleRecording' | 'toggleDnd' | 'toggleAutoAnswer';

export interface Chip {
  action: ChipAction;
  label: string;
  tooltip: string;
  on: boolean;
  disabled: boolean;
}

export type Tone = 'accent' | 'warn' | 'muted';

export interface CallDisplay {
  remoteLine: string;
  small: boolean; // a parked call exists
  stateText: string; // "Conference" or the state text, with the line name joined by " · "
  stateTone: Tone;
  timer: string;
  rec: boolean;
  waitingBar: { text: string; id: number } | null;
  swapPill: { text: string; tooltip: string } | null;
}

export interface KeypadView {
  display: 'call' | 'dial';
  call: CallDisplay | null;
  placeholder: string;
  statusText: string;
  statusIsError: boolean;
  actionRow: ActionRow;
  chips: Chip[];
}

export const ANSWER_WAITING_TOOLTIP = 'Answer; the current call is put on hold';
export const SWAP_TOOLTIP = 'Switch to this call';

function button(action: ButtonAction, label: string, tooltip: string, disabled = false, on = false, danger = false): RowButton {
  return { action, label, tooltip, disabled, on, danger };
}

export function dialPlaceholder(state: Pick<PageState, 'dialMode'>): string {
  if (state.dialMode === 'transfer') return 'Transfer to';
  if (state.dialMode === 'add') return 'Number to add';
  return 'Enter number';
}

// The line under the dial field: the first that applies.
export function dialStatusText(state: PageState): string {
  if (state.errorText !== '') return state.errorText;
  const { currentCall } = deriveCalls(state.calls);
  if (state.dialMode !== null && currentCall) return `${nameFor(state.contacts, currentCall.remote)} stays on the line`;
  if (state.infoText !== '') return state.infoText;
  if (state.dnd) return 'Do Not Disturb is on';
  const voicemail = voicemailText(state);
  if (voicemail !== '') return voicemail;
  return '\u00a0';
}

export function actionRow(state: PageState): ActionRow {
  const { currentCall } = deriveCalls(state.calls);
  const dialEmpty = state.dialString.trim() === '';
  const deleteButton = button('deleteLast', '', 'Delete', state.dialString === '');
  if (currentCall && state.dialMode !== null) {
    return {
      left: button('leaveDialMode', '', 'Cancel'),
      wide: button('callOrTransfer', state.dialMode === 'transfer' ? 'Transfer' : 'Call', '', dialEmpty),
      right: deleteButton,
    };
  }
  if (currentCall && currentCall.state === 'incoming') {
    return {
      left: button('decline', '', 'Decline', false, false, true),
      wide: button('answer', 'Answer', ''),
      right: null,
    };
  }
  if (currentCall) {
    const held = currentCall.state === 'held';
    const settled = currentCall.state === 'active' || held;
    return {
      left: button('toggleHold', '', held ? 'Resume' : 'Hold', state.conference || !settled, held),
      wide: button('endCalls', 'End', '', false, false, true),
      right: button('toggleMute', '', state.muted ? 'Unmute' : 'Mute', !settled, state.muted),
    };
  }
  return {
    left: button('redial', '', 'Redial', state.lastDialled === ''),
    wide: button('placeCall', 'Call', '', dialEmpty),
    right: deleteButton,
  };
}

function dndChip(state: PageState): Chip {
  return { action: 'toggleDnd', label: 'DND', tooltip: 'Do Not Disturb', on: state.dnd, disabled: false };
}

export function chips(state: PageState): Chip[] {
  const { currentCall, otherCall, waitingCall, activeOrHeld } = deriveCalls(state.calls);
  if (!currentCall || currentCall.state === 'incoming') {
    return [
      dndChip(state),
      { action: 'toggleAutoAnswer', label: 'Auto', tooltip: 'Auto Answer', on: state.autoAnswer, disabled: false },
    ];
  }
  const first: Chip = otherCall
    ? {
        action: 'mergeCalls',
        label: 'Merge',
        tooltip: 'Join both calls into a conference',
        on: state.conference,
        disabled: state.conference,
      }
    : {
        action: 'toggleAddMode',
        label: 'Add',
        tooltip: 'Call someone else; this call is put on hold',
        on: state.dialMode === 'add',
        disabled: !activeOrHeld || waitingCall !== null,
      };
  return [
    first,
    {
      action: 'transferAction',
      label: 'Transfer',
      tooltip: otherCall ? 'Connect the two callers to each other' : 'Transfer this call',
      on: state.dialMode === 'transfer',
      disabled: !activeOrHeld || state.conference,
    },
    {
      action: 'toggleRecording',
      label: 'Rec',
      tooltip: state.recording ? 'Stop recording' : 'Record this call',
      on: state.recording,
      disabled: !activeOrHeld,
    },
    dndChip(state),
  ];
}

export function callDisplay(state: PageState): CallDisplay | null {
  const { currentCall, otherCall, waitingCall } = deriveCalls(state.calls);
  if (!currentCall) return null;
  const name = (remote: string) => nameFor(state.contacts, remote);
  let remoteLine = name(currentCall.remote);
  if (state.conference && otherCall) remoteLine += ` + ${name(otherCall.remote)}`;
  let stateText = state.conference ? 'Conference' : callStateText(currentCall.state);
  const line = lineName(state.accounts, currentCall);
  if (!state.conference && line !== '') stateText += ` · ${line}`;
  const stateTone: Tone =
    currentCall.state === 'active' || currentCall.state === 'incoming'
      ? 'accent'
      : currentCall.state === 'held'
        ? 'warn'
        : 'muted';
  let waitingBar: CallDisplay['waitingBar'] = null;
  let swapPill: CallDisplay['swapPill'] = null;
  if (waitingCall) {
    const waitingLine = lineName(state.accounts, waitingCall);
    waitingBar = {
      text: `${name(waitingCall.remote)} is calling${waitingLine !== '' ? ` · ${waitingLine}` : ''}`,
      id: waitingCall.id,
    };
  } else if (otherCall && !state.conference) {
    swapPill = {
      text: `${name(otherCall.remote)} · ${callStateText(otherCall.state)} · Swap`,
      tooltip: SWAP_TOOLTIP,
    };
  }
  return {
    remoteLine,
    small: otherCall !== null,
    stateText,
    stateTone,
    timer: callTimerText(currentCall, state.now),
    rec: state.recording,
    waitingBar,
    swapPill,
  };
}

export function keypadView(state: PageState): KeypadView {
  const { currentCall } = deriveCalls(state.calls);
  const showCall = currentCall !== null && state.dialMode === null;
  return {
    display: showCall ? 'call' : 'dial',
    call: showCall ? callDisplay(state) : null,
    placeholder: dialPlaceholder(state),
    statusText: dialStatusText(state),
    statusIsError: state.errorText !== '',
    actionRow: actionRow(state),
    chips: chips(state),
  };
}

export interface IncomingScreen {
  id: number;
  label: string;
  name: string;
  number: string;
  showNumber: boolean;
  initial: string; // empty: show the person icon
}

export function incomingScreen(state: PageState): IncomingScreen | null {
  const { incomingScreenCall: call } = deriveCalls(state.calls);
  if (!call) return null;
  const name = nameFor(state.contacts, call.remote);
  const line = lineName(state.accounts, call);
  const differs = name !== call.remote;
  return {
    id: call.id,
    label: `Incoming call${line !== '' ? ` · ${line}` : ''}`,
    name,
    number: call.remote,
    showNumber: differs,
    initial: differs ? Array.from(name).slice(0, 1).join('').toUpperCase() : '',
  };
}

// The main view: the incoming-call screen takes over whatever tab is selected.
export function mainView(state: PageState): 'incoming' | PageState['tab'] {
  return deriveCalls(state.calls).incomingScreenCall ? 'incoming' : state.tab;
}
