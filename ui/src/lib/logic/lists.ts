// Recents, Contacts and Chats: what their lists show and what their actions do.

import { command, runAction } from './actions';
import { markOpenChatRead } from './chats';
import { formatWhen, recordOutcome, type Locality } from './format';
import { nameFor } from './names';
import type { Page, PageState, PresenceStatus } from './state';
import type { CallRecord, ChatMessage, Contact } from './types';

function firstUpper(text: string): string {
  const first = Array.from(text)[0];
  return first === undefined ? '' : first.toUpperCase();
}

// Recents

export function isMissed(record: Pick<CallRecord, 'answered' | 'direction'>): boolean {
  return !record.answered && record.direction === 'in';
}

export function callCountText(n: number): string {
  return n === 1 ? '1 call' : `${n} calls`;
}

export const NO_CALLS_TEXT = 'No calls yet';
export const CALL_BACK_TOOLTIP = 'Call back';

export interface RecentRow {
  badge: 'missed' | 'out' | 'in';
  title: string;
  missed: boolean;
  sub: string;
  time: string;
  remote: string;
}

export function recentRows(state: Pick<PageState, 'callLog' | 'contacts'>, now: number, where: Locality = {}): RecentRow[] {
  return state.callLog.map((record) => {
    const missed = isMissed(record);
    return {
      badge: missed ? 'missed' : record.direction === 'out' ? 'out' : 'in',
      title: nameFor(state.contacts, record.remote),
      missed,
      sub: recordOutcome(record),
      time: formatWhen(record.startedAt, now, where),
      remote: record.remote,
    };
  });
}

// Empties the log at once; it stays empty when the back end fails to clear it.
export async function clearCallLog(page: Page): Promise<void> {
  page.state.callLog = [];
  await runAction(page.state, () => command(page, 'call_log_clear'));
}

// Contacts

export interface ContactMatch {
  contact: Contact;
  index: number;
}

// Contacts whose "name number" holds the trimmed, lower-cased search text, sorted by name with
// the locale's comparison; equal names keep their list order.
export function contactMatches(contacts: Contact[], search: string, locale?: string): ContactMatch[] {
  const needle = search.trim().toLowerCase();
  const matches = contacts
    .map((contact, index) => ({ contact, index }))
    .filter(({ contact }) => `${contact.name} ${contact.number}`.toLowerCase().includes(needle));
  const collator = new Intl.Collator(locale);
  return matches.sort((a, b) => collator.compare(a.contact.name, b.contact.name) || a.index - b.index);
}

export interface ContactRow {
  index: number;
  initial: string;
  title: string;
  sub: string;
  number: string;
  dot: { online: boolean; tooltip: string } | null;
}

export function contactRow(match: ContactMatch, presence: Record<string, PresenceStatus>): ContactRow {
  const { contact, index } = match;
  const status = presence[contact.number];
  const note = status?.note ?? null;
  return {
    index,
    initial: firstUpper(contact.name),
    title: contact.name,
    sub: note !== null && note !== '' ? `${contact.number} · ${note}` : contact.number,
    number: contact.number,
    dot:
      status && status.state !== 'unknown'
        ? { online: status.state === 'online', tooltip: note !== null && note !== '' ? note : status.state }
        : null,
  };
}

export function contactRows(state: Pick<PageState, 'contacts' | 'contactSearch' | 'presence'>, locale?: string): ContactRow[] {
  return contactMatches(state.contacts, state.contactSearch, locale).map((match) => contactRow(match, state.presence));
}

export function noContactsText(contacts: Contact[]): string {
  return contacts.length > 0 ? 'No matching contacts' : 'No contacts yet';
}

// Makes the list the page's at once, then stores it; the page keeps it when storing fails.
export async function saveContacts(page: Page, contacts: Contact[]): Promise<void> {
  page.state.contactEditor = { kind: 'closed' };
  page.state.contacts = contacts;
  await runAction(page.state, () => command(page, 'contacts_set', { contacts }));
}

// Saves the editor's contact: in place of the edited one, else at the end. Both values are
// trimmed; an empty one is refused.
export async function saveContact(page: Page, contact: Contact): Promise<boolean> {
  const saved = { name: contact.name.trim(), number: contact.number.trim() };
  if (saved.name === '' || saved.number === '') return false;
  const editor = page.state.contactEditor;
  const list = [...page.state.contacts];
  if (editor.kind === 'edit' && editor.index >= 0 && editor.index < list.length) list[editor.index] = saved;
  else list.push(saved);
  await saveContacts(page, list);
  return true;
}

export async function deleteContact(page: Page): Promise<void> {
  const editor = page.state.contactEditor;
  if (editor.kind !== 'edit') return;
  await saveContacts(
    page,
    page.state.contacts.filter((_, i) => i !== editor.index),
  );
}

// Chats

export interface Conversation {
  peer: string;
  last: ChatMessage;
}

// The last message of each peer, newest first; equal times keep the order in which the peers
// first occur.
export function conversationList(messages: ChatMessage[]): Conversation[] {
  const byPeer = new Map<string, Conversation>();
  for (const message of messages) {
    const known = byPeer.get(message.peer);
    if (known) known.last = message;
    else byPeer.set(message.peer, { peer: message.peer, last: message });
  }
  return [...byPeer.values()].sort((a, b) => b.last.at - a.last.at);
}

export interface ConversationRow {
  peer: string;
  initial: string;
  title: string;
  sub: string;
  unread: number | null;
  time: string;
}

export function conversationRows(state: Pick<PageState, 'messages' | 'contacts' | 'unread'>, now: number, where: Locality = {}): ConversationRow[] {
  return conversationList(state.messages).map(({ peer, last }) => {
    const name = nameFor(state.contacts, peer);
    const count = state.unread[peer];
    return {
      peer,
      initial: firstUpper(name),
      title: name,
      sub: last.outgoing ? `You: ${last.text}` : last.text,
      unread: count === undefined ? null : count,
      time: formatWhen(last.at, now, where),
    };
  });
}

export const NO_CHATS_TEXT = 'No chats yet';
export const NO_MESSAGES_TEXT = 'No messages yet';

export function thread(messages: ChatMessage[], peer: string): ChatMessage[] {
  return messages.filter((message) => message.peer === peer);
}

// Starts a conversation with the peer exactly as typed (trimmed); nothing for an empty text.
export function startChat(state: PageState, typed: string): boolean {
  const peer = typed.trim();
  if (peer === '') return false;
  state.openChatPeer = peer;
  markOpenChatRead(state);
  return true;
}

// Appends the message only once the back end has stored and sent it.
export async function sendChatMessage(page: Page, peer: string, text: string): Promise<void> {
  await runAction(page.state, async () => {
    const stored = await command<ChatMessage>(page, 'message_send', { peer, text });
    page.state.messages = [...page.state.messages, stored];
  });
}

// Removes the conversation at once; it stays removed when the back end fails to clear it.
export async function deleteConversation(page: Page, peer: string): Promise<void> {
  const state = page.state;
  state.messages = state.messages.filter((message) => message.peer !== peer);
  if (peer in state.unread) {
    const rest = { ...state.unread };
    delete rest[peer];
    state.unread = rest;
  }
  if (state.openChatPeer === peer) state.openChatPeer = null;
  await runAction(state, () => command(page, 'messages_clear', { peer }));
}
