import { describe, expect, it } from 'vitest';
import { formatWhen } from './format';
import { conversationRows, recentRows } from './lists';
import { FakeClock } from './testing';
import { DAY_CHECK_MS, msToMidnight, watchDay } from './today';
import type { CallRecord, ChatMessage } from './types';

// 5 March 2026, 23:50 in Berlin (22:50 UTC): the lists' entry is from then.
const BERLIN_2350 = Date.UTC(2026, 2, 5, 22, 50);
const where = { timeZone: 'Europe/Berlin', locale: 'en-GB' };
const record: CallRecord = { remote: '1001', direction: 'in', startedAt: BERLIN_2350, answered: true, durationSecs: 5 };
const message: ChatMessage = { peer: '1001', text: 'late', outgoing: false, at: BERLIN_2350 } as ChatMessage;
const lists = { callLog: [record], messages: [message], contacts: [], unread: {} };

// What each list shows for the entry from 23:50, against the time the view holds.
const shown: Array<[string, (now: number) => string]> = [
  ['Recents row', (now) => recentRows(lists, now, where)[0]!.time],
  ['Chats conversation row', (now) => conversationRows(lists, now, where)[0]!.time],
  ['chat bubble', (now) => formatWhen(message.at, now, where)],
];

// A view as the page runs it: it keeps the time it was drawn at and takes a new one from the
// watch; the lists themselves never change.
function view(clock: FakeClock) {
  let now = clock.now();
  let draws = 0;
  const watch = watchDay(clock, now, (t) => {
    now = t;
    draws += 1;
  }, where);
  return { watch, now: () => now, draws: () => draws };
}

describe('list times follow the day', () => {
  it.each(shown)('%s: time only before midnight, the date after it', (_, text) => {
    const clock = new FakeClock(BERLIN_2350 + 60_000);
    const v = view(clock);
    expect(text(v.now())).toBe('23:50');
    clock.advance(9 * 60_000 - 1); // 23:59:59.999
    expect(text(v.now())).toBe('23:50');
    expect(v.draws()).toBe(0);
    clock.advance(1); // midnight
    expect(text(v.now())).toBe('5 Mar, 23:50');
    expect(v.draws()).toBe(1);
    v.watch.stop();
  });

  it('a midnight slept through shows within a minute of waking, or at once on a look', () => {
    for (const look of [false, true]) {
      const clock = new FakeClock(BERLIN_2350 + 5 * 60_000);
      const v = view(clock);
      clock.sleep(8 * 3600_000); // the timers stand still
      if (look) v.watch.check();
      else clock.advance(DAY_CHECK_MS);
      expect(shown[0]![1](v.now())).toBe('5 Mar, 23:50');
      expect(v.draws()).toBe(1);
      v.watch.stop();
    }
  });

  it('one new time per new day, none between, and none after stopping', () => {
    const clock = new FakeClock(BERLIN_2350);
    const v = view(clock);
    clock.advance(3 * 86_400_000);
    expect(v.draws()).toBe(3);
    v.watch.stop();
    expect(clock.timers.size).toBe(0);
    clock.advance(86_400_000);
    expect(v.draws()).toBe(3);
  });

  it('a day already over when the watch starts gives the new time at once', () => {
    const clock = new FakeClock(BERLIN_2350 + 20 * 60_000);
    const seen: number[] = [];
    const watch = watchDay(clock, BERLIN_2350, (t) => seen.push(t), where);
    expect(seen).toEqual([clock.now()]);
    watch.stop();
  });

  it.each([
    ['23:50 in Berlin', BERLIN_2350, 'Europe/Berlin', 10 * 60_000],
    ['midnight in UTC', Date.UTC(2026, 2, 6), 'UTC', 86_400_000],
    ['a second and a half before midnight in Tokyo', Date.UTC(2026, 2, 5, 14, 59, 58, 500), 'Asia/Tokyo', 1_500],
  ])('time to midnight from %s', (_, at, timeZone, ms) => {
    expect(msToMidnight(at, timeZone)).toBe(ms);
  });
});
