import { describe, expect, it } from 'vitest';
import { NO_BRIDGE_TEXT, Subscriptions, invoke, listen, rejectionText } from './bridge';
import { FakeBridge, flush } from './testing';

describe('invoke', () => {
  it('passes the command and its named arguments and resolves with the result', async () => {
    const bridge = new FakeBridge().answer('sip_make_call', 7);
    await expect(invoke(bridge, 'sip_make_call', { target: '1001' })).resolves.toBe(7);
    expect(bridge.invocations).toEqual([{ command: 'sip_make_call', args: { target: '1001' } }]);
  });

  it('rejects with the back end error text exactly as it came', async () => {
    const bridge = new FakeBridge().rejects('sip_answer', 'SIP engine is unavailable');
    await expect(invoke(bridge, 'sip_answer', { id: 1 })).rejects.toBe('SIP engine is unavailable');
  });

  it('rejects every command when there is no bridge', async () => {
    await expect(invoke(null, 'settings_get')).rejects.toBe(NO_BRIDGE_TEXT);
  });

  it.each([
    ['Could not write the file: disk full', 'Could not write the file: disk full'],
    [new Error('boom'), 'boom'],
    [{ message: 'bad' }, 'bad'],
    [42, '42'],
  ])('turns the rejection %j into the text %j', (reason, text) => {
    expect(rejectionText(reason)).toBe(text);
  });
});

describe('listen', () => {
  it('resolves only once the subscription is confirmed', async () => {
    const bridge = new FakeBridge().holdListen('sip-event');
    let resolved = false;
    void listen(bridge, 'sip-event', () => {}).then(() => {
      resolved = true;
    });
    await flush();
    expect(resolved).toBe(false);
    bridge.confirmListen('sip-event');
    await flush();
    expect(resolved).toBe(true);
  });

  it('drops the local callback before it ends the subscription', async () => {
    const bridge = new FakeBridge();
    const seen: unknown[] = [];
    let deliveredDuringEnd = false;
    const end = await listen(bridge, 'chat-message', (payload) => seen.push(payload));
    // The shell still delivers while the request to end is on its way.
    const original = bridge.handlers.get('chat-message')![0]!;
    bridge.emit('chat-message', 1);
    end();
    original(2);
    deliveredDuringEnd = seen.includes(2);
    expect(seen).toEqual([1]);
    expect(deliveredDuringEnd).toBe(false);
    expect(bridge.unlistened).toEqual(['chat-message']);
    end();
    expect(bridge.unlistened).toEqual(['chat-message']);
  });
});

describe('Subscriptions', () => {
  it('ends a subscription that is confirmed only after endAll, and never calls its handler', async () => {
    const bridge = new FakeBridge().holdListen('dial-request');
    const subscriptions = new Subscriptions(bridge);
    const seen: unknown[] = [];
    const confirmed = subscriptions.add('dial-request', (payload) => seen.push(payload));
    subscriptions.endAll();
    bridge.emit('dial-request', '1001');
    bridge.confirmListen('dial-request');
    await expect(confirmed).resolves.toBe(false);
    expect(bridge.unlistened).toEqual(['dial-request']);
    expect(seen).toEqual([]);
  });

  it('ends every confirmed subscription once', async () => {
    const bridge = new FakeBridge();
    const subscriptions = new Subscriptions(bridge);
    await subscriptions.add('sip-event', () => {});
    await subscriptions.add('call-logged', () => {});
    subscriptions.endAll();
    subscriptions.endAll();
    expect(bridge.unlistened).toEqual(['sip-event', 'call-logged']);
  });
});
