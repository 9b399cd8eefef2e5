// Records and messages of the diagnostics channel, their shape check, and the viewer's side
// of the protocol. Recorder ids and sequences let the viewer drop stale or repeated messages
// and recover from missed ones by asking for a snapshot.
import type { DiagnosticStep } from '../../proxy/types';
import { isRecord } from '../../utils/records';

export const MAX_REQUESTS = 100;
export const MAX_STEPS = 500;
export const MAX_CONSOLE = 500;

export type RequestResult = 'pending' | 'success' | 'http-error' | 'business-error' | 'cancelled' | 'timeout' | 'failed';

export interface ParsedBody {
  type: string;
  value: unknown;
}

export interface RequestRecord {
  id: string;
  operationId?: string;
  time: string;
  method: string;
  path: string;
  elapsed: number;
  result: RequestResult | string;
  params: { query: Array<[string, string]>; body?: ParsedBody };
  status?: number;
  responseType?: string;
  response?: unknown;
  errorCode?: string;
}

export const LEVELS = ['log', 'info', 'warn', 'error', 'debug'] as const;
export type ConsoleLevel = (typeof LEVELS)[number];
const SOURCES = ['console', 'error', 'unhandledrejection'];

export interface ConsoleRecord {
  id: string;
  time: string;
  level: ConsoleLevel;
  source: 'console' | 'error' | 'unhandledrejection';
  args: unknown[];
  location?: string;
}

export type StepRecord = DiagnosticStep;

export type DiagnosticsMessage =
  | { kind: 'snapshot-request' }
  | { kind: 'clear-request' }
  | { kind: 'clear-console-request' }
  | { kind: 'reset'; session: string; sequence: number }
  | { kind: 'console-cleared'; session: string; sequence: number }
  | { kind: 'console'; session: string; sequence: number; record: ConsoleRecord }
  | { kind: 'request'; session: string; sequence: number; record: RequestRecord }
  | { kind: 'step'; session: string; sequence: number; record: StepRecord }
  | { kind: 'snapshot'; session: string; sequence: number; requests: RequestRecord[]; steps: StepRecord[]; console: ConsoleRecord[] };

const isText = (v: unknown): v is string => typeof v === 'string';
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function isRequestRecord(r: unknown): r is RequestRecord {
  return isRecord(r) && isText(r.id) && isText(r.method) && isText(r.path) && isText(r.time) && isNumber(r.elapsed) && isText(r.result);
}

export function isStepRecord(r: unknown): r is StepRecord {
  return isRecord(r) && isText(r.operationId) && isText(r.source) && isText(r.stage) && isText(r.outcome) && isNumber(r.elapsedMs);
}

export function isConsoleRecord(r: unknown): r is ConsoleRecord {
  return (
    isRecord(r) &&
    isText(r.id) &&
    isText(r.time) &&
    (LEVELS as readonly string[]).includes(r.level) &&
    SOURCES.includes(r.source) &&
    Array.isArray(r.args) &&
    r.args.length <= 100 &&
    (r.location === undefined || isText(r.location))
  );
}

const listOf = <T>(v: unknown, max: number, check: (r: unknown) => r is T): v is T[] =>
  Array.isArray(v) && v.length <= max && v.every(check);

/** The message in a channel text, or null for anything that fails the shape check. */
export function parseMessage(data: unknown): DiagnosticsMessage | null {
  if (typeof data !== 'string') return null;
  let m: any;
  try {
    m = JSON.parse(data);
  } catch {
    return null;
  }
  if (!isRecord(m) || !isText(m.kind)) return null;
  if (m.kind === 'snapshot-request' || m.kind === 'clear-request' || m.kind === 'clear-console-request') return { kind: m.kind };
  if (!isText(m.session) || !isNumber(m.sequence)) return null;
  switch (m.kind) {
    case 'reset':
    case 'console-cleared':
      return m as DiagnosticsMessage;
    case 'console':
      return isConsoleRecord(m.record) ? (m as DiagnosticsMessage) : null;
    case 'request':
      return isRequestRecord(m.record) ? (m as DiagnosticsMessage) : null;
    case 'step':
      return isStepRecord(m.record) ? (m as DiagnosticsMessage) : null;
    case 'snapshot':
      return listOf(m.requests, MAX_REQUESTS, isRequestRecord) &&
        listOf(m.steps, MAX_STEPS, isStepRecord) &&
        listOf(m.console, MAX_CONSOLE, isConsoleRecord)
        ? (m as DiagnosticsMessage)
        : null;
  }
  return null;
}

/** Puts a record first and cuts the list. */
export function putFirst<T>(list: T[], record: T, max: number): T[] {
  return [record, ...list].slice(0, max);
}

/** Replaces the record with the same id in place, or puts it first. */
export function mergeRequest(list: RequestRecord[], record: RequestRecord): RequestRecord[] {
  const at = list.findIndex((r) => r.id === record.id);
  if (at < 0) return putFirst(list, record, MAX_REQUESTS);
  const next = list.slice();
  next[at] = { ...next[at], ...record };
  return next;
}

export interface ViewerData {
  requests: RequestRecord[];
  steps: StepRecord[];
  console: ConsoleRecord[];
}

/** The viewer's copy: applies channel messages and says when it must ask for a snapshot. */
export function createViewerSync(data: ViewerData, askSnapshot: () => void) {
  let session: string | null = null;
  let sequence = -1;

  function receive(message: DiagnosticsMessage): void {
    switch (message.kind) {
      case 'snapshot-request':
      case 'clear-request':
      case 'clear-console-request':
        return;
      case 'snapshot':
        if (message.session === session && message.sequence < sequence) return;
        session = message.session;
        sequence = message.sequence;
        data.requests = message.requests;
        data.steps = message.steps;
        data.console = message.console;
        return;
      case 'reset':
        session = message.session;
        sequence = message.sequence;
        data.requests = [];
        data.steps = [];
        data.console = [];
        askSnapshot();
        return;
    }
    if (message.session !== session) {
      askSnapshot();
      return;
    }
    if (message.sequence <= sequence) return;
    sequence = message.sequence;
    switch (message.kind) {
      case 'console-cleared':
        data.console = [];
        return;
      case 'console':
        data.console = putFirst(data.console, message.record, MAX_CONSOLE);
        return;
      case 'step':
        data.steps = putFirst(data.steps, message.record, MAX_STEPS);
        return;
      case 'request':
        data.requests = mergeRequest(data.requests, message.record);
        return;
    }
  }

  return { receive, held: () => ({ session, sequence }) };
}
