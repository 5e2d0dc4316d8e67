// Records exchanged with the back end, in the shapes its commands and events use.

export type Transport = 'udp' | 'tcp' | 'tls';
export type MediaEncryption = 'disabled' | 'optional' | 'mandatory';

export interface AccountConfig {
  displayName: string;
  username: string;
  domain: string;
  transport: Transport;
  mediaEncryption: MediaEncryption;
  password: string;
}

export type ShortcutAction = 'call' | 'transfer' | 'dtmf';

export interface Shortcut {
  label: string;
  number: string;
  action: ShortcutAction;
}

export interface Settings {
  micDevice: string | null;
  speakerDevice: string | null;
  ringDevice: string | null;
  micVolume: number;
  speakerVolume: number;
  alwaysOnTop: boolean;
  runAtStartup: boolean;
  verifyTls: boolean;
  stunServer: string;
  ice: boolean;
  codecs: string[];
  ringtone: string | null;
  presence: boolean;
  handleLinks: boolean;
  shortcuts: Shortcut[];
}

export interface Contact {
  name: string;
  number: string;
}

export type CallDirection = 'in' | 'out';

export interface CallRecord {
  remote: string;
  direction: CallDirection;
  startedAt: number;
  answered: boolean;
  durationSecs: number;
}

export interface ChatMessage {
  peer: string;
  outgoing: boolean;
  text: string;
  at: number;
}

export interface UpdateInfo {
  version: string;
  notes: string | null;
}

export interface NetProbeService {
  account: string;
  server: string;
  resolved: boolean;
  reachable: boolean;
  ms: number | null;
}

export interface NetProbeResult {
  internet: { reachable: boolean; ms: number | null };
  services: NetProbeService[];
}

export type RegistrationState = 'unregistered' | 'registering' | 'registered' | 'failed';
export type CallState = 'calling' | 'ringing' | 'incoming' | 'active' | 'held' | 'ended';
export type PresenceState = 'unknown' | 'online' | 'offline';

export interface RegistrationEvent {
  type: 'registration';
  state: RegistrationState;
  account: string;
  reason: string | null;
}

export interface CallEvent {
  type: 'call';
  id: number;
  state: CallState;
  remote: string;
  account: string | null;
  // Only in what a page hears when it begins to listen: when the call first became active
  // (milliseconds since 1970), or null before that.
  connectedAt?: number | null;
}

export interface PresenceEvent {
  type: 'presence';
  remote: string;
  state: PresenceState;
  note: string | null;
}

export interface VoicemailEvent {
  type: 'voicemail';
  account: string;
  waiting: boolean;
  new: number;
}

export interface MessageFailedEvent {
  type: 'messagefailed';
  remote: string;
  reason: string;
}

export interface TransferEvent {
  type: 'transfer';
  id: number;
  ok: boolean;
  reason: string | null;
}

export type SipEvent =
  | RegistrationEvent
  | CallEvent
  | PresenceEvent
  | VoicemailEvent
  | MessageFailedEvent
  | TransferEvent;

// The page-only event "phone-flags": mute, do-not-disturb and auto-answer as the back end
// holds them, heard by a page that begins to listen.
export interface PhoneFlags {
  muted: boolean;
  dnd: boolean;
  autoAnswer: boolean;
}

export interface AudioDevice {
  name: string;
  input: boolean;
  output: boolean;
}

export interface CodecInfo {
  id: string; // encoding name, clock rate and channel count joined by "/"
  enabled: boolean;
}

export interface ImportSummary {
  contacts: number;
  accounts: number;
  settings: boolean;
  // Accounts of the backup left out because the saved list was already full.
  accountsDropped?: number;
}
