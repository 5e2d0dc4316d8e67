// The update bar and the install of an available update.

import { command, runAction } from './actions';
import type { Page, PageState } from './state';

export interface UpdateBar {
  text: string;
  buttons: boolean; // "Update" and "Later" are offered
}

// The most of a version the bar shows.
export const MAX_SHOWN_VERSION = 64;

// Control characters (C0, DEL, C1) and the characters that steer the direction of text.
const UNSHOWN = new RegExp('[\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]', 'g');

// A text from the server as the page shows it: without the characters above, and at most `max`
// characters, the last of a longer text being "…".
export function shownText(text: string, max: number): string {
  const chars = [...text.replace(UNSHOWN, '')];
  return chars.length > max ? `${chars.slice(0, max - 1).join('')}…` : chars.join('');
}

// Shown while an update is known and no call exists.
export function updateBar(state: Pick<PageState, 'availableUpdate' | 'calls' | 'installing'>): UpdateBar | null {
  const update = state.availableUpdate;
  if (!update || state.calls.length > 0) return null;
  const version = shownText(update.version, MAX_SHOWN_VERSION);
  if (state.installing) return { text: `Installing ${version}…`, buttons: false };
  return { text: `Version ${version} is available`, buttons: true };
}

export const LATER_TOOLTIP = 'Not now';

// "Later": the bar stays away until the next check finds an update.
export function dismissUpdate(state: PageState): void {
  state.availableUpdate = null;
}

// "Update": never while a call exists, and never twice at once.
export async function installUpdate(page: Page): Promise<void> {
  const state = page.state;
  if (state.calls.length > 0 || state.installing) return;
  state.installing = true;
  try {
    await runAction(state, () => command(page, 'update_install'));
  } finally {
    state.installing = false;
  }
}
