// The calendar day that Recents and Chats write their times against. A time of today shows the
// time of day alone and an older one the date as well, so the lists must learn when a new day
// starts even while nothing in them changes.

import type { Clock } from './clock';
import { localParts, type Locality } from './format';

// Longest wait between two looks at the calendar. The wait for midnight runs on the system's
// timers, which stand still while the machine sleeps; this look catches a midnight slept through.
export const DAY_CHECK_MS = 60_000;

export function dayOf(ms: number, timeZone?: string): string {
  const p = localParts(ms, timeZone);
  return `${p.year}-${p.month}-${p.day}`;
}

// Milliseconds from the moment to the next local midnight by the wall clock (an hour off across a
// change of daylight saving time; the regular look covers that).
export function msToMidnight(ms: number, timeZone?: string): number {
  const p = localParts(ms, timeZone);
  const into = ((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + (((ms % 1000) + 1000) % 1000);
  return 86_400_000 - into;
}

export interface DayWatch {
  // Looks at the calendar now (the page calls it when the window comes back into view or focus).
  check(): void;
  stop(): void;
}

// Watches for the day after the day of `since`: `onNewDay` gets the current time once each time
// the local calendar day changes, at local midnight or, after a sleep, within DAY_CHECK_MS.
export function watchDay(clock: Clock, since: number, onNewDay: (now: number) => void, where: Locality = {}): DayWatch {
  let day = dayOf(since, where.timeZone);
  let timer: unknown = null;
  const check = () => {
    const now = clock.now();
    const today = dayOf(now, where.timeZone);
    if (today === day) return;
    day = today;
    onNewDay(now);
  };
  const arm = () => {
    const wait = Math.max(1, Math.min(msToMidnight(clock.now(), where.timeZone), DAY_CHECK_MS));
    timer = clock.setTimeout(() => {
      timer = null;
      check();
      arm();
    }, wait);
  };
  check();
  arm();
  return {
    check,
    stop: () => {
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
    },
  };
}
