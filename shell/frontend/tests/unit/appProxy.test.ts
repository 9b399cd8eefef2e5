import { beforeAll, describe, expect, it, vi } from 'vitest';
import { nextTick, reactive } from 'vue';
import { setupMessages } from '../../src/i18n';
import { createAppProxyController, type ControllerEnv } from '../../src/proxy/controller';
import { classifyProxyError } from '../../src/proxy/errors';
import type { AppProxyState, ConnectInput, ProxyTarget } from '../../src/proxy/types';
import { initialProxyState } from '../../src/proxy/types';
import { deferred } from './fakeDesktop';

beforeAll(() => setupMessages('zh'));

const target = (id = '7'): ProxyTarget => ({
  key: `static:static-ai:${id}`,
  source: 'static',
  product: 'static-ai',
  recordId: id,
  label: '10.0.0.7',
  country: 'US',
});
const input = (id = '7'): ConnectInput => ({
  target: target(id),
  proxy: { addr: '10.0.0.7:1080', user_name: 'u', password: 'p', protocol: 'http', proxy_ip: '10.0.0.7', country: null, create_time: null, id },
});
const state = (patch: Partial<AppProxyState>): AppProxyState => ({ ...initialProxyState(), ...patch });

type Handler = (...args: any[]) => unknown;

/** A native host that answers from a table, and a signed-in user the test can change. */
function setup(answers: Record<string, Handler> = {}, options: { token?: string; id?: number | null } = {}) {
  const calls: Array<{ channel: string; args: unknown[] }> = [];
  const listeners = new Set<Handler>();
  const user = reactive({
    token: options.token ?? 'tok',
    userInfo: { id: options.id === undefined ? 5 : options.id } as { id?: unknown },
    getUserInfo: vi.fn(async () => undefined),
  });
  let n = 0;
  const resolveStatic = vi.fn(async (t: ProxyTarget): Promise<ConnectInput | null> => input(t.recordId));
  const table: Record<string, Handler> = {
    'appProxy:getState': () => state({ userId: '5', revision: 1 }),
    'appProxy:setAccount': (id) => state({ userId: id, revision: 1 }),
    'appProxy:setMode': (mode) => state({ userId: '5', mode, revision: 2 }),
    'appProxy:connect': (i: ConnectInput) => state({ userId: '5', status: 'connected', target: i?.target ?? null, revision: 3 }),
    'appProxy:disconnect': () => state({ userId: '5', status: 'idle', revision: 4 }),
    'appProxy:diagnostic': () => null,
    ...answers,
  };
  const env: ControllerEnv = {
    desktop: true,
    send: (async (channel: string, ...args: unknown[]) => {
      calls.push({ channel, args });
      const answer = table[channel];
      if (!answer) throw new Error('NATIVE_UNSUPPORTED');
      return answer(...args);
    }) as ControllerEnv['send'],
    on: (_event, handler) => {
      listeners.add(handler);
      const dispose = (() => listeners.delete(handler)) as any;
      dispose.ready = Promise.resolve();
      return dispose;
    },
    user: () => user,
    uuid: () => `00000000-0000-4000-8000-${String(++n).padStart(12, '0')}`,
    now: () => 1000,
    resolveStatic,
  };
  const c = createAppProxyController(env);
  const notices: string[] = [];
  c.setNotifier({ error: (t) => notices.push(`error:${t}`), warning: (t) => notices.push(`warning:${t}`), info: (t) => notices.push(`info:${t}`) });
  const push = (s: unknown) => listeners.forEach((h) => h(s));
  const channels = () => calls.filter((c) => c.channel !== 'appProxy:diagnostic').map((c) => c.channel);
  const steps = () => calls.filter((c) => c.channel === 'appProxy:diagnostic').map((c) => c.args[0] as any);
  return { c, env, user, calls, channels, steps, push, notices, resolveStatic };
}

async function installed(s: ReturnType<typeof setup>) {
  s.c.install();
  await s.c.waitForAccount();
  await vi.waitFor(() => expect(s.c.flags.accountInitializing).toBe(false));
  return s;
}

describe('proxy state by revision', () => {
  it('ignores a lower revision and lets an equal one replace the held state', () => {
    const { c } = setup();
    expect(c.acceptProxyState(state({ status: 'connected', revision: 5 }))).toBe(true);
    expect(c.acceptProxyState(state({ status: 'idle', revision: 4 }))).toBe(false);
    expect(c.flags.state.status).toBe('connected');
    expect(c.acceptProxyState(state({ status: 'error', revision: 5 }))).toBe(true);
    expect(c.flags.state.status).toBe('error');
    for (const foreign of [null, 'connected', { status: 'idle' }, { status: 'idle', revision: -1 }, { revision: 9 }]) {
      expect(c.acceptProxyState(foreign), JSON.stringify(foreign)).toBe(false);
    }
    expect(c.flags.state.status).toBe('error');
  });

  it('presents a new system-proxy error once and warns about missing applications once per revision', () => {
    const { c, notices } = setup();
    const failed = state({ status: 'error', error: 'APP_PROXY_SYSTEM_PROXY_FAILED: guard', revision: 1 });
    c.acceptProxyState(failed);
    c.acceptProxyState({ ...failed, revision: 2 });
    const warning = { code: 'APP_PROXY_APPLICATION_MISSING', applications: ['Claude', 'Cursor'] };
    c.acceptProxyState(state({ warning, revision: 3 }));
    c.acceptProxyState(state({ warning, revision: 3 }));
    c.acceptProxyState(state({ warning, revision: 4 }));
    expect(notices).toEqual([
      'error:系统代理设置或守护失败，已停止加速，请重试连接',
      'warning:以下应用未找到，连接时已跳过：Claude、Cursor',
      'warning:以下应用未找到，连接时已跳过：Claude、Cursor',
    ]);
  });
});

describe('account synchronisation', () => {
  const cases = [
    { name: 'host already works for the user', host: '5', token: 'tok', id: 5, want: ['appProxy:getState'] },
    { name: 'host works for another user', host: '9', token: 'tok', id: 5, want: ['appProxy:getState', 'appProxy:setAccount'] },
    { name: 'signed out', host: '9', token: '', id: null, want: ['appProxy:setAccount'] },
  ];
  for (const k of cases) {
    it(`tells the native host the account: ${k.name}`, async () => {
      const s = await installed(setup({ 'appProxy:getState': () => state({ userId: k.host, revision: 1 }) }, { token: k.token, id: k.id }));
      expect(s.channels()).toEqual(k.want);
      expect(s.c.flags.state.userId).toBe(k.id === null ? null : '5');
    });
  }

  it('drops the answer for an account that changed while it was pending', async () => {
    const first = deferred<AppProxyState>();
    const s = setup({ 'appProxy:getState': () => first.promise });
    s.c.install();
    await vi.waitFor(() => expect(s.channels()).toEqual(['appProxy:getState']));
    s.user.token = '';
    s.user.userInfo = {};
    await vi.waitFor(() => expect(s.c.flags.accountInitializing).toBe(false));
    expect(s.c.flags.state.userId).toBeNull();
    first.resolve(state({ userId: '5', status: 'connected', revision: 9 }));
    await Promise.resolve();
    expect(s.c.flags.state.status).toBe('idle');
  });

  it('restores a saved connection after sign-in, resolving the target again', async () => {
    const saved = state({ userId: '5', restoreOnLogin: true, target: target('7'), revision: 1 });
    const s = await installed(setup({ 'appProxy:getState': () => saved }));
    await vi.waitFor(() => expect(s.c.flags.state.status).toBe('connected'));
    const connect = s.calls.find((c) => c.channel === 'appProxy:connect')!;
    expect(connect.args[0]).toEqual(input('7'));
    expect(s.c.flags.connectionPending).toBe(false);
  });

  it('a saved connection whose IP expired is not restored and says so as a warning', async () => {
    const saved = state({ userId: '5', restoreOnLogin: true, target: target('7'), revision: 1 });
    const s = setup({ 'appProxy:getState': () => saved });
    s.resolveStatic.mockResolvedValue(null);
    await installed(s);
    await vi.waitFor(() => expect(s.notices).toEqual(['warning:当前代理不可用']));
    expect(s.channels()).not.toContain('appProxy:connect');
  });
});

describe('connect and disconnect', () => {
  it('sets the mode, resolves the target and connects, filing each step', async () => {
    const s = await installed(setup());
    const result = await s.c.connect(target('7'), 'application');
    expect(result.status).toBe('connected');
    expect(s.channels().slice(-2)).toEqual(['appProxy:setMode', 'appProxy:connect']);
    const connect = s.calls.find((c) => c.channel === 'appProxy:connect')!;
    expect(connect.args).toEqual([input('7'), expect.stringMatching(/^[0-9a-f-]{36}$/)]);
    expect(s.steps().map((st) => `${st.stage}:${st.outcome}`)).toEqual([
      'connection:started',
      'wait-account-ready:started',
      'wait-account-ready:succeeded',
      'resolve-resource:started',
      'resolve-static-resource:started',
      'resolve-static-resource:succeeded',
      'resolve-resource:succeeded',
      'connect-engine:started',
      'connect-engine:succeeded',
      'connection:succeeded',
    ]);
    expect(new Set(s.steps().map((st) => st.operationId)).size).toBe(1);
    expect(s.c.flags.connectionPending).toBe(false);
  });

  it('a disconnect between resolving and connecting cancels the connect before it reaches the host', async () => {
    const s = await installed(setup());
    const resolving = deferred<ConnectInput | null>();
    s.resolveStatic.mockReturnValueOnce(resolving.promise);
    const connecting = s.c.connect(target('7'));
    await vi.waitFor(() => expect(s.resolveStatic).toHaveBeenCalled());
    expect(s.c.flags.connectionPending).toBe(true);
    await s.c.disconnect();
    resolving.resolve(input('7'));
    await expect(connecting).rejects.toMatchObject({ message: '操作已取消', code: 'APP_PROXY_OPERATION_CANCELLED' });
    expect(s.channels()).not.toContain('appProxy:connect');
    expect(s.steps().filter((st) => st.outcome === 'failed').map((st) => [st.stage, st.code])).toContainEqual([
      'connection',
      'APP_PROXY_OPERATION_CANCELLED',
    ]);
    // A cancellation is silent.
    s.c.presentProxyError(await connecting.catch((e) => e));
    expect(s.notices).toEqual([]);
  });

  it('fails with the page texts for an unavailable IP and for a host refusal, clearing the pending flag', async () => {
    const s = await installed(setup({ 'appProxy:connect': () => Promise.reject(new Error('APP_PROXY_TUN_ACTIVE: clash')) }));
    s.resolveStatic.mockResolvedValueOnce(null);
    await expect(s.c.connect(target('7'))).rejects.toThrow('当前代理不可用');
    const refused = await s.c.connect({ target: target('8') }).catch((e) => e);
    expect(refused.message).toBe('APP_PROXY_TUN_ACTIVE: clash');
    expect(s.steps().filter((st) => st.outcome === 'failed').map((st) => `${st.stage}:${st.code}`)).toEqual([
      'resolve-resource:CONNECTION_STEP_FAILED',
      'connection:CONNECTION_STEP_FAILED',
      'connect-engine:APP_PROXY_TUN_ACTIVE',
      'connection:APP_PROXY_TUN_ACTIVE',
    ]);
    s.c.presentProxyError(refused);
    expect(s.c.flags.tunConflictDialogVisible).toBe(true);
    expect(s.c.flags.connectionPending).toBe(false);
  });

  it('a connect waits for the account and is cancelled by an account change', async () => {
    const slow = deferred<AppProxyState>();
    const s = setup({ 'appProxy:getState': () => slow.promise });
    s.c.install();
    const connecting = s.c.connect(target('7'));
    s.user.token = 'other';
    slow.resolve(state({ userId: '5', revision: 1 }));
    await expect(connecting).rejects.toThrow('操作已取消');
    expect(s.channels()).not.toContain('appProxy:connect');
  });

  it('a refreshed user record of the same user leaves a slow connect running and the host alone', async () => {
    const s = await installed(setup());
    const resolving = deferred<ConnectInput | null>();
    s.resolveStatic.mockReturnValueOnce(resolving.promise);
    const before = s.channels().length;
    const connecting = s.c.connect(target('7'));
    await vi.waitFor(() => expect(s.resolveStatic).toHaveBeenCalled());
    // What the shop's routine refresh does: a new record object with the same id.
    s.user.userInfo = { id: 5, username: 'amy' } as { id?: unknown };
    await nextTick();
    resolving.resolve(input('7'));
    expect((await connecting).status).toBe('connected');
    expect(s.channels().slice(before)).toEqual(['appProxy:connect']);
    expect(s.c.flags.accountInitializing).toBe(false);
  });

  it('off the desktop connect and application changes are refused with their texts', async () => {
    const s = setup();
    s.env.desktop = false;
    const c = createAppProxyController(s.env);
    await expect(c.connect(target())).rejects.toThrow('应用代理暂仅支持 Windows 客户端');
    await expect(c.updateApplications([])).rejects.toThrow('请在客户端中保存应用规则');
  });

  it('an application change refused by the whitelist opens its dialog instead of failing', async () => {
    const s = await installed(setup({ 'appProxy:updateApps': () => Promise.reject(new Error('APP_PROXY_APP_NOT_WHITELISTED: Foo, Bar ')) }));
    expect(await s.c.updateApplications([{ id: 'a', name: 'Foo', executable: 'foo.exe', enabled: true }])).toBe(false);
    expect(s.c.flags.whitelistDialogVisible).toBe(true);
    expect(s.c.flags.whitelistDialogMessage).toBe('以下应用暂未在支持白名单中：Foo, Bar。如需支持，请前往官网联系客服。');
    expect(s.c.flags.saving).toBe(false);
  });
});

describe('resource watchdog', () => {
  it('disconnects and warns when the connected IP is no longer usable', async () => {
    const s = await installed(setup());
    await s.c.connect(target('7'));
    s.resolveStatic.mockResolvedValueOnce(null);
    await s.c.checkSelectedResources();
    expect(s.channels().at(-1)).toBe('appProxy:disconnect');
    expect(s.notices).toEqual(['warning:所选资源已不可用，已停止应用代理']);
  });

  it('disables only the advanced routes whose IP is gone, with the revision it checked', async () => {
    const routes = [
      { id: 'r1', enabled: true, target: target('1') },
      { id: 'r2', enabled: true, target: target('2') },
      { id: 'r3', enabled: true, target: target('1') },
    ];
    const s = await installed(setup({ 'appProxy:disableRoutes': () => state({ userId: '5', revision: 8 }) }));
    s.c.acceptProxyState(state({ userId: '5', status: 'connected', acceleratorMode: 'advanced', routes, revision: 7 }));
    s.resolveStatic.mockImplementation(async (t) => (t.recordId === '1' ? null : input(t.recordId)));
    await s.c.checkSelectedResources();
    expect(s.resolveStatic).toHaveBeenCalledTimes(2);
    expect(s.calls.find((c) => c.channel === 'appProxy:disableRoutes')!.args).toEqual([['r1', 'r3'], 7]);
  });
});

describe('error presentation', () => {
  const cases: Array<[string, string]> = [
    ['APP_PROXY_APP_NOT_WHITELISTED: a.exe', 'whitelist'],
    ['NATIVE: APP_PROXY_WHITELIST_UNAVAILABLE', 'message:暂时无法获取应用白名单，请检查网络后重试'],
    ['操作已取消', 'none'],
    ['APP_PROXY_SYSTEM_PROXY_FAILED', 'message:系统代理设置或守护失败，已停止加速，请重试连接'],
    ['APP_PROXY_ROUTES_STOP_FAILED', 'message:高级分流配置失败且停止代理失败，请重试断开'],
    ['APP_PROXY_TUN_ACTIVE', 'tun-conflict'],
    ['APP_PROXY_TUN_CHECK_FAILED: x', 'message:无法检测 TUN 模式，请稍后重试连接'],
    ['APP_PROXY_NOT_READY: 请先添加并启用至少一个应用', 'application-setup'],
    ['something else', 'text'],
  ];
  it('picks the first rule that applies', () => {
    for (const [text, want] of cases) {
      const shown = classifyProxyError(text, '操作已取消');
      const got = shown.kind === 'message' ? `message:${shown.key}` : shown.kind;
      expect(got, text).toBe(want);
    }
  });

  it('shows a native or transport failure as the page text, never its code', async () => {
    const s = await installed(setup());
    for (const err of ['NATIVE_UNAVAILABLE', new Error('Request failed with status code 502'), new Error('该专线已被占用')]) {
      s.c.presentProxyError(err);
    }
    expect(s.notices).toEqual(['error:连接失败', 'error:连接失败', 'error:该专线已被占用']);
  });
});

describe('busy', () => {
  it('is busy while the account initialises unless already connected for this user', async () => {
    const s = setup();
    expect(s.c.busy.value).toBe(true);
    s.c.acceptProxyState(state({ userId: '5', status: 'connected', revision: 1 }));
    expect(s.c.busy.value).toBe(false);
    s.c.acceptProxyState(state({ userId: '5', status: 'disconnecting', revision: 2 }));
    await nextTick();
    expect(s.c.busy.value).toBe(true);
  });
});
