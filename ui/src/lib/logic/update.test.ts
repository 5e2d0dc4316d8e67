import { describe, expect, it } from 'vitest';
import { onCallEvent } from './callActions';
import type { PageState } from './state';
import { FakeBridge, makePage } from './testing';
import { dismissUpdate, installUpdate, MAX_SHOWN_VERSION, shownText, updateBar } from './update';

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

  it('shows a version from the server without control or direction characters, and not at length', () => {
    const shown = (version: string, installing = false) =>
      updateBar(makePage({ state: { availableUpdate: { version, notes: null }, installing } }).page.state)?.text;
    expect(shown('\u202e0.3.0\u202c')).toBe('Version 0.3.0 is available');
    expect(shown('1.0.0\u2066-\u2069rc\u200f\u061c\u0007\u001b\u0085\n', true)).toBe('Installing 1.0.0-rc…');
    const long = `0.2.0-${'a'.repeat(200_000)}`;
    expect(shown(long)).toBe(`Version ${long.slice(0, MAX_SHOWN_VERSION - 1)}… is available`);
    expect(shown(long.slice(0, MAX_SHOWN_VERSION))).toBe(`Version ${long.slice(0, MAX_SHOWN_VERSION)} is available`);
    expect(shownText('\u{1f600}'.repeat(3), 2)).toBe('\u{1f600}…');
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
