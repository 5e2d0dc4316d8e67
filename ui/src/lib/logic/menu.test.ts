import { describe, expect, it } from 'vitest';
import { accountDot, menuItems } from './menu';
import type { RegistrationStatus } from './state';
import { SETTINGS, account } from './testing';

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
