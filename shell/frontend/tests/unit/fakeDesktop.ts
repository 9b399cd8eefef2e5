import { DESKTOP_RUNTIME, redetectForTest } from '../../src/desktop/bridge';

export interface Call {
  channel: string;
  args: unknown[];
}

type Handler = (...args: any[]) => unknown;

/** A bridge object like the shell's, answering channels from a table the test fills in. */
export function installFakeDesktop(answers: Record<string, Handler> = {}) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<Handler>>();
  const api = {
    protocolVersion: 1,
    runtime: DESKTOP_RUNTIME,
    send(channel: string, ...args: unknown[]) {
      calls.push({ channel, args });
      const answer = answers[channel];
      if (!answer) return Promise.reject('NATIVE_UNSUPPORTED');
      try {
        return Promise.resolve(answer(...args));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    on(event: string, handler: Handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      const dispose = (() => void listeners.get(event)!.delete(handler)) as (() => void) & { ready: Promise<void> };
      dispose.ready = Promise.resolve();
      return dispose;
    },
  };
  Object.defineProperty(window, 'desktopAPI', { value: Object.freeze(api), configurable: true });
  redetectForTest();
  return {
    calls,
    answers,
    emit(event: string, ...payload: unknown[]) {
      for (const h of listeners.get(event) ?? []) h(...payload);
    },
    channels: () => calls.map((c) => c.channel),
  };
}

export function removeFakeDesktop(): void {
  delete (window as any).desktopAPI;
  redetectForTest();
}

/** A promise with its settle functions, for answers the test releases itself. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
