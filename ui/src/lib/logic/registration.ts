// Registering the saved accounts with the passwords the back end keeps.

import { command } from './actions';
import { rejectionText } from './bridge';
import { accountId, accountName } from './names';
import type { Page } from './state';
import type { AccountConfig } from './types';

// Registers every saved account, one at a time, with the password the back end keeps. A failure
// marks that account "failed" and goes to the error line; the others are still registered.
export async function registerAllAccounts(page: Page): Promise<void> {
  const state = page.state;
  for (const account of [...state.accounts]) {
    try {
      await command(page, 'sip_register', { account, replaces: null });
    } catch (reason) {
      const text = rejectionText(reason);
      state.registrations = { ...state.registrations, [accountId(account)]: { state: 'failed', reason: text } };
      state.errorText = state.accounts.length > 1 ? `${accountName(account)}: ${text}` : text;
    }
  }
}

export function withEmptyPassword(accounts: AccountConfig[]): AccountConfig[] {
  return accounts.map((account) => ({ ...account, password: '' }));
}
