// The menu's backup and update actions and the info lines they write.

import { MAX_ACCOUNTS } from './accounts';
import { command, runAction } from './actions';
import { fileNameOf } from './settingsSheet';
import { withEmptyPassword } from './registration';
import { loadAll } from './startup';
import type { Page } from './state';
import type { AccountConfig, Contact, ImportSummary, Settings, UpdateInfo } from './types';

export const UP_TO_DATE_TEXT = 'Quenby is up to date';

export function savedToText(path: string): string {
  return `Saved to ${fileNameOf(path)}`;
}

function count(n: number, one: string, many: string): string {
  return n === 1 ? `${n} ${one}` : `${n} ${many}`;
}

function wholeCount(value: unknown): number {
  return typeof value === 'number' && Number.isInteger(value) && value > 0 ? value : 0;
}

// "Imported " and the parts joined by ", ": the contacts always, "settings" when they were
// applied, the accounts when any were taken, and the accounts left out because the saved list
// was already full.
export function importSummaryText(summary: ImportSummary): string {
  const parts = [count(summary.contacts, 'contact', 'contacts')];
  if (summary.settings === true) parts.push('settings');
  if (summary.accounts > 0) parts.push(count(summary.accounts, 'account', 'accounts'));
  const dropped = wholeCount(summary.accountsDropped);
  if (dropped > 0) parts.push(`${count(dropped, 'account', 'accounts')} not added (limit ${MAX_ACCOUNTS})`);
  return `Imported ${parts.join(', ')}`;
}

// "Export…": the info line names the file written; nothing on cancel.
export async function exportBackup(page: Page): Promise<boolean> {
  const state = page.state;
  return runAction(state, async () => {
    const path = await command<string | null>(page, 'export_data');
    if (typeof path === 'string') state.infoText = savedToText(path);
  });
}

// After a failed import the page reads again what the import may already have written (contacts
// and accounts are taken over before the settings are applied), so that it never saves its older
// copies over them. Nothing is registered; a failure here is left unshown behind the import's.
async function reloadAfterFailedImport(page: Page): Promise<void> {
  const state = page.state;
  try {
    state.settings = await command<Settings>(page, 'settings_get');
    state.contacts = await command<Contact[]>(page, 'contacts_get');
    state.accounts = withEmptyPassword(await command<AccountConfig[]>(page, 'accounts_get'));
  } catch {
    // the import's own error is the one shown
  }
}

// "Import…": nothing more on cancel; otherwise everything is loaded again (which registers every
// account again) and then the info line sums up the import. A failed import or reload shows its
// error and no info text; a failed import still brings the page's lists up to date.
export async function importBackup(page: Page): Promise<boolean> {
  const state = page.state;
  return runAction(state, async () => {
    let summary: ImportSummary | null;
    try {
      summary = await command<ImportSummary | null>(page, 'import_data');
    } catch (reason) {
      await reloadAfterFailedImport(page);
      throw reason;
    }
    if (summary === null || typeof summary !== 'object') return;
    const text = importSummaryText(summary);
    await loadAll(page);
    state.infoText = text;
  });
}

// "Check for updates": a found update fills the update bar; none says so on the info line.
export async function checkForUpdates(page: Page): Promise<boolean> {
  const state = page.state;
  return runAction(state, async () => {
    const update = await command<UpdateInfo | null>(page, 'update_check');
    state.availableUpdate = update ?? null;
    if (!update) state.infoText = UP_TO_DATE_TEXT;
  });
}
