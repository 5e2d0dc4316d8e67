// The page's own watch of the network: probe histories, quality summaries, the verdict and the
// automatic re-registration when the internet comes back.

import { command } from './actions';
import { accountId, accountName } from './names';
import type { Page, PageState, ProbeSample, RegistrationStatus, ServiceInfo } from './state';
import type { AccountConfig, NetProbeResult, RegistrationState } from './types';
import { registerAllAccounts } from './registration';

export type Level = 'good' | 'fair' | 'bad' | 'unknown';

export interface QualitySummary {
  level: Level;
  label: string;
  ms: number | null;
  loss: number;
}

export interface ServiceCard {
  name: string;
  server: string;
  reason: string | null;
  history: ProbeSample[];
  summary: QualitySummary;
}

export const HISTORY_LENGTH = 12;

export const BARS_TOOLTIP = 'Each bar is one check over the last 2 minutes; taller is slower, red got no answer';
export const NO_ACCOUNT_TEXT = 'No account yet, so there is no calling service to check.';

export function levelRank(level: Level): number {
  switch (level) {
    case 'bad':
      return 0;
    case 'fair':
      return 1;
    case 'unknown':
      return 2;
    default:
      return 3;
  }
}

export function pushSample(list: ProbeSample[] | null | undefined, sample: ProbeSample): ProbeSample[] {
  return [...(list ?? []), sample].slice(-HISTORY_LENGTH);
}

export function lossRatio(list: ProbeSample[]): number {
  if (list.length === 0) return 0;
  return list.filter((sample) => !sample.ok).length / list.length;
}

export function lastOkMs(list: ProbeSample[]): number | null {
  for (let i = list.length - 1; i >= 0; i--) {
    const sample = list[i]!;
    if (sample.ok) return sample.ms;
  }
  return null;
}

export function internetSummary(list: ProbeSample[]): QualitySummary {
  const n = list.length;
  if (n === 0) return { level: 'unknown', label: 'Checking', ms: null, loss: 0 };
  const loss = lossRatio(list);
  const last = list[n - 1]!;
  const lastTwoFailed = n === 1 ? !last.ok : !last.ok && !list[n - 2]!.ok;
  if (lastTwoFailed) return { level: 'bad', label: 'Offline', ms: null, loss };
  const times = list.filter((sample) => sample.ok).map((sample) => sample.ms ?? 0);
  const mean = times.length > 0 ? times.reduce((a, b) => a + b, 0) / times.length : 0;
  let jitter = 0;
  if (times.length >= 2) {
    let sum = 0;
    for (let i = 1; i < times.length; i++) sum += Math.abs(times[i]! - times[i - 1]!);
    jitter = sum / (times.length - 1);
  }
  const ms = lastOkMs(list);
  if (!last.ok || loss >= 0.15 || jitter > 80) return { level: 'fair', label: 'Unstable', ms, loss };
  if (mean > 250) return { level: 'fair', label: 'Slow', ms, loss };
  return { level: 'good', label: 'Good', ms, loss };
}

export function serviceSummary(
  state: RegistrationState,
  list: ProbeSample[],
  resolved: boolean,
  internetLevel: Level,
): QualitySummary {
  const n = list.length;
  const loss = lossRatio(list);
  const lastOk = n > 0 && list[n - 1]!.ok;
  const fresh = lastOk ? lastOkMs(list) : null;
  if (internetLevel === 'bad') return { level: 'unknown', label: 'No internet', ms: null, loss };
  switch (state) {
    case 'registered': {
      const anyOk = list.some((sample) => sample.ok);
      const lastThreeFailed = n >= 3 && list.slice(-3).every((sample) => !sample.ok);
      if (anyOk && lastThreeFailed) return { level: 'bad', label: 'Not responding', ms: null, loss };
      return { level: 'good', label: 'Connected', ms: fresh, loss };
    }
    case 'registering':
      return { level: 'fair', label: 'Connecting', ms: fresh, loss };
    case 'unregistered':
      return { level: 'unknown', label: 'Signed out', ms: fresh, loss };
    default:
      if (lastOk) return { level: 'bad', label: 'Sign-in failed', ms: fresh, loss };
      if (n > 0 && !resolved) return { level: 'bad', label: 'Server not found', ms: null, loss };
      return { level: 'bad', label: 'Unreachable', ms: null, loss };
  }
}

export function serviceCards(
  accounts: AccountConfig[],
  registrations: Record<string, RegistrationStatus>,
  services: Record<string, ProbeSample[]>,
  serviceInfo: Record<string, ServiceInfo>,
  internetLevel: Level,
): ServiceCard[] {
  return accounts.map((account) => {
    const id = accountId(account);
    const registration = registrations[id];
    const history = services[id] ?? [];
    const info = serviceInfo[id];
    return {
      name: accountName(account),
      server: info ? info.server : account.domain,
      reason: registration?.reason ?? null,
      history,
      summary: serviceSummary(registration?.state ?? 'unregistered', history, info ? info.resolved : true, internetLevel),
    };
  });
}

export function worstOf(cards: ServiceCard[]): ServiceCard | null {
  let worst: ServiceCard | null = null;
  for (const card of cards) {
    if (!worst || levelRank(card.summary.level) < levelRank(worst.summary.level)) worst = card;
  }
  return worst;
}

// A share as a whole percentage, halves rounded up.
export function percent(loss: number): number {
  return Math.floor(loss * 100 + 0.5);
}

export function connectionVerdict(internet: QualitySummary, cards: ServiceCard[]): string {
  if (internet.level === 'unknown') return 'Checking your connection…';
  if (internet.level === 'bad') {
    return 'Your internet connection is down. Check your Wi-Fi or network cable; calls cannot work until it is back.';
  }
  const bad = worstOf(cards.filter((card) => card.summary.level === 'bad'));
  if (bad) {
    const server = bad.server;
    let rest: string;
    if (bad.summary.label === 'Sign-in failed') {
      rest = `${server} is reachable but refused the sign-in. Check the account's username and password.`;
    } else if (bad.summary.label === 'Server not found') {
      rest = `the address ${server} does not exist. Check the account's domain.`;
    } else {
      rest = `${server} is not answering. The problem is with the service provider, not your connection.`;
    }
    return `Your internet is working, but ${rest}`;
  }
  if (internet.level === 'fair') {
    let x: string;
    if (internet.label === 'Slow') {
      x = 'slow';
    } else {
      const p = percent(internet.loss);
      x = p > 0 ? `unstable (${p}% of checks lost)` : 'unstable';
    }
    return `Your internet is ${x}, so calls may break up. The calling service itself is reachable.`;
  }
  if (cards.length > 0) {
    return cards.some((card) => card.summary.level !== 'good')
      ? 'Your internet is working. Waiting for the calling service…'
      : 'Everything is working: your internet and the calling service both respond.';
  }
  return 'Your internet is working. Add an account to check the calling service.';
}

export function statsLine(summary: QualitySummary): string {
  const pieces: string[] = [];
  if (summary.ms !== null) pieces.push(`${summary.ms} ms`);
  if (summary.loss > 0) pieces.push(`${percent(summary.loss)}% lost`);
  return pieces.length > 0 ? pieces.join(' · ') : ' ';
}

export function barHeight(sample: ProbeSample): number {
  if (!sample.ok) return 100;
  return Math.min(100, 25 + (sample.ms ?? 0) / 4);
}

// The 12 slots of a history row: empty stubs first, then the samples, oldest on the left.
export type BarSlot = { kind: 'empty' } | { kind: 'bar'; ok: boolean; height: number };

export function historyBars(list: ProbeSample[]): BarSlot[] {
  const samples = list.slice(-HISTORY_LENGTH);
  const slots: BarSlot[] = [];
  for (let i = samples.length; i < HISTORY_LENGTH; i++) slots.push({ kind: 'empty' });
  for (const sample of samples) slots.push({ kind: 'bar', ok: sample.ok, height: barHeight(sample) });
  return slots;
}

export interface Diagnostics {
  internet: QualitySummary;
  cards: ServiceCard[];
  worst: ServiceCard | null;
  verdict: string;
  allGood: boolean; // the verdict box is drawn in the accent colours
}

export function diagnostics(state: PageState): Diagnostics {
  const internet = internetSummary(state.netHistory.internet);
  const cards = serviceCards(state.accounts, state.registrations, state.netHistory.services, state.serviceInfo, internet.level);
  return {
    internet,
    cards,
    worst: worstOf(cards),
    verdict: connectionVerdict(internet, cards),
    allGood: internet.level === 'good' && cards.every((card) => card.summary.level === 'good'),
  };
}

// The status strip: the internet half and the service half.
export interface StatusStrip {
  internetLevel: Level;
  internetLabel: string;
  internetMs: string; // "<ms> ms", or empty when hidden
  serviceLevel: Level;
  serviceLabel: string;
  tooltip: string;
}

export function statusStrip(state: PageState): StatusStrip {
  const d = diagnostics(state);
  const showMs = d.internet.ms !== null && d.internet.label !== 'Unstable';
  return {
    internetLevel: d.internet.level,
    internetLabel: d.internet.label,
    internetMs: showMs ? `${d.internet.ms} ms` : '',
    serviceLevel: d.worst ? d.worst.summary.level : 'unknown',
    serviceLabel: d.worst ? d.worst.summary.label : 'No account',
    tooltip: d.verdict,
  };
}

// Applies one probe result to the histories and the server data.
export function applyProbeResult(state: PageState, result: NetProbeResult): void {
  const internet = pushSample(state.netHistory.internet, { ok: result.internet.reachable, ms: result.internet.ms });
  const services = { ...state.netHistory.services };
  const info = { ...state.serviceInfo };
  for (const service of result.services) {
    services[service.account] = pushSample(services[service.account], { ok: service.reachable, ms: service.ms });
    info[service.account] = { server: service.server, resolved: service.resolved };
  }
  state.netHistory = { internet, services };
  state.serviceInfo = info;
}

// Whether the internet came back in this run and the accounts need registering again.
export function needsReregister(state: PageState, wasBad: boolean, reachable: boolean): boolean {
  if (!wasBad || !reachable || state.calls.length > 0) return false;
  return state.accounts.some((account) => state.registrations[accountId(account)]?.state !== 'registered');
}

// One probe run. Runs never overlap: a run that finds one under way returns at once.
export async function runProbe(page: Page): Promise<void> {
  const state = page.state;
  if (state.checking) return;
  state.checking = true;
  try {
    const wasBad = internetSummary(state.netHistory.internet).level === 'bad';
    const result = await command<NetProbeResult>(page, 'net_probe');
    applyProbeResult(state, result);
    if (needsReregister(state, wasBad, result.internet.reachable)) await registerAllAccounts(page);
  } catch {
    // A failed run shows nothing; the next tick tries again.
  } finally {
    state.checking = false;
  }
}
