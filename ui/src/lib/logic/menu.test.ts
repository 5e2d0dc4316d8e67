import { describe, expect, it } from 'vitest';
import { accountDot, chooseMenuItem, menuItems, type MenuItemId } from './menu';
import type { PageState, RegistrationStatus } from './state';
import { FakeBridge, SETTINGS, account, makePage } from './testing';

describe('menu', () => {
  const row = (items: ReturnType<typeof menuItems>) => items.map((i) => [i.label, i.hint, i.disabled]);

  it('in the application with settings loaded', () => {
    const items = menuItems({ accounts: [account('1', 'a')], settings: { ...SETTINGS, alwaysOnTop: true }, appVersion: '0.1.0' }, true);
    expect(row(items)).toEqual([
      ['Accounts', '', false],
      ['Settings', 'Ctrl+P', false],
      ['Shortcuts', 'Ctrl+S', false],
      ['Recordings', '', false],
      ['Always on top', 'On', false],
      ['Check for updates', '0.1.0', false],
      ['Export…', '', false],
      ['Import…', '', false],
      ['Exit', 'Ctrl+Q', false],
    ]);
    expect(items.find((i) => i.id === 'alwaysOnTop')!.checked).toBe(true);
    expect(items.filter((i) => i.separatorBefore).map((i) => i.id)).toEqual(['exit']);
  });

  it('in a preview, without accounts or settings', () => {
    expect(row(menuItems({ accounts: [], settings: null, appVersion: '' }, false))).toEqual([
      ['Add account', '', false],
      ['Settings', 'Ctrl+P', true],
      ['Shortcuts', 'Ctrl+S', true],
      ['Recordings', '', true],
      ['Always on top', 'Off', true],
      ['Check for updates', '', true],
      ['Export…', '', true],
      ['Import…', '', true],
      ['Exit', 'Ctrl+Q', true],
    ]);
  });

  it.each([
    [null, 'none'],
    ['registered', 'registered'],
    ['registering', 'registering'],
    ['failed', 'failed'],
    ['unregistered', 'none'],
  ] as const)('account dot for %s', (registration, dot) => {
    const a = account('1', 'a');
    const registrations: Record<string, RegistrationStatus> = registration ? { '1@a': { state: registration, reason: null } } : {};
    expect(accountDot({ accounts: [a], registrations })).toBe(dot);
  });
});

describe('menu choices', () => {
  it.each<[MenuItemId, Partial<PageState>, Partial<PageState>]>([
    ['accounts', { accounts: [account('1', 'a')] }, { accountsOpen: true }],
    ['accounts', {}, { accountEditor: { kind: 'new' } }],
    ['settings', { settings: SETTINGS }, { settingsOpen: true }],
    ['settings', {}, { settingsOpen: false }],
    ['shortcuts', { settings: SETTINGS }, { shortcutsOpen: true }],
  ])('%s with %j sets %j and closes the menu', async (id, state, expected) => {
    const { page } = makePage({ state: { ...state, menuOpen: true } });
    await chooseMenuItem(page, id);
    expect(page.state).toMatchObject({ ...expected, menuOpen: false });
  });

  it.each<[MenuItemId, string]>([
    ['recordings', 'recordings_open'],
    ['alwaysOnTop', 'settings_set'],
    ['checkForUpdates', 'update_check'],
    ['export', 'export_data'],
    ['import', 'import_data'],
    ['exit', 'exit_app'],
  ])('%s calls %s', async (id, command) => {
    const { page, bridge } = makePage({ state: { settings: SETTINGS, menuOpen: true } });
    await chooseMenuItem(page, id);
    expect(bridge.commands()).toEqual([command]);
    expect(page.state.menuOpen).toBe(false);
  });

  it('does nothing for a disabled item', async () => {
    const bridge = new FakeBridge();
    const { page } = makePage({ bridge, state: { menuOpen: true } });
    await chooseMenuItem(page, 'alwaysOnTop');
    const preview = makePage({ bridge: null, state: { settings: SETTINGS, menuOpen: true } }).page;
    await chooseMenuItem(preview, 'export');
    expect(bridge.commands()).toEqual([]);
    expect([page.state.menuOpen, preview.state.menuOpen, preview.state.errorText]).toEqual([false, false, '']);
  });
});
