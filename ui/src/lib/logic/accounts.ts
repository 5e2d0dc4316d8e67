// The Accounts sheet and the account editor: rows, the editor's working copy and its checks,
// saving, removing and choosing the outgoing account.

import { command, runAction } from './actions';
import type { Level } from './diagnostics';
import { accountId, trimWhiteSpace } from './names';
import { withEmptyPassword } from './registration';
import type { AccountEditor, PageState, Page } from './state';
import type { AccountConfig, MediaEncryption, RegistrationState, Transport } from './types';

export const MAX_ACCOUNTS = 4;

export const ACCOUNTS_HEADING = 'Accounts';
export const ADD_ACCOUNT_LABEL = 'Add account';
export const DONE_LABEL = 'Done';
export const OUTGOING_GROUP = 'outgoing';
export const OUTGOING_TOOLTIP = 'Use for outgoing calls';
export const EDIT_ACCOUNT_TOOLTIP = 'Edit account';

export const EDITOR_HEADING = 'SIP account';
export const REMOVE_LABEL = 'Remove';
export const CANCEL_LABEL = 'Cancel';
export const IDENTITY_NOTE = 'Changing the username or domain makes this a new account. Enter its password.';
export const USERNAME_PLACEHOLDER = '1001';
export const DOMAIN_PLACEHOLDER = 'pbx.example.com';
export const SAVED_PASSWORD_PLACEHOLDER = 'Saved. Leave blank to keep it';

export const TRANSPORT_CHOICES: ReadonlyArray<{ value: Transport; label: string }> = [
  { value: 'udp', label: 'UDP' },
  { value: 'tcp', label: 'TCP' },
  { value: 'tls', label: 'TLS' },
];

export const MEDIA_ENCRYPTION_CHOICES: ReadonlyArray<{ value: MediaEncryption; label: string }> = [
  { value: 'disabled', label: 'Disabled' },
  { value: 'optional', label: 'Optional (SRTP)' },
  { value: 'mandatory', label: 'Mandatory (SRTP)' },
];

// Texts of the editor's own checks; the password's and the limit's are the back end's texts.
export const USERNAME_MISSING = 'Enter the username';
export const DOMAIN_MISSING = 'Enter the domain';
export const PASSWORD_MISSING = 'Enter the account password';
export const TRANSPORT_INVALID = 'Choose UDP, TCP or TLS';
export const MEDIA_ENCRYPTION_INVALID = 'Choose a media encryption';
export const LIMIT_TEXT = `Quenby supports up to ${MAX_ACCOUNTS} accounts`;

// Opening and closing

// The header's account button and the menu's first item: the sheet when accounts exist, else
// the editor for a new account.
export function openAccounts(state: PageState): void {
  if (state.accounts.length > 0) state.accountsOpen = true;
  else state.accountEditor = { kind: 'new' };
}

export function closeAccounts(state: PageState): void {
  state.accountsOpen = false;
}

// The sheet is hidden while the editor is open and shows again when the editor closes.
export function accountsSheetShown(state: Pick<PageState, 'accountsOpen' | 'accountEditor'>): boolean {
  return state.accountsOpen && state.accountEditor.kind === 'closed';
}

export function addAccountButton(state: Pick<PageState, 'accounts'>): { disabled: boolean; tooltip: string | null } {
  const full = state.accounts.length >= MAX_ACCOUNTS;
  return { disabled: full, tooltip: full ? `Up to ${MAX_ACCOUNTS} accounts` : null };
}

// "Add account" on the sheet; nothing once the limit is reached.
export function addAccount(state: PageState): void {
  if (addAccountButton(state).disabled) return;
  state.accountEditor = { kind: 'new' };
}

// A row's pencil.
export function editAccount(state: PageState, account: AccountConfig): void {
  state.accountEditor = { kind: 'edit', account };
}

export function closeAccountEditor(state: PageState): void {
  state.accountEditor = { kind: 'closed' };
}

// The sheet

export function accountsParagraph(count: number): string {
  return count > 1
    ? 'Every account receives calls. The selected one places calls and sends messages.'
    : 'This account places and receives your calls.';
}

export interface AccountStatus {
  level: Level;
  text: string;
  tooltip: string | null;
}

const STATE_WORDS: Record<RegistrationState, { level: Level; word: string }> = {
  unregistered: { level: 'unknown', word: 'Offline' },
  registering: { level: 'fair', word: 'Connecting' },
  registered: { level: 'good', word: 'Online' },
  failed: { level: 'bad', word: 'Failed' },
};

export function accountStatus(
  registration: { state: RegistrationState; reason: string | null } | undefined,
  outgoing: boolean,
  several: boolean,
): AccountStatus {
  const state = registration?.state ?? 'unregistered';
  const { level, word } = STATE_WORDS[state] ?? STATE_WORDS.unregistered;
  const reason = registration?.reason ?? null;
  if (state === 'failed' && reason !== null && reason !== '') return { level, text: `${word} · ${reason}`, tooltip: reason };
  if (several && outgoing) return { level, text: `${word} · Outgoing`, tooltip: null };
  return { level, text: word, tooltip: null };
}

export interface AccountRow {
  account: AccountConfig;
  id: string; // the sub-line and its tooltip
  title: string;
  radio: boolean; // a radio button of the group "outgoing" is shown
  checked: boolean;
  tinted: boolean;
  tooltip: string | null; // the row's
  status: AccountStatus;
}

export function accountTitle(account: Pick<AccountConfig, 'displayName' | 'username'>): string {
  const display = trimWhiteSpace(account.displayName);
  return display !== '' ? display : account.username;
}

export function accountRows(state: Pick<PageState, 'accounts' | 'registrations'>): AccountRow[] {
  const several = state.accounts.length > 1;
  return state.accounts.map((account, index) => {
    const id = accountId(account);
    const outgoing = index === 0;
    return {
      account,
      id,
      title: accountTitle(account),
      radio: several,
      checked: several && outgoing,
      tinted: several && outgoing,
      tooltip: several ? OUTGOING_TOOLTIP : null,
      status: accountStatus(state.registrations[id], outgoing, several),
    };
  });
}

// The editor's working copy and its checks

export type AccountForm = AccountConfig;

// Empty fields, UDP and no encryption, overlaid with the edited account's values.
export function accountForm(editor: AccountEditor): AccountForm {
  const form: AccountForm = { displayName: '', username: '', domain: '', password: '', transport: 'udp', mediaEncryption: 'disabled' };
  if (editor.kind === 'edit') {
    const account = editor.account;
    form.displayName = account.displayName;
    form.username = account.username;
    form.domain = account.domain;
    form.password = account.password ?? '';
    form.transport = account.transport;
    form.mediaEncryption = account.mediaEncryption ?? 'disabled';
  }
  return form;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

// Editing an account into another username or domain makes it another account.
export function identityChanged(editor: AccountEditor, form: Pick<AccountForm, 'username' | 'domain'>): boolean {
  if (editor.kind !== 'edit') return false;
  return accountId({ username: text(form.username), domain: text(form.domain) }) !== accountId(editor.account);
}

// Needed for a new account and for a new identity; an account kept under its identity keeps the
// password stored in the back end when the field stays blank.
export function passwordRequired(editor: AccountEditor, form: Pick<AccountForm, 'username' | 'domain'>): boolean {
  return editor.kind !== 'edit' || identityChanged(editor, form);
}

export interface AccountEditorView {
  heading: string;
  removable: boolean;
  note: string | null;
  passwordRequired: boolean;
  passwordPlaceholder: string;
  submitLabel: string;
}

export function accountEditorView(editor: AccountEditor, form: AccountForm): AccountEditorView {
  const editing = editor.kind === 'edit';
  const changed = identityChanged(editor, form);
  const required = passwordRequired(editor, form);
  return {
    heading: EDITOR_HEADING,
    removable: editing,
    note: changed ? IDENTITY_NOTE : null,
    passwordRequired: required,
    passwordPlaceholder: required ? '' : SAVED_PASSWORD_PLACEHOLDER,
    submitLabel: editing ? 'Save' : 'Register',
  };
}

export type AccountField = 'username' | 'domain' | 'password' | 'transport' | 'mediaEncryption' | 'form';

export interface AccountProblem {
  field: AccountField;
  text: string;
}

// What keeps the form from being sent, in field order. A username or domain of nothing but white
// space counts as empty: the back end would save the account under an identity with an empty
// part and the engine would refuse it. The password is taken as typed, blanks included.
export function accountFormProblems(state: Pick<PageState, 'accounts'>, editor: AccountEditor, form: AccountForm): AccountProblem[] {
  const problems: AccountProblem[] = [];
  if (trimWhiteSpace(text(form.username)) === '') problems.push({ field: 'username', text: USERNAME_MISSING });
  if (trimWhiteSpace(text(form.domain)) === '') problems.push({ field: 'domain', text: DOMAIN_MISSING });
  if (passwordRequired(editor, form) && text(form.password) === '') problems.push({ field: 'password', text: PASSWORD_MISSING });
  if (!TRANSPORT_CHOICES.some((choice) => choice.value === form.transport)) problems.push({ field: 'transport', text: TRANSPORT_INVALID });
  if (!MEDIA_ENCRYPTION_CHOICES.some((choice) => choice.value === form.mediaEncryption)) {
    problems.push({ field: 'mediaEncryption', text: MEDIA_ENCRYPTION_INVALID });
  }
  // A new identity adds an entry unless it is already saved (then that entry is replaced in
  // place), and the back end would keep the typed password of a refused one: refuse it here.
  if (editor.kind === 'new' && problems.length === 0) {
    const id = accountId(form);
    const saved = state.accounts.some((account) => accountId(account) === id);
    if (!saved && state.accounts.length >= MAX_ACCOUNTS) problems.push({ field: 'form', text: LIMIT_TEXT });
  }
  return problems;
}

// The record sent, with exactly its six keys and the fields as typed: the back end forms the
// identity with trimming itself.
function accountRecord(form: AccountForm): AccountConfig {
  return {
    displayName: text(form.displayName),
    username: form.username,
    domain: form.domain,
    password: form.password,
    transport: form.transport,
    mediaEncryption: form.mediaEncryption,
  };
}

// Sends the editor's working copy. A form with problems is not sent and the editor stays open;
// the problems are returned. Otherwise the editor closes, the account is registered in place of
// the edited one, and the account list is read again whatever the outcome (a failed reload's
// text wins over the registration's).
export async function saveAccount(page: Page, form: AccountForm): Promise<AccountProblem[]> {
  const state = page.state;
  const editor = state.accountEditor;
  if (editor.kind === 'closed') return [];
  const problems = accountFormProblems(state, editor, form);
  if (problems.length > 0) return problems;
  const replaces = editor.kind === 'edit' ? accountId(editor.account) : null;
  const account = accountRecord(form);
  closeAccountEditor(state);
  await runAction(state, async () => {
    let failure: { reason: unknown } | null = null;
    try {
      await command(page, 'sip_register', { account, replaces });
    } catch (reason) {
      failure = { reason };
    }
    state.accounts = withEmptyPassword(await command<AccountConfig[]>(page, 'accounts_get'));
    if (failure) throw failure.reason;
  });
  return [];
}

// "Remove" in the editor, at once. The account leaves the page's list only when the back end
// removed it; the sheet closes with the last account.
export async function removeAccount(page: Page): Promise<void> {
  const state = page.state;
  const editor = state.accountEditor;
  if (editor.kind !== 'edit') return;
  const id = accountId(editor.account);
  closeAccountEditor(state);
  await runAction(state, async () => {
    await command(page, 'account_remove', { account: id });
    state.accounts = state.accounts.filter((account) => accountId(account) !== id);
    if (state.accounts.length === 0) state.accountsOpen = false;
  });
}

// Another account's radio button. Moves the account to the front at once; the page keeps that order when the back end fails,
// until the next full load.
export async function chooseOutgoingAccount(page: Page, id: string): Promise<void> {
  const state = page.state;
  const index = state.accounts.findIndex((account) => accountId(account) === id);
  if (index <= 0) return;
  const rest = state.accounts.filter((_, i) => i !== index);
  state.accounts = [state.accounts[index]!, ...rest];
  await runAction(state, () => command(page, 'account_set_default', { account: id }));
}
