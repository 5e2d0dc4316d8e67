import { describe, expect, it } from 'vitest';
import { checkForUpdates, exportBackup, importBackup, importSummaryText } from './backup';
import { FakeBridge, LOAD_ORDER, SETTINGS, account, makePage } from './testing';
import type { ImportSummary } from './types';

describe('import summary', () => {
  it.each<[ImportSummary, string]>([
    [{ contacts: 1, accounts: 0, settings: true }, 'Imported 1 contact, settings'],
    [{ contacts: 0, accounts: 0, settings: false }, 'Imported 0 contacts'],
    [{ contacts: 0, accounts: 1, settings: false }, 'Imported 0 contacts, 1 account'],
    [{ contacts: 12, accounts: 3, settings: true }, 'Imported 12 contacts, settings, 3 accounts'],
    [{ contacts: 2, accounts: 1, settings: false, accountsDropped: 1 }, 'Imported 2 contacts, 1 account, 1 account not added (limit 4)'],
    [{ contacts: 0, accounts: 0, settings: true, accountsDropped: 3 }, 'Imported 0 contacts, settings, 3 accounts not added (limit 4)'],
    [{ contacts: 5, accounts: 2, settings: false, accountsDropped: 0 }, 'Imported 5 contacts, 2 accounts'],
    [{ contacts: 5, accounts: 2, settings: false, accountsDropped: 'x' as never }, 'Imported 5 contacts, 2 accounts'],
    [{ contacts: 5, accounts: 2, settings: false, accountsDropped: -1 }, 'Imported 5 contacts, 2 accounts'],
  ])('%j reads %j', (summary, text) => {
    expect(importSummaryText(summary)).toBe(text);
  });
});

function reloadingBridge(): FakeBridge {
  return new FakeBridge()
    .answer('settings_get', { ...SETTINGS, ice: true })
    .answer('call_log_get', [])
    .answer('contacts_get', [{ name: 'Ann', number: '1001' }])
    .answer('messages_get', [])
    .answer('pending_dial_take', null)
    .answer('accounts_get', [{ displayName: '', username: '1001', domain: 'pbx.test', transport: 'udp', mediaEncryption: 'disabled' }])
    .answer('app_version', '0.1.3')
    .answer('update_check', null);
}

describe('importBackup', () => {
  it('loads everything again, registers every account and then sums up the import', async () => {
    const bridge = reloadingBridge().answer('import_data', { contacts: 1, accounts: 1, settings: true });
    const { page } = makePage({ bridge, state: { errorText: 'old', infoText: 'old' } });
    await importBackup(page);
    expect(bridge.commands()).toEqual(['import_data', ...LOAD_ORDER]);
    expect(bridge.invocations[7]!.args).toEqual({ account: account('1001', 'pbx.test'), replaces: null });
    expect(page.state.contacts).toEqual([{ name: 'Ann', number: '1001' }]);
    expect(page.state.settings!.ice).toBe(true);
    expect([page.state.errorText, page.state.infoText]).toEqual(['', 'Imported 1 contact, settings, 1 account']);
  });

  it('does nothing more on cancel', async () => {
    const bridge = reloadingBridge().answer('import_data', null);
    const { page } = makePage({ bridge, state: { infoText: 'old' } });
    await importBackup(page);
    expect(bridge.commands()).toEqual(['import_data']);
    expect(page.state.infoText).toBe('');
  });

  it.each([
    ['the import', reloadingBridge().rejects('import_data', 'That file is not a Quenby backup'), 'That file is not a Quenby backup'],
    [
      'the reload',
      reloadingBridge().answer('import_data', { contacts: 1, accounts: 0, settings: false }).rejects('contacts_get', 'poisoned lock: another task failed inside'),
      'poisoned lock: another task failed inside',
    ],
  ])('a failure of %s shows its error and no info text', async (_, bridge, text) => {
    const { page } = makePage({ bridge });
    await importBackup(page);
    expect([page.state.errorText, page.state.infoText]).toEqual([text, '']);
  });
});

// An import that fails part-way (its settings name a ringtone file this computer lacks) has
// already written the contacts and accounts it took over. The page must not keep its old copies:
// the next contact saved would write the old list back over the imported one.
describe('importBackup after a failure part-way', () => {
  const imported = [{ name: 'Ann', number: '1001' }, { name: 'Ben', number: '1002' }];
  const failing = () =>
    reloadingBridge()
      .answer('contacts_get', imported)
      .rejects('import_data', 'Could not use that ringtone (it must be a 16-bit PCM WAV file): Not found (PJ_ENOTFOUND)');

  it('reads the settings, contacts and accounts again, keeps the error and registers nothing', async () => {
    const bridge = failing();
    const { page } = makePage({ bridge, state: { contacts: [{ name: 'Ann', number: '1001' }], settings: SETTINGS } });
    await importBackup(page);
    expect(bridge.commands()).toEqual(['import_data', 'settings_get', 'contacts_get', 'accounts_get']);
    expect(page.state.contacts).toEqual(imported);
    expect(page.state.settings!.ice).toBe(true);
    expect(page.state.accounts).toEqual([account('1001', 'pbx.test')]);
    expect([page.state.errorText, page.state.infoText]).toEqual([
      'Could not use that ringtone (it must be a 16-bit PCM WAV file): Not found (PJ_ENOTFOUND)',
      '',
    ]);
  });

  it('shows the import\'s error when reading again fails too', async () => {
    const bridge = failing().rejects('contacts_get', 'poisoned lock: another task failed inside');
    const { page } = makePage({ bridge });
    await importBackup(page);
    expect(page.state.errorText).toBe('Could not use that ringtone (it must be a 16-bit PCM WAV file): Not found (PJ_ENOTFOUND)');
  });
});

describe('exportBackup', () => {
  it.each([
    ['C:\\Users\\Ann\\Documents\\quenby-backup.json', 'Saved to quenby-backup.json'],
    ['/home/ann/Documents/my backup.json', 'Saved to my backup.json'],
    [null, ''],
  ])('a written path %j gives %j', async (path, info) => {
    const bridge = new FakeBridge().answer('export_data', path);
    const { page } = makePage({ bridge, state: { infoText: 'old' } });
    await exportBackup(page);
    expect(page.state.infoText).toBe(info);
  });

  it('shows the failure', async () => {
    const bridge = new FakeBridge().rejects('export_data', 'Could not write the file: Permission denied');
    const { page } = makePage({ bridge });
    await exportBackup(page);
    expect([page.state.errorText, page.state.infoText]).toEqual(['Could not write the file: Permission denied', '']);
  });
});

describe('checkForUpdates', () => {
  it('fills the update bar and shows no info text when an update exists', async () => {
    const bridge = new FakeBridge().answer('update_check', { version: '0.2.0', notes: 'Fixes' });
    const { page } = makePage({ bridge });
    await checkForUpdates(page);
    expect([page.state.availableUpdate, page.state.infoText]).toEqual([{ version: '0.2.0', notes: 'Fixes' }, '']);
  });

  it('says so when Quenby is up to date and forgets an earlier update', async () => {
    const bridge = new FakeBridge().answer('update_check', null);
    const { page } = makePage({ bridge, state: { availableUpdate: { version: '0.2.0', notes: null } } });
    await checkForUpdates(page);
    expect([page.state.availableUpdate, page.state.infoText]).toEqual([null, 'Quenby is up to date']);
  });

  it('shows the failure on the error line', async () => {
    const bridge = new FakeBridge().rejects('update_check', 'Could not check for updates: offline');
    const { page } = makePage({ bridge });
    await checkForUpdates(page);
    expect([page.state.errorText, page.state.infoText]).toEqual(['Could not check for updates: offline', '']);
  });
});
