// The update bar and the install of an available update.

import { command, runAction } from './actions';
import type { Page, PageState } from './state';

export interface UpdateBar {
  text: string;
  buttons: boolean; // "Update" and "Later" are offered
}

// Shown while an update is known and no call exists.
export function updateBar(state: Pick<PageState, 'availableUpdate' | 'calls' | 'installing'>): UpdateBar | null {
  const update = state.availableUpdate;
  if (!update || state.calls.length > 0) return null;
  if (state.installing) return { text: `Installing ${update.version}…`, buttons: false };
  return { text: `Version ${update.version} is available`, buttons: true };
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
