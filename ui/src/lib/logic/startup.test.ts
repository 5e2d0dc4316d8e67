import { describe, expect, it } from 'vitest';
import { runAction } from './actions';
import { toggleAutoAnswer, toggleDnd, toggleMute } from './callActions';
import { registerAllAccounts } from './registration';
import { loadAll, mount } from './startup';
import { FakeBridge, LOAD_ORDER, SETTINGS, account, flush, makePage } from './testing';
import type { AccountConfig } from './types';

function loadingBridge(): FakeBridge {
  return new FakeBridge()
    .answer('settings_get', SETTINGS)
    .answer('call_log_get', [{ remote: '1001', direction: 'in', startedAt: 1, answered: true, durationSecs: 5 }])
    .answer('contacts_get', [{ name: 'Ann', number: '1001' }])
    .answer('messages_get', [])
    .answer('pending_dial_take', null)
    .answer('accounts_get', [{ ...account('1001', 'pbx.test', { displayName: 'Work' }), password: undefined }])
    .answer('app_version', '0.1.0')
    .answer('update_check', { version: '0.2.0', notes: null })
    .answer('net_probe', { internet: { reachable: true, ms: 20 }, services: [] });
}

describe('loadAll', () => {
  it('loads every part in order and registers each account with an empty password', async () => {
    const { page, bridge } = makePage({ bridge: loadingBridge() });
    await loadAll(page);
    expect(bridge.commands()).toEqual(LOAD_ORDER);
    expect(bridge.invocations[6]!.args).toEqual({ account: account('1001', 'pbx.test', { displayName: 'Work' }), replaces: null });
    expect(page.state.accounts[0]!.password).toBe('');
    expect(page.state.settings).toEqual(SETTINGS);
    expect(page.state.contacts).toEqual([{ name: 'Ann', number: '1001' }]);
    expect(page.state.appVersion).toBe('0.1.0');
    expect(page.state.availableUpdate).toEqual({ version: '0.2.0', notes: null });
  });

  it.each(LOAD_ORDER.filter((name) => name !== 'sip_register' && name !== 'update_check').map((name, i) => [name, i]))(
    'stops at a failed %s and shows its text',
    async (failing) => {
      const bridge = loadingBridge().rejects(failing as string, `Could not read: ${failing}`);
      const { page } = makePage({ bridge });
      await runAction(page.state, () => loadAll(page));
      const calls = bridge.commands();
      expect(calls[calls.length - 1]).toBe(failing);
      expect(calls).toEqual(LOAD_ORDER.slice(0, LOAD_ORDER.indexOf(failing as string) + 1));
      expect(page.state.errorText).toBe(`Could not read: ${failing}`);
    },
  );

  it('leaves settings null and registers nothing when settings_get fails', async () => {
    const { page, bridge } = makePage({ bridge: loadingBridge().rejects('settings_get', 'poisoned lock: another task failed inside') });
    await runAction(page.state, () => loadAll(page));
    expect(page.state.settings).toBeNull();
    expect(page.state.accounts).toEqual([]);
    expect(bridge.commands()).not.toContain('sip_register');
  });

  it('counts a failed update check as no update and shows nothing', async () => {
    const { page } = makePage({ bridge: loadingBridge().rejects('update_check', 'Could not check for updates: offline') });
    await runAction(page.state, () => loadAll(page));
    expect(page.state.availableUpdate).toBeNull();
    expect(page.state.errorText).toBe('');
  });

  it.each([
    ['sip:alice@example.com', 'sip:alice@example.com'],
    ['', ''],
    [null, ''],
  ])('puts the pending dial target %j in the dial field as %j', async (target, field) => {
    const { page } = makePage({ bridge: loadingBridge().answer('pending_dial_take', target), state: { tab: 'chats' } });
    await loadAll(page);
    expect(page.state.dialString).toBe(field);
    expect(page.state.tab).toBe(field === '' ? 'chats' : 'keypad');
  });
});

describe('registerAllAccounts', () => {
  it('goes on after a failure, marks it failed and names the account when there are several', async () => {
    const { page } = makePage({
      state: {
        accounts: [account('1001', 'a.test', { displayName: ' Home ' }), account('1002', 'b.test'), account('1003', 'c.test')],
      },
    });
    const order: string[] = [];
    page.bridge = {
      invoke: async (command, args) => {
        const a = (args as { account: AccountConfig }).account;
        order.push(a.username);
        if (a.username === '1001') throw 'Enter the account password';
        if (a.username === '1002') throw 'Could not register: timeout';
        return null as never;
      },
      listen: async () => () => {},
    };
    await registerAllAccounts(page);
    expect(order).toEqual(['1001', '1002', '1003']);
    expect(page.state.registrations).toEqual({
      '1001@a.test': { state: 'failed', reason: 'Enter the account password' },
      '1002@b.test': { state: 'failed', reason: 'Could not register: timeout' },
    });
    expect(page.state.errorText).toBe('1002: Could not register: timeout');
  });

  it('shows the error text alone with a single account', async () => {
    const { page } = makePage({
      bridge: new FakeBridge().rejects('sip_register', 'Enter the account password'),
      state: { accounts: [account('1001', 'a.test', { displayName: 'Home' })] },
    });
    await registerAllAccounts(page);
    expect(page.state.errorText).toBe('Enter the account password');
  });
});

describe('mount', () => {
  it('subscribes to the five events, loads only after the sip-event subscription is confirmed, and probes at once', async () => {
    const bridge = loadingBridge().holdListen('sip-event');
    const { page, clock } = makePage({ bridge });
    const teardown = mount(page);
    expect(bridge.listenOrder).toEqual(['sip-event', 'call-logged', 'chat-message', 'dial-request', 'phone-flags']);
    await flush();
    expect(bridge.commands()).toEqual(['net_probe']);
    bridge.confirmListen('sip-event');
    await flush();
    expect(bridge.commands()).toEqual(['net_probe', ...LOAD_ORDER]);
    clock.advance(10_000);
    await flush();
    expect(bridge.commands().filter((c) => c === 'net_probe')).toHaveLength(2);
    teardown();
    expect(bridge.unlistened.sort()).toEqual(['call-logged', 'chat-message', 'dial-request', 'phone-flags', 'sip-event']);
    clock.advance(30_000);
    await flush();
    expect(bridge.commands().filter((c) => c === 'net_probe')).toHaveLength(2);
  });

  // A page loaded while the phone runs hears the back end's registrations right after its
  // sip-event subscription is confirmed; registering a live account again would take it off the
  // server and back. A later full load (after an import) registers every account.
  it.each([
    ['at start', true, ['1003', '1004']],
    ['after an import', false, ['1001', '1002', '1003', '1004']],
  ])('%s registers the accounts the back end does not report live', async (_when, atStart, registered) => {
    const accounts = ['1001', '1002', '1003', '1004'].map((user) => ({ ...account(user, 'pbx.test'), password: undefined }));
    const bridge = loadingBridge().answer('accounts_get', accounts).holdListen('sip-event');
    const { page } = makePage({ bridge });
    mount(page);
    bridge.confirmListen('sip-event');
    const states = { '1001': 'registered', '1002': 'registering', '1003': 'failed' };
    for (const [user, state] of Object.entries(states)) {
      bridge.emit('sip-event', { type: 'registration', state, account: `${user}@pbx.test`, reason: null });
    }
    await flush();
    if (!atStart) {
      bridge.invocations.length = 0;
      await loadAll(page);
    }
    const users = bridge.invocations
      .filter((invocation) => invocation.command === 'sip_register')
      .map((invocation) => (invocation.args as { account: AccountConfig }).account.username);
    expect(users).toEqual(registered);
    expect(page.state.registrations['1001@pbx.test']).toEqual({ state: 'registered', reason: null });
  });

  it('never loads when the sip-event subscription fails, and shows nothing', async () => {
    const bridge = loadingBridge().refuseListen('sip-event');
    const { page } = makePage({ bridge });
    mount(page);
    await flush();
    expect(bridge.commands()).toEqual(['net_probe']);
    expect(page.state.errorText).toBe('');
  });

  it('routes the events to their handlers', async () => {
    const bridge = loadingBridge();
    const { page } = makePage({ bridge });
    mount(page);
    await flush();
    bridge.emit('call-logged', { remote: '2002', direction: 'out', startedAt: 9, answered: false, durationSecs: 0 });
    bridge.emit('chat-message', { peer: '2002', outgoing: false, text: 'hi', at: 10 });
    bridge.emit('sip-event', { type: 'presence', remote: '2002', state: 'online', note: null });
    bridge.emit('dial-request', '3003');
    expect(page.state.callLog[0]!.remote).toBe('2002');
    expect(page.state.messages.at(-1)!.text).toBe('hi');
    expect(page.state.presence['2002']).toEqual({ state: 'online', note: null });
    expect(page.state.dialString).toBe('3003');
  });

  // A page loaded again while the back end is muted, refusing callers or answering them shows
  // so, and its next press turns the mode off rather than on a second time.
  it('takes mute, DND and auto-answer from phone-flags without a command; a press then turns each off', async () => {
    const bridge = loadingBridge().answer('set_mute', null).answer('set_dnd', null).answer('set_auto_answer', null);
    const { page } = makePage({ bridge });
    mount(page);
    await flush();
    bridge.emit('phone-flags', { muted: true, dnd: true, autoAnswer: true });
    expect([page.state.muted, page.state.dnd, page.state.autoAnswer]).toEqual([true, true, true]);
    await flush();
    expect(bridge.commands().filter((c) => c.startsWith('set_'))).toEqual([]);
    await toggleMute(page);
    await toggleDnd(page);
    await toggleAutoAnswer(page);
    expect([page.state.muted, page.state.dnd, page.state.autoAnswer]).toEqual([false, false, false]);
    expect(bridge.invocations.filter((i) => i.command.startsWith('set_')).map((i) => [i.command, i.args])).toEqual([
      ['set_mute', { muted: false }],
      ['set_dnd', { enabled: false }],
      ['set_auto_answer', { enabled: false }],
    ]);
  });

  it('does nothing outside the application window', async () => {
    const { page, clock } = makePage({ bridge: null });
    const teardown = mount(page);
    clock.advance(20_000);
    await flush();
    expect(page.state.checking).toBe(false);
    expect(clock.timers.size).toBe(0);
    teardown();
  });
});
