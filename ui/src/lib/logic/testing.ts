// Test doubles for the bridge and the clock. Used only by the *.test.ts files.

import type { Bridge } from './bridge';
import type { Clock } from './clock';
import { createPage, type Page, type PageState } from './state';
import type { AccountConfig, Settings } from './types';

export interface Invocation {
  command: string;
  args: Record<string, unknown> | undefined;
}

type Answer = unknown | ((args: Record<string, unknown> | undefined) => unknown);

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

// A bridge that records every command and answers from a table: `answer` gives the value (or a
// function of the arguments), `rejects` the error text, and `hold` keeps a command unanswered
// until the test settles it. The last of the three given for a command applies.
export class FakeBridge implements Bridge {
  readonly invocations: Invocation[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly rejections = new Map<string, string>();
  private readonly held = new Set<string>();
  readonly pending: Array<Invocation & Pending> = [];
  readonly handlers = new Map<string, Array<(payload: unknown) => void>>();
  readonly unlistened: string[] = [];
  private readonly heldListens = new Map<string, () => void>();
  private readonly refusedListens = new Set<string>();
  private readonly heldListenNames = new Set<string>();
  readonly listenOrder: string[] = [];

  answer(command: string, value: Answer): this {
    this.answers.set(command, value);
    this.rejections.delete(command);
    this.held.delete(command);
    return this;
  }

  rejects(command: string, text: string): this {
    this.rejections.set(command, text);
    this.held.delete(command);
    return this;
  }

  hold(command: string): this {
    this.held.add(command);
    return this;
  }

  holdListen(event: string): this {
    this.heldListenNames.add(event);
    return this;
  }

  refuseListen(event: string): this {
    this.refusedListens.add(event);
    return this;
  }

  confirmListen(event: string): void {
    const pending = this.heldListens.get(event);
    if (!pending) throw new Error(`no held subscription for ${event}`);
    this.heldListens.delete(event);
    pending();
  }

  commands(): string[] {
    return this.invocations.map((invocation) => invocation.command);
  }

  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
    const invocation: Invocation = { command, args };
    this.invocations.push(invocation);
    if (this.held.has(command)) {
      return new Promise<T>((resolve, reject) => {
        this.pending.push({ ...invocation, resolve: resolve as (value: unknown) => void, reject });
      });
    }
    const rejection = this.rejections.get(command);
    if (rejection !== undefined) return Promise.reject(rejection);
    const answer = this.answers.get(command);
    const value = typeof answer === 'function' ? (answer as (a: typeof args) => unknown)(args) : answer;
    return Promise.resolve((value === undefined ? null : value) as T);
  }

  // Settles the oldest held invocation of a command.
  settle(command: string, outcome: { value?: unknown; reject?: string }): void {
    const index = this.pending.findIndex((pending) => pending.command === command);
    if (index < 0) throw new Error(`no held ${command}`);
    const [pending] = this.pending.splice(index, 1);
    if (outcome.reject !== undefined) pending!.reject(outcome.reject);
    else pending!.resolve(outcome.value ?? null);
  }

  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
    this.listenOrder.push(event);
    if (this.refusedListens.has(event)) return Promise.reject(`cannot listen to ${event}`);
    const subscribe = () => {
      const list = this.handlers.get(event) ?? [];
      list.push(handler as (payload: unknown) => void);
      this.handlers.set(event, list);
    };
    const unlisten = () => {
      this.unlistened.push(event);
      const list = this.handlers.get(event) ?? [];
      this.handlers.set(
        event,
        list.filter((h) => h !== handler),
      );
    };
    if (this.heldListenNames.has(event)) {
      // Delivery starts with the request; only the confirmation waits.
      subscribe();
      return new Promise((resolve) => {
        this.heldListens.set(event, () => resolve(unlisten));
      });
    }
    subscribe();
    return Promise.resolve(unlisten);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  }
}

// A clock that moves only when told to, running due timer callbacks in time order.
export class FakeClock implements Clock {
  private time: number;
  private nextHandle = 1;
  readonly timers = new Map<number, { tick: () => void; ms: number; due: number; once: boolean }>();

  constructor(start = Date.UTC(2026, 2, 5, 14, 7, 9)) {
    this.time = start;
  }

  now(): number {
    return this.time;
  }

  setInterval(tick: () => void, ms: number): unknown {
    const handle = this.nextHandle++;
    this.timers.set(handle, { tick, ms, due: this.time + ms, once: false });
    return handle;
  }

  clearInterval(handle: unknown): void {
    this.timers.delete(handle as number);
  }

  setTimeout(run: () => void, ms: number): unknown {
    const handle = this.nextHandle++;
    this.timers.set(handle, { tick: run, ms, due: this.time + Math.max(0, ms), once: true });
    return handle;
  }

  clearTimeout(handle: unknown): void {
    this.timers.delete(handle as number);
  }

  advance(ms: number): void {
    const end = this.time + ms;
    for (;;) {
      let next: [number, { tick: () => void; ms: number; due: number; once: boolean }] | null = null;
      for (const entry of this.timers) {
        if (entry[1].due <= end && (!next || entry[1].due < next[1].due)) next = entry;
      }
      if (!next) break;
      const [handle, timer] = next;
      this.time = timer.due;
      if (timer.once) this.timers.delete(handle);
      else timer.due += timer.ms;
      timer.tick();
    }
    this.time = end;
  }

  // The machine sleeps: the wall clock moves on while pending timers stand still, as the
  // system's timers do over a suspend. Nothing runs.
  sleep(ms: number): void {
    this.time += ms;
    for (const timer of this.timers.values()) timer.due += ms;
  }
}

// Lets every settled promise run its continuations.
export async function flush(): Promise<void> {
  for (let i = 0; i < 100; i++) await Promise.resolve();
}

export function makePage(options: { bridge?: FakeBridge | null; clock?: FakeClock; state?: Partial<PageState>; timeZone?: string; locale?: string } = {}): {
  page: Page;
  bridge: FakeBridge;
  clock: FakeClock;
} {
  const bridge = options.bridge === undefined ? new FakeBridge() : options.bridge;
  const clock = options.clock ?? new FakeClock();
  const extra: { timeZone?: string; locale?: string } = {};
  if (options.timeZone !== undefined) extra.timeZone = options.timeZone;
  if (options.locale !== undefined) extra.locale = options.locale;
  const page = createPage(bridge, clock, extra);
  Object.assign(page.state, options.state ?? {});
  return { page, bridge: bridge ?? new FakeBridge(), clock };
}

// The commands the page runs, in order, to load everything (with one account to register).
export const LOAD_ORDER = [
  'settings_get',
  'call_log_get',
  'contacts_get',
  'messages_get',
  'pending_dial_take',
  'accounts_get',
  'sip_register',
  'app_version',
  'update_check',
];

export function account(username: string, domain: string, extra: Partial<AccountConfig> = {}): AccountConfig {
  return { displayName: '', username, domain, transport: 'udp', mediaEncryption: 'disabled', password: '', ...extra };
}

export const SETTINGS: Settings = {
  micDevice: null,
  speakerDevice: null,
  ringDevice: null,
  micVolume: 1,
  speakerVolume: 1,
  alwaysOnTop: false,
  runAtStartup: false,
  verifyTls: false,
  stunServer: '',
  ice: false,
  codecs: [],
  ringtone: null,
  presence: false,
  handleLinks: false,
  shortcuts: [],
};
