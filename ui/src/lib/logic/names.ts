// Names the page shows for accounts, numbers and the header, and the status line's texts.

import type { PageState } from './state';
import type { AccountConfig, Contact } from './types';

type AccountIdentity = Pick<AccountConfig, 'username' | 'domain'>;

// White space in the Unicode sense (the White_Space property), the set the back end cuts when it
// forms an account's identity. JavaScript's own trim() differs: it keeps U+0085 (next line) and
// cuts U+FEFF (byte order mark), so an identity formed with it could miss the back end's.
const WHITE_SPACE = '\\u0009-\\u000d\\u0020\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const OUTER_WHITE_SPACE = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, 'g');

export function trimWhiteSpace(text: string): string {
  return text.replace(OUTER_WHITE_SPACE, '');
}

// The identity of an account everywhere: trimmed username, "@", trimmed domain, exactly as the
// back end forms it.
export function accountId(account: AccountIdentity): string {
  return `${trimWhiteSpace(account.username)}@${trimWhiteSpace(account.domain)}`;
}

export function accountName(account: Pick<AccountConfig, 'displayName' | 'username'>): string {
  const display = trimWhiteSpace(account.displayName);
  return display !== '' ? display : trimWhiteSpace(account.username);
}

export function findAccount(accounts: AccountConfig[], id: string): AccountConfig | undefined {
  return accounts.find((account) => accountId(account) === id);
}

// The name stored for exactly this text (a later contact with the same number wins), else the
// text itself.
export function nameFor(contacts: Contact[], text: string): string {
  const names = new Map<string, string>();
  for (const contact of contacts) names.set(contact.number, contact.name);
  const name = names.get(text);
  return name === undefined ? text : name;
}

export function voicemailText(state: Pick<PageState, 'accounts' | 'voicemail'>): string {
  let waiting = false;
  let count = 0;
  for (const account of state.accounts) {
    const status = state.voicemail[accountId(account)];
    if (status && status.waiting) {
      waiting = true;
      count += status.new;
    }
  }
  if (!waiting) return '';
  return count > 0 ? `Voicemail: ${count} new` : 'New voicemail';
}

// The registration state of the outgoing (first) account; "unregistered" without one.
export function outgoingRegistrationState(state: Pick<PageState, 'accounts' | 'registrations'>) {
  const first = state.accounts[0];
  if (!first) return 'unregistered' as const;
  return state.registrations[accountId(first)]?.state ?? ('unregistered' as const);
}

export function headerLabel(state: Pick<PageState, 'accounts' | 'registrations'>, inApp: boolean): string {
  if (!inApp) return 'Preview';
  const registration = outgoingRegistrationState(state);
  switch (registration) {
    case 'registered': {
      const first = state.accounts[0]!;
      const name = accountName(first);
      if (name !== '') return name;
      const id = accountId(first);
      const at = id.indexOf('@');
      return at < 0 ? id : id.slice(0, at);
    }
    case 'registering':
      return 'Connecting';
    case 'failed':
      return 'Failed';
    default:
      return 'Add account';
  }
}

export function headerTooltip(state: Pick<PageState, 'accounts'>): string {
  const first = state.accounts[0];
  return first ? accountId(first) : 'Account settings';
}
