// The wrapper of every user action that calls a command, and the page's command helper.

import { invoke, rejectionText } from './bridge';
import type { Page, PageState } from './state';

// Empties the error and info lines, runs the action and waits for it; a rejection's text goes to
// the error line as it came. Resolves true when the action succeeded; never rejects.
export async function runAction(state: PageState, action: () => Promise<unknown>): Promise<boolean> {
  state.errorText = '';
  state.infoText = '';
  try {
    await action();
    return true;
  } catch (reason) {
    state.errorText = rejectionText(reason);
    return false;
  }
}

export function command<T = unknown>(page: Page, name: string, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(page.bridge, name, args);
}
