import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope, nextTick } from 'vue';
import { createPinia, setActivePinia } from 'pinia';
import { resetClientForTest, setSessionHooks } from '../../src/api/client';
import { useUserStore } from '../../src/stores/user';
import { useCountdown } from '../../src/pages/login/countdown';
import { useLoginFlow, type LoginDeps } from '../../src/pages/login/flow';
import { DeviceIdError } from '../../src/pages/login/device';
import {
  codeButtonLabel,
  confirmError,
  newPasswordError,
  parseOAuthCallback,
  phoneCodeError,
  phoneError,
  registerEmailError,
  registerPasswordError,
  resendSeconds,
  resetEmailError,
} from '../../src/pages/login/form';
import { deferred, installFakeDesktop, removeFakeDesktop } from './fakeDesktop';

// Made up per run, never a real credential.
const PASSWORD = `Pw${Math.random().toString(36).slice(2, 10)}1`;

describe('sign-in form rules', () => {
  it('checks each field against its rule', () => {
    const cases: Array<[string, (v: string) => string | null, string, string | null]> = [
      ['phone trimmed', phoneError, ' 13812345678', null],
      ['phone 12 digits', phoneError, '138123456789', '请输入有效的中国大陆手机号'],
      ['phone second digit 2', phoneError, '12812345678', '请输入有效的中国大陆手机号'],
      ['code 4 digits', phoneCodeError, '1234', null],
      ['code 9 digits', phoneCodeError, '123456789', '请输入4至8位数字验证码'],
      ['register e-mail empty', registerEmailError, ' ', '请输入邮箱'],
      ['register e-mail dotted name', registerEmailError, 'a.b@c.de', '邮件格式不合法'],
      ['register e-mail', registerEmailError, 'ab@cd.ef', null],
      ['register password weak', registerPasswordError, 'abcdef1', '密码必须包含数字和大小写字母，长度为 6-16 位'],
      ['register password', registerPasswordError, 'Abcdef1', null],
      ['reset e-mail dotted name', resetEmailError, 'a.b@c.de', null],
      ['reset e-mail two @', resetEmailError, 'a@b@c.de', '邮件格式不合法'],
      ['reset e-mail leading dot', resetEmailError, 'a@.c.de', '邮件格式不合法'],
      ['reset e-mail double dot', resetEmailError, 'a@c..de', '邮件格式不合法'],
      ['reset e-mail inner space', resetEmailError, 'a b@c.de', '邮件格式不合法'],
      ['new password 17 chars', newPasswordError, 'Abcdefghijklmno1x', '密码必须包含数字和大小写字母，长度为 6-16 位'],
      ['new password', newPasswordError, 'Abc123', null],
    ];
    for (const [name, check, value, want] of cases) expect(check(value), name).toBe(want);
    expect(confirmError('Abc123', 'Abc124')).toBe('两次输入的密码不一致');
    expect(confirmError('', '')).toBe('两次输入的密码不一致');
  });

  it('takes the resend delay from the service only when it is a sane whole number', () => {
    for (const [value, want] of [[120, 120], [0, 0], [86400, 86400], [86401, 60], [-1, 60], [1.5, 60], ['30', 60], [undefined, 60]] as const) {
      expect(resendSeconds(value), String(value)).toBe(want);
    }
  });

  it('labels the code button by count-down, sending and the last phone sent', () => {
    const base = { seconds: 0, sending: false, lastSent: '', phone: '13812345678' };
    expect(codeButtonLabel({ ...base, seconds: 5, sending: true })).toEqual({ key: '{seconds} 秒后重新发送', named: { seconds: 5 } });
    expect(codeButtonLabel({ ...base, sending: true }).key).toBe('发送中');
    expect(codeButtonLabel({ ...base, lastSent: '13812345678' }).key).toBe('重新发送');
    expect(codeButtonLabel({ ...base, lastSent: '13912345678' }).key).toBe('获取验证码');
  });

  it('uses only Google or GitHub callbacks with a code', () => {
    expect(parseOAuthCallback('code=x')).toEqual({ code: 'x', source: 'google' });
    expect(parseOAuthCallback('?code=x&source=github')).toEqual({ code: 'x', source: 'github' });
    expect(parseOAuthCallback('code=x&source=facebook')).toBeNull();
    expect(parseOAuthCallback('source=github')).toBeNull();
    expect(parseOAuthCallback(['code=x'])).toBeNull();
  });
});

describe('count-down', () => {
  afterEach(() => vi.useRealTimers());

  it('ticks once a second to zero, and reset stops the tick', () => {
    vi.useFakeTimers();
    const c = useCountdown();
    c.reset(3);
    c.start();
    vi.advanceTimersByTime(1000);
    expect(c.seconds.value).toBe(2);
    vi.advanceTimersByTime(5000);
    expect(c.seconds.value).toBe(0);
    expect(vi.getTimerCount()).toBe(0);

    c.reset(10);
    c.start();
    vi.advanceTimersByTime(2000);
    c.reset(4);
    vi.advanceTimersByTime(3000);
    expect(c.seconds.value).toBe(4);
  });
});

type Handler = (body: any, req: any) => unknown;

/** A fake desktop whose "app:httpRequest" answers by path with envelopes from `routes`. */
function desktopWith(routes: Record<string, Handler>, extra: Record<string, (...a: any[]) => unknown> = {}) {
  const requests: Array<{ path: string; body: any; headers: Record<string, string>; at: number }> = [];
  const fake = installFakeDesktop({
    'app:httpRequest': async (req: any) => {
      const url = new URL(req.url);
      let body: any = req.body;
      if (typeof body === 'string') {
        try {
          body = JSON.parse(body);
        } catch {
          body = Object.fromEntries(new URLSearchParams(body));
        }
      }
      requests.push({ path: url.pathname, body, headers: req.headers, at: performance.now() });
      const handler = routes[url.pathname];
      const envelope = handler ? await handler(body, req) : { code: 404, message: 'not found', data: null };
      return { status: 200, headers: {}, body: JSON.stringify(envelope) };
    },
    'app:cancelHttpRequest': () => null,
    'appProxy:diagnostic': () => null,
    'app:saveLoginCredentials': () => null,
    ...extra,
  });
  return { fake, requests };
}

function makeFlow(overrides: Partial<LoginDeps> = {}) {
  const user = useUserStore();
  setSessionHooks({ token: () => user.token, userId: () => user.userInfo.id as any, language: () => 'zh', signOut: async () => undefined });
  const toasts: Array<[string, string]> = [];
  const enter = vi.fn();
  const deps: LoginDeps = {
    notify: { success: (t) => toasts.push(['success', t]), error: (t) => toasts.push(['error', t]) },
    enter,
    loadCaptcha: async () => undefined,
    runCaptcha: async () => 'solved',
    deviceId: () => 'device-0001',
    ...overrides,
  };
  const scope = effectScope();
  const flow = scope.run(() => useLoginFlow(deps))!;
  return { flow, user, toasts, enter, scope };
}

const info = () => ({ code: 0, data: { id: 7, username: 'u7' } });

describe('sign-in flow', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    resetClientForTest();
  });
  afterEach(() => {
    removeFakeDesktop();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('marks the password field for code 2006 and shows no toast', async () => {
    const { requests } = desktopWith({ '/api/login': () => ({ code: 2006, message: 'wrong', data: null }) });
    const { flow, toasts, enter } = makeFlow();
    flow.form.email = 'a@example.test';
    flow.form.password = PASSWORD;
    expect(await flow.emailSignIn()).toBe(false);
    expect(flow.errors.password).toBe('密码错误');
    expect(toasts).toEqual([]);
    expect(enter).not.toHaveBeenCalled();
    expect(requests[0].body).toEqual({ username: 'a@example.test', password: PASSWORD });
  });

  it('shows the service message for other codes and the fallback for a failed request', async () => {
    const answers: Array<() => unknown> = [
      () => ({ code: 2001, message: '账号不存在', data: null }),
      () => ({ code: 0, message: '', data: { access_token: ' ' } }),
      () => Promise.reject('NATIVE_HTTP_FAILED'),
    ];
    desktopWith({ '/api/login': () => answers.shift()!() });
    const { flow, toasts } = makeFlow();
    flow.form.email = 'a@example.test';
    flow.form.password = PASSWORD;
    for (let i = 0; i < 3; i++) await flow.emailSignIn();
    expect(toasts).toEqual([['error', '账号不存在'], ['error', '请求失败'], ['error', '请求失败']]);
  });

  it('signs in, remembers the sign-in and enters; a failure to remember is only logged', async () => {
    const { fake } = desktopWith(
      { '/api/login': () => ({ code: 0, data: { access_token: 'tok-1' } }), '/api/users/me/info': info },
      { 'app:saveLoginCredentials': () => Promise.reject('CREDENTIAL_STORE_UNAVAILABLE') },
    );
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { flow, user, enter } = makeFlow();
    flow.form.email = ' a@example.test ';
    flow.form.password = PASSWORD;
    expect(await flow.emailSignIn()).toBe(true);
    expect(user.token).toBe('tok-1');
    expect(user.userInfo.id).toBe(7);
    expect(enter).toHaveBeenCalledOnce();
    expect(fake.calls.find((c) => c.channel === 'app:saveLoginCredentials')?.args).toEqual([
      { method: 'email', email: 'a@example.test', phone: '', password: PASSWORD },
    ]);
    expect(warn).toHaveBeenCalledWith('[login] Unable to remember the successful login');
    expect(JSON.stringify(warn.mock.calls)).not.toContain(PASSWORD);
  });

  it('drops a sign-in answer when the token changed while it was in flight', async () => {
    const answer = deferred<unknown>();
    desktopWith({ '/api/login': () => answer.promise });
    const { flow, user, toasts, enter } = makeFlow();
    flow.form.email = 'a@example.test';
    flow.form.password = PASSWORD;
    const pending = flow.emailSignIn();
    await vi.waitFor(() => expect(flow.signingIn.value).toBe(true));
    user.setToken('other');
    answer.resolve({ code: 0, data: { access_token: 'late' } });
    expect(await pending).toBe(false);
    expect(user.token).toBe('other');
    expect(toasts).toEqual([]);
    expect(enter).not.toHaveBeenCalled();
  });

  it('runs the captcha, sends its result with the device id, and counts down from the service delay', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const { fake, requests } = desktopWith({
      '/api/users/auth/send-email-register-captcha-trigger': () => ({ code: 0, data: { captcha: true, sceneId: 's1', EncryptedSceneId: 'e1' } }),
      '/api/phone/send-code': () => ({ code: 0, data: { resend_seconds: 120 } }),
    });
    const runCaptcha = vi.fn(async () => 'verify-param');
    const { flow, toasts } = makeFlow({ runCaptcha });
    flow.form.phone = ' 13812345678';
    const clicked = performance.now();
    await flow.requestPhoneCode();
    expect(runCaptcha).toHaveBeenCalledWith(expect.objectContaining({ sceneId: 's1', encryptedSceneId: 'e1', language: 'cn' }));
    // The popup stage runs from the click, before the configuration was asked for.
    const clickedAt = (runCaptcha.mock.calls[0] as any[])[0].clickedAt;
    expect(clickedAt).toBeGreaterThanOrEqual(clicked);
    expect(clickedAt).toBeLessThanOrEqual(requests[0].at);
    const sent = requests.find((r) => r.path === '/api/phone/send-code')!;
    expect(sent.body).toEqual({ phone: '13812345678', captcha_verify_param: 'verify-param' });
    expect(sent.headers['X-Device-Id']).toBe('device-0001');
    expect(toasts).toEqual([['success', '验证码已发送']]);
    expect(flow.phoneCountdown.seconds.value).toBe(120);
    vi.advanceTimersByTime(3000);
    expect(flow.phoneCountdown.seconds.value).toBe(117);
    const stages = fake.calls.filter((c) => c.channel === 'appProxy:diagnostic').map((c) => (c.args[0] as any).stage);
    expect(stages).toContain('phone-captcha-required');
    expect(stages).toContain('phone-send-code');
  });

  it('ends a code request silently when the captcha is closed', async () => {
    const { requests } = desktopWith({
      '/api/users/auth/send-email-register-captcha-trigger': () => ({ code: 0, data: { captcha: true, sceneId: 's1', EncryptedSceneId: 'e1' } }),
    });
    const { flow, toasts } = makeFlow({ runCaptcha: async () => null });
    flow.form.phone = '13812345678';
    await flow.requestPhoneCode();
    expect(toasts).toEqual([]);
    expect(requests.map((r) => r.path)).not.toContain('/api/phone/send-code');
    expect(flow.sendingCode.value).toBe(false);
  });

  it('maps code-request failures to their messages', async () => {
    const cases: Array<{ name: string; config?: unknown; deviceFails?: boolean; want: string }> = [
      { name: 'device id not storable', deviceFails: true, want: '无法保存设备标识，请允许本地存储后重试' },
      { name: 'service refusal', config: { code: 429, message: '请求过于频繁', data: null }, want: '请求过于频繁' },
      { name: 'refusal without message', config: { code: 429, message: '', data: null }, want: '验证码发送失败，请稍后重试' },
      { name: 'captcha on without scene', config: { code: 0, data: { captcha: true, sceneId: ' ', EncryptedSceneId: 'e' } }, want: '验证码发送失败，请稍后重试' },
      { name: 'no captcha flag', config: { code: 0, data: {} }, want: '验证码发送失败，请稍后重试' },
    ];
    for (const c of cases) {
      setActivePinia(createPinia());
      resetClientForTest();
      desktopWith({ '/api/users/auth/send-email-register-captcha-trigger': () => c.config });
      const { flow, toasts, scope } = makeFlow({
        deviceId: () => {
          if (c.deviceFails) throw new DeviceIdError();
          return 'device-0001';
        },
      });
      flow.form.phone = '13812345678';
      await flow.requestPhoneCode();
      expect(toasts, c.name).toEqual([['error', c.want]]);
      scope.stop();
      removeFakeDesktop();
    }
  });

  it('switching mode cancels a pending code request without a toast', async () => {
    const config = deferred<unknown>();
    desktopWith({ '/api/users/auth/send-email-register-captcha-trigger': () => config.promise });
    const { flow, toasts } = makeFlow();
    flow.mode.value = 'phone';
    flow.form.phone = '13812345678';
    const pending = flow.requestPhoneCode();
    await vi.waitFor(() => expect(flow.sendingCode.value).toBe(true));
    flow.mode.value = 'email';
    await pending;
    expect(toasts).toEqual([]);
    expect(flow.sendingCode.value).toBe(false);
  });

  it('fills a remembered phone sign-in, but never over what the user typed', async () => {
    const record = { method: 'phone', phone: '13912345678', email: '', password: '', lastEmail: 'old@example.test' };
    desktopWith({}, { 'app:getLoginCredentials': () => record });
    const first = makeFlow();
    await first.flow.prefill();
    expect(first.flow.mode.value).toBe('phone');
    expect(first.flow.form.phone).toBe('13912345678');
    expect(first.flow.form.email).toBe('old@example.test');

    const answer = deferred<unknown>();
    removeFakeDesktop();
    desktopWith({}, { 'app:getLoginCredentials': () => answer.promise });
    const second = makeFlow();
    const pending = second.flow.prefill();
    second.flow.form.email = 'typed@example.test';
    answer.resolve(record);
    await pending;
    await nextTick();
    expect(second.flow.mode.value).toBe('email');
    expect(second.flow.form.phone).toBe('');
    expect(second.flow.form.email).toBe('typed@example.test');
  });

  it('asks for the remembered sign-in again each time the sign-in form is shown', async () => {
    const record = { method: 'email', email: 'kept@example.test', password: 'Kept123', phone: '' };
    const first = deferred<unknown>();
    let asked = 0;
    desktopWith({}, { 'app:getLoginCredentials': () => (++asked === 1 ? first.promise : record) });
    const { flow } = makeFlow();
    const pending = flow.prefill();
    // The user opens registration before the first answer arrives, which is then dropped.
    flow.view.value = 'register';
    first.resolve(record);
    await pending;
    expect(flow.form.email).toBe('');

    flow.view.value = 'signin';
    await vi.waitFor(() => expect(flow.form.email).toBe('kept@example.test'));
    expect(flow.form.password).toBe('Kept123');
    expect(asked).toBe(2);
  });

  it('a callback that ends while an e-mail sign-in is in flight leaves that sign-in marked in flight', async () => {
    const login = deferred<unknown>();
    const { requests } = desktopWith({
      '/api/login': () => login.promise,
      '/api/github/callback': () => ({ code: 1001, message: 'expired', data: null }),
    });
    const { flow } = makeFlow();
    flow.form.email = 'a@example.test';
    flow.form.password = 'Secret1';
    const first = flow.emailSignIn();
    await vi.waitFor(() => expect(requests.some((r) => r.path === '/api/login')).toBe(true));
    await flow.oauthSignIn({ code: 'c1', source: 'github' });
    expect(flow.signingIn.value).toBe(true);
    // A second submit meanwhile must not start a second sign-in.
    expect(await flow.emailSignIn()).toBe(false);
    expect(requests.filter((r) => r.path === '/api/login')).toHaveLength(1);
    login.resolve({ code: 1, message: 'no', data: null });
    await first;
    expect(flow.signingIn.value).toBe(false);
  });

  it('requires the agreement before a registration code is asked', async () => {
    const { requests } = desktopWith({});
    const { flow } = makeFlow();
    flow.view.value = 'register';
    flow.form.registerEmail = 'new@example.test';
    flow.form.registerPassword = 'Abc123';
    expect(await flow.requestRegisterCode()).toBe('agreement');
    expect(flow.agreementError.value).toBe(true);
    expect(requests).toEqual([]);
  });
});
