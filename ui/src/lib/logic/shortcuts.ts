// The Shortcuts editor: one-click keypad buttons, edited row by row and saved with the settings.

import { trimWhiteSpace } from './names';
import { copySettings, submitSettings } from './settingsSheet';
import type { Page, PageState } from './state';
import type { Settings, Shortcut, ShortcutAction } from './types';

export const MAX_SHORTCUTS = 12;

export const SHORTCUTS_HEADING = 'Shortcuts';
export const SHORTCUTS_PARAGRAPH =
  'One-click buttons on the keypad: call a number, transfer the current call to it, or send tones during a call.';
export const LABEL_PLACEHOLDER = 'Label';
export const NUMBER_PLACEHOLDER = 'Number';
export const NUMBER_ACCESSIBLE_LABEL = 'Number or tones';
export const ACTION_ACCESSIBLE_LABEL = 'Action';
export const REMOVE_ROW_TOOLTIP = 'Remove';
export const NO_SHORTCUTS_TEXT = 'No shortcuts yet';
export const ADD_SHORTCUT_LABEL = 'Add shortcut';

export const ACTION_CHOICES: ReadonlyArray<{ value: ShortcutAction; label: string }> = [
  { value: 'call', label: 'Call' },
  { value: 'transfer', label: 'Transfer' },
  { value: 'dtmf', label: 'Tones' },
];

export type ShortcutRow = Shortcut;

export function openShortcuts(state: PageState): void {
  if (state.settings !== null) state.shortcutsOpen = true;
}

export function closeShortcuts(state: PageState): void {
  state.shortcutsOpen = false;
}

export function shortcutsEditorShown(state: Pick<PageState, 'shortcutsOpen' | 'settings'>): boolean {
  return state.shortcutsOpen && state.settings !== null;
}

// The editor's working copy, row by row.
export function shortcutRows(settings: Settings): ShortcutRow[] {
  return settings.shortcuts.map((shortcut) => ({ label: shortcut.label, number: shortcut.number, action: shortcut.action }));
}

// Rows beyond the limit (from an imported backup) are kept, but none can be added to them.
export function canAddShortcut(rows: ShortcutRow[]): boolean {
  return rows.length < MAX_SHORTCUTS;
}

export function addShortcutRow(rows: ShortcutRow[]): ShortcutRow[] {
  return canAddShortcut(rows) ? [...rows, { label: '', number: '', action: 'call' }] : rows;
}

export function removeShortcutRow(rows: ShortcutRow[], index: number): ShortcutRow[] {
  return rows.filter((_, i) => i !== index);
}

function isAction(value: unknown): value is ShortcutAction {
  return ACTION_CHOICES.some((choice) => choice.value === value);
}

// The form cannot be sent while a row's number field is empty (blanks pass: such a row is
// dropped on saving) or a row names no known action (the back end would refuse the whole record).
export function shortcutsBlocked(rows: ShortcutRow[]): boolean {
  return rows.some((row) => typeof row.number !== 'string' || row.number === '' || !isAction(row.action));
}

// In row order: label and number trimmed, rows without a number dropped, an empty label replaced
// by the number.
export function cleanShortcuts(rows: ShortcutRow[]): Shortcut[] {
  const result: Shortcut[] = [];
  for (const row of rows) {
    const number = trimWhiteSpace(typeof row.number === 'string' ? row.number : '');
    if (number === '') continue;
    const label = trimWhiteSpace(typeof row.label === 'string' ? row.label : '');
    result.push({ label: label === '' ? number : label, number, action: row.action });
  }
  return result;
}

// "Save": closes the editor and saves the cleaned list with the current settings. A blocked
// form is not sent and the editor stays open; returns whether the list went out.
export async function saveShortcuts(page: Page, rows: ShortcutRow[]): Promise<boolean> {
  if (shortcutsBlocked(rows)) return false;
  const state = page.state;
  state.shortcutsOpen = false;
  const settings = state.settings;
  if (settings === null) return false;
  const next = copySettings(settings);
  next.shortcuts = cleanShortcuts(rows);
  return submitSettings(page, next);
}
