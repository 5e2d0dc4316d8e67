// The page's whole state, in memory only, and the context its operations run in.

import type { Bridge } from './bridge';
import type { Clock } from './clock';
import type {
  AccountConfig,
  CallRecord,
  CallState,
  ChatMessage,
  Contact,
  PresenceState,
  RegistrationState,
  Settings,
  UpdateInfo,
} from './types';

export type Tab = 'keypad' | 'recents' | 'contacts' | 'chats';
export type DialMode = 'transfer' | 'add' | null;

export interface CallEntry {
  id: number;
  state: Exclude<CallState, 'ended'>;
  remote: string;
  since: number | null;
  account: string | null;
}

export interface RegistrationStatus {
  state: RegistrationState;
  reason: string | null;
}

export interface VoicemailStatus {
  waiting: boolean;
  new: number;
}

export interface PresenceStatus {
  state: PresenceState;
  note: string | null;
}

export interface ProbeSample {
  ok: boolean;
  ms: number | null;
}

export interface NetHistory {
  internet: ProbeSample[];
  services: Record<string, ProbeSample[]>;
}

export interface ServiceInfo {
  server: string;
  resolved: boolean;
}

export type AccountEditor = { kind: 'closed' } | { kind: 'new' } | { kind: 'edit'; account: AccountConfig };
export type ContactEditor = { kind: 'closed' } | { kind: 'new' } | { kind: 'edit'; index: number };

export interface PageState {
  tab: Tab;
  dialString: string;
  dialMode: DialMode;
  lastDialled: string;
  calls: CallEntry[];
  conference: boolean;
  recording: boolean;
  muted: boolean;
  dnd: boolean;
  autoAnswer: boolean;
  accounts: AccountConfig[];
  registrations: Record<string, RegistrationStatus>;
  settings: Settings | null;
  callLog: CallRecord[];
  contacts: Contact[];
  contactSearch: string;
  messages: ChatMessage[];
  unread: Record<string, number>;
  openChatPeer: string | null;
  voicemail: Record<string, VoicemailStatus>;
  presence: Record<string, PresenceStatus>;
  errorText: string;
  infoText: string;
  appVersion: string;
  availableUpdate: UpdateInfo | null;
  installing: boolean;
  netHistory: NetHistory;
  serviceInfo: Record<string, ServiceInfo>;
  checking: boolean;
  menuOpen: boolean;
  connectionOpen: boolean;
  accountsOpen: boolean;
  accountEditor: AccountEditor;
  contactEditor: ContactEditor;
  settingsOpen: boolean;
  shortcutsOpen: boolean;
  now: number;
}

export function initialPageState(now: number): PageState {
  return {
    tab: 'keypad',
    dialString: '',
    dialMode: null,
    lastDialled: '',
    calls: [],
    conference: false,
    recording: false,
    muted: false,
    dnd: false,
    autoAnswer: false,
    accounts: [],
    registrations: {},
    settings: null,
    callLog: [],
    contacts: [],
    contactSearch: '',
    messages: [],
    unread: {},
    openChatPeer: null,
    voicemail: {},
    presence: {},
    errorText: '',
    infoText: '',
    appVersion: '',
    availableUpdate: null,
    installing: false,
    netHistory: { internet: [], services: {} },
    serviceInfo: {},
    checking: false,
    menuOpen: false,
    connectionOpen: false,
    accountsOpen: false,
    accountEditor: { kind: 'closed' },
    contactEditor: { kind: 'closed' },
    settingsOpen: false,
    shortcutsOpen: false,
    now,
  };
}

export function sheetOpen(state: PageState): boolean {
  return (
    state.connectionOpen ||
    state.accountsOpen ||
    state.settingsOpen ||
    state.shortcutsOpen ||
    state.accountEditor.kind !== 'closed' ||
    state.contactEditor.kind !== 'closed'
  );
}

// Flags the page sets itself before the back end confirms them. Each write bumps the flag's
// revision, so an action that failed can put back its own change without undoing a later one.
export type TrackedFlag = 'muted' | 'dnd' | 'autoAnswer' | 'recording' | 'conference';

// Everything the page's operations need: its state, the bridge (null outside the application
// window), the clock, and the zone and locale of its dates (the system's when not given).
export interface Page {
  state: PageState;
  bridge: Bridge | null;
  clock: Clock;
  timeZone?: string;
  locale?: string;
  // Runtime bookkeeping, not shown.
  flagRevisions: Record<TrackedFlag, number>;
  callClock: unknown;
  probeTimer: unknown;
}

export function createPage(bridge: Bridge | null, clock: Clock, options: { timeZone?: string; locale?: string; state?: PageState } = {}): Page {
  const page: Page = {
    state: options.state ?? initialPageState(clock.now()),
    bridge,
    clock,
    flagRevisions: { muted: 0, dnd: 0, autoAnswer: 0, recording: 0, conference: 0 },
    callClock: null,
    probeTimer: null,
  };
  if (options.timeZone !== undefined) page.timeZone = options.timeZone;
  if (options.locale !== undefined) page.locale = options.locale;
  return page;
}

export function inApp(page: Page): boolean {
  return page.bridge !== null;
}

export function setFlag(page: Page, flag: TrackedFlag, value: boolean): number {
  page.state[flag] = value;
  page.flagRevisions[flag] += 1;
  return page.flagRevisions[flag];
}

// Puts a flag back to `value` unless it was written again since `revision`.
export function restoreFlag(page: Page, flag: TrackedFlag, revision: number, value: boolean): void {
  if (page.flagRevisions[flag] === revision) setFlag(page, flag, value);
}
