// The page's only way to the back end: named commands and named events.

export interface Bridge {
  // Resolves with the command's JSON result (null when none); rejects with the error text (a string).
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  // Resolves once the back end has confirmed the subscription, with an operation that ends it.
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void>;
}

// Text of a rejection as the page shows it: a command's error text arrives as a string and is
// kept exactly; anything else (a fault in the page's own code) is turned into readable text.
export function rejectionText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason === null || reason === undefined) return String(reason);
  if (typeof reason === 'object') {
    const message = (reason as { message?: unknown }).message;
    if (typeof message === 'string') return message;
    try {
      return JSON.stringify(reason);
    } catch {
      return String(reason);
    }
  }
  return String(reason);
}

// Shown when a command is attempted outside the application window, where no bridge exists.
export const NO_BRIDGE_TEXT = 'Not available outside the Quenby window';

// Calls a command. Without a bridge (the page opened in an ordinary browser) every command
// rejects, so the action that tried it shows the reason on the error line. Whatever the bridge
// rejects with reaches the caller as text.
export async function invoke<T = unknown>(
  bridge: Bridge | null,
  command: string,
  args?: Record<string, unknown>,
): Promise<T> {
  if (!bridge) throw NO_BRIDGE_TEXT;
  try {
    return args === undefined ? await bridge.invoke<T>(command) : await bridge.invoke<T>(command, args);
  } catch (reason) {
    throw rejectionText(reason);
  }
}

// Subscribes to an event. The returned promise resolves only once the subscription is
// confirmed. The unlisten operation first drops the local callback, so no payload reaches the
// handler after it was called, even one already on its way, and then ends the subscription.
export async function listen<T = unknown>(
  bridge: Bridge,
  event: string,
  handler: (payload: T) => void,
): Promise<() => void> {
  let active = true;
  const end = await bridge.listen<T>(event, (payload) => {
    if (active) handler(payload);
  });
  let ended = false;
  return () => {
    active = false;
    if (ended) return;
    ended = true;
    end();
  };
}

// A set of subscriptions that can be ended as a whole, also before they are confirmed: one that
// is confirmed after `endAll` ends at once, and its handler never runs.
export class Subscriptions {
  private readonly ends: Array<() => void> = [];
  private closed = false;

  constructor(private readonly bridge: Bridge) {}

  // Resolves when the subscription is confirmed (true) or, after `endAll`, ended at once
  // (false). Rejects when the bridge refuses the subscription.
  add<T>(event: string, handler: (payload: T) => void): Promise<boolean> {
    let dropped = false;
    const guarded = (payload: T) => {
      if (!dropped && !this.closed) handler(payload);
    };
    return listen<T>(this.bridge, event, guarded).then((end) => {
      if (this.closed) {
        dropped = true;
        end();
        return false;
      }
      this.ends.push(() => {
        dropped = true;
        end();
      });
      return true;
    });
  }

  endAll(): void {
    if (this.closed) return;
    this.closed = true;
    for (const end of this.ends.splice(0)) end();
  }
}
