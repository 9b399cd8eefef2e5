import { reactive, ref } from 'vue';
import { errorText, isDesktop, send } from '../desktop/bridge';
import { msgKey } from '../i18n';

export interface DesktopSettings {
  launchAtLogin: boolean;
  minimizeOnClose: boolean;
  connectionNotifications: boolean;
  proxyBypassList: string;
}

const PRIVATE_RANGES = Array.from({ length: 16 }, (_, i) => `172.${16 + i}.*`).join(';');
export const DEFAULT_SETTINGS: DesktopSettings = {
  launchAtLogin: false,
  minimizeOnClose: true,
  connectionNotifications: false,
  proxyBypassList: `localhost;127.*;192.168.*;10.*;${PRIVATE_RANGES}`,
};

/** How a failed save is shown: the first matching code decides. */
const SAVE_FAILURES: Array<[string, 'warning' | 'error', string]> = [
  ['LAUNCH_AT_LOGIN_REQUIRES_INSTALLATION', 'warning', msgKey('开机自动启动仅在安装版中可用')],
  ['LAUNCH_AT_LOGIN_REQUIRES_APPROVAL', 'warning', msgKey('请在系统设置的登录项中允许 QUENLARK 自动启动')],
  ['LAUNCH_AT_LOGIN_UPDATE_FAILED', 'error', msgKey('系统未启用此设置，请检查系统登录项或启动应用设置')],
  ['LAUNCH_AT_LOGIN_UNSUPPORTED', 'warning', msgKey('当前系统不支持开机自动启动')],
];

export function saveFailureMessage(err: unknown): { level: 'warning' | 'error'; key: string } {
  const text = errorText(err);
  for (const [code, level, key] of SAVE_FAILURES) if (text.includes(code)) return { level, key };
  return { level: 'error', key: msgKey('保存设置失败，请重试') };
}

export const LOAD_FAILURE_KEY = msgKey('读取设置失败，请重试');

function createSettings(desktop: boolean) {
  const settings = reactive<DesktopSettings>({ ...DEFAULT_SETTINGS });
  const loading = ref(false);
  const saving = ref(false);
  const loaded = ref(!desktop);
  let pendingLoad: Promise<void> | null = null;
  let started = false;

  function take(answer: unknown) {
    if (answer && typeof answer === 'object') Object.assign(settings, answer);
    loaded.value = true;
  }

  function loadSettings(): Promise<void> {
    if (!desktop) return Promise.resolve();
    if (pendingLoad) return pendingLoad;
    if (saving.value) return Promise.resolve();
    loading.value = true;
    pendingLoad = send<DesktopSettings>('settings:get')
      .then(take)
      .finally(() => {
        loading.value = false;
        pendingLoad = null;
      });
    return pendingLoad;
  }

  async function updateSettings(patch: Partial<DesktopSettings>): Promise<void> {
    if (!desktop) {
      Object.assign(settings, patch);
      return;
    }
    saving.value = true;
    try {
      if (pendingLoad) await pendingLoad.catch(() => undefined);
      take(await send<DesktopSettings>('settings:update', patch));
    } finally {
      saving.value = false;
    }
  }

  function start() {
    if (started || !desktop) return;
    started = true;
    loadSettings().catch((err) => console.error('[settings] failed to load', errorText(err)));
  }

  return { settings, loading, saving, loaded, loadSettings, updateSettings, start };
}

let shared: ReturnType<typeof createSettings> | null = null;

/** The desktop settings of the drawer; the first use on the desktop loads them once. */
export function useDesktopSettings() {
  shared ??= createSettings(isDesktop());
  shared.start();
  const { settings, loading, saving, loaded, loadSettings, updateSettings } = shared;
  return { settings, loading, saving, loaded, loadSettings, updateSettings };
}

export function resetDesktopSettingsForTest(): void {
  shared = null;
}
