import { describe, expect, it } from 'vitest';
import {
  accountEditorView,
  accountForm,
  accountFormProblems,
  accountRows,
  accountsParagraph,
  accountsSheetShown,
  addAccount,
  addAccountButton,
  chooseOutgoingAccount,
  closeAccountEditor,
  editAccount,
  openAccounts,
  passwordRequired,
  removeAccount,
  saveAccount,
  type AccountForm,
} from './accounts';
import type { AccountEditor, RegistrationStatus } from './state';
import { FakeBridge, account, makePage } from './testing';
import type { AccountConfig } from './types';

const WORK = account('1001', 'pbx.test', { displayName: ' Work ', transport: 'tls', mediaEncryption: 'mandatory' });
const HOME = account('2002', 'home.test');
const NEW: AccountEditor = { kind: 'new' };
const EDIT_WORK: AccountEditor = { kind: 'edit', account: WORK };

function form(extra: Partial<AccountForm> = {}): AccountForm {
  return { displayName: '', username: '3003', domain: 'new.test', password: 'pw', transport: 'udp', mediaEncryption: 'disabled', ...extra };
}

// The accounts_get answer: the back end never sends passwords.
function saved(list: AccountConfig[]): unknown[] {
  return list.map(({ password: _password, ...rest }) => rest);
}

describe('opening', () => {
  it('opens the sheet with accounts and the editor for a new account without', () => {
    const { page } = makePage({ state: { accounts: [WORK] } });
    openAccounts(page.state);
    expect([page.state.accountsOpen, page.state.accountEditor.kind]).toEqual([true, 'closed']);

    const empty = makePage().page;
    openAccounts(empty.state);
    expect([empty.state.accountsOpen, empty.state.accountEditor.kind]).toEqual([false, 'new']);
  });

  it('hides the sheet under the editor and shows it again when the editor closes', () => {
    const { page } = makePage({ state: { accounts: [WORK], accountsOpen: true } });
    editAccount(page.state, WORK);
    expect(accountsSheetShown(page.state)).toBe(false);
    closeAccountEditor(page.state);
    expect(accountsSheetShown(page.state)).toBe(true);
  });

  it('offers "Add account" up to four accounts', () => {
    const four = [WORK, HOME, account('3', 'c'), account('4', 'd')];
    expect(addAccountButton({ accounts: four.slice(0, 3) })).toEqual({ disabled: false, tooltip: null });
    expect(addAccountButton({ accounts: four })).toEqual({ disabled: true, tooltip: 'Up to 4 accounts' });
    const { page } = makePage({ state: { accounts: four, accountsOpen: true } });
    addAccount(page.state);
    expect(page.state.accountEditor.kind).toBe('closed');
  });
});

describe('the sheet', () => {
  it.each([
    [1, 'This account places and receives your calls.'],
    [2, 'Every account receives calls. The selected one places calls and sends messages.'],
  ])('with %i accounts says %j', (n, text) => {
    expect(accountsParagraph(n)).toBe(text);
  });

  it('shows one account without radio button or " · Outgoing"', () => {
    const [row] = accountRows({ accounts: [WORK], registrations: { '1001@pbx.test': { state: 'registered', reason: null } } });
    expect(row).toMatchObject({
      id: '1001@pbx.test',
      title: 'Work',
      radio: false,
      checked: false,
      tinted: false,
      tooltip: null,
      status: { level: 'good', text: 'Online', tooltip: null },
    });
  });

  it.each<[string, RegistrationStatus | undefined, { level: string; text: string; tooltip: string | null }]>([
    ['no entry', undefined, { level: 'unknown', text: 'Offline', tooltip: null }],
    ['unregistered', { state: 'unregistered', reason: null }, { level: 'unknown', text: 'Offline', tooltip: null }],
    ['registering', { state: 'registering', reason: null }, { level: 'fair', text: 'Connecting', tooltip: null }],
    ['registered', { state: 'registered', reason: null }, { level: 'good', text: 'Online', tooltip: null }],
    ['failed with a reason', { state: 'failed', reason: 'Forbidden (403)' }, { level: 'bad', text: 'Failed · Forbidden (403)', tooltip: 'Forbidden (403)' }],
    ['failed without a reason', { state: 'failed', reason: null }, { level: 'bad', text: 'Failed', tooltip: null }],
  ])('the second of two accounts, %s', (_, registration, status) => {
    const registrations: Record<string, RegistrationStatus> = registration ? { '2002@home.test': registration } : {};
    expect(accountRows({ accounts: [WORK, HOME], registrations })[1]!.status).toEqual(status);
  });

  it('marks the first of several accounts as outgoing unless it failed with a reason', () => {
    const rows = accountRows({ accounts: [HOME, WORK], registrations: { '2002@home.test': { state: 'registering', reason: null } } });
    expect(rows.map((r) => [r.title, r.radio, r.checked, r.tinted, r.tooltip, r.status.text])).toEqual([
      ['2002', true, true, true, 'Use for outgoing calls', 'Connecting · Outgoing'],
      ['Work', true, false, false, 'Use for outgoing calls', 'Offline'],
    ]);
    const failed = accountRows({ accounts: [HOME, WORK], registrations: { '2002@home.test': { state: 'failed', reason: 'Timeout' } } });
    expect(failed[0]!.status.text).toBe('Failed · Timeout');
  });

  it('titles a row with the username as saved when the display name is blank', () => {
    const [row] = accountRows({ accounts: [account(' 1001 ', 'pbx.test', { displayName: '  ' })], registrations: {} });
    expect([row!.title, row!.id]).toEqual([' 1001 ', '1001@pbx.test']);
  });
});

describe('the editor', () => {
  it('starts empty for a new account and from the account for an edit', () => {
    expect(accountForm(NEW)).toEqual({ displayName: '', username: '', domain: '', password: '', transport: 'udp', mediaEncryption: 'disabled' });
    expect(accountForm(EDIT_WORK)).toEqual({ ...WORK, password: '' });
  });

  it.each<[string, AccountEditor, Partial<AccountForm>, boolean, string | null]>([
    ['a new account', NEW, {}, true, null],
    ['an edit keeping the identity', EDIT_WORK, {}, false, null],
    ['an edit adding blanks around the username', EDIT_WORK, { username: '  1001\t' }, false, null],
    ['an edit adding a no-break space and an ideographic space', EDIT_WORK, { username: '\u00a01001\u3000' }, false, null],
    ['an edit adding a next-line character', EDIT_WORK, { domain: 'pbx.test\u0085' }, false, null],
    ['an edit changing the domain', EDIT_WORK, { domain: 'other.test' }, true, 'Changing the username or domain makes this a new account. Enter its password.'],
    ['an edit changing the case of the username', EDIT_WORK, { username: '1001A' }, true, 'Changing the username or domain makes this a new account. Enter its password.'],
    ['an edit adding a byte order mark (not white space)', EDIT_WORK, { username: '\ufeff1001' }, true, 'Changing the username or domain makes this a new account. Enter its password.'],
  ])('%s', (_, editor, change, required, note) => {
    const edited = { ...accountForm(editor), ...change };
    expect(passwordRequired(editor, edited)).toBe(required);
    const view = accountEditorView(editor, edited);
    expect([view.passwordRequired, view.note]).toEqual([required, note]);
    expect(view.passwordPlaceholder).toBe(required ? '' : 'Saved. Leave blank to keep it');
  });

  it('labels the new and the edit form', () => {
    expect(accountEditorView(NEW, accountForm(NEW))).toMatchObject({ heading: 'SIP account', removable: false, submitLabel: 'Register' });
    expect(accountEditorView(EDIT_WORK, accountForm(EDIT_WORK))).toMatchObject({ heading: 'SIP account', removable: true, submitLabel: 'Save' });
  });
});

describe('account checks', () => {
  const problems = (editor: AccountEditor, change: Partial<AccountForm>, accounts: AccountConfig[] = [WORK]) =>
    accountFormProblems({ accounts }, editor, { ...(editor.kind === 'edit' ? accountForm(editor) : form()), ...change }).map(
      (p) => `${p.field}: ${p.text}`,
    );

  it.each<[string, AccountEditor, Partial<AccountForm>, string[]]>([
    ['a complete new account', NEW, {}, []],
    ['an empty username', NEW, { username: '' }, ['username: Enter the username']],
    ['a username of blanks and tabs', NEW, { username: ' \t ' }, ['username: Enter the username']],
    ['a username of no-break and typographic spaces', NEW, { username: '\u00a0\u2003\u205f' }, ['username: Enter the username']],
    ['a domain of a next-line character', NEW, { domain: '\u0085' }, ['domain: Enter the domain']],
    ['a new account without password', NEW, { password: '' }, ['password: Enter the account password']],
    ['a new account whose password is blanks (taken as typed)', NEW, { password: '  ' }, []],
    ['an edit with unchanged identity and blank password', EDIT_WORK, { password: '' }, []],
    ['an edit to another domain without password', EDIT_WORK, { domain: 'x.test', password: '' }, ['password: Enter the account password']],
    ['an unknown transport', NEW, { transport: 'UDP' as never }, ['transport: Choose UDP, TCP or TLS']],
    ['an unknown media encryption', NEW, { mediaEncryption: 'srtp' as never }, ['mediaEncryption: Choose a media encryption']],
    [
      'everything missing',
      NEW,
      { username: '', domain: ' ', password: '', transport: undefined as never, mediaEncryption: null as never },
      [
        'username: Enter the username',
        'domain: Enter the domain',
        'password: Enter the account password',
        'transport: Choose UDP, TCP or TLS',
        'mediaEncryption: Choose a media encryption',
      ],
    ],
  ])('%s', (_, editor, change, expected) => {
    expect(problems(editor, change)).toEqual(expected);
  });

  it('refuses a fifth new account but not a new entry for a saved identity', () => {
    const four = [WORK, HOME, account('3', 'c'), account('4', 'd')];
    expect(problems(NEW, {}, four)).toEqual(['form: Quenby supports up to 4 accounts']);
    expect(problems(NEW, { username: ' 3 ', domain: 'c' }, four)).toEqual([]);
    expect(problems(NEW, {}, four.slice(0, 3))).toEqual([]);
  });
});

describe('saveAccount', () => {
  it('registers a new account as typed with replaces null, then reads the list again', async () => {
    const typed = form({ username: ' 3003 ', displayName: 'New' });
    const bridge = new FakeBridge().answer('accounts_get', saved([WORK, account(' 3003 ', 'new.test', { displayName: 'New' })]));
    const { page } = makePage({ bridge, state: { accounts: [WORK], accountsOpen: true, accountEditor: NEW, errorText: 'old', infoText: 'old' } });
    expect(await saveAccount(page, typed)).toEqual([]);
    expect(bridge.commands()).toEqual(['sip_register', 'accounts_get']);
    const args = bridge.invocations[0]!.args!;
    expect(args).toEqual({ account: typed, replaces: null });
    expect(Object.keys(args.account as object)).toEqual(['displayName', 'username', 'domain', 'password', 'transport', 'mediaEncryption']);
    expect(page.state.accounts.map((a) => [a.username, a.password])).toEqual([
      ['1001', ''],
      [' 3003 ', ''],
    ]);
    expect(page.state.accountEditor.kind).toBe('closed');
    expect(accountsSheetShown(page.state)).toBe(true);
    expect([page.state.errorText, page.state.infoText]).toEqual(['', '']);
  });

  it('sends the old identity as replaces when the domain changed', async () => {
    const bridge = new FakeBridge().answer('accounts_get', []);
    const { page } = makePage({ bridge, state: { accounts: [WORK], accountEditor: EDIT_WORK } });
    await saveAccount(page, { ...accountForm(EDIT_WORK), domain: 'other.test', password: 'new' });
    expect(bridge.invocations[0]!.args).toMatchObject({ account: { domain: 'other.test', password: 'new' }, replaces: '1001@pbx.test' });
  });

  it('sends its own identity as replaces when only blanks were added', async () => {
    const bridge = new FakeBridge().answer('accounts_get', []);
    const { page } = makePage({ bridge, state: { accounts: [WORK], accountEditor: EDIT_WORK } });
    await saveAccount(page, { ...accountForm(EDIT_WORK), username: ' 1001 ' });
    expect(bridge.invocations[0]!.args).toMatchObject({ account: { username: ' 1001 ', password: '' }, replaces: '1001@pbx.test' });
  });

  it('keeps the editor open and sends nothing while the form has problems', async () => {
    const { page, bridge } = makePage({ state: { accounts: [WORK], accountEditor: NEW, errorText: 'kept' } });
    const result = await saveAccount(page, form({ username: '\u2002' }));
    expect(result.map((p) => p.field)).toEqual(['username']);
    expect(bridge.commands()).toEqual([]);
    expect(page.state.accountEditor.kind).toBe('new');
    expect(page.state.errorText).toBe('kept');
  });

  it('reads the list again after a refused registration and shows the refusal', async () => {
    const bridge = new FakeBridge().rejects('sip_register', 'Enter the account password').answer('accounts_get', saved([WORK]));
    const { page } = makePage({ bridge, state: { accounts: [], accountEditor: NEW } });
    await saveAccount(page, form());
    expect(bridge.commands()).toEqual(['sip_register', 'accounts_get']);
    expect(page.state.accounts).toEqual([{ ...WORK, password: '' }]);
    expect(page.state.errorText).toBe('Enter the account password');
  });

  it('shows the reload failure when both fail', async () => {
    const bridge = new FakeBridge().rejects('sip_register', 'Quenby supports up to 4 accounts').rejects('accounts_get', 'SIP engine is unavailable');
    const { page } = makePage({ bridge, state: { accounts: [WORK], accountEditor: NEW } });
    await saveAccount(page, form());
    expect(page.state.errorText).toBe('SIP engine is unavailable');
    expect(page.state.accounts).toEqual([WORK]);
  });

  it('closes the editor before the back end answers', async () => {
    const bridge = new FakeBridge().hold('sip_register').answer('accounts_get', []);
    const { page } = makePage({ bridge, state: { accountEditor: NEW } });
    const pending = saveAccount(page, form());
    expect(page.state.accountEditor.kind).toBe('closed');
    bridge.settle('sip_register', {});
    await pending;
  });
});

describe('removeAccount', () => {
  it('drops the account after the back end removed it and closes the sheet with the last one', async () => {
    const { page, bridge } = makePage({ state: { accounts: [WORK], accountsOpen: true, accountEditor: EDIT_WORK } });
    await removeAccount(page);
    expect(bridge.invocations).toEqual([{ command: 'account_remove', args: { account: '1001@pbx.test' } }]);
    expect(page.state.accounts).toEqual([]);
    expect([page.state.accountsOpen, page.state.accountEditor.kind]).toEqual([false, 'closed']);
  });

  it('keeps the sheet open while accounts remain', async () => {
    const { page } = makePage({ state: { accounts: [HOME, WORK], accountsOpen: true, accountEditor: EDIT_WORK } });
    await removeAccount(page);
    expect(page.state.accounts).toEqual([HOME]);
    expect(accountsSheetShown(page.state)).toBe(true);
  });

  it('keeps the account when the back end fails', async () => {
    const bridge = new FakeBridge().rejects('account_remove', 'SIP engine is unavailable');
    const { page } = makePage({ bridge, state: { accounts: [WORK], accountsOpen: true, accountEditor: EDIT_WORK } });
    await removeAccount(page);
    expect(page.state.accounts).toEqual([WORK]);
    expect(page.state.accountsOpen).toBe(true);
    expect(page.state.errorText).toBe('SIP engine is unavailable');
  });
});

describe('chooseOutgoingAccount', () => {
  const third = account('3', 'c.test');

  it('moves the account to the front before the back end answers', async () => {
    const bridge = new FakeBridge().hold('account_set_default');
    const { page } = makePage({ bridge, state: { accounts: [WORK, HOME, third] } });
    const pending = chooseOutgoingAccount(page, '3@c.test');
    expect(page.state.accounts).toEqual([third, WORK, HOME]);
    expect(bridge.invocations).toEqual([{ command: 'account_set_default', args: { account: '3@c.test' } }]);
    bridge.settle('account_set_default', {});
    await pending;
  });

  it('keeps the new order when the back end fails', async () => {
    const bridge = new FakeBridge().rejects('account_set_default', 'That account is not saved');
    const { page } = makePage({ bridge, state: { accounts: [WORK, HOME] } });
    await chooseOutgoingAccount(page, '2002@home.test');
    expect(page.state.accounts).toEqual([HOME, WORK]);
    expect(page.state.errorText).toBe('That account is not saved');
  });

  it('does nothing for the outgoing account itself or an unknown one', async () => {
    const { page, bridge } = makePage({ state: { accounts: [WORK, HOME] } });
    await chooseOutgoingAccount(page, '1001@pbx.test');
    await chooseOutgoingAccount(page, 'nobody@nowhere');
    expect(bridge.commands()).toEqual([]);
    expect(page.state.accounts).toEqual([WORK, HOME]);
  });
});
