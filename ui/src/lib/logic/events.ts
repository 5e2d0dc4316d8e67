// The page's handlers of the back end's five events.

import { onCallEvent } from './callActions';
import { accountName, findAccount, nameFor } from './names';
import { setFlag, type Page, type PageState } from './state';
import type { CallEvent, CallRecord, ChatMessage, PhoneFlags, RegistrationEvent, SipEvent } from './types';

export const TLS_UNTRUSTED_TEXT = 'TLS certificate not trusted, or server unreachable';

// The error line for a registration that reports a reason.
export function registrationErrorText(state: PageState, event: Pick<RegistrationEvent, 'account' | 'reason'>): string {
  const reason = event.reason ?? '';
  const account = findAccount(state.accounts, event.account);
  const text =
    account && account.transport === 'tls' && state.settings?.verifyTls === true && reason.includes('(503)')
      ? TLS_UNTRUSTED_TEXT
      : reason;
  return account && state.accounts.length > 1 ? `${accountName(account)}: ${text}` : text;
}

export function onSipEvent(page: Page, event: SipEvent): void {
  const state = page.state;
  switch (event.type) {
    case 'registration':
      state.registrations = { ...state.registrations, [event.account]: { state: event.state, reason: event.reason } };
      if (event.reason !== null && event.reason !== '') state.errorText = registrationErrorText(state, event);
      return;
    case 'presence':
      state.presence = { ...state.presence, [event.remote]: { state: event.state, note: event.note } };
      return;
    case 'voicemail':
      state.voicemail = { ...state.voicemail, [event.account]: { waiting: event.waiting, new: event.new } };
      return;
    case 'messagefailed':
      state.errorText = `Message to ${nameFor(state.contacts, event.remote)} not delivered: ${event.reason}`;
      return;
    case 'transfer':
      if (!event.ok) {
        state.errorText = event.reason !== null && event.reason !== '' ? `Transfer failed: ${event.reason}` : 'Transfer failed';
      }
      return;
    default:
      onCallEvent(page, event as CallEvent);
  }
}

export function onCallLogged(page: Page, record: CallRecord): void {
  page.state.callLog = [record, ...page.state.callLog];
}

export function onChatMessage(page: Page, message: ChatMessage): void {
  const state = page.state;
  state.messages = [...state.messages, message];
  if (!(state.tab === 'chats' && state.openChatPeer === message.peer)) {
    state.unread = { ...state.unread, [message.peer]: (state.unread[message.peer] ?? 0) + 1 };
  }
}

export function onDialRequest(page: Page, target: string): void {
  const state = page.state;
  if (typeof target !== 'string' || state.calls.length > 0) return;
  state.tab = 'keypad';
  state.dialString = target;
}

// A page loaded while the phone runs takes mute, do-not-disturb and auto-answer from the back
// end, which already has them: nothing is sent.
export function onPhoneFlags(page: Page, flags: PhoneFlags): void {
  if (typeof flags !== 'object' || flags === null) return;
  for (const flag of ['muted', 'dnd', 'autoAnswer'] as const) {
    if (typeof flags[flag] === 'boolean') setFlag(page, flag, flags[flag]);
  }
}
