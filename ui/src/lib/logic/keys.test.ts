import { describe, expect, it } from 'vitest';
import { decideKey, isReloadKey, onKeyDown, type KeyAction, type KeyInput, type KeySituation } from './keys';
import type { CallEntry, PageState } from './state';
import { SETTINGS, flush, makePage } from './testing';

const base: KeySituation = {
  inApp: true,
  settingsLoaded: true,
  sheetOpen: false,
  tab: 'keypad',
  hasCurrentCall: false,
  currentCallState: null,
  dialModeActive: false,
};

const key = (k: string, mods: Partial<KeyInput> = {}): KeyInput => ({ key: k, ctrl: false, alt: false, meta: false, inTextField: false, ...mods });
const incoming: Partial<KeySituation> = { hasCurrentCall: true, currentCallState: 'incoming' };
const active: Partial<KeySituation> = { hasCurrentCall: true, currentCallState: 'active' };

describe('key decisions', () => {
  it.each<[string, KeyInput, Partial<KeySituation>, boolean, KeyAction['kind']]>([
    ['Ctrl+P opens settings', key('p', { ctrl: true }), {}, true, 'openSettings'],
    ['Ctrl+Shift+P (upper case) opens settings', key('P', { ctrl: true }), {}, true, 'openSettings'],
    ['Ctrl+P before settings load does nothing', key('p', { ctrl: true }), { settingsLoaded: false }, true, 'none'],
    ['Ctrl+S opens shortcuts', key('s', { ctrl: true }), {}, true, 'openShortcuts'],
    ['Ctrl+Q exits, also during a call', key('q', { ctrl: true }), { ...active, sheetOpen: true, tab: 'chats' }, true, 'exit'],
    ['Ctrl+C is left to the text field', key('c', { ctrl: true, inTextField: true }), {}, false, 'none'],
    ['Ctrl+1 is not a dial key', key('1', { ctrl: true }), {}, false, 'none'],
    ['Ctrl+Enter does not dial', key('Enter', { ctrl: true }), {}, false, 'none'],
    ['Ctrl+Alt+P is no shortcut', key('p', { ctrl: true, alt: true }), {}, false, 'none'],
    ['Ctrl+P in a preview does nothing', key('p', { ctrl: true }), { inApp: false }, false, 'none'],
    ['Escape', key('Escape'), { sheetOpen: true, tab: 'chats' }, false, 'escape'],
    ['Enter without a call dials', key('Enter', { inTextField: true }), {}, true, 'callOrTransfer'],
    ['Enter in a dial mode dials', key('Enter'), { ...active, dialModeActive: true }, true, 'callOrTransfer'],
    ['Enter answers an incoming current call', key('Enter'), incoming, true, 'answer'],
    ['Enter during an active call does nothing', key('Enter'), active, true, 'none'],
    ['Enter with a sheet open', key('Enter'), { sheetOpen: true }, false, 'none'],
    ['Enter on another tab', key('Enter'), { tab: 'recents' }, false, 'none'],
    ['Alt+Enter', key('Enter', { alt: true }), {}, false, 'none'],
    ['system key + 1', key('1', { meta: true }), {}, false, 'none'],
    ['digit in the dial field is the field’s', key('5', { inTextField: true }), {}, false, 'none'],
    ['digit outside', key('5'), {}, false, 'pressKey'],
    ['star', key('*'), active, false, 'pressKey'],
    ['hash', key('#'), {}, false, 'pressKey'],
    ['plus', key('+'), {}, false, 'pressKey'],
    ['a letter', key('a'), {}, false, 'none'],
    ['F5', key('F5'), {}, false, 'none'],
    ['Backspace without a call', key('Backspace'), {}, false, 'backspace'],
    ['Backspace in a dial mode', key('Backspace'), { ...active, dialModeActive: true }, false, 'backspace'],
    ['Backspace during a call', key('Backspace'), active, false, 'none'],
    ['Backspace in the field', key('Backspace', { inTextField: true }), {}, false, 'none'],
  ])('%s', (_, input, at, prevent, kind) => {
    const effect = decideKey(input, { ...base, ...at });
    expect(effect.preventDefault).toBe(prevent);
    expect(effect.action.kind).toBe(kind);
  });
});

describe('key handler on the page', () => {
  const entry = (id: number, state: CallEntry['state']): CallEntry => ({ id, state, remote: '1001', since: null, account: null });
  const page = (extra: Partial<PageState>) => makePage({ state: { settings: SETTINGS, ...extra } });

  it('Escape closes the menu and leaves a dial mode', () => {
    const { page: p } = page({ menuOpen: true, dialMode: 'transfer', dialString: '12', calls: [entry(1, 'active')] });
    expect(onKeyDown(p, key('Escape'))).toBe(false);
    expect(p.state).toMatchObject({ menuOpen: false, dialMode: null, dialString: '' });
  });

  it('Enter answers the ringing call through the bridge', async () => {
    const { page: p, bridge } = page({ calls: [entry(6, 'incoming')] });
    expect(onKeyDown(p, key('Enter'))).toBe(true);
    await flush();
    expect(bridge.invocations).toEqual([{ command: 'sip_answer', args: { id: 6 } }]);
  });

  it('Ctrl+Q calls exit_app directly, and its failure is not shown', async () => {
    const { page: p, bridge } = page({ errorText: 'keep' });
    bridge.rejects('exit_app', 'nope');
    onKeyDown(p, key('q', { ctrl: true }));
    await flush();
    expect(bridge.commands()).toEqual(['exit_app']);
    expect(p.state.errorText).toBe('keep');
  });

  it('digits and Backspace edit the field; Ctrl+S opens the shortcuts editor', () => {
    const { page: p } = page({ dialString: '1' });
    onKeyDown(p, key('2'));
    onKeyDown(p, key('#'));
    onKeyDown(p, key('Backspace'));
    expect(p.state.dialString).toBe('12');
    onKeyDown(p, key('s', { ctrl: true }));
    expect(p.state.shortcutsOpen).toBe(true);
    onKeyDown(p, key('3'));
    expect(p.state.dialString).toBe('12');
  });
});

describe('reload keys', () => {
  it.each<[string, KeyInput, boolean]>([
    ['F5', key('F5'), true],
    ['Shift+F5 in a field', key('F5', { inTextField: true }), true],
    ['Ctrl+R', key('r', { ctrl: true }), true],
    ['Ctrl+Shift+R', key('R', { ctrl: true }), true],
    ['the browser refresh key', key('BrowserRefresh'), true],
    ['r typed alone', key('r'), false],
    ['AltGr+R (Ctrl and Alt)', key('r', { ctrl: true, alt: true }), false],
    ['Ctrl+P', key('p', { ctrl: true }), false],
  ])('%s', (_, input, reload) => {
    expect(isReloadKey(input)).toBe(reload);
  });
});
