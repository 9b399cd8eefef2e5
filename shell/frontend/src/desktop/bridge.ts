// The page's only door to the shell. Everything that talks to `desktopAPI` goes through here.

export const DESKTOP_PROTOCOL_VERSION = 1;
// Must equal the runtime word that the shell's bridge script publishes.
export const DESKTOP_RUNTIME = 'webkit';

export type DesktopDisposer = (() => void) & { ready: Promise<unknown> };

interface DesktopAPI {
  protocolVersion: number;
  runtime: string;
  send(channel: string, ...args: unknown[]): Promise<unknown>;
  on(event: string, handler: (...args: any[]) => void): DesktopDisposer;
}

/** An error that came back from the shell or the native host: "CODE" or "CODE: details". */
export class DesktopError extends Error {
  readonly code: string;
  constructor(text: string) {
    super(text);
    this.name = 'DesktopError';
    this.code = errorCode(text);
  }
}

const CODE = /^[A-Z][A-Z0-9_]{1,79}$/;

/** The code part of an error text, or "" when the text does not start with one. */
export function errorCode(text: string): string {
  const head = text.split(':', 1)[0].trim();
  return CODE.test(head) ? head : '';
}

/** The text of any failure value, as pages compare it by substring. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && 'message' in err) return String((err as any).message);
  return String(err);
}

function detect(target: unknown): DesktopAPI | null {
  const api = (target as { desktopAPI?: DesktopAPI } | undefined)?.desktopAPI;
  if (api === undefined || api === null) return null;
  if (api.protocolVersion !== DESKTOP_PROTOCOL_VERSION || api.runtime !== DESKTOP_RUNTIME) {
    throw new Error('DESKTOP_PROTOCOL_MISMATCH');
  }
  return api;
}

let api = detect(typeof window === 'undefined' ? undefined : window);

/** Whether the page runs inside the shell; fixed when the page loads. */
export function isDesktop(): boolean {
  return api !== null;
}

/** Tests only: look at the window again (the flag is otherwise fixed at load). */
export function redetectForTest(): void {
  api = detect(window);
}

export async function send<T = unknown>(channel: string, ...args: unknown[]): Promise<T> {
  if (!api) throw new DesktopError('DESKTOP_UNAVAILABLE');
  try {
    return (await api.send(channel, ...args)) as T;
  } catch (err) {
    throw err instanceof DesktopError ? err : new DesktopError(errorText(err));
  }
}

/** Subscribes to a page event; off the desktop nothing is ever delivered. */
export function on(event: string, handler: (...args: any[]) => void): DesktopDisposer {
  if (!api) {
    const noop = (() => undefined) as DesktopDisposer;
    noop.ready = Promise.resolve();
    return noop;
  }
  return api.on(event, handler);
}

export interface Revisioned {
  revision?: number;
  status?: string;
}

/**
 * The revision rule for records the native host pushes: a record replaces the held one unless
 * its revision is lower. An error record without a revision (the shell's own failed-quit state)
 * is always taken, keeping the held revision, so such a failure is never hidden.
 */
export function nextByRevision<T extends Revisioned>(held: T, incoming: T): T | null {
  if (incoming.revision === undefined && incoming.status === 'error') {
    return held.revision === undefined ? incoming : { ...incoming, revision: held.revision };
  }
  return (incoming.revision ?? 0) >= (held.revision ?? 0) ? incoming : null;
}

/**
 * Mirrors a pushed record: subscribe first, wait until the subscription stands, then ask for the
 * current record, and apply both through the revision rule so nothing between them is lost.
 */
export function mirrorState<T extends Revisioned>(options: {
  event: string;
  fetch: () => Promise<T>;
  held: () => T;
  apply: (next: T) => void;
  onFetchError?: (err: unknown) => void;
}): DesktopDisposer {
  const take = (incoming: T) => {
    if (!incoming || typeof incoming !== 'object') return;
    const next = nextByRevision(options.held(), incoming);
    if (next) options.apply(next);
  };
  const dispose = on(options.event, take);
  const fetched = Promise.resolve(dispose.ready)
    .then(() => options.fetch())
    .then(take, (err) => options.onFetchError?.(err));
  const out = (() => dispose()) as DesktopDisposer;
  out.ready = fetched;
  return out;
}
