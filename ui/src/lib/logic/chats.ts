// Unread counts and the open conversation.

import type { PageState, Tab } from './state';

// The open conversation counts as read whenever the Chats tab shows it.
export function markOpenChatRead(state: PageState): void {
  const peer = state.openChatPeer;
  if (state.tab !== 'chats' || peer === null || !(peer in state.unread)) return;
  const rest = { ...state.unread };
  delete rest[peer];
  state.unread = rest;
}

export function selectTab(state: PageState, tab: Tab): void {
  state.tab = tab;
  markOpenChatRead(state);
}

export function openChat(state: PageState, peer: string | null): void {
  state.openChatPeer = peer;
  markOpenChatRead(state);
}

// The count on the Chats tab; shown only when above 0.
export function unreadTotal(unread: Record<string, number>): number {
  let total = 0;
  for (const count of Object.values(unread)) total += count;
  return total;
}
