import { describe, expect, it } from 'vitest';
import { accountId, accountName, headerLabel, headerTooltip, nameFor, voicemailText } from './names';
import { initialPageState, sheetOpen } from './state';
import { account } from './testing';
import type { RegistrationState } from './types';

describe('account names', () => {
  it('trims both parts of the identity', () => {
    expect(accountId(account(' 1001 ', ' pbx.test '))).toBe('1001@pbx.test');
  });

  it.each([
    [' Work ', ' 1001 ', 'Work'],
    ['  ', ' 1001 ', '1001'],
    ['', '', ''],
  ])('display name %j with username %j is %j', (displayName, username, name) => {
    expect(accountName({ displayName, username })).toBe(name);
  });
});

describe('nameFor', () => {
  const contacts = [
    { name: 'Ann', number: '1001' },
    { name: 'Bob', number: ' 1002 ' },
    { name: 'Cid', number: 'sip:1003@pbx.test' },
    { name: 'Anne', number: '1001' },
    { name: '', number: '1004' },
  ];

  it.each([
    ['1001', 'Anne'],
    ['1002', '1002'],
    [' 1002 ', 'Bob'],
    ['1003', '1003'],
    ['sip:1003@pbx.test', 'Cid'],
    ['1004', ''],
    ['9999', '9999'],
  ])('%j reads %j', (text, name) => {
    expect(nameFor(contacts, text)).toBe(name);
  });
});

describe('voicemail text', () => {
  const accounts = [account('1001', 'a.test'), account('1002', 'b.test')];
  it.each([
    [{}, ''],
    [{ '1001@a.test': { waiting: false, new: 4 } }, ''],
    [{ '1001@a.test': { waiting: true, new: 0 } }, 'New voicemail'],
    [{ '1001@a.test': { waiting: true, new: 2 }, '1002@b.test': { waiting: true, new: 3 } }, 'Voicemail: 5 new'],
    [{ 'gone@x': { waiting: true, new: 9 } }, ''],
  ])('%j reads %j', (voicemail, text) => {
    expect(voicemailText({ accounts, voicemail })).toBe(text);
  });
});

describe('header', () => {
  const named = account('1001', 'pbx.test', { displayName: 'Work' });
  const bare = account('  ', 'pbx.test');
  it.each<[string, boolean, typeof named[], RegistrationState | null, string]>([
    ['preview', false, [named], 'registered', 'Preview'],
    ['no account', true, [], null, 'Add account'],
    ['no entry', true, [named], null, 'Add account'],
    ['registered', true, [named], 'registered', 'Work'],
    ['registered without a name', true, [bare], 'registered', ''],
    ['registering', true, [named], 'registering', 'Connecting'],
    ['failed', true, [named], 'failed', 'Failed'],
    ['unregistered', true, [named], 'unregistered', 'Add account'],
  ])('%s', (_, inApp, accounts, registration, label) => {
    const registrations = registration && accounts[0] ? { [accountId(accounts[0])]: { state: registration, reason: null } } : {};
    expect(headerLabel({ accounts, registrations }, inApp)).toBe(label);
  });

  it('falls back to the text before "@" of the identity', () => {
    const a = account('1001', 'pbx.test', { displayName: ' ', username: '1001 ' });
    expect(headerLabel({ accounts: [a], registrations: { '1001@pbx.test': { state: 'registered', reason: null } } }, true)).toBe('1001');
  });

  it('tooltip names the outgoing account', () => {
    expect(headerTooltip({ accounts: [] })).toBe('Account settings');
    expect(headerTooltip({ accounts: [named] })).toBe('1001@pbx.test');
  });
});

describe('page state', () => {
  it('starts on the keypad with nothing loaded and the clock at creation', () => {
    const state = initialPageState(123);
    expect(state).toMatchObject({ tab: 'keypad', dialMode: null, calls: [], settings: null, now: 123, availableUpdate: null });
    expect(sheetOpen(state)).toBe(false);
  });

  it.each(['connectionOpen', 'accountsOpen', 'settingsOpen', 'shortcutsOpen'] as const)('%s counts as an open sheet', (flag) => {
    const state = initialPageState(0);
    state[flag] = true;
    expect(sheetOpen(state)).toBe(true);
  });

  it('an open editor counts as an open sheet; the menu does not', () => {
    const state = initialPageState(0);
    state.menuOpen = true;
    expect(sheetOpen(state)).toBe(false);
    state.contactEditor = { kind: 'edit', index: 0 };
    expect(sheetOpen(state)).toBe(true);
  });
});
