// The window's key handler: a pure decision from the key and the page's situation, and the
// operation that carries it out.

import { command, runAction } from './actions';
import { callOrTransfer, deleteLast, leaveDialMode, pressKey } from './callActions';
import { deriveCalls } from './calls';
import { exitApp } from './menu';
import { inApp, sheetOpen, type Page, type Tab } from './state';
import type { CallState } from './types';

export interface KeyInput {
  key: string; // the key's value as the browser names it ("Enter", "p", "#")
  ctrl: boolean;
  alt: boolean;
  meta: boolean; // the system key
  inTextField: boolean;
}

export interface KeySituation {
  inApp: boolean;
  settingsLoaded: boolean;
  sheetOpen: boolean;
  tab: Tab;
  hasCurrentCall: boolean;
  currentCallState: CallState | null;
  dialModeActive: boolean;
}

export type KeyAction =
  | { kind: 'none' }
  | { kind: 'openSettings' }
  | { kind: 'openShortcuts' }
  | { kind: 'exit' }
  | { kind: 'escape' }
  | { kind: 'callOrTransfer' }
  | { kind: 'answer' }
  | { kind: 'pressKey'; key: string }
  | { kind: 'backspace' };

export interface KeyEffect {
  preventDefault: boolean;
  action: KeyAction;
}

const NONE: KeyEffect = { preventDefault: false, action: { kind: 'none' } };

const DIAL_KEYS = new Set(['0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '#', '+']);

export function decideKey(input: KeyInput, at: KeySituation): KeyEffect {
  if (input.ctrl && !input.alt && at.inApp) {
    const key = input.key.toLowerCase();
    if (key === 'p') return { preventDefault: true, action: at.settingsLoaded ? { kind: 'openSettings' } : { kind: 'none' } };
    if (key === 's') return { preventDefault: true, action: at.settingsLoaded ? { kind: 'openShortcuts' } : { kind: 'none' } };
    if (key === 'q') return { preventDefault: true, action: { kind: 'exit' } };
    return NONE;
  }
  if (input.key === 'Escape') return { preventDefault: false, action: { kind: 'escape' } };
  if (at.sheetOpen || at.tab !== 'keypad' || input.ctrl || input.alt || input.meta) return NONE;
  const dialling = !at.hasCurrentCall || at.dialModeActive;
  if (input.key === 'Enter') {
    if (dialling) return { preventDefault: true, action: { kind: 'callOrTransfer' } };
    if (at.currentCallState === 'incoming') return { preventDefault: true, action: { kind: 'answer' } };
    return { preventDefault: true, action: { kind: 'none' } };
  }
  if (input.inTextField) return NONE;
  if (DIAL_KEYS.has(input.key)) return { preventDefault: false, action: { kind: 'pressKey', key: input.key } };
  if (input.key === 'Backspace' && dialling) return { preventDefault: false, action: { kind: 'backspace' } };
  return NONE;
}

export function keySituation(page: Page): KeySituation {
  const state = page.state;
  const { currentCall } = deriveCalls(state.calls);
  return {
    inApp: inApp(page),
    settingsLoaded: state.settings !== null,
    sheetOpen: sheetOpen(state),
    tab: state.tab,
    hasCurrentCall: currentCall !== null,
    currentCallState: currentCall ? currentCall.state : null,
    dialModeActive: state.dialMode !== null,
  };
}

// Decides and carries out one key press; returns whether the default must be prevented.
export function onKeyDown(page: Page, input: KeyInput): boolean {
  const effect = decideKey(input, keySituation(page));
  const state = page.state;
  const action = effect.action;
  switch (action.kind) {
    case 'openSettings':
      state.settingsOpen = true;
      break;
    case 'openShortcuts':
      state.shortcutsOpen = true;
      break;
    case 'exit':
      exitApp(page);
      break;
    case 'escape':
      state.menuOpen = false;
      leaveDialMode(page);
      break;
    case 'callOrTransfer':
      void callOrTransfer(page);
      break;
    case 'answer': {
      const { currentCall } = deriveCalls(state.calls);
      if (currentCall) void runAction(state, () => command(page, 'sip_answer', { id: currentCall.id }));
      break;
    }
    case 'pressKey':
      void pressKey(page, action.key);
      break;
    case 'backspace':
      deleteLast(page);
      break;
    case 'none':
      break;
  }
  return effect.preventDefault;
}

// Keys that would reload the page (F5, Control+R, with or without Shift). A reload would start
// the page from nothing while calls and registrations live on in the back end, so the window
// never reloads.
export function isReloadKey(input: Pick<KeyInput, 'key' | 'ctrl' | 'alt'>): boolean {
  if (input.key === 'F5' || input.key === 'BrowserRefresh') return true;
  return input.ctrl && !input.alt && input.key.toLowerCase() === 'r';
}
