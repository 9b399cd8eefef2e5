// The add and scan dialogs' state. Each opening starts a new generation; a pick or scan answer
// of an older generation (the dialog was closed, or reopened since) is dropped.
import { computed, reactive } from 'vue';
import { errorText } from '../../desktop/bridge';
import { t } from '../../i18n';
import type { ProxyApplication } from '../../proxy/types';
import { isRecord } from '../../utils/records';

export const NAME_LIMIT = 100;
export const EXECUTABLE_LIMIT = 500;

export interface DialogEnv {
  desktop: boolean;
  send: <T = unknown>(channel: string, ...args: unknown[]) => Promise<T>;
}

export interface AppAdder {
  addApplications(records: ReadonlyArray<Partial<ProxyApplication>>): Promise<boolean>;
  saving: { value: boolean };
}

type Picked = Partial<ProxyApplication> & { executable?: string; name?: string };

function withoutId<T extends { id?: unknown }>(record: T): Omit<T, 'id'> {
  const { id: _ignored, ...rest } = record;
  return rest;
}

export function createAddDialog(env: DialogEnv) {
  const state = reactive({
    visible: false,
    name: '',
    executable: '',
    error: '',
    picked: null as Picked | null,
    picking: false,
  });
  let generation = 0;

  function open(): void {
    generation += 1;
    Object.assign(state, { visible: true, name: '', executable: '', error: '', picked: null, picking: false });
  }

  function close(): void {
    generation += 1;
    state.visible = false;
    state.picking = false;
  }

  const current = (mine: number) => mine === generation && state.visible;

  function takePicked(answer: unknown): void {
    if (!isRecord(answer)) return;
    const picked = answer as Picked;
    state.picked = picked;
    state.executable = typeof picked.executable === 'string' ? picked.executable.slice(0, EXECUTABLE_LIMIT) : '';
    if (!state.name.trim() && typeof picked.name === 'string') state.name = picked.name.slice(0, NAME_LIMIT);
    state.error = '';
  }

  async function browse(): Promise<void> {
    if (!env.desktop) return;
    const mine = generation;
    state.picking = true;
    try {
      const answer = await env.send('applications:pick');
      if (current(mine)) takePicked(answer);
    } catch {
      if (current(mine)) state.error = t('无法读取应用，请选择有效的 .app 或 .exe 文件');
    } finally {
      if (mine === generation) state.picking = false;
    }
  }

  /** The browser's file chooser: only the file's name is known. */
  function chooseFile(fileName: string): void {
    state.executable = fileName.slice(0, EXECUTABLE_LIMIT);
    state.picked = null;
    if (!state.name.trim()) state.name = fileName.replace(/\.(app|exe)$/i, '').slice(0, NAME_LIMIT);
    state.error = '';
  }

  function setExecutable(value: string): void {
    state.executable = value.slice(0, EXECUTABLE_LIMIT);
    if (state.picked && state.executable !== state.picked.executable) state.picked = null;
  }

  function setName(value: string): void {
    state.name = value.slice(0, NAME_LIMIT);
  }

  async function submit(apps: AppAdder): Promise<void> {
    if (apps.saving.value) return;
    const name = state.name.trim();
    const executable = state.executable.trim();
    if (!name || !executable) {
      state.error = t('请输入应用名称和可执行程序名称');
      return;
    }
    const mine = generation;
    const record = { ...withoutId(state.picked ?? {}), name, executable, icon: 'custom' };
    try {
      const added = await apps.addApplications([record]);
      if (added && mine === generation) close();
    } catch (err) {
      if (current(mine)) state.error = errorText(err);
    }
  }

  return { state, open, close, browse, chooseFile, setExecutable, setName, submit };
}

export function createScanDialog(env: DialogEnv) {
  const state = reactive({
    visible: false,
    scanning: false,
    error: '',
    addError: '',
    finished: false,
    incomplete: false,
    results: [] as Picked[],
    selected: [] as boolean[],
  });
  let generation = 0;

  async function scan(): Promise<void> {
    const mine = ++generation;
    Object.assign(state, { scanning: false, error: '', addError: '', finished: false, incomplete: false, results: [], selected: [] });
    if (!env.desktop) {
      state.error = t('请在 macOS 或 Windows 客户端中扫描应用');
      return;
    }
    state.scanning = true;
    try {
      const answer = await env.send<{ applications?: unknown; incomplete?: unknown }>('applications:scanAI');
      if (mine !== generation) return;
      const found = Array.isArray(answer?.applications) ? answer.applications.filter(isRecord) : [];
      state.results = found as Picked[];
      state.selected = found.map(() => true);
      state.incomplete = answer?.incomplete === true;
      state.finished = true;
    } catch (err) {
      if (mine !== generation) return;
      state.error = errorText(err).includes('APPLICATION_SCAN_UNSUPPORTED')
        ? t('请在 macOS 或 Windows 客户端中扫描应用')
        : t('应用扫描失败，请重试或手动添加应用');
    } finally {
      if (mine === generation) state.scanning = false;
    }
  }

  function open(): void {
    state.visible = true;
    void scan();
  }

  function close(): void {
    generation += 1;
    state.visible = false;
    state.scanning = false;
  }

  const chosen = () => state.results.filter((_, i) => state.selected[i]);

  function canAddAll(saving: boolean): boolean {
    return chosen().length > 0 && !state.scanning && !state.error && !saving;
  }

  async function addAll(apps: AppAdder): Promise<void> {
    if (!canAddAll(apps.saving.value)) return;
    const mine = generation;
    const records = chosen().map((r) => ({ ...withoutId(r), icon: 'custom' }));
    state.addError = '';
    try {
      const added = await apps.addApplications(records);
      if (added && mine === generation) close();
    } catch (err) {
      if (mine === generation && state.visible) state.addError = errorText(err);
    }
  }

  return { state, open, close, scan, addAll, canAddAll, selectedCount: computed(() => chosen().length) };
}
