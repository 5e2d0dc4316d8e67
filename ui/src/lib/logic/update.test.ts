import { describe, expect, it } from 'vitest';
import { onCallEvent } from './callActions';
import type { PageState } from './state';
import { FakeBridge, makePage } from './testing';
import { dismissUpdate, installUpdate, updateBar } from './update';

const update = { version: '0.2.0', notes: 'fixes' };
const call = { id: 1, state: 'active' as const, remote: '1', since: null, account: null };

describe('update bar', () => {
  it.each<[string, Partial<PageState>, ReturnType<typeof updateBar>]>([
    ['no update', {}, null],
    ['an update', { availableUpdate: update }, { text: 'Version 0.2.0 is available', buttons: true }],
    ['installing', { availableUpdate: update, installing: true }, { text: 'Installing 0.2.0…', buttons: false }],
    ['during a call', { availableUpdate: update, calls: [call] }, null],
  ])('%s', (_, extra, bar) => {
    expect(updateBar(makePage({ state: extra }).page.state)).toEqual(bar);
  });

  it('comes back when the last call ends, and "Later" hides it', () => {
    const { page } = makePage({ state: { availableUpdate: update } });
    onCallEvent(page, { type: 'call', ...call });
    expect(updateBar(page.state)).toBeNull();
    onCallEvent(page, { type: 'call', ...call, state: 'ended' });
    expect(updateBar(page.state)).not.toBeNull();
    dismissUpdate(page.state);
    expect(updateBar(page.state)).toBeNull();
  });
});

describe('installUpdate', () => {
  it('runs once at a time and clears the guard when the install fails', async () => {
    const bridge = new FakeBridge().hold('update_install');
    const { page } = makePage({ bridge, state: { availableUpdate: update } });
    const first = installUpdate(page);
    expect(page.state.installing).toBe(true);
    await installUpdate(page);
    expect(bridge.commands()).toEqual(['update_install']);
    bridge.settle('update_install', { reject: 'Quenby is already up to date' });
    await first;
    expect(page.state).toMatchObject({ installing: false, errorText: 'Quenby is already up to date' });
    expect(updateBar(page.state)).toEqual({ text: 'Version 0.2.0 is available', buttons: true });
  });

  it('does nothing while a call exists', async () => {
    const { page, bridge } = makePage({ state: { availableUpdate: update, calls: [call] } });
    await installUpdate(page);
    expect(bridge.invocations).toEqual([]);
    expect(page.state.installing).toBe(false);
  });
});
