// The outside slider captcha in front of phone codes. Its loader is injected on demand; the
// provider answers one verification text per solved puzzle.
import { CAPTCHA_PREFIX, CAPTCHA_SCRIPT_URL } from '../../config';

const LOAD_TIMEOUT_MS = 15000;
const INIT_TIMEOUT_MS = 15000;

export type StageReporter = (stage: string, outcome: 'started' | 'succeeded' | 'failed', elapsedMs?: number) => void;

export interface CaptchaOptions {
  sceneId: string;
  encryptedSceneId: string;
  language: 'cn' | 'en';
  signal?: AbortSignal;
  report?: StageReporter;
  scriptUrl?: string;
  /** When the user clicked for a code; the popup stage is measured from there. */
  clickedAt?: number;
}

interface CaptchaInstance {
  show?(): void;
  destroyCaptcha?(): void;
}

type Win = Window & { initAliyunCaptcha?: (options: Record<string, unknown>) => void; AliyunCaptchaConfig?: unknown };

let pending: Promise<void> | null = null;
let open = false;

function win(): Win {
  return window as Win;
}

/** Loads the provider's script once; a failed load is forgotten so the next call tries again. */
export function loadCaptcha(report: StageReporter = () => undefined, scriptUrl = CAPTCHA_SCRIPT_URL): Promise<void> {
  if (typeof win().initAliyunCaptcha === 'function') return Promise.resolve();
  if (pending) return pending;
  const began = performance.now();
  report('phone-captcha-sdk-load', 'started');
  pending = new Promise<void>((resolve, reject) => {
    win().AliyunCaptchaConfig = { region: 'cn', prefix: CAPTCHA_PREFIX };
    const script = document.createElement('script');
    const timer = setTimeout(() => fail(new Error('captcha script timed out')), LOAD_TIMEOUT_MS);
    function fail(err: Error) {
      clearTimeout(timer);
      script.remove();
      reject(err);
    }
    script.src = scriptUrl;
    script.async = true;
    script.onerror = () => fail(new Error('captcha script failed'));
    script.onload = () => {
      clearTimeout(timer);
      if (typeof win().initAliyunCaptcha === 'function') resolve();
      else fail(new Error('captcha entry missing'));
    };
    document.head.appendChild(script);
  }).then(
    () => report('phone-captcha-sdk-load', 'succeeded', performance.now() - began),
    (err) => {
      pending = null;
      report('phone-captcha-sdk-load', 'failed', performance.now() - began);
      throw err;
    },
  );
  return pending;
}

/** Shows the puzzle; answers the verification text, or null when closed or cancelled. */
export async function runCaptcha(options: CaptchaOptions): Promise<string | null> {
  const report = options.report ?? (() => undefined);
  if (open) throw new Error('captcha already open');
  open = true;
  const waitBegan = performance.now();
  const popupBegan = options.clickedAt ?? waitBegan;
  try {
    report('phone-captcha-sdk-wait', 'started');
    // A cancelled request stops waiting at once, so it does not hold the puzzle for the next one.
    if (!(await untilLoadedOrAborted(loadCaptcha(report, options.scriptUrl), options.signal))) return null;
    report('phone-captcha-sdk-wait', 'succeeded', performance.now() - waitBegan);
    return await present(options, report, popupBegan);
  } finally {
    open = false;
  }
}

/** True once loaded; false as soon as the signal aborts. */
function untilLoadedOrAborted(load: Promise<void>, signal?: AbortSignal): Promise<boolean> {
  if (!signal) return load.then(() => true);
  if (signal.aborted) {
    load.catch(() => undefined);
    return Promise.resolve(false);
  }
  return new Promise<boolean>((resolve, reject) => {
    const onAbort = () => resolve(false);
    signal.addEventListener('abort', onAbort, { once: true });
    load.then(
      () => {
        signal.removeEventListener('abort', onAbort);
        resolve(!signal.aborted);
      },
      (err) => {
        signal.removeEventListener('abort', onAbort);
        if (signal.aborted) resolve(false);
        else reject(err);
      },
    );
  });
}

function present(options: CaptchaOptions, report: StageReporter, popupBegan: number): Promise<string | null> {
  return new Promise<string | null>((resolve, reject) => {
    const holder = document.createElement('div');
    const button = document.createElement('button');
    holder.id = `quenlark-captcha-${Date.now()}`;
    button.id = `${holder.id}-button`;
    holder.hidden = true;
    button.hidden = true;
    document.body.append(holder, button);
    let instance: CaptchaInstance | null = null;
    let shownAt = 0;
    let done = false;
    const initBegan = performance.now();
    report('phone-captcha-initialization', 'started');
    const initTimer = setTimeout(() => finish(new Error('captcha initialization timed out')), INIT_TIMEOUT_MS);

    function finish(result: string | null | Error) {
      if (done) return;
      done = true;
      clearTimeout(initTimer);
      options.signal?.removeEventListener('abort', cancel);
      if (shownAt) report('phone-captcha-interaction', result instanceof Error ? 'failed' : 'succeeded', performance.now() - shownAt);
      try {
        instance?.destroyCaptcha?.();
      } catch {
        // The provider's teardown failing leaves nothing of ours behind.
      }
      holder.remove();
      button.remove();
      if (result instanceof Error) reject(result);
      else resolve(result);
    }
    function cancel() {
      finish(null);
    }
    options.signal?.addEventListener('abort', cancel);

    try {
      win().initAliyunCaptcha!({
        SceneId: options.sceneId,
        EncryptedSceneId: options.encryptedSceneId,
        prefix: CAPTCHA_PREFIX,
        mode: 'popup',
        element: `#${holder.id}`,
        button: `#${button.id}`,
        language: options.language,
        slideStyle: { width: 360, height: 40 },
        success: (param: unknown) => {
          if (typeof param === 'string' && param.trim()) finish(param);
          else finish(new Error('captcha answered a blank result'));
        },
        fail: () => undefined,
        onClose: () => finish(null),
        getInstance: (handed: CaptchaInstance) => {
          if (done) return;
          instance = handed;
          clearTimeout(initTimer);
          report('phone-captcha-initialization', 'succeeded', performance.now() - initBegan);
          report('phone-captcha-presentation', 'started');
          handed.show?.();
          shownAt = performance.now();
          report('phone-captcha-presentation', 'succeeded');
          report('phone-captcha-popup', 'succeeded', shownAt - popupBegan);
        },
      });
    } catch (err) {
      report('phone-captcha-initialization', 'failed', performance.now() - initBegan);
      finish(err instanceof Error ? err : new Error(String(err)));
    }
  });
}

/** Tests only: forget a pending load and an open puzzle. */
export function resetCaptchaForTest(): void {
  pending = null;
  open = false;
}
