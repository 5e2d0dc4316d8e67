import { describe, expect, it } from 'vitest';
import { formatDuration, formatWhen, recordOutcome } from './format';
import {
  callCountText,
  clearCallLog,
  contactMatches,
  contactRow,
  conversationList,
  conversationRows,
  deleteContact,
  deleteConversation,
  noContactsText,
  recentRows,
  saveContact,
  sendChatMessage,
  startChat,
  thread,
} from './lists';
import { FakeBridge, makePage } from './testing';
import type { CallRecord, ChatMessage, Contact } from './types';

const NOW = Date.UTC(2026, 2, 5, 14, 0, 0); // 5 March 2026, 14:00 UTC
const en = { timeZone: 'UTC', locale: 'en-GB' };

describe('formatters', () => {
  it.each([
    [0, '0:00'],
    [59, '0:59'],
    [65, '1:05'],
    [3600, '60:00'],
    [3725, '62:05'],
  ])('%i seconds read %j', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each<[string, number, { timeZone: string; locale: string }, string]>([
    ['earlier today', Date.UTC(2026, 2, 5, 9, 5), en, '09:05'],
    ['yesterday', Date.UTC(2026, 2, 4, 23, 30), en, '4 Mar, 23:30'],
    ['US English, 12-hour', Date.UTC(2026, 2, 4, 21, 7), { timeZone: 'UTC', locale: 'en-US' }, 'Mar 4, 09:07 PM'],
    ['today in the local zone, yesterday in UTC', Date.UTC(2026, 2, 4, 23, 30), { timeZone: 'Asia/Tokyo', locale: 'en-GB' }, '08:30'],
  ])('%s', (_, at, where, text) => {
    expect(formatWhen(at, NOW, where).replace(/\u202f/g, ' ')).toBe(text);
  });

  it.each<[Pick<CallRecord, 'answered' | 'direction' | 'durationSecs'>, string]>([
    [{ answered: true, direction: 'in', durationSecs: 65 }, '1:05'],
    [{ answered: true, direction: 'out', durationSecs: 0 }, '0:00'],
    [{ answered: false, direction: 'in', durationSecs: 0 }, 'Missed'],
    [{ answered: false, direction: 'out', durationSecs: 0 }, 'No answer'],
  ])('outcome of %j is %j', (record, text) => {
    expect(recordOutcome(record)).toBe(text);
  });
});

describe('recents', () => {
  it('counts calls and marks missed ones', () => {
    expect([callCountText(1), callCountText(2), callCountText(0)]).toEqual(['1 call', '2 calls', '0 calls']);
    const rows = recentRows(
      {
        callLog: [
          { remote: '1001', direction: 'in', startedAt: NOW - 60_000, answered: false, durationSecs: 0 },
          { remote: '1002', direction: 'out', startedAt: NOW - 86_400_000, answered: true, durationSecs: 7 },
          { remote: '1003', direction: 'in', startedAt: NOW, answered: true, durationSecs: 61 },
        ],
        contacts: [{ name: 'Ann', number: '1001' }],
      },
      NOW,
      en,
    );
    expect(rows.map((r) => [r.badge, r.title, r.missed, r.sub, r.time])).toEqual([
      ['missed', 'Ann', true, 'Missed', '13:59'],
      ['out', '1002', false, '0:07', '4 Mar, 14:00'],
      ['in', '1003', false, '1:01', '14:00'],
    ]);
  });

  it('clearing empties the log at once and keeps it empty when the back end fails', async () => {
    const { page } = makePage({
      bridge: new FakeBridge().rejects('call_log_clear', 'Could not delete the call log: busy'),
      state: { callLog: [{ remote: '1', direction: 'in', startedAt: 0, answered: true, durationSecs: 1 }] },
    });
    await clearCallLog(page);
    expect(page.state).toMatchObject({ callLog: [], errorText: 'Could not delete the call log: busy' });
  });
});

describe('contacts', () => {
  const contacts: Contact[] = [
    { name: 'bob', number: '1002' },
    { name: 'Ann', number: 'sip:ann@pbx.test' },
    { name: 'Émile', number: '1005' },
    { name: 'Ann', number: '1001' },
    { name: 'Zoe', number: '2001' },
  ];

  it.each<[string, string, number[]]>([
    ['empty search keeps all, sorted by name, equal names in list order', '', [1, 3, 0, 2, 4]],
    ['case and outer blanks ignored', '  ANN ', [1, 3]],
    ['part of a number', '00', [3, 0, 2, 4]],
    ['name and number together', 'bob 10', [0]],
    ['no match', 'xyz', []],
  ])('%s', (_, search, indices) => {
    expect(contactMatches(contacts, search, 'en').map((m) => m.index)).toEqual(indices);
  });

  it('presence: a dot unless unknown, the note after the number, exact number match', () => {
    const contact = { name: 'ann', number: '1001' };
    expect(contactRow({ contact, index: 0 }, { '1001': { state: 'online', note: 'At lunch' } })).toEqual({
      index: 0,
      initial: 'A',
      title: 'ann',
      sub: '1001 · At lunch',
      number: '1001',
      dot: { online: true, tooltip: 'At lunch' },
    });
    expect(contactRow({ contact, index: 0 }, { '1001': { state: 'unknown', note: 'Away' } })).toMatchObject({ sub: '1001 · Away', dot: null });
    expect(contactRow({ contact, index: 0 }, { '1001': { state: 'offline', note: null } }).dot).toEqual({ online: false, tooltip: 'offline' });
    expect(contactRow({ contact: { name: 'x', number: 'sip:1001@pbx' }, index: 0 }, { '1001': { state: 'online', note: null } }).dot).toBeNull();
    expect([noContactsText([]), noContactsText(contacts)]).toEqual(['No contacts yet', 'No matching contacts']);
  });

  it('saving replaces the edited contact or appends a new one, trimmed, and stores the whole list', async () => {
    const { page, bridge } = makePage({ state: { contacts: contacts.slice(0, 2), contactEditor: { kind: 'edit', index: 1 } } });
    await saveContact(page, { name: ' Anna ', number: ' 1009 ' });
    expect(page.state.contacts[1]).toEqual({ name: 'Anna', number: '1009' });
    expect(page.state.contactEditor).toEqual({ kind: 'closed' });
    page.state.contactEditor = { kind: 'new' };
    expect(await saveContact(page, { name: ' ', number: '1' })).toBe(false);
    await saveContact(page, { name: 'New', number: '7' });
    page.state.contactEditor = { kind: 'edit', index: 0 };
    await deleteContact(page);
    expect(page.state.contacts).toEqual([
      { name: 'Anna', number: '1009' },
      { name: 'New', number: '7' },
    ]);
    expect(bridge.invocations.map((i) => i.args)).toEqual([
      { contacts: [contacts[0], { name: 'Anna', number: '1009' }] },
      { contacts: [contacts[0], { name: 'Anna', number: '1009' }, { name: 'New', number: '7' }] },
      { contacts: [{ name: 'Anna', number: '1009' }, { name: 'New', number: '7' }] },
    ]);
  });
});

describe('chats', () => {
  const m = (peer: string, at: number, outgoing = false, text = `t${at}`): ChatMessage => ({ peer, outgoing, text, at });

  it('groups by exact peer, newest first, equal times in order of first occurrence', () => {
    const messages = [m('b', 1), m('a', 2), m('sip:b@x', 3, true), m('c', 5), m('a', 5, true), m('b', 4)];
    expect(conversationList(messages).map((c) => [c.peer, c.last.at])).toEqual([
      ['a', 5],
      ['c', 5],
      ['b', 4],
      ['sip:b@x', 3],
    ]);
    expect(thread(messages, 'b').map((x) => x.at)).toEqual([1, 4]);
  });

  it('rows show "You: " for an outgoing latest message and the unread count in place of the time', () => {
    const rows = conversationRows(
      { messages: [m('1001', NOW, true, 'hello'), m('1002', NOW - 1000, false, 'hi')], contacts: [{ name: 'ann', number: '1001' }], unread: { '1002': 2 } },
      NOW,
      en,
    );
    expect(rows).toEqual([
      { peer: '1001', initial: 'A', title: 'ann', sub: 'You: hello', unread: null, time: '14:00' },
      { peer: '1002', initial: '1', title: '1002', sub: 'hi', unread: 2, time: '13:59' },
    ]);
  });

  it('sending appends only what the back end returned; a failure appends nothing', async () => {
    const stored = m('1001', 9, true, 'hello');
    const { page, bridge } = makePage({ bridge: new FakeBridge().answer('message_send', stored) });
    await sendChatMessage(page, '1001', 'hello');
    expect(bridge.invocations[0]!.args).toEqual({ peer: '1001', text: 'hello' });
    expect(page.state.messages).toEqual([stored]);
    bridge.rejects('message_send', 'Could not send the message: offline');
    await sendChatMessage(page, '1001', 'again');
    expect(page.state).toMatchObject({ messages: [stored], errorText: 'Could not send the message: offline' });
  });

  it('deleting a conversation removes it and its count at once, also when the back end fails', async () => {
    const { page } = makePage({
      bridge: new FakeBridge().rejects('messages_clear', 'Could not write the file: x'),
      state: { messages: [m('a', 1), m('b', 2)], unread: { a: 1, b: 1 }, openChatPeer: 'a', tab: 'chats' },
    });
    await deleteConversation(page, 'a');
    expect(page.state).toMatchObject({ messages: [m('b', 2)], unread: { b: 1 }, openChatPeer: null, errorText: 'Could not write the file: x' });
  });

  it('starting a chat uses the trimmed text as the peer and marks it read', () => {
    const { page } = makePage({ state: { tab: 'chats', unread: { '1001': 3 } } });
    expect(startChat(page.state, '  ')).toBe(false);
    expect(startChat(page.state, ' 1001 ')).toBe(true);
    expect(page.state).toMatchObject({ openChatPeer: '1001', unread: {} });
  });
});
