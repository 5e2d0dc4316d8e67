// The header's account button and menu.

import { openAccounts } from './accounts';
import { command, runAction } from './actions';
import { checkForUpdates, exportBackup, importBackup } from './backup';
import { outgoingRegistrationState } from './names';
import { openSettings, toggleAlwaysOnTop } from './settingsSheet';
import { openShortcuts } from './shortcuts';
import { inApp, type Page, type PageState } from './state';

export type MenuItemId =
  | 'accounts'
  | 'settings'
  | 'shortcuts'
  | 'recordings'
  | 'alwaysOnTop'
  | 'checkForUpdates'
  | 'export'
  | 'import'
  | 'exit';

export interface MenuItem {
  id: MenuItemId;
  label: string;
  hint: string;
  disabled: boolean;
  checked: boolean | null; // null: not a check item
  separatorBefore: boolean;
}

export function menuItems(state: Pick<PageState, 'accounts' | 'settings' | 'appVersion'>, inApp: boolean): MenuItem[] {
  const noSettings = state.settings === null;
  const onTop = state.settings?.alwaysOnTop === true;
  const item = (id: MenuItemId, label: string, hint: string, disabled: boolean, checked: boolean | null = null, separatorBefore = false): MenuItem => ({
    id,
    label,
    hint,
    disabled,
    checked,
    separatorBefore,
  });
  return [
    item('accounts', state.accounts.length > 0 ? 'Accounts' : 'Add account', '', false),
    item('settings', 'Settings', 'Ctrl+P', noSettings),
    item('shortcuts', 'Shortcuts', 'Ctrl+S', noSettings),
    item('recordings', 'Recordings', '', !inApp),
    item('alwaysOnTop', 'Always on top', onTop ? 'On' : 'Off', noSettings, onTop),
    item('checkForUpdates', 'Check for updates', state.appVersion, !inApp),
    item('export', 'Export…', '', !inApp),
    item('import', 'Import…', '', !inApp),
    item('exit', 'Exit', 'Ctrl+Q', !inApp, null, true),
  ];
}

export const MENU_TOOLTIP = 'Menu';
export const CLOSE_MENU_LABEL = 'Close menu';

// The status dot of the account button.
export type AccountDot = 'registered' | 'registering' | 'failed' | 'none';

export function accountDot(state: Pick<PageState, 'accounts' | 'registrations'>): AccountDot {
  const registration = outgoingRegistrationState(state);
  return registration === 'unregistered' ? 'none' : registration;
}

export async function openRecordings(page: Page): Promise<void> {
  await runAction(page.state, () => command(page, 'recordings_open'));
}

// Ends the application. Not an action of the error line: its failure is not shown.
export function exitApp(page: Page): void {
  command(page, 'exit_app').catch(() => {});
}

// A choice in the menu: the menu closes first, then the item's action runs. A disabled item does
// nothing.
export async function chooseMenuItem(page: Page, id: MenuItemId): Promise<void> {
  const state = page.state;
  const item = menuItems(state, inApp(page)).find((entry) => entry.id === id);
  state.menuOpen = false;
  if (!item || item.disabled) return;
  switch (id) {
    case 'accounts':
      openAccounts(state);
      break;
    case 'settings':
      openSettings(state);
      break;
    case 'shortcuts':
      openShortcuts(state);
      break;
    case 'recordings':
      await openRecordings(page);
      break;
    case 'alwaysOnTop':
      await toggleAlwaysOnTop(page);
      break;
    case 'checkForUpdates':
      await checkForUpdates(page);
      break;
    case 'export':
      await exportBackup(page);
      break;
    case 'import':
      await importBackup(page);
      break;
    case 'exit':
      exitApp(page);
      break;
  }
}
