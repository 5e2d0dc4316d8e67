import { describe, expect, it } from 'vitest';
import {
  OPTION_BOXES,
  canSaveSettings,
  certificateNote,
  chooseDevice,
  codecLabel,
  codecRows,
  codecWarning,
  deviceOptions,
  fileNameOf,
  levelPercent,
  loadSettingsLists,
  moveCodec,
  needsReregistration,
  openSettings,
  pickRingtone,
  resetRingtone,
  ringtoneView,
  saveSettings,
  selectedDeviceIndex,
  settingsForm,
  settingsSheetShown,
  settingsToSave,
  submitSettings,
  toggleAlwaysOnTop,
} from './settingsSheet';
import type { CallEntry } from './state';
import { FakeBridge, SETTINGS, account, flush, makePage } from './testing';
import type { AudioDevice, CodecInfo, Settings } from './types';

const SAVED: Settings = {
  ...SETTINGS,
  micDevice: 'Headset mic',
  speakerDevice: 'Gone speaker',
  micVolume: 0.75,
  stunServer: 'stun.example.net',
  codecs: ['opus/48000/2', 'PCMU/8000/1'],
  ringtone: '/home/ann/ring.wav',
  shortcuts: [{ label: 'Desk', number: '1001', action: 'call' }],
};

const DEVICES: AudioDevice[] = [
  { name: 'Wave mapper', input: true, output: true },
  { name: 'Wave mapper (out)', input: false, output: true },
  { name: 'Headset mic', input: true, output: false },
  { name: 'Speakers', input: false, output: true },
  { name: 'USB phone', input: true, output: true },
];

const CODECS: CodecInfo[] = [
  { id: 'opus/48000/2', enabled: true },
  { id: 'PCMU/8000/1', enabled: true },
  { id: 'G722/16000/1', enabled: false },
];

const CALL: CallEntry = { id: 1, state: 'active', remote: '1001', since: 0, account: null };

describe('codecLabel', () => {
  it.each([
    ['PCMU/8000/1', 'G.711 µ-law'],
    ['PCMA/8000/1', 'G.711 A-law'],
    ['G722/16000/1', 'G.722 (HD)'],
    ['GSM/8000/1', 'GSM'],
    ['iLBC/8000/1', 'iLBC'],
    ['opus/48000/2', 'Opus'],
    ['speex/8000/1', 'Speex 8 kHz'],
    ['speex/16000/1', 'Speex 16 kHz'],
    ['speex/32000/1', 'Speex 32 kHz'],
    ['L16/44100/2', 'Linear PCM 44.1 kHz stereo'],
    ['L16/44100/1', 'Linear PCM 44.1 kHz'],
    ['L16/8000/1', 'Linear PCM 8 kHz'],
    ['L16/11025/2', 'Linear PCM 11.025 kHz stereo'],
    ['G729/8000/1', 'G729'],
    ['pcmu/8000/1', 'pcmu'],
    ['toString/8000/1', 'toString'],
    ['speex', 'Speex'],
  ])('%s shows %j', (id, label) => {
    expect(codecLabel(id)).toBe(label);
  });
});

describe('levels and ringtone', () => {
  it.each([
    [0, '0%'],
    [0.05, '5%'],
    [0.35, '35%'],
    [1, '100%'],
    [1.15, '115%'],
    [2, '200%'],
  ])('level %d reads %s', (level, text) => {
    expect(levelPercent(level)).toBe(text);
  });

  it.each([
    [null, { name: 'Built-in ring', tooltip: null, resettable: false }],
    ['C:\\Users\\Ann\\Music\\bell.wav', { name: 'bell.wav', tooltip: 'C:\\Users\\Ann\\Music\\bell.wav', resettable: true }],
    ['/home/ann/ring.wav', { name: 'ring.wav', tooltip: '/home/ann/ring.wav', resettable: true }],
    ['C:\\mixed/dir\\tone.wav', { name: 'tone.wav', tooltip: 'C:\\mixed/dir\\tone.wav', resettable: true }],
  ])('ringtone %j', (ringtone, view) => {
    expect(ringtoneView(ringtone)).toEqual(view);
  });

  it('takes a picked path, ignores a cancelled or failed pick, and resets to the built-in ring', async () => {
    const bridge = new FakeBridge().answer('ringtone_pick', '/tmp/new.wav');
    const { page } = makePage({ bridge, state: { settings: SAVED } });
    const form = settingsForm(SAVED);
    await pickRingtone(page, form);
    expect(form.draft.ringtone).toBe('/tmp/new.wav');
    bridge.answer('ringtone_pick', null);
    await pickRingtone(page, form);
    expect(form.draft.ringtone).toBe('/tmp/new.wav');
    bridge.rejects('ringtone_pick', 'dialog failed');
    await pickRingtone(page, form);
    expect(form.draft.ringtone).toBe('/tmp/new.wav');
    resetRingtone(form);
    expect(ringtoneView(form.draft.ringtone).name).toBe('Built-in ring');
    expect(page.state.settings!.ringtone).toBe('/home/ann/ring.wav');
  });

  it('names a file after its last separator', () => {
    expect([fileNameOf('a/b\\c.json'), fileNameOf('plain.json'), fileNameOf('dir/')]).toEqual(['c.json', 'plain.json', '']);
  });
});

describe('devices', () => {
  it('leaves out the wave mapper and splits inputs from outputs', () => {
    expect(deviceOptions(DEVICES, 'micDevice')).toEqual([
      { value: null, label: 'System default' },
      { value: 'Headset mic', label: 'Headset mic' },
      { value: 'USB phone', label: 'USB phone' },
    ]);
    expect(deviceOptions(DEVICES, 'speakerDevice').map((o) => o.label)).toEqual(['System default', 'Speakers', 'USB phone']);
    expect(deviceOptions(DEVICES, 'ringDevice').map((o) => o.label)).toEqual(['Same as speaker', 'Speakers', 'USB phone']);
  });

  it('shows no entry for a saved name no device bears and saves it unchanged', () => {
    const form = settingsForm(SAVED);
    form.devices = DEVICES;
    const speakers = deviceOptions(form.devices, 'speakerDevice');
    expect(selectedDeviceIndex(speakers, form.draft.speakerDevice)).toBe(-1);
    expect(selectedDeviceIndex(deviceOptions(form.devices, 'micDevice'), form.draft.micDevice)).toBe(1);
    expect(selectedDeviceIndex(speakers, null)).toBe(0);
    expect(settingsToSave(form).speakerDevice).toBe('Gone speaker');
    chooseDevice(form, 'speakerDevice', speakers[2]!);
    expect(settingsToSave(form).speakerDevice).toBe('USB phone');
    chooseDevice(form, 'micDevice', deviceOptions(form.devices, 'micDevice')[0]!);
    expect(settingsToSave(form).micDevice).toBeNull();
  });
});

describe('loading the lists', () => {
  it('asks for devices, then for codecs once the devices answered', async () => {
    const bridge = new FakeBridge().hold('audio_devices').answer('codecs', CODECS);
    const { page } = makePage({ bridge });
    const form = settingsForm(SAVED);
    const loading = loadSettingsLists(page, form);
    await flush();
    expect(bridge.commands()).toEqual(['audio_devices']);
    bridge.settle('audio_devices', { value: DEVICES });
    await loading;
    expect(bridge.commands()).toEqual(['audio_devices', 'codecs']);
    expect(form.devices.map((d) => d.name)).toEqual(['Headset mic', 'Speakers', 'USB phone']);
    expect(form.codecs).toEqual(CODECS);
    expect(form.codecs[0]).not.toBe(CODECS[0]);
  });

  it('shows nothing for a failure and leaves that list empty', async () => {
    const bridge = new FakeBridge().rejects('audio_devices', 'SIP engine is unavailable').answer('codecs', CODECS);
    const { page } = makePage({ bridge, state: { errorText: '' } });
    const form = settingsForm(SAVED);
    await loadSettingsLists(page, form);
    expect([form.devices, form.codecs.length, page.state.errorText]).toEqual([[], 3, '']);
  });

  it('loads nothing outside the application window', async () => {
    const { page } = makePage({ bridge: null });
    const form = settingsForm(SAVED);
    await loadSettingsLists(page, form);
    expect([form.devices, form.codecs]).toEqual([[], []]);
  });
});

describe('codec rows', () => {
  it('moves a row up and down, never past either end', () => {
    const form = settingsForm(SAVED);
    form.codecs = CODECS.map((c) => ({ ...c }));
    moveCodec(form, 2, -1);
    expect(form.codecs.map((c) => c.id)).toEqual(['opus/48000/2', 'G722/16000/1', 'PCMU/8000/1']);
    moveCodec(form, 0, 1);
    expect(form.codecs.map((c) => c.id)).toEqual(['G722/16000/1', 'opus/48000/2', 'PCMU/8000/1']);
    moveCodec(form, 0, -1);
    moveCodec(form, 2, 1);
    expect(form.codecs.map((c) => c.id)).toEqual(['G722/16000/1', 'opus/48000/2', 'PCMU/8000/1']);
    expect(codecRows(form).map((r) => [r.label, r.enabled, r.canPreferMore, r.canPreferLess])).toEqual([
      ['G.722 (HD)', false, false, true],
      ['Opus', true, true, true],
      ['G.711 µ-law', true, true, false],
    ]);
  });

  it('warns and refuses to save while no codec is ticked', async () => {
    const { page, bridge } = makePage({ state: { settings: SAVED, settingsOpen: true } });
    const form = settingsForm(SAVED);
    form.codecs = CODECS.map((c) => ({ ...c, enabled: false }));
    expect([codecWarning(form), canSaveSettings(form)]).toEqual(['Tick at least one codec.', false]);
    expect(await saveSettings(page, form)).toBe(false);
    expect(bridge.commands()).toEqual([]);
    expect(page.state.settingsOpen).toBe(true);
    form.codecs[2]!.enabled = true;
    expect([codecWarning(form), canSaveSettings(form)]).toEqual([null, true]);
  });
});

describe('the record saved', () => {
  it('sends back exactly what was loaded when nothing changed, with the lists loaded', async () => {
    const bridge = new FakeBridge().answer('audio_devices', DEVICES).answer('codecs', [
      { id: 'opus/48000/2', enabled: true },
      { id: 'PCMU/8000/1', enabled: true },
      { id: 'G722/16000/1', enabled: false },
    ]);
    const { page } = makePage({ bridge, state: { settings: SAVED } });
    openSettings(page.state);
    const form = settingsForm(page.state.settings!);
    await loadSettingsLists(page, form);
    await saveSettings(page, form);
    const sent = bridge.invocations.find((i) => i.command === 'settings_set')!.args!.settings as Settings;
    expect(sent).toEqual(SAVED);
    expect(Object.keys(sent)).toEqual(Object.keys(SETTINGS));
  });

  it.each<[string, CodecInfo[] | 'fails' | 'never', string[]]>([
    ['the codec list failed to load: the saved order is kept', 'fails', ['opus/48000/2', 'PCMU/8000/1']],
    ['the codec list has not answered yet: the saved order is kept', 'never', ['opus/48000/2', 'PCMU/8000/1']],
    ['the codec list loaded: the ticked codecs in the order shown', [
      { id: 'G722/16000/1', enabled: true },
      { id: 'PCMU/8000/1', enabled: true },
      { id: 'opus/48000/2', enabled: false },
    ], ['G722/16000/1', 'PCMU/8000/1']],
  ])('%s', async (_, codecs, sentCodecs) => {
    const bridge = new FakeBridge().answer('audio_devices', DEVICES);
    if (codecs === 'fails') bridge.rejects('codecs', 'SIP engine is unavailable');
    else if (codecs === 'never') bridge.hold('codecs');
    else bridge.answer('codecs', codecs);
    const { page } = makePage({ bridge, state: { settings: SAVED } });
    const form = settingsForm(SAVED);
    void loadSettingsLists(page, form);
    await flush();
    await saveSettings(page, form);
    const sent = bridge.invocations.find((i) => i.command === 'settings_set')!.args!.settings as Settings;
    expect(sent.codecs).toEqual(sentCodecs);
  });

  it('trims the STUN server, keeps the rest as edited and leaves the loaded settings alone until saved', () => {
    const form = settingsForm(SAVED);
    form.draft.stunServer = '\u00a0 stun.other.net\t';
    form.draft.alwaysOnTop = true;
    form.draft.speakerVolume = 1.5;
    form.draft.shortcuts[0]!.label = 'Changed';
    expect(SAVED.shortcuts[0]!.label).toBe('Desk');
    expect(settingsToSave(form)).toEqual({ ...SAVED, stunServer: 'stun.other.net', alwaysOnTop: true, speakerVolume: 1.5, shortcuts: [{ label: 'Changed', number: '1001', action: 'call' }] });
  });

  it('notes a changed certificate check until it is put back', () => {
    const form = settingsForm(SAVED);
    expect(certificateNote(form)).toBeNull();
    form.draft.verifyTls = true;
    expect(certificateNote(form)).toBe('Certificate checking changes when Quenby is next started.');
    form.draft.verifyTls = false;
    expect(certificateNote(form)).toBeNull();
  });

  it('labels the start-up box exactly', () => {
    expect(OPTION_BOXES.map((b) => b.label)).toEqual([
      'Always on top',
      'Start with Windows, in the tray',
      'Open phone links (tel:, sip:) with Quenby',
      'Show whether contacts are online',
    ]);
  });
});

describe('re-registration after saving', () => {
  it.each<[string, Partial<Settings>, number, boolean]>([
    ['ice changed, no call', { ice: true }, 0, true],
    ['STUN server changed, no call', { stunServer: 'stun.other.net' }, 0, true],
    ['ice changed during a call', { ice: true }, 1, false],
    ['only other settings changed', { alwaysOnTop: true, codecs: [] }, 0, false],
    ['STUN server differs only in letter case', { stunServer: 'STUN.example.net' }, 0, true],
  ])('%s', (_, change, calls, expected) => {
    expect(needsReregistration(SAVED, { ...SAVED, ...change }, calls)).toBe(expected);
  });

  it('never re-registers when settings were not loaded', () => {
    expect(needsReregistration(null, { ...SAVED, ice: true }, 0)).toBe(false);
  });

  const twoAccounts = [account('1001', 'pbx.test'), account('2002', 'home.test')];

  it('registers every account again after a save that changed ice', async () => {
    const { page, bridge } = makePage({ state: { settings: SAVED, accounts: twoAccounts } });
    await submitSettings(page, { ...SAVED, ice: true });
    expect(bridge.commands()).toEqual(['settings_set', 'sip_register', 'sip_register']);
    expect(bridge.invocations[1]!.args).toEqual({ account: twoAccounts[0], replaces: null });
  });

  it('does not re-register when only the outer blanks of the STUN server changed', async () => {
    const { page, bridge } = makePage({ state: { settings: SAVED, accounts: twoAccounts } });
    const form = settingsForm(SAVED);
    form.draft.stunServer = `  ${SAVED.stunServer} `;
    await saveSettings(page, form);
    expect(bridge.commands()).toEqual(['settings_set']);
  });

  it('saves but does not re-register when a call exists by the time the save succeeded', async () => {
    const bridge = new FakeBridge().hold('settings_set');
    const { page } = makePage({ bridge, state: { settings: SAVED, accounts: twoAccounts } });
    const pending = submitSettings(page, { ...SAVED, ice: true });
    page.state.calls = [CALL];
    bridge.settle('settings_set', {});
    await pending;
    expect(bridge.commands()).toEqual(['settings_set']);
  });

  it('keeps the new settings shown and registers nothing when the save fails', async () => {
    const bridge = new FakeBridge().rejects('settings_set', 'Enable at least one codec');
    const { page } = makePage({ bridge, state: { settings: SAVED, settingsOpen: true, accounts: twoAccounts } });
    const next = { ...SAVED, ice: true };
    expect(await submitSettings(page, next)).toBe(false);
    expect(page.state.settings).toEqual(next);
    expect(page.state.settingsOpen).toBe(false);
    expect(page.state.errorText).toBe('Enable at least one codec');
    expect(bridge.commands()).toEqual(['settings_set']);
  });

  it('closes the sheet and shows the new settings before the back end answers', async () => {
    const bridge = new FakeBridge().hold('settings_set');
    const { page } = makePage({ bridge, state: { settings: SAVED, settingsOpen: true } });
    const form = settingsForm(SAVED);
    form.draft.presence = true;
    const pending = saveSettings(page, form);
    expect([page.state.settingsOpen, page.state.settings!.presence]).toEqual([false, true]);
    bridge.settle('settings_set', {});
    await pending;
  });
});

describe('opening and always on top', () => {
  it('opens only once settings are loaded', () => {
    const { page } = makePage();
    openSettings(page.state);
    expect(page.state.settingsOpen).toBe(false);
    page.state.settings = SAVED;
    openSettings(page.state);
    expect(settingsSheetShown(page.state)).toBe(true);
  });

  it('inverts always on top and saves the whole record', async () => {
    const { page, bridge } = makePage({ state: { settings: SAVED } });
    await toggleAlwaysOnTop(page);
    expect(bridge.invocations).toEqual([{ command: 'settings_set', args: { settings: { ...SAVED, alwaysOnTop: true } } }]);
    expect(page.state.settings!.alwaysOnTop).toBe(true);
    const unloaded = makePage();
    await toggleAlwaysOnTop(unloaded.page);
    expect(unloaded.bridge.commands()).toEqual([]);
  });
});
