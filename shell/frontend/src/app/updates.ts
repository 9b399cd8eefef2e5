// The application's and the network component's update records, mirrored from the native host
// by revision, and the staged page release the shell offers. Installed once per page.
import { computed, reactive, ref, watch } from 'vue';
import { errorText, isDesktop, mirrorState, nextByRevision, send } from '../desktop/bridge';
import { msgKey } from '../i18n';
import { aboutDialog, appVersion, loadAppVersion } from './chrome';

export interface UpdateProgress {
  percent?: number;
  total?: number;
  transferred?: number;
}

export interface AppUpdateState {
  status: 'idle' | 'checking' | 'available' | 'downloading' | 'downloaded' | 'installing' | 'not-available' | 'error';
  revision?: number;
  progress?: UpdateProgress;
  canInstall?: boolean;
  info?: { version?: string };
  error?: string;
}

export interface EngineResourceState {
  status: 'idle' | 'checking' | 'downloading' | 'downloaded' | 'applying' | 'applied' | 'not-available' | 'error';
  revision?: number;
  progress?: UpdateProgress;
  canApply?: boolean;
  source?: string;
  error?: string;
}

/** The message key for an update failure's text. */
export function updateErrorKey(text: string | undefined): string {
  const t = text ?? '';
  if (t.includes('UPDATE_CANCELLED')) return msgKey('已取消更新，可重试');
  if (t.includes('INTEGRITY') || t.includes('FILES_')) return msgKey('更新文件校验失败，请重新检查更新');
  if (t.includes('STOP_UNCONFIRMED') || t.includes('CLEANUP_FAILED')) return msgKey('无法停止网络组件，请断开连接后重试');
  return msgKey('更新失败，请重试或查看日志');
}

/** A message key and its values: "更新下载中 {percent}%" with a total, else "已下载 {size} MB". */
export function progressText(progress: UpdateProgress | undefined): [string, Record<string, string | number>] {
  const total = Number(progress?.total);
  if (total > 0) {
    const percent = Math.round(Math.min(100, Math.max(0, Number(progress?.percent) || 0)));
    return [msgKey('更新下载中 {percent}%'), { percent }];
  }
  const size = (Number(progress?.transferred) || 0) / 1024 / 1024;
  return [msgKey('已下载 {size} MB'), { size: size.toFixed(1) }];
}

const rounded = (p: UpdateProgress | undefined) => Math.round(Number(p?.percent) || 0);

function createAppUpdate() {
  const state = ref<AppUpdateState>({ status: 'idle' });
  const dismissed = ref(false);
  const desktop = isDesktop();

  const apply = (next: AppUpdateState) => {
    if (next.status === 'available' || next.status === 'downloaded') dismissed.value = false;
    state.value = next;
  };
  const take = (incoming: AppUpdateState) => {
    const next = incoming && typeof incoming === 'object' ? nextByRevision(state.value, incoming) : null;
    if (next) apply(next);
  };

  const flags = {
    isChecking: computed(() => state.value.status === 'checking'),
    isDownloading: computed(() => state.value.status === 'downloading'),
    isDownloaded: computed(() => state.value.status === 'downloaded' || Boolean(state.value.canInstall)),
    isInstalling: computed(() => state.value.status === 'installing'),
    hasAvailableUpdate: computed(() => state.value.status === 'available'),
    downloadPercent: computed(() => rounded(state.value.progress)),
  };
  const showUpdateToast = computed(
    () => desktop && !dismissed.value && ['available', 'downloading', 'downloaded', 'installing', 'error'].includes(state.value.status),
  );

  let installed = false;
  function install(): void {
    if (installed || !desktop) return;
    installed = true;
    loadAppVersion(() => send('app:getAppVersion'));
    mirrorState<AppUpdateState>({
      event: 'app:updateState',
      fetch: () => send<AppUpdateState>('app:getUpdateState'),
      held: () => state.value,
      apply,
    });
  }

  async function checkForUpdates(): Promise<AppUpdateState> {
    dismissed.value = false;
    const answer = await send<AppUpdateState>('app:checkForUpdates');
    take(answer);
    return answer;
  }

  async function installUpdate(): Promise<void> {
    if (flags.isInstalling.value) return;
    const previous = state.value;
    state.value = { ...previous, status: 'installing', canInstall: false };
    try {
      await send('app:quitAndInstall', { type: 'app' });
    } catch (err) {
      state.value = { ...previous, status: 'error', error: errorText(err), canInstall: true };
    }
  }

  return {
    state,
    appVersion,
    ...flags,
    showUpdateToast,
    install,
    checkForUpdates,
    installUpdate,
    dismissToast: () => (dismissed.value = true),
    openAboutModal: () => (aboutDialog.open = true),
    closeAboutModal: () => (aboutDialog.open = false),
  };
}

function createEngineResources() {
  const state = ref<EngineResourceState>({ status: 'idle' });
  const desktop = isDesktop();
  const take = (incoming: EngineResourceState) => {
    const next = incoming && typeof incoming === 'object' ? nextByRevision(state.value, incoming) : null;
    if (next) state.value = next;
  };
  const flags = {
    isChecking: computed(() => state.value.status === 'checking'),
    isDownloading: computed(() => state.value.status === 'downloading'),
    isDownloaded: computed(() => state.value.status === 'downloaded' || Boolean(state.value.canApply)),
    isApplying: computed(() => state.value.status === 'applying'),
    downloadPercent: computed(() => rounded(state.value.progress)),
  };
  /** Message key and values of the component's status, or "" for none. */
  const statusText = computed<[string, Record<string, string | number>]>(() => {
    const s = state.value;
    switch (s.status) {
      case 'checking':
        return [msgKey('正在检查 QuenlarkEngine 更新...'), {}];
      case 'downloading':
        return progressText(s.progress);
      case 'downloaded':
        return [msgKey('QuenlarkEngine 更新已就绪'), {}];
      case 'applying':
        return [msgKey('正在应用网络组件更新...'), {}];
      case 'applied':
      case 'not-available':
        return [msgKey('已是最新版本'), {}];
      case 'error':
        return [updateErrorKey(s.error), {}];
      default:
        return ['', {}];
    }
  });

  let installed = false;
  function install(): void {
    if (installed || !desktop) return;
    installed = true;
    mirrorState<EngineResourceState>({
      event: 'quenlarkEngine:resourceState',
      fetch: () => send<EngineResourceState>('quenlarkEngine:getResourceState'),
      held: () => state.value,
      apply: (next) => (state.value = next),
    });
  }

  async function checkForUpdates(): Promise<EngineResourceState> {
    const answer = await send<EngineResourceState>('quenlarkEngine:checkForUpdates');
    take(answer);
    return answer;
  }

  async function applyUpdate(): Promise<void> {
    if (flags.isApplying.value) return;
    const previous = state.value;
    state.value = { ...previous, status: 'applying', canApply: false };
    try {
      take(await send<EngineResourceState>('quenlarkEngine:applyUpdate'));
    } catch (err) {
      state.value = { ...previous, status: 'error', error: errorText(err), canApply: true };
    }
  }

  return { state, ...flags, statusText, install, checkForUpdates, applyUpdate };
}

let appUpdate: ReturnType<typeof createAppUpdate> | null = null;
let engineResources: ReturnType<typeof createEngineResources> | null = null;

export function useAppUpdate() {
  appUpdate ??= createAppUpdate();
  return appUpdate;
}

export function useEngineResources() {
  engineResources ??= createEngineResources();
  return engineResources;
}

export function resetUpdatesForTest(): void {
  appUpdate = null;
  engineResources = null;
}

/** The staged page release the shell answered when the window was first shown. */
export const stagedRelease = ref<number | null>(null);

/**
 * Switching to the staged page release: offered by the notice, or done without asking while the
 * user has not yet touched the page and nothing would be cut short.
 */
export function createFrontendSwitch(options: {
  blocked: () => boolean;
  appNoticeShown: () => boolean;
  earlyWindowOpen: () => boolean;
  apply: (release: number) => Promise<unknown>;
  onError: (key: string) => void;
}) {
  const switching = ref(false);
  const declined = ref(false);
  const offered = computed(() => stagedRelease.value !== null && !declined.value);

  async function switchNow(automatic: boolean): Promise<void> {
    const release = stagedRelease.value;
    if (options.blocked() || release === null || switching.value) return;
    switching.value = true;
    try {
      if ((await options.apply(release)) === true) return;
      switching.value = false;
    } catch (err) {
      switching.value = false;
      console.error('[frontend-update] Unable to switch pages', errorText(err));
      if (!automatic) options.onError(msgKey('页面更新失败，请重试'));
    }
  }

  watch(
    [() => stagedRelease.value, () => options.blocked(), () => options.appNoticeShown(), () => options.earlyWindowOpen()],
    () => {
      if (stagedRelease.value === null || options.blocked() || options.appNoticeShown() || !options.earlyWindowOpen()) return;
      if (typeof document !== 'undefined' && !document.hasFocus()) return;
      void switchNow(true);
    },
    { immediate: true },
  );

  return { switching, declined, offered, switchNow: () => switchNow(false), decline: () => (declined.value = true) };
}

/** State of a check started from the about dialog: running, and its message key. */
export function createCheckRun(minimumMs = 500) {
  const run = reactive({ running: false, message: '' });
  async function start(check: () => Promise<{ status?: string }>): Promise<void> {
    if (run.running) return;
    run.running = true;
    run.message = '';
    const started = Date.now();
    let message = '';
    try {
      const answer = await check();
      if (answer?.status === 'idle') message = msgKey('当前运行方式不支持检查更新');
    } catch (err) {
      console.error('[updater] check failed', errorText(err));
      message = msgKey('检查更新失败');
    }
    const left = minimumMs - (Date.now() - started);
    if (left > 0) await new Promise((r) => setTimeout(r, left));
    run.message = message;
    run.running = false;
  }
  return { run, start };
}
