import { describe, expect, it } from 'vitest';
import { markOpenChatRead, selectTab, unreadTotal } from './chats';
import { TLS_UNTRUSTED_TEXT, onCallLogged, onChatMessage, onDialRequest, onPhoneFlags, onSipEvent } from './events';
import { SETTINGS, account, makePage } from './testing';
import type { AccountConfig, PhoneFlags, SipEvent } from './types';

const ONE = [account('1001', 'pbx.test', { displayName: 'Work' })];
const TWO = [account('1001', 'pbx.test', { displayName: 'Work' }), account('2002', 'tls.test', { transport: 'tls' })];

describe('registration events', () => {
  it.each<[string, AccountConfig[], string, boolean, string | null, string]>([
    ['one account: the reason alone', ONE, '1001@pbx.test', false, 'Forbidden (403)', 'Forbidden (403)'],
    ['two accounts: name and reason', [...TWO].reverse(), '1001@pbx.test', false, 'Forbidden (403)', 'Work: Forbidden (403)'],
    ['TLS with verification and a 503', [TWO[1]!], '2002@tls.test', true, 'Service Unavailable (503)', TLS_UNTRUSTED_TEXT],
    ['TLS, verification, 503, two accounts', TWO, '2002@tls.test', true, 'Service Unavailable (503)', `2002: ${TLS_UNTRUSTED_TEXT}`],
    ['TLS without verification keeps the reason', [TWO[1]!], '2002@tls.test', false, 'Service Unavailable (503)', 'Service Unavailable (503)'],
    ['TLS with verification and another code', [TWO[1]!], '2002@tls.test', true, 'Forbidden (403)', 'Forbidden (403)'],
    ['UDP with verification and a 503', ONE, '1001@pbx.test', true, 'Service Unavailable (503)', 'Service Unavailable (503)'],
  ])('%s', (_, accounts, id, verifyTls, reason, text) => {
    const { page } = makePage({ state: { accounts, settings: { ...SETTINGS, verifyTls }, infoText: 'Saved to x' } });
    onSipEvent(page, { type: 'registration', state: 'failed', account: id, reason });
    expect(page.state.registrations[id]).toEqual({ state: 'failed', reason });
    expect(page.state.errorText).toBe(text);
    expect(page.state.infoText).toBe('Saved to x');
  });

  it('keeps a registration for an account not loaded yet and leaves the lines alone without a reason', () => {
    const { page } = makePage({ state: { errorText: 'old' } });
    onSipEvent(page, { type: 'registration', state: 'registered', account: '9@x', reason: null });
    expect(page.state.registrations['9@x']).toEqual({ state: 'registered', reason: null });
    expect(page.state.errorText).toBe('old');
  });

  it('shows the reason alone for an account that is not in the list, even with several accounts', () => {
    const { page } = makePage({ state: { accounts: TWO } });
    onSipEvent(page, { type: 'registration', state: 'failed', account: 'x@y', reason: 'Timeout (408)' });
    expect(page.state.errorText).toBe('Timeout (408)');
  });
});

describe('other events', () => {
  it.each<[SipEvent, string]>([
    [{ type: 'transfer', id: 1, ok: true, reason: null }, ''],
    [{ type: 'transfer', id: 1, ok: false, reason: null }, 'Transfer failed'],
    [{ type: 'transfer', id: 1, ok: false, reason: '' }, 'Transfer failed'],
    [{ type: 'transfer', id: 1, ok: false, reason: 'Busy Here (486)' }, 'Transfer failed: Busy Here (486)'],
    [{ type: 'messagefailed', remote: '1001', reason: 'Not Found (404)' }, 'Message to Ann not delivered: Not Found (404)'],
    [{ type: 'messagefailed', remote: '1002', reason: 'Not Found (404)' }, 'Message to 1002 not delivered: Not Found (404)'],
  ])('%j sets the error line to %j', (event, text) => {
    const { page } = makePage({ state: { contacts: [{ name: 'Ann', number: '1001' }] } });
    onSipEvent(page, event);
    expect(page.state.errorText).toBe(text);
  });

  it('keeps presence by remote and voicemail by account', () => {
    const { page } = makePage();
    onSipEvent(page, { type: 'presence', remote: '1001', state: 'online', note: 'In a meeting' });
    onSipEvent(page, { type: 'voicemail', account: '1001@pbx.test', waiting: true, new: 3 });
    expect(page.state.presence).toEqual({ '1001': { state: 'online', note: 'In a meeting' } });
    expect(page.state.voicemail).toEqual({ '1001@pbx.test': { waiting: true, new: 3 } });
  });

  it('takes any other type as a call event', () => {
    const { page } = makePage({ state: { tab: 'recents' } });
    onSipEvent(page, { type: 'call', id: 4, state: 'incoming', remote: '1001', account: null });
    expect(page.state.calls.map((c) => c.id)).toEqual([4]);
    expect(page.state.tab).toBe('keypad');
  });

  it('puts a logged call in front of the log', () => {
    const { page } = makePage({ state: { callLog: [{ remote: 'a', direction: 'in', startedAt: 1, answered: true, durationSecs: 1 }] } });
    onCallLogged(page, { remote: 'b', direction: 'out', startedAt: 2, answered: false, durationSecs: 0 });
    expect(page.state.callLog.map((r) => r.remote)).toEqual(['b', 'a']);
  });
});

describe('phone flags', () => {
  it.each<[string, unknown, [boolean, boolean, boolean]]>([
    ['all on', { muted: true, dnd: true, autoAnswer: true }, [true, true, true]],
    ['all off', { muted: false, dnd: false, autoAnswer: false }, [false, false, false]],
    ['only DND', { muted: false, dnd: true, autoAnswer: false }, [false, true, false]],
    ['a flag that is not a boolean is left alone', { muted: 'yes', dnd: true }, [true, true, false]],
    ['no object', null, [true, false, false]],
  ])('%s', (_, flags, [muted, dnd, autoAnswer]) => {
    const { page } = makePage({ state: { muted: true, dnd: false, autoAnswer: false } });
    onPhoneFlags(page, flags as PhoneFlags);
    expect([page.state.muted, page.state.dnd, page.state.autoAnswer]).toEqual([muted, dnd, autoAnswer]);
  });
});

describe('dial requests', () => {
  it('fill the dial field exactly and select the keypad when no call exists', () => {
    const { page } = makePage({ state: { tab: 'contacts', dialString: '12' } });
    onDialRequest(page, 'sip:alice@example.com');
    expect(page.state.dialString).toBe('sip:alice@example.com');
    expect(page.state.tab).toBe('keypad');
  });

  it('ignore a payload that is not text', () => {
    const { page } = makePage({ state: { dialString: '12' } });
    onDialRequest(page, { target: '1' } as unknown as string);
    expect(page.state.dialString).toBe('12');
  });

  it('are dropped during a call', () => {
    const { page } = makePage({ state: { tab: 'contacts', dialString: '12' } });
    onSipEvent(page, { type: 'call', id: 1, state: 'active', remote: '1001', account: null });
    page.state.tab = 'contacts';
    onDialRequest(page, '999');
    expect(page.state.dialString).toBe('12');
    expect(page.state.tab).toBe('contacts');
  });
});

describe('unread counts', () => {
  const message = (peer: string) => ({ peer, outgoing: false, text: 't', at: 1 });

  it.each<[string, 'keypad' | 'chats', string | null, number]>([
    ['another tab', 'keypad', '1001', 1],
    ['chats tab, another conversation', 'chats', '2002', 1],
    ['chats tab, list', 'chats', null, 1],
    ['chats tab, this conversation', 'chats', '1001', 0],
  ])('a message from 1001 with %s counts %i', (_, tab, open, count) => {
    const { page } = makePage({ state: { tab, openChatPeer: open } });
    onChatMessage(page, message('1001'));
    expect(page.state.messages).toHaveLength(1);
    expect(page.state.unread['1001'] ?? 0).toBe(count);
  });

  it('clears the open conversation when the Chats tab is selected again, and sums every count', () => {
    const { page } = makePage({ state: { tab: 'keypad', openChatPeer: '1001' } });
    onChatMessage(page, message('1001'));
    onChatMessage(page, message('1001'));
    onChatMessage(page, message('2002'));
    expect(unreadTotal(page.state.unread)).toBe(3);
    selectTab(page.state, 'chats');
    expect(page.state.unread).toEqual({ '2002': 1 });
    expect(unreadTotal(page.state.unread)).toBe(1);
    markOpenChatRead(page.state);
    expect(unreadTotal({})).toBe(0);
  });
});
