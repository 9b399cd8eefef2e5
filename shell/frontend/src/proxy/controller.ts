// The page-wide proxy controller: mirrors the native host's per-application proxy state by
// revision, keeps it on the signed-in account, and runs connect, disconnect, mode and
// application changes, the restore after sign-in and the watchdog for expired resources.
import { computed, reactive, watch, type WatchStopHandle } from 'vue';
import { errorText, isDesktop, on, send, type DesktopDisposer } from '../desktop/bridge';
import { t } from '../i18n';
import { useUserStore } from '../stores/user';
import { shownFailure } from '../api/failure';
import { classifyProxyError, isWhitelistRefusal, WHITELIST_UNAVAILABLE_KEY } from './errors';
import { cancelledError, ProxyError, resolveStaticRecord } from './resources';
import {
  initialProxyState,
  type AppProxyState,
  type ConnectInput,
  type DiagnosticStep,
  type ProxyApplication,
  type ProxyTarget,
} from './types';

const CODE = /^[A-Z][A-Z0-9_]{1,79}$/;
const WATCHDOG_PERIOD_MS = 30_000;

export interface Notifier {
  error(text: string): void;
  warning(text: string): void;
  info(text: string): void;
}

interface UserLike {
  token: string;
  userInfo: { id?: unknown };
  getUserInfo(): Promise<void>;
}

export interface ControllerEnv {
  desktop: boolean;
  send: <T = unknown>(channel: string, ...args: unknown[]) => Promise<T>;
  on: (event: string, handler: (...args: any[]) => void) => DesktopDisposer;
  user: () => UserLike;
  uuid: () => string;
  now: () => number;
  resolveStatic: (target: ProxyTarget, operationId: string) => Promise<ConnectInput | null>;
}

function stepCode(err: unknown): string {
  const code = (err as { code?: unknown } | null)?.code;
  if (typeof code === 'string' && code) return code;
  const head = errorText(err).split(':', 1)[0];
  return CODE.test(head) ? head : 'CONNECTION_STEP_FAILED';
}

function idText(id: unknown): string | null {
  return id === undefined || id === null || id === '' ? null : String(id);
}

export function createAppProxyController(env: ControllerEnv) {
  const flags = reactive({
    state: initialProxyState() as AppProxyState,
    accountInitializing: env.desktop,
    connectionPending: false,
    saving: false,
    applicationSetupDialogVisible: false,
    tunConflictDialogVisible: false,
    whitelistDialogVisible: false,
    whitelistDialogMessage: '',
  });
  let accountGeneration = 0;
  let operationGeneration = 0;
  let warnedRevision = -1;
  let accountSync: Promise<void> = Promise.resolve();
  let subscription: DesktopDisposer | null = null;
  let notifier: Notifier = {
    error: (text) => console.error(text),
    warning: (text) => console.warn(text),
    info: (text) => console.info(text),
  };
  const stepListeners = new Set<(step: DiagnosticStep) => void>();

  const signedInId = () => idText(env.user().userInfo.id);
  const token = () => env.user().token;

  const busy = computed(
    () =>
      (flags.accountInitializing &&
        !(flags.state.status === 'connected' && flags.state.userId !== null && flags.state.userId === signedInId())) ||
      flags.saving ||
      flags.state.status === 'connecting' ||
      flags.state.status === 'disconnecting',
  );

  function presentProxyError(err: unknown): void {
    const shown = classifyProxyError(errorText(err), t('操作已取消'));
    switch (shown.kind) {
      case 'whitelist':
        flags.whitelistDialogMessage = t('以下应用暂未在支持白名单中：{apps}。如需支持，请前往官网联系客服。', { apps: shown.apps });
        flags.whitelistDialogVisible = true;
        return;
      case 'message':
        notifier.error(t(shown.key));
        return;
      case 'tun-conflict':
        flags.tunConflictDialogVisible = true;
        return;
      case 'application-setup':
        flags.applicationSetupDialogVisible = true;
        return;
      case 'text':
        notifier.error(shownFailure(err, t('连接失败'), '[appProxy] connection failed'));
        return;
      case 'none':
        return;
    }
  }

  /** Takes a state unless its revision is lower than the held one; equal revisions replace. */
  function acceptProxyState(incoming: unknown): boolean {
    if (!incoming || typeof incoming !== 'object') return false;
    const next = incoming as AppProxyState;
    const revision = next.revision;
    // Without a revision an answer is not a state record (a failed or foreign reply).
    if (!Number.isSafeInteger(revision) || revision < 0 || typeof next.status !== 'string') return false;
    if (revision < flags.state.revision) return false;
    const previousError = flags.state.error;
    flags.state = { ...next, revision };
    if (next.status === 'error' && typeof next.error === 'string' && next.error.startsWith('APP_PROXY_SYSTEM_PROXY_') && next.error !== previousError) {
      presentProxyError(next.error);
    }
    const warning = next.warning;
    if (warning?.code === 'APP_PROXY_APPLICATION_MISSING' && revision > warnedRevision) {
      warnedRevision = revision;
      const apps = Array.isArray(warning.applications) ? warning.applications.join('、') : '';
      notifier.warning(t('以下应用未找到，连接时已跳过：{apps}', { apps }));
    }
    return true;
  }

  function emitStep(step: DiagnosticStep): void {
    for (const listener of stepListeners) {
      try {
        listener(step);
      } catch {
        // A listener never breaks a connection step.
      }
    }
    if (env.desktop) env.send('appProxy:diagnostic', step).catch(() => undefined);
  }

  async function runStep<T>(stage: string, work: () => Promise<T>, operationId: string): Promise<T> {
    const started = env.now();
    const base = { stage, operationId, source: 'renderer' as const };
    emitStep({ ...base, outcome: 'started', elapsedMs: 0, time: started });
    try {
      const value = await work();
      emitStep({ ...base, outcome: 'succeeded', elapsedMs: env.now() - started, time: env.now() });
      return value;
    } catch (err) {
      emitStep({ ...base, outcome: 'failed', elapsedMs: env.now() - started, time: env.now(), code: stepCode(err) });
      throw err;
    }
  }

  async function resolveAppProxyTarget(target: ProxyTarget, operationId: string): Promise<ConnectInput | null> {
    if (!target || target.source !== 'static') return null;
    return runStep('resolve-static-resource', () => env.resolveStatic(target, operationId), operationId);
  }

  /** Step 5 of a connect: a target's input, failing the way the page words it. */
  async function resolveInput(target: ProxyTarget | null | undefined, operationId: string): Promise<ConnectInput> {
    if (!target) throw new ProxyError(t('请选择上游并启用应用后连接'));
    const input = await resolveAppProxyTarget(target, operationId);
    if (!input) throw new ProxyError(t('当前代理不可用'));
    return input;
  }

  function waitForAccount(): Promise<void> {
    const mine = token();
    const wait = async (): Promise<void> => {
      for (;;) {
        const current = accountSync;
        await current;
        if (token() !== mine) throw cancelledError();
        if (current === accountSync) return;
      }
    };
    return wait();
  }

  async function synchronise(generation: number): Promise<void> {
    await Promise.resolve(subscription?.ready).catch(() => undefined);
    const user = env.user();
    const mine = user.token;
    if (mine && signedInId() === null) {
      await user.getUserInfo().catch(() => undefined);
      if (generation !== accountGeneration || mine !== env.user().token) return;
      // The record could not be loaded (service unreachable): the account stays as the native
      // host has it, and its arrival starts the synchronisation again.
      if (signedInId() === null) return;
    }
    const id = signedInId();
    try {
      let answer: unknown;
      if (!mine || id === null) {
        answer = await env.send('appProxy:setAccount', null);
      } else {
        const current = await env.send<AppProxyState>('appProxy:getState');
        answer = current && current.userId === id ? current : await env.send('appProxy:setAccount', id);
      }
      if (generation === accountGeneration) acceptProxyState(answer);
    } catch (err) {
      console.warn('[appProxy] account synchronisation failed', errorText(err));
    }
    if (generation === accountGeneration) flags.accountInitializing = false;
  }

  function accountChanged(): void {
    const generation = ++accountGeneration;
    const operation = ++operationGeneration;
    flags.connectionPending = false;
    flags.applicationSetupDialogVisible = false;
    flags.tunConflictDialogVisible = false;
    flags.whitelistDialogVisible = false;
    flags.accountInitializing = true;
    const sync = synchronise(generation);
    accountSync = sync;
    sync.then(() => {
      const id = signedInId();
      if (generation !== accountGeneration || id === null || flags.state.userId !== id) return;
      if (operation !== operationGeneration) return;
      restoreSavedConnection(id, flags.state).catch((err) => notifier.error(shownFailure(err, t('连接失败'), '[appProxy] restore failed')));
    });
  }

  async function restoreSavedConnection(userId: string, state: AppProxyState): Promise<void> {
    if (!state.restoreOnLogin || state.status === 'connected') return;
    flags.connectionPending = true;
    const operationId = env.uuid();
    const operation = operationGeneration;
    const mine = token();
    const revision = state.revision;
    const moved = () =>
      operation !== operationGeneration || mine !== token() || signedInId() !== userId || flags.state.revision !== revision;
    try {
      if (state.acceleratorMode === 'advanced') {
        const routes = [];
        for (const route of state.routes ?? []) {
          if (!route.enabled) {
            routes.push(route);
            continue;
          }
          const input = await runStep('resolve-resource', () => resolveInput(route.target, operationId), operationId);
          if (mine !== token()) throw cancelledError();
          routes.push({ ...route, input });
        }
        if (moved()) return;
        acceptProxyState(await env.send('appProxy:configureRoutes', routes, true));
        return;
      }
      const key = state.target?.key;
      const input = await runStep('resolve-resource', () => resolveInput(state.target, operationId), operationId);
      if (moved() || flags.state.target?.key !== key) return;
      const answer = await runStep('connect-engine', () => env.send('appProxy:connect', input, operationId), operationId);
      acceptProxyState(answer);
    } catch (err) {
      if (operation !== operationGeneration || mine !== token()) return;
      console.warn('[appProxy] saved connection was not restored:', errorText(err));
      const text = errorText(err);
      if (text.includes('APP_PROXY_TUN_')) presentProxyError(err);
      else if (text === t('当前代理不可用') || text === t('请充值或者购买流量套餐')) notifier.warning(text);
    } finally {
      if (operation === operationGeneration) flags.connectionPending = false;
    }
  }

  async function connect(argument?: ProxyTarget | { target?: ProxyTarget } | null, mode?: string): Promise<AppProxyState> {
    if (!env.desktop) throw new ProxyError(t('应用代理暂仅支持 Windows 客户端'));
    const mine = token();
    const operationId = env.uuid();
    const operation = ++operationGeneration;
    const target =
      argument && typeof argument === 'object' && 'target' in argument ? argument.target : (argument as ProxyTarget | null | undefined);
    const guard = () => {
      if (operation !== operationGeneration || mine !== token()) throw cancelledError();
    };
    flags.tunConflictDialogVisible = false;
    flags.connectionPending = true;
    try {
      return await runStep(
        'connection',
        async () => {
          try {
            await runStep('wait-account-ready', () => waitForAccount(), operationId);
            guard();
            const chosen = target ?? flags.state.target;
            const input = chosen
              ? await runStep('resolve-resource', () => resolveInput(chosen, operationId), operationId)
              : null;
            guard();
            if (mode) {
              await setMode(mode);
              guard();
            }
            const answer = await runStep('connect-engine', () => env.send('appProxy:connect', input, operationId), operationId);
            guard();
            acceptProxyState(answer);
            return flags.state;
          } catch (err) {
            guard();
            throw err;
          }
        },
        operationId,
      );
    } finally {
      if (operation === operationGeneration) flags.connectionPending = false;
    }
  }

  async function disconnect(): Promise<void> {
    operationGeneration += 1;
    flags.connectionPending = false;
    if (!env.desktop) return;
    const mine = token();
    await waitForAccount();
    if (mine !== token()) throw cancelledError();
    acceptProxyState(await env.send('appProxy:disconnect'));
  }

  async function setMode(mode: string): Promise<void> {
    if (!env.desktop) throw new ProxyError(t('应用代理暂仅支持 Windows 客户端'));
    await waitForAccount();
    flags.saving = true;
    try {
      acceptProxyState(await env.send('appProxy:setMode', mode));
    } finally {
      flags.saving = false;
    }
  }

  async function updateApplications(list: ProxyApplication[]): Promise<boolean> {
    if (!env.desktop) throw new ProxyError(t('请在客户端中保存应用规则'));
    const mine = token();
    await waitForAccount();
    if (mine !== token()) throw cancelledError();
    flags.saving = true;
    try {
      acceptProxyState(await env.send('appProxy:updateApps', JSON.parse(JSON.stringify(list))));
      return true;
    } catch (err) {
      const text = errorText(err);
      if (isWhitelistRefusal(text)) {
        presentProxyError(err);
        return false;
      }
      if (text.includes('APP_PROXY_WHITELIST_UNAVAILABLE')) throw new ProxyError(t(WHITELIST_UNAVAILABLE_KEY));
      throw err;
    } finally {
      flags.saving = false;
    }
  }

  async function disableRoutes(ids: string[], revision: number): Promise<void> {
    acceptProxyState(await env.send('appProxy:disableRoutes', ids, revision));
  }

  let watchdogRunning = false;
  /** One watchdog pass: stops what uses a resource that is gone or no longer usable. */
  async function checkSelectedResources(): Promise<void> {
    if (watchdogRunning || flags.state.status !== 'connected') return;
    watchdogRunning = true;
    try {
      const snapshot = flags.state;
      const revision = snapshot.revision;
      const mine = token();
      const advanced = snapshot.acceleratorMode === 'advanced';
      const enabledRoutes = advanced ? (snapshot.routes ?? []).filter((r) => r.enabled && r.target) : [];
      const targets = advanced ? enabledRoutes.map((r) => r.target) : snapshot.target ? [snapshot.target] : [];
      const unavailable = new Set<string>();
      const seen = new Set<string>();
      for (const target of targets) {
        if (seen.has(target.key)) continue;
        seen.add(target.key);
        try {
          if (!(await resolveAppProxyTarget(target, env.uuid()))) unavailable.add(target.key);
        } catch (err) {
          if (errorText(err).includes('APP_PROXY_UPSTREAM_INVALID')) unavailable.add(target.key);
        }
      }
      if (!unavailable.size || mine !== token() || revision !== flags.state.revision) return;
      if (advanced) {
        await disableRoutes(enabledRoutes.filter((r) => unavailable.has(r.target.key)).map((r) => r.id), revision);
      } else {
        await disconnect();
      }
      notifier.warning(t('所选资源已不可用，已停止应用代理'));
    } catch (err) {
      console.warn('[appProxy] resource check failed', errorText(err));
    } finally {
      watchdogRunning = false;
    }
  }

  /** Account synchronisation; installed once per page, on the desktop only. */
  function install(): () => void {
    if (!env.desktop || subscription) return () => undefined;
    subscription = env.on('appProxy:stateChanged', (state: unknown) => acceptProxyState(state));
    // Two sources, compared one by one: a refreshed record of the same user is no account change.
    const stop: WatchStopHandle = watch(
      [() => env.user().token, signedInId],
      () => accountChanged(),
      { immediate: true },
    );
    return () => {
      stop();
      subscription?.();
      subscription = null;
    };
  }

  /** Runs the watchdog every 30 s and when the window gains focus. */
  function watchSelectedResources(): () => void {
    const run = () => void checkSelectedResources();
    const timer = setInterval(run, WATCHDOG_PERIOD_MS);
    window.addEventListener('focus', run);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', run);
    };
  }

  return {
    flags,
    busy,
    install,
    watchSelectedResources,
    checkSelectedResources,
    acceptProxyState,
    connect,
    disconnect,
    setMode,
    updateApplications,
    disableRoutes,
    waitForAccount,
    presentProxyError,
    resolveAppProxyTarget,
    setNotifier(next: Notifier) {
      notifier = next;
    },
    /** Every renderer step, for the diagnostics recorder. */
    onStep(listener: (step: DiagnosticStep) => void): () => void {
      stepListeners.add(listener);
      return () => stepListeners.delete(listener);
    },
  };
}

export type AppProxyController = ReturnType<typeof createAppProxyController>;

let shared: AppProxyController | null = null;

/** The one controller of the page, shared by every route. */
export function useAppProxyController(): AppProxyController {
  if (!shared) {
    const user = useUserStore();
    shared = createAppProxyController({
      desktop: isDesktop(),
      send,
      on,
      user: () => user,
      uuid: () => crypto.randomUUID(),
      now: () => Date.now(),
      resolveStatic: resolveStaticRecord,
    });
  }
  return shared;
}

export function resetAppProxyControllerForTest(): void {
  shared = null;
}
