// Start-up: the event subscriptions, the full load, the registration of every account and the
// probe timer; and the page's teardown.

import { command, runAction } from './actions';
import { Subscriptions } from './bridge';
import { stopCallClock } from './calls';
import { PROBE_INTERVAL_MS } from './clock';
import { runProbe } from './diagnostics';
import { onCallLogged, onChatMessage, onDialRequest, onPhoneFlags, onSipEvent } from './events';
import { registerAllAccounts, withEmptyPassword } from './registration';
import type { Page } from './state';
import type { AccountConfig, CallRecord, ChatMessage, Contact, PhoneFlags, SipEvent, Settings, UpdateInfo } from './types';

// Loads everything from the back end, each step after the one before; the first failure stops
// the sequence and rejects with its text. `atStart`: the load of a page that has just started,
// which leaves alone the accounts the back end already reports live.
export async function loadAll(page: Page, { atStart = false }: { atStart?: boolean } = {}): Promise<void> {
  const state = page.state;
  state.settings = await command<Settings>(page, 'settings_get');
  state.callLog = await command<CallRecord[]>(page, 'call_log_get');
  state.contacts = await command<Contact[]>(page, 'contacts_get');
  state.messages = await command<ChatMessage[]>(page, 'messages_get');
  const target = await command<string | null>(page, 'pending_dial_take');
  if (typeof target === 'string' && target !== '') onDialRequest(page, target);
  state.accounts = withEmptyPassword(await command<AccountConfig[]>(page, 'accounts_get'));
  await registerAllAccounts(page, { keepLive: atStart });
  state.appVersion = await command<string>(page, 'app_version');
  try {
    state.availableUpdate = await command<UpdateInfo | null>(page, 'update_check');
  } catch {
    state.availableUpdate = null;
  }
}

// Runs once when the page is mounted inside the application window; returns the teardown.
// Outside it (no bridge) nothing is subscribed, loaded or probed.
export function mount(page: Page): () => void {
  const bridge = page.bridge;
  if (!bridge) return () => {};
  const subscriptions = new Subscriptions(bridge);
  const ignore = () => {};
  subscriptions
    .add<SipEvent>('sip-event', (event) => onSipEvent(page, event))
    .then((live) => {
      if (live) void runAction(page.state, () => loadAll(page, { atStart: true }));
    }, ignore);
  subscriptions.add<CallRecord>('call-logged', (record) => onCallLogged(page, record)).catch(ignore);
  subscriptions.add<ChatMessage>('chat-message', (message) => onChatMessage(page, message)).catch(ignore);
  subscriptions.add<string>('dial-request', (target) => onDialRequest(page, target)).catch(ignore);
  subscriptions.add<PhoneFlags>('phone-flags', (flags) => onPhoneFlags(page, flags)).catch(ignore);

  void runProbe(page);
  page.probeTimer = page.clock.setInterval(() => void runProbe(page), PROBE_INTERVAL_MS);

  let torn = false;
  return () => {
    if (torn) return;
    torn = true;
    if (page.probeTimer !== null) {
      page.clock.clearInterval(page.probeTimer);
      page.probeTimer = null;
    }
    stopCallClock(page);
    subscriptions.endAll();
  };
}
