// Time as the page's logic sees it: the current time and timers. The page passes the system's;
// tests pass one they move by hand.

export interface Clock {
  now(): number;
  setInterval(tick: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

interface TimerHost {
  setInterval(tick: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// The system clock over the host's timer functions (the window's, or Node's in tests).
export function systemClock(host: TimerHost = globalThis as unknown as TimerHost): Clock {
  return {
    now: () => Date.now(),
    setInterval: (tick, ms) => host.setInterval(tick, ms),
    clearInterval: (handle) => host.clearInterval(handle),
    setTimeout: (run, ms) => host.setTimeout(run, ms),
    clearTimeout: (handle) => host.clearTimeout(handle),
  };
}

export const CALL_CLOCK_MS = 1_000;
export const PROBE_INTERVAL_MS = 10_000;
