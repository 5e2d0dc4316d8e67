// The Settings sheet: its working copy, the device and codec lists, ringtone, levels and the
// saving of settings (also used by the Shortcuts editor and the menu's "Always on top").

import { command, runAction } from './actions';
import { inApp, type Page, type PageState } from './state';
import { trimWhiteSpace } from './names';
import { registerAllAccounts } from './registration';
import type { AudioDevice, CodecInfo, Settings } from './types';

export const SETTINGS_HEADING = 'Settings';
export const MIC_LABEL = 'Microphone';
export const MIC_LEVEL_LABEL = 'Microphone level';
export const SPEAKER_LABEL = 'Speaker';
export const RING_LABEL = 'Ring on';
export const SPEAKER_LEVEL_LABEL = 'Speaker level';
export const RINGTONE_LABEL = 'Ringtone';
export const SYSTEM_DEFAULT = 'System default';
export const SAME_AS_SPEAKER = 'Same as speaker';
export const BUILT_IN_RING = 'Built-in ring';
export const CHOOSE_LABEL = 'Choose';
export const RESET_LABEL = 'Reset';
export const NETWORK_HEADING = 'Network';
export const STUN_LABEL = 'STUN server';
export const STUN_PLACEHOLDER = 'None';
export const CERTIFICATE_NOTE = 'Certificate checking changes when Quenby is next started.';
export const CODECS_HEADING = 'Codecs';
export const PREFER_MORE = 'Prefer more';
export const PREFER_LESS = 'Prefer less';
export const NO_CODEC_WARNING = 'Tick at least one codec.';

export type SettingsFlag = 'alwaysOnTop' | 'runAtStartup' | 'handleLinks' | 'presence' | 'ice' | 'verifyTls';

// The tick boxes in the order shown: the window and start-up group, then the network group.
export const OPTION_BOXES: ReadonlyArray<{ key: SettingsFlag; label: string }> = [
  { key: 'alwaysOnTop', label: 'Always on top' },
  { key: 'runAtStartup', label: 'Start with Windows, in the tray' },
  { key: 'handleLinks', label: 'Open phone links (tel:, sip:) with Quenby' },
  { key: 'presence', label: 'Show whether contacts are online' },
];
export const NETWORK_BOXES: ReadonlyArray<{ key: SettingsFlag; label: string }> = [
  { key: 'ice', label: 'Use ICE to get audio through NAT' },
  { key: 'verifyTls', label: "Verify the server's TLS certificate" },
];

export const LEVEL_MIN = 0;
export const LEVEL_MAX = 2;
export const LEVEL_STEP = 0.05;

// A copy that shares no list with the original. (Not structuredClone: the page's state is a
// reactive proxy, which cannot be cloned that way.)
export function copySettings(settings: Settings): Settings {
  return {
    micDevice: settings.micDevice,
    speakerDevice: settings.speakerDevice,
    ringDevice: settings.ringDevice,
    micVolume: settings.micVolume,
    speakerVolume: settings.speakerVolume,
    alwaysOnTop: settings.alwaysOnTop,
    runAtStartup: settings.runAtStartup,
    verifyTls: settings.verifyTls,
    stunServer: settings.stunServer,
    ice: settings.ice,
    codecs: [...settings.codecs],
    ringtone: settings.ringtone,
    presence: settings.presence,
    handleLinks: settings.handleLinks,
    shortcuts: settings.shortcuts.map((shortcut) => ({ label: shortcut.label, number: shortcut.number, action: shortcut.action })),
  };
}

// The sheet's working copy, made when it opens.
export interface SettingsForm {
  draft: Settings;
  devices: AudioDevice[]; // as listed, "Wave mapper" entries left out
  codecs: CodecInfo[]; // in the order shown; `enabled` is the row's tick
  verifyTlsAtOpen: boolean;
}

export function settingsForm(settings: Settings): SettingsForm {
  return { draft: copySettings(settings), devices: [], codecs: [], verifyTlsAtOpen: settings.verifyTls };
}

// Opening needs loaded settings (the menu item and Ctrl+P are disabled before).
export function openSettings(state: PageState): void {
  if (state.settings !== null) state.settingsOpen = true;
}

export function closeSettings(state: PageState): void {
  state.settingsOpen = false;
}

export function settingsSheetShown(state: Pick<PageState, 'settingsOpen' | 'settings'>): boolean {
  return state.settingsOpen && state.settings !== null;
}

// Devices

export function listedDevices(devices: AudioDevice[]): AudioDevice[] {
  return devices.filter((device) => !device.name.startsWith('Wave mapper'));
}

export interface DeviceOption {
  value: string | null;
  label: string;
}

export type DeviceKey = 'micDevice' | 'speakerDevice' | 'ringDevice';

// The choices of one device field: its null entry, then the devices that can serve it by name.
export function deviceOptions(devices: AudioDevice[], key: DeviceKey): DeviceOption[] {
  const wantInput = key === 'micDevice';
  const first: DeviceOption = { value: null, label: key === 'ringDevice' ? SAME_AS_SPEAKER : SYSTEM_DEFAULT };
  const rest = listedDevices(devices)
    .filter((device) => (wantInput ? device.input : device.output))
    .map((device) => ({ value: device.name, label: device.name }));
  return [first, ...rest];
}

// The entry showing for a saved name; -1 (no entry) for a name no listed device bears, which is
// then saved unchanged unless the user picks an entry.
export function selectedDeviceIndex(options: DeviceOption[], saved: string | null): number {
  return options.findIndex((option) => option.value === saved);
}

export function chooseDevice(form: SettingsForm, key: DeviceKey, option: DeviceOption): void {
  form.draft[key] = option.value;
}

// Asks for the device list and then, once it has answered, for the codec list; each fills its
// list as it arrives. A failure shows nothing and leaves that list empty. Only in the
// application window.
export async function loadSettingsLists(page: Page, form: SettingsForm): Promise<void> {
  if (!inApp(page)) return;
  try {
    form.devices = listedDevices(await command<AudioDevice[]>(page, 'audio_devices'));
  } catch {
    // shown as no devices
  }
  try {
    const codecs = await command<CodecInfo[]>(page, 'codecs');
    form.codecs = codecs.map((codec) => ({ id: codec.id, enabled: codec.enabled }));
  } catch {
    // no Codecs section
  }
}

// Levels

export function levelPercent(level: number): string {
  return `${Math.round(level * 100)}%`;
}

// Ringtone

// The text after the path's last "\" or "/".
export function fileNameOf(path: string): string {
  const cut = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  return path.slice(cut + 1);
}

export interface RingtoneView {
  name: string;
  tooltip: string | null;
  resettable: boolean; // "Reset" shows
}

export function ringtoneView(ringtone: string | null): RingtoneView {
  if (ringtone === null) return { name: BUILT_IN_RING, tooltip: null, resettable: false };
  return { name: fileNameOf(ringtone), tooltip: ringtone, resettable: true };
}

// "Choose": a path that comes back becomes the ringtone; a cancelled or failed pick changes it not.
export async function pickRingtone(page: Page, form: SettingsForm): Promise<void> {
  await runAction(page.state, async () => {
    const path = await command<string | null>(page, 'ringtone_pick');
    if (typeof path === 'string' && path !== '') form.draft.ringtone = path;
  });
}

export function resetRingtone(form: SettingsForm): void {
  form.draft.ringtone = null;
}

// Network

export function certificateNote(form: SettingsForm): string | null {
  return form.draft.verifyTls !== form.verifyTlsAtOpen ? CERTIFICATE_NOTE : null;
}

// Codecs

const CODEC_NAMES: Record<string, string> = {
  PCMU: 'G.711 µ-law',
  PCMA: 'G.711 A-law',
  G722: 'G.722 (HD)',
  GSM: 'GSM',
  iLBC: 'iLBC',
  speex: 'Speex',
  opus: 'Opus',
  L16: 'Linear PCM',
};

// The name of a codec id ("encoding/clock rate/channels"); Speex and Linear PCM also carry their
// rate in kHz and "stereo" for two channels, since several of each are listed.
export function codecLabel(id: string): string {
  const [encoding = '', rate] = id.split('/');
  const name = Object.prototype.hasOwnProperty.call(CODEC_NAMES, encoding) ? CODEC_NAMES[encoding]! : encoding;
  if (encoding !== 'speex' && encoding !== 'L16') return name;
  const hz = rate === undefined || rate.trim() === '' ? NaN : Number(rate);
  if (!Number.isFinite(hz)) return name;
  return `${name} ${String(hz / 1000)} kHz${id.endsWith('/2') ? ' stereo' : ''}`;
}

// Swaps a row with its neighbour above (-1) or below (+1); nothing past either end.
export function moveCodec(form: SettingsForm, index: number, direction: -1 | 1): void {
  const other = index + direction;
  if (index < 0 || index >= form.codecs.length || other < 0 || other >= form.codecs.length) return;
  const codecs = [...form.codecs];
  const row = codecs[index]!;
  codecs[index] = codecs[other]!;
  codecs[other] = row;
  form.codecs = codecs;
}

export interface CodecRow {
  id: string;
  label: string;
  enabled: boolean;
  canPreferMore: boolean;
  canPreferLess: boolean;
}

export function codecRows(form: SettingsForm): CodecRow[] {
  const last = form.codecs.length - 1;
  return form.codecs.map((codec, index) => ({
    id: codec.id,
    label: codecLabel(codec.id),
    enabled: codec.enabled,
    canPreferMore: index > 0,
    canPreferLess: index < last,
  }));
}

export function noCodecTicked(form: SettingsForm): boolean {
  return form.codecs.length > 0 && !form.codecs.some((codec) => codec.enabled);
}

export function codecWarning(form: SettingsForm): string | null {
  return noCodecTicked(form) ? NO_CODEC_WARNING : null;
}

export function canSaveSettings(form: SettingsForm): boolean {
  return !noCodecTicked(form);
}

// Saving

// The whole record sent: the working copy with the STUN server trimmed and the ticked codecs in
// the order shown. Without a codec list (not loaded, or it failed) the saved order is sent
// again: an empty list would leave the engine alone but wipe the order kept in the settings file.
export function settingsToSave(form: SettingsForm): Settings {
  const next = copySettings(form.draft);
  next.stunServer = trimWhiteSpace(form.draft.stunServer);
  if (form.codecs.length > 0) next.codecs = form.codecs.filter((codec) => codec.enabled).map((codec) => codec.id);
  return next;
}

// ICE and the STUN server apply to accounts registered afterwards.
export function networkSettingsChanged(current: Settings | null, next: Settings): boolean {
  return current !== null && (current.ice !== next.ice || current.stunServer !== next.stunServer);
}

// Whether a successful save of `next` over `current` registers every account again: only after a
// change of ICE or the STUN server, and never while a call exists.
export function needsReregistration(current: Settings | null, next: Settings, callCount: number): boolean {
  return networkSettingsChanged(current, next) && callCount === 0;
}

// Makes `next` the page's settings at once (kept also when the back end fails, until the next
// full load), closes the Settings sheet and sends the whole record. After a successful save that
// changed ICE or the STUN server, every account is registered again unless a call exists by then.
export async function submitSettings(page: Page, next: Settings): Promise<boolean> {
  const state = page.state;
  const current = state.settings;
  state.settingsOpen = false;
  state.settings = next;
  return runAction(state, async () => {
    await command(page, 'settings_set', { settings: next });
    if (needsReregistration(current, next, state.calls.length)) await registerAllAccounts(page);
  });
}

// The sheet's "Save"; nothing while codecs are listed and none is ticked.
export async function saveSettings(page: Page, form: SettingsForm): Promise<boolean> {
  if (!canSaveSettings(form)) return false;
  return submitSettings(page, settingsToSave(form));
}

// The menu's "Always on top".
export async function toggleAlwaysOnTop(page: Page): Promise<void> {
  const settings = page.state.settings;
  if (settings === null) return;
  const next = copySettings(settings);
  next.alwaysOnTop = !settings.alwaysOnTop;
  await submitSettings(page, next);
}
