// The page's only way to the back end.
//
// Contract with the desktop shell (src/lib/desktop/bridge.cpp in the C++ tree):
//
// - Before any script of the page runs, the shell injects one script into the page's main
//   world. It defines exactly one global, `window.__QUENBY__`, a frozen object with two
//   functions, and nothing else (the web channel it uses internally stays private to it):
//
//     invoke(command: string, argsJson: string): Promise<string>
//       Runs the back end's command `command` with the JSON text of an object of named
//       arguments. Resolves with the compact JSON text of the result ("null" when the command
//       has none); rejects with the error text (a string) exactly as the back end wrote it.
//       Every call is answered exactly once. Calls made before the shell is ready wait.
//
//     listen(event: string, handler: (payloadJson: string) => void): Promise<() => void>
//       Subscribes to the back-end event `event`. Resolves once the back end has confirmed
//       the subscription; every event emitted after that confirmation reaches `handler`, in
//       the order the back end emitted it. The resolved function ends the subscription.
//
// - JSON crosses the bridge as text both ways, so the key order the back end writes is the
//   order the page reads. The functions below parse and stringify around the raw bridge.
// - Only the application's commands and the event subscription are reachable: the shell
//   registers one object with an `invoke`, a `listen` and an `unlisten` entry and no other.
// - The events are "sip-event", "chat-message", "call-logged", "dial-request" and
//   "phone-flags".
// - A document's first subscription to "sip-event" first hears the registrations and calls in
//   progress the back end holds (each call event with one more key, "connectedAt": when the
//   call first became active, in milliseconds since 1970, or null), and its first to
//   "phone-flags" hears one payload {"muted": boolean, "dnd": boolean, "autoAnswer": boolean}:
//   what the back end holds, all false on a first start. This is how a page loaded again (after
//   its renderer ended) catches up. "phone-flags" is sent at one other time: when the last
//   call's end releases mute in the back end, after that call's "ended" event.
// - Outside the application (a plain browser, tests) the global is missing and `inApp` is
//   false; `invoke` and `listen` then reject.

export interface RawBridge {
  invoke(command: string, argsJson: string): Promise<string>;
  listen(event: string, handler: (payloadJson: string) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __QUENBY__?: RawBridge;
  }
}

function raw(): RawBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUENBY__;
}

/** True only inside the application's window, where the shell's bridge exists. */
export const inApp: boolean = raw() !== undefined;

const outside = 'Quenby is not running: the page was opened outside the application';

/** Runs a back-end command; resolves with its parsed result, rejects with the error text. */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = raw();
  if (!bridge) throw outside;
  const text = await bridge.invoke(command, JSON.stringify(args));
  return JSON.parse(text) as T;
}

/**
 * Subscribes to a back-end event with its parsed payload. Resolves, once the subscription is
 * confirmed, with the function that ends it.
 */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const bridge = raw();
  if (!bridge) throw outside;
  return bridge.listen(event, (payloadJson) => {
    let payload: T;
    try {
      payload = JSON.parse(payloadJson) as T;
    } catch {
      return;
    }
    handler(payload);
  });
}
