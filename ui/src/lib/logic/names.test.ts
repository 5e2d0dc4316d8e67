import { describe, expect, it } from 'vitest';
import { accountId, accountName, headerLabel, headerTooltip, nameFor, trimWhiteSpace, voicemailText } from './names';
import { initialPageState, sheetOpen } from './state';
import { account } from './testing';
import type { RegistrationState } from './types';

describe('account names', () => {
  it('trims both parts of the identity', () => {
    expect(accountId(account(' 1001 ', ' pbx.test '))).toBe('1001@pbx.test');
  });

  // The back end cuts the characters with Unicode's White_Space property; the identity must be the
  // same text on both sides.
  it.each([
    ['tab, line feed, vertical tab, form feed, carriage return', '\t\n\u000b\f\r1001\r\n', '1001'],
    ['next line (kept by String.prototype.trim)', '\u00851001\u0085', '1001'],
    ['no-break, en quad to hair space, narrow no-break', '\u00a0\u2000\u200a1001\u202f', '1001'],
    ['ogham, line and paragraph separators, medium math, ideographic', '\u1680\u2028\u20291001\u205f\u3000', '1001'],
    ['byte order mark (cut by String.prototype.trim, not white space)', '\ufeff1001\ufeff', '\ufeff1001\ufeff'],
    ['zero-width space (not white space)', '\u200b1001', '\u200b1001'],
    ['Mongolian vowel separator (not white space)', '\u180e1001', '\u180e1001'],
    ['inner white space', ' 10\u00a001 ', '10\u00a001'],
    ['only white space', ' \u3000 ', ''],
  ])('%s', (_, text, trimmed) => {
    expect(trimWhiteSpace(text)).toBe(trimmed);
    expect(accountId(account(text, 'pbx.test'))).toBe(`${trimmed}@pbx.test`);
    expect(accountId(account('1001', `pbx.test${text}`))).toBe(`1001@${trimWhiteSpace(`pbx.test${text}`)}`);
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
