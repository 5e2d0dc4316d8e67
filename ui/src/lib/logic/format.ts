// Dates, times and durations as the page writes them. The time zone and locale are the system's
// unless given.

import type { CallRecord } from './types';

export interface LocalParts {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
}

// Formatters of named zones are kept; the system's zone is read afresh each time, so that a
// change of the machine's zone shows.
const zoneFormats = new Map<string, Intl.DateTimeFormat>();

function partsFormat(timeZone?: string): Intl.DateTimeFormat {
  const known = timeZone === undefined ? undefined : zoneFormats.get(timeZone);
  if (known) return known;
  const format = new Intl.DateTimeFormat('en-US', {
    timeZone,
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    second: 'numeric',
    hourCycle: 'h23',
  });
  if (timeZone !== undefined) zoneFormats.set(timeZone, format);
  return format;
}

// The calendar parts of a moment in the given zone.
export function localParts(ms: number, timeZone?: string): LocalParts {
  const format = partsFormat(timeZone);
  const parts: Record<string, number> = {};
  for (const part of format.formatToParts(new Date(ms))) {
    if (part.type !== 'literal') parts[part.type] = Number(part.value);
  }
  return {
    year: parts.year ?? 0,
    month: parts.month ?? 0,
    day: parts.day ?? 0,
    hour: (parts.hour ?? 0) % 24,
    minute: parts.minute ?? 0,
    second: parts.second ?? 0,
  };
}

export function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

export interface Locality {
  timeZone?: string;
  locale?: string;
}

// The time of day alone for a moment of today; else the short month and day, ", " and the time.
export function formatWhen(ms: number, now: number, where: Locality = {}): string {
  const time = new Intl.DateTimeFormat(where.locale, { timeZone: where.timeZone, hour: '2-digit', minute: '2-digit' }).format(ms);
  const then = localParts(ms, where.timeZone);
  const today = localParts(now, where.timeZone);
  if (then.year === today.year && then.month === today.month && then.day === today.day) return time;
  const date = new Intl.DateTimeFormat(where.locale, { timeZone: where.timeZone, month: 'short', day: 'numeric' }).format(ms);
  return `${date}, ${time}`;
}

// Minutes (never folded into hours), ":", two-digit seconds.
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

export function recordOutcome(record: Pick<CallRecord, 'answered' | 'direction' | 'durationSecs'>): string {
  if (record.answered) return formatDuration(record.durationSecs);
  return record.direction === 'in' ? 'Missed' : 'No answer';
}
