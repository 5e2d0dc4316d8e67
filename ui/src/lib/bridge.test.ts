import { afterEach, describe, expect, it, vi } from 'vitest';

type Win = { __QUENBY__?: unknown };

afterEach(() => {
  delete (globalThis as { window?: Win }).window;
  vi.resetModules();
});

describe('bridge', () => {
  it('is not in the application without the shell global, and refuses to run commands', async () => {
    (globalThis as { window?: Win }).window = {};
    const bridge = await import('./bridge');
    expect(bridge.inApp).toBe(false);
    await expect(bridge.invoke('app_version')).rejects.toMatch(/outside the application/);
    await expect(bridge.listen('sip-event', () => {})).rejects.toMatch(/outside the application/);
  });

  it('sends named arguments as JSON text and parses results, errors and event payloads', async () => {
    const sent: Array<[string, string]> = [];
    (globalThis as { window?: Win }).window = {
      __QUENBY__: {
        invoke: async (command: string, args: string) => {
          sent.push([command, args]);
          if (command === 'bad') throw 'Could not do it: no';
          return '{"b":1,"a":[true,null]}';
        },
        listen: async (_event: string, handler: (payload: string) => void) => {
          handler('{"type":"call","id":4}');
          handler('not json');
          handler('"+4930"');
          return () => {};
        }
      }
    };
    const bridge = await import('./bridge');
    expect(bridge.inApp).toBe(true);
    const result = await bridge.invoke<Record<string, unknown>>('x', { target: '123', replaces: null });
    expect(Object.keys(result)).toEqual(['b', 'a']);
    expect(sent).toEqual([['x', '{"target":"123","replaces":null}']]);
    await expect(bridge.invoke('bad')).rejects.toBe('Could not do it: no');
    const payloads: unknown[] = [];
    await bridge.listen('sip-event', (p) => payloads.push(p));
    expect(payloads).toEqual([{ type: 'call', id: 4 }, '+4930']);
  });
});
