// The main page's recorder: service requests, connection steps and console output, kept in
// memory with secrets replaced, and published to the viewer over the broadcast channel.
import { CanceledError, type InternalAxiosRequestConfig } from 'axios';
import { setRequestRecorder, CANCELLED_TEXT, type DesktopHttpRequest, type DesktopHttpResponse, type RequestRecorder } from '../../api/desktopAdapter';
import { errorCode, errorText } from '../../desktop/bridge';
import type { DiagnosticStep } from '../../proxy/types';
import {
  MAX_CONSOLE,
  MAX_REQUESTS,
  MAX_STEPS,
  mergeRequest,
  parseMessage,
  putFirst,
  type ConsoleLevel,
  type ConsoleRecord,
  type DiagnosticsMessage,
  type ParsedBody,
  type RequestRecord,
  type RequestResult,
} from './protocol';
import { redactPairs, redactText, redactValue } from './redact';
import { serializeArgs } from './serialize';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const MAX_KNOWN_OPERATIONS = 100;

export interface ChannelLike {
  postMessage(data: string): void;
  close(): void;
  onmessage: ((event: { data: unknown }) => void) | null;
}

export interface RecorderEnv {
  channel: ChannelLike;
  uuid: () => string;
  /** Milliseconds for elapsed times. */
  clock: () => number;
  /** Wall-clock time for record times. */
  now: () => Date;
}

function header(headers: Record<string, unknown> | undefined, name: string): string {
  for (const [key, value] of Object.entries(headers ?? {})) {
    if (key.toLowerCase() === name) return Array.isArray(value) ? String(value[0] ?? '') : String(value ?? '');
  }
  return '';
}

/** JSON when the text parses as JSON, else the text under its content type; secrets replaced. */
export function parseBody(text: string | undefined, contentType: string): ParsedBody | undefined {
  if (text === undefined) return undefined;
  try {
    return { type: 'JSON', value: redactValue(JSON.parse(text)) };
  } catch {
    return { type: contentType || 'text', value: redactText(text) };
  }
}

function isCancellation(err: unknown, text: string): boolean {
  return err instanceof CanceledError || text === CANCELLED_TEXT || text === 'HTTP_CANCELLED' || errorCode(text) === 'HTTP_CANCELLED';
}

export function createRecorder(env: RecorderEnv) {
  const session = env.uuid();
  let sequence = 0;
  let epoch = 0;
  let requests: RequestRecord[] = [];
  let steps: DiagnosticStep[] = [];
  let consoleRecords: ConsoleRecord[] = [];
  let known: string[] = [];
  const started = new Map<string, { epoch: number; at: number }>();

  function post(message: Record<string, unknown>): void {
    try {
      env.channel.postMessage(JSON.stringify(message));
    } catch (err) {
      warnUnavailable(err);
    }
  }

  let warned = false;
  function warnUnavailable(err: unknown): void {
    if (warned) return;
    warned = true;
    original('warn')('[diagnostics] sync unavailable', err);
  }

  function publish(kind: DiagnosticsMessage['kind'], fields: Record<string, unknown> = {}): void {
    sequence += 1;
    post({ kind, session, sequence, ...fields });
  }

  function reset(): void {
    epoch += 1;
    requests = [];
    steps = [];
    consoleRecords = [];
    known = [];
    started.clear();
    publish('reset');
  }

  function clearConsole(): void {
    consoleRecords = [];
    publish('console-cleared');
  }

  const requestRecorder: RequestRecorder = {
    start(request: DesktopHttpRequest, config: InternalAxiosRequestConfig) {
      const url = new URL(request.url);
      const operationId = (config as { quenlarkOperationId?: unknown }).quenlarkOperationId;
      const record: RequestRecord = {
        id: request.requestId,
        time: env.now().toISOString(),
        method: request.method,
        path: url.pathname,
        elapsed: 0,
        result: 'pending',
        params: { query: redactPairs([...url.searchParams.entries()]) },
      };
      if (typeof operationId === 'string' && UUID.test(operationId)) record.operationId = operationId;
      const body = parseBody(request.body, header(request.headers, 'content-type'));
      if (body) record.params.body = body;
      started.set(request.requestId, { epoch, at: env.clock() });
      requests = putFirst(requests, record, MAX_REQUESTS);
      publish('request', { record });
    },
    finish(requestId: string, outcome: { response?: DesktopHttpResponse; error?: unknown }) {
      const begun = started.get(requestId);
      started.delete(requestId);
      if (!begun || begun.epoch !== epoch) return;
      const held = requests.find((r) => r.id === requestId);
      if (!held) return;
      const patch: Partial<RequestRecord> = { elapsed: Math.round(env.clock() - begun.at) };
      if (outcome.response) {
        const answer = outcome.response;
        const status = Number(answer.status) || 0;
        const parsed = parseBody(typeof answer.body === 'string' ? answer.body : '', header(answer.headers, 'content-type'));
        patch.status = status;
        patch.responseType = parsed?.type;
        patch.response = parsed?.value;
        const code = (parsed?.value as { code?: unknown } | null)?.code;
        patch.result =
          status >= 400
            ? 'http-error'
            : parsed?.type === 'JSON' && parsed.value && typeof parsed.value === 'object' && typeof code === 'number' && code !== 0
              ? 'business-error'
              : 'success';
      } else if (held.result === 'pending') {
        const text = errorText(outcome.error);
        const result: RequestResult = isCancellation(outcome.error, text)
          ? 'cancelled'
          : errorCode(text) === 'BUSINESS_API_TIMEOUT'
            ? 'timeout'
            : 'failed';
        patch.result = result;
        patch.errorCode = errorCode(text) || result;
      }
      const record = { ...held, ...patch };
      requests = mergeRequest(requests, record);
      publish('request', { record });
    },
  };

  function recordStep(step: DiagnosticStep): void {
    if (step.source === 'renderer' && step.outcome === 'started' && !known.includes(step.operationId)) {
      known = [...known, step.operationId].slice(-MAX_KNOWN_OPERATIONS);
    }
    if (!known.includes(step.operationId)) return;
    const record = { ...step };
    steps = putFirst(steps, record, MAX_STEPS);
    publish('step', { record });
  }

  let recording = false;
  function recordConsole(level: ConsoleLevel, source: ConsoleRecord['source'], args: unknown[], location?: string): void {
    // Anything logged while a record is made (a failing serialiser, a channel warning) is dropped.
    if (recording) return;
    recording = true;
    try {
      const record: ConsoleRecord = { id: env.uuid(), time: env.now().toISOString(), level, source, args: serializeArgs(args) };
      if (location) record.location = location;
      consoleRecords = putFirst(consoleRecords, record, MAX_CONSOLE);
      publish('console', { record });
    } catch {
      // Recording never disturbs the page.
    } finally {
      recording = false;
    }
  }

  env.channel.onmessage = (event) => {
    const message = parseMessage(event.data);
    if (!message) return;
    if (message.kind === 'snapshot-request') {
      post({ kind: 'snapshot', session, sequence, requests, steps, console: consoleRecords });
    } else if (message.kind === 'clear-request') {
      reset();
    } else if (message.kind === 'clear-console-request') {
      clearConsole();
    }
  };

  publish('reset');

  return {
    session,
    requestRecorder,
    recordStep,
    recordConsole,
    reset,
    clearConsole,
    lists: () => ({ requests, steps, console: consoleRecords }),
    close: () => env.channel.close(),
  };
}

export type Recorder = ReturnType<typeof createRecorder>;

// The console methods as they were before the recorder wrapped them.
const originals = new Map<ConsoleLevel, (...args: unknown[]) => void>();
function original(level: ConsoleLevel): (...args: unknown[]) => void {
  return originals.get(level) ?? console[level].bind(console);
}

const OWN_FILE = (() => {
  try {
    return new URL(import.meta.url).pathname.split('/').pop() ?? '';
  } catch {
    return '';
  }
})();

/** The first stack frame outside the recorder, as "file:line:column" or the frame's text. */
function callerLocation(stack: string | undefined): string | undefined {
  const frames = (stack ?? '').split('\n').slice(1).map((l) => l.trim()).filter(Boolean);
  const frame = frames.find((f) => !OWN_FILE || !f.includes(OWN_FILE));
  if (!frame) return undefined;
  const m = /\(?((?:https?|quenlark[\w-]*|file):\/\/[^\s()]+?:\d+:\d+)\)?$/.exec(frame);
  return m ? m[1] : frame.replace(/^at\s+/, '');
}

/** Wraps the console and listens for uncaught errors; answers the undo. */
export function captureConsole(recorder: Recorder, target: Window = window): () => void {
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
    const previous = console[level];
    originals.set(level, previous.bind(console));
    console[level] = function recorderConsole(...args: unknown[]) {
      previous.apply(console, args);
      recorder.recordConsole(level, 'console', args, callerLocation(new Error().stack));
    };
  }
  const onError = (event: ErrorEvent) => {
    const where = event.filename ? `${event.filename}:${event.lineno}:${event.colno}` : undefined;
    recorder.recordConsole('error', 'error', [event.error ?? event.message], where);
  };
  const onRejection = (event: PromiseRejectionEvent) => recorder.recordConsole('error', 'unhandledrejection', [event.reason]);
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    for (const [level, fn] of originals) console[level] = fn;
    originals.clear();
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}

let active: Recorder | null = null;

/** The page's recorder, when diagnostics are on with the role "main". */
export function activeRecorder(): Recorder | null {
  return active;
}

export function startRecorder(channelName: string): Recorder {
  if (active) return active;
  const channel = new BroadcastChannel(channelName) as unknown as ChannelLike;
  const recorder = createRecorder({
    channel,
    uuid: () => crypto.randomUUID(),
    clock: () => performance.now(),
    now: () => new Date(),
  });
  active = recorder;
  setRequestRecorder(recorder.requestRecorder);
  const release = captureConsole(recorder);
  window.addEventListener('pagehide', (event) => {
    if (event.persisted) return;
    release();
    setRequestRecorder(null);
    recorder.close();
  });
  return recorder;
}
