import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadCaptcha, resetCaptchaForTest, runCaptcha } from '../../src/pages/login/captcha';

// A loopback address that is never fetched (the test document loads no scripts).
const LOADER = 'http://127.0.0.1:9/captcha-loader.js';

type Init = (options: Record<string, any>) => void;

function loaderScripts(): HTMLScriptElement[] {
  return [...document.querySelectorAll<HTMLScriptElement>(`script[src="${LOADER}"]`)];
}

/** Lets the pending loader script "arrive", defining the provider's entry as it would. */
function arrive(init: Init | undefined) {
  (window as any).initAliyunCaptcha = init;
  loaderScripts().at(-1)!.dispatchEvent(new Event('load'));
}

beforeEach(() => {
  resetCaptchaForTest();
  delete (window as any).initAliyunCaptcha;
  for (const s of loaderScripts()) s.remove();
});
afterEach(() => vi.useRealTimers());

describe('captcha', () => {
  it('forgets a failed load so the next attempt loads again', async () => {
    vi.useFakeTimers();
    const stages: string[] = [];
    const first = loadCaptcha((stage, outcome) => stages.push(`${stage}:${outcome}`), LOADER);
    expect(loadCaptcha(undefined, LOADER)).toBe(first);
    vi.advanceTimersByTime(15000);
    await expect(first).rejects.toThrow('timed out');
    expect(loaderScripts()).toHaveLength(0);
    expect(stages).toEqual(['phone-captcha-sdk-load:started', 'phone-captcha-sdk-load:failed']);

    const second = loadCaptcha(undefined, LOADER);
    arrive(undefined);
    await expect(second).rejects.toThrow('entry missing');

    const third = loadCaptcha(undefined, LOADER);
    arrive(() => undefined);
    await expect(third).resolves.toBeUndefined();
    expect((window as any).AliyunCaptchaConfig).toMatchObject({ region: 'cn' });
  });

  it('answers the solved text, nothing when closed, and refuses a second open puzzle', async () => {
    let behave: (o: Record<string, any>) => void = () => undefined;
    const show = vi.fn();
    const seen: Array<Record<string, any>> = [];
    const init: Init = (o) => {
      seen.push(o);
      o.getInstance({ show });
      behave(o);
    };
    (window as any).initAliyunCaptcha = init;
    const options = { sceneId: 's', encryptedSceneId: 'e', language: 'en' as const, scriptUrl: LOADER };

    behave = (o) => o.success('solved-text');
    await expect(runCaptcha(options)).resolves.toBe('solved-text');
    expect(show).toHaveBeenCalledOnce();
    expect(seen[0]).toMatchObject({ SceneId: 's', EncryptedSceneId: 'e', language: 'en', mode: 'popup', slideStyle: { width: 360, height: 40 } });

    behave = (o) => o.onClose();
    await expect(runCaptcha(options)).resolves.toBeNull();

    behave = (o) => o.success('  ');
    await expect(runCaptcha(options)).rejects.toThrow('blank');

    behave = () => undefined;
    const abort = new AbortController();
    const open = runCaptcha({ ...options, signal: abort.signal });
    await expect(runCaptcha(options)).rejects.toThrow('already open');
    abort.abort();
    await expect(open).resolves.toBeNull();
    expect(document.querySelectorAll('[id^="quenlark-captcha-"]')).toHaveLength(0);
  });

  it('a request cancelled while the loader is still on its way frees the puzzle for the next one', async () => {
    const options = { sceneId: 's', encryptedSceneId: 'e', language: 'cn' as const, scriptUrl: LOADER };
    const abort = new AbortController();
    const first = runCaptcha({ ...options, signal: abort.signal });
    // Changing the phone cancels the first request before the slow loader arrives.
    abort.abort();
    await expect(first).resolves.toBeNull();

    const show = vi.fn();
    const second = runCaptcha(options);
    arrive((o) => {
      o.getInstance({ show });
      o.success('solved-text');
    });
    await expect(second).resolves.toBe('solved-text');
    expect(show).toHaveBeenCalledOnce();
  });

  it('measures the popup stage from the click that asked for the code, not from the puzzle call', async () => {
    const reports: Array<[string, string, number | undefined]> = [];
    (window as any).initAliyunCaptcha = (o: Record<string, any>) => {
      o.getInstance({ show: () => undefined });
      o.success('solved-text');
    };
    // The click happened 5 s earlier, spent on the captcha configuration request.
    const clickedAt = performance.now() - 5000;
    await runCaptcha({
      sceneId: 's',
      encryptedSceneId: 'e',
      language: 'cn',
      scriptUrl: LOADER,
      clickedAt,
      report: (stage, outcome, elapsed) => reports.push([stage, outcome, elapsed]),
    });
    const popup = reports.find(([stage]) => stage === 'phone-captcha-popup');
    expect(popup?.[1]).toBe('succeeded');
    expect(popup?.[2]).toBeGreaterThanOrEqual(5000);
  });
});
