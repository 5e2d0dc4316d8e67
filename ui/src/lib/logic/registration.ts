// Registering the saved accounts with the passwords the back end keeps.

import { command } from './actions';
import { rejectionText } from './bridge';
import { accountId, accountName } from './names';
import type { Page } from './state';
import type { AccountConfig } from './types';

// Registers every saved account, one at a time, with the password the back end keeps. A failure
// marks that account "failed" and goes to the error line; the others are still registered.
//
// With `keepLive`, an account the back end has already reported registered or registering is
// left as it is: a page loaded while the phone runs (after its renderer ended) hears the back
// end's registrations as soon as it listens, and registering such an account again would take
// it off the server and put it back, refusing calls meanwhile.
export async function registerAllAccounts(page: Page, { keepLive = false }: { keepLive?: boolean } = {}): Promise<void> {
  const state = page.state;
  for (const account of [...state.accounts]) {
    if (keepLive && isLive(state.registrations[accountId(account)]?.state)) continue;
    try {
      await command(page, 'sip_register', { account, replaces: null });
    } catch (reason) {
      const text = rejectionText(reason);
      state.registrations = { ...state.registrations, [accountId(account)]: { state: 'failed', reason: text } };
      state.errorText = state.accounts.length > 1 ? `${accountName(account)}: ${text}` : text;
    }
  }
}

function isLive(state: string | undefined): boolean {
  return state === 'registered' || state === 'registering';
}

export function withEmptyPassword(accounts: AccountConfig[]): AccountConfig[] {
  return accounts.map((account) => ({ ...account, password: '' }));
}
