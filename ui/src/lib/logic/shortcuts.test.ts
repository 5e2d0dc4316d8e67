import { describe, expect, it } from 'vitest';
import {
  ACTION_CHOICES,
  addShortcutRow,
  canAddShortcut,
  cleanShortcuts,
  openShortcuts,
  removeShortcutRow,
  saveShortcuts,
  shortcutRows,
  shortcutsBlocked,
  shortcutsEditorShown,
  type ShortcutRow,
} from './shortcuts';
import { FakeBridge, SETTINGS, account, makePage } from './testing';
import type { Settings, Shortcut } from './types';

const SAVED: Settings = { ...SETTINGS, ice: true, shortcuts: [{ label: 'Desk', number: '1001', action: 'call' }] };

function rows(n: number): ShortcutRow[] {
  return Array.from({ length: n }, (_, i) => ({ label: `L${i}`, number: String(i), action: 'call' as const }));
}

describe('shortcut clean-up', () => {
  it.each<[string, ShortcutRow[], Shortcut[]]>([
    ['trims label and number', [{ label: '  Desk ', number: ' 1001\t', action: 'transfer' }], [{ label: 'Desk', number: '1001', action: 'transfer' }]],
    ['drops a row whose number is only blanks', [{ label: 'Gone', number: '   ', action: 'call' }], []],
    ['drops a row whose number is only Unicode spaces', [{ label: 'Gone', number: '\u00a0\u3000\u0085', action: 'call' }], []],
    ['gives an empty label the trimmed number', [{ label: '', number: ' *72# ', action: 'dtmf' }], [{ label: '*72#', number: '*72#', action: 'dtmf' }]],
    ['gives a blank label the trimmed number', [{ label: ' \u2003', number: '2002', action: 'call' }], [{ label: '2002', number: '2002', action: 'call' }]],
    ['keeps inner blanks', [{ label: 'Front  desk', number: '10 01', action: 'call' }], [{ label: 'Front  desk', number: '10 01', action: 'call' }]],
    [
      'keeps the row order around dropped rows',
      [
        { label: 'A', number: '1', action: 'call' },
        { label: 'B', number: ' ', action: 'call' },
        { label: 'C', number: '3', action: 'dtmf' },
      ],
      [
        { label: 'A', number: '1', action: 'call' },
        { label: 'C', number: '3', action: 'dtmf' },
      ],
    ],
  ])('%s', (_, input, output) => {
    expect(cleanShortcuts(input)).toEqual(output);
  });

  it.each<[string, ShortcutRow[], boolean]>([
    ['no rows', [], false],
    ['every number filled', [{ label: '', number: '1', action: 'call' }], false],
    ['a number of blanks', [{ label: 'x', number: '  ', action: 'call' }], false],
    ['an empty number', [{ label: 'x', number: '1', action: 'call' }, { label: 'y', number: '', action: 'dtmf' }], true],
    ['an action outside the three', [{ label: 'x', number: '1', action: 'Call' as never }], true],
  ])('the form is blocked with %s: %s', (_, input, blocked) => {
    expect(shortcutsBlocked(input)).toBe(blocked);
  });

  it('offers the three actions in order', () => {
    expect(ACTION_CHOICES).toEqual([
      { value: 'call', label: 'Call' },
      { value: 'transfer', label: 'Transfer' },
      { value: 'dtmf', label: 'Tones' },
    ]);
  });
});

describe('rows', () => {
  it('adds empty "call" rows up to twelve and removes one at once', () => {
    const eleven = rows(11);
    const twelve = addShortcutRow(eleven);
    expect(twelve[11]).toEqual({ label: '', number: '', action: 'call' });
    expect([canAddShortcut(eleven), canAddShortcut(twelve)]).toEqual([true, false]);
    expect(addShortcutRow(twelve)).toBe(twelve);
    expect(addShortcutRow(rows(13))).toHaveLength(13);
    expect(removeShortcutRow(twelve, 0).map((r) => r.label).slice(0, 2)).toEqual(['L1', 'L2']);
  });

  it('edits a copy of the saved shortcuts', () => {
    const copy = shortcutRows(SAVED);
    copy[0]!.label = 'Changed';
    expect(SAVED.shortcuts[0]!.label).toBe('Desk');
  });
});

describe('saveShortcuts', () => {
  it('closes the editor and saves the cleaned list with the rest of the settings', async () => {
    const { page, bridge } = makePage({ state: { settings: SAVED, shortcutsOpen: true, accounts: [account('1', 'a')] } });
    const edited: ShortcutRow[] = [
      { label: '', number: ' 2002 ', action: 'transfer' },
      { label: 'x', number: ' ', action: 'call' },
    ];
    expect(await saveShortcuts(page, edited)).toBe(true);
    const sent = { ...SAVED, shortcuts: [{ label: '2002', number: '2002', action: 'transfer' }] };
    expect(bridge.invocations).toEqual([{ command: 'settings_set', args: { settings: sent } }]);
    expect(page.state.settings).toEqual(sent);
    expect(shortcutsEditorShown(page.state)).toBe(false);
  });

  it('keeps the editor open and sends nothing while a number is empty', async () => {
    const { page, bridge } = makePage({ state: { settings: SAVED, shortcutsOpen: true } });
    expect(await saveShortcuts(page, [{ label: 'x', number: '', action: 'call' }])).toBe(false);
    expect(bridge.commands()).toEqual([]);
    expect(page.state.shortcutsOpen).toBe(true);
  });

  it('keeps the new list when the back end fails', async () => {
    const bridge = new FakeBridge().rejects('settings_set', 'Could not change the startup setting: denied');
    const { page } = makePage({ bridge, state: { settings: SAVED, shortcutsOpen: true } });
    await saveShortcuts(page, []);
    expect(page.state.settings!.shortcuts).toEqual([]);
    expect(page.state.errorText).toBe('Could not change the startup setting: denied');
  });

  it('opens only once settings are loaded', () => {
    const { page } = makePage();
    openShortcuts(page.state);
    expect(page.state.shortcutsOpen).toBe(false);
    page.state.settings = SAVED;
    openShortcuts(page.state);
    expect(shortcutsEditorShown(page.state)).toBe(true);
  });
});
