// The list of proxied applications as the page shows and changes it. The list belongs to the
// native host; every change sends the whole list back through the proxy controller.
import { computed } from 'vue';
import { msgKey } from '../../i18n';
import type { AppProxyController } from '../../proxy/controller';
import type { ProxyApplication } from '../../proxy/types';

export const MODES = [
  { value: 'application', title: msgKey('应用分流'), description: msgKey('仅已开启的应用走代理，其他应用使用本地网络直连') },
  { value: 'isolation', title: msgKey('隔离模式'), description: msgKey('仅已开启的应用走代理，其他应用禁止联网（DNS 除外）') },
] as const;

export type ModeValue = (typeof MODES)[number]['value'];

export function isMode(value: unknown): value is ModeValue {
  return MODES.some((m) => m.value === value);
}

/** Any value the page does not know shows as the first mode. */
export function shownMode(value: unknown): ModeValue {
  return isMode(value) ? value : MODES[0].value;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export function nameKey(app: Pick<ProxyApplication, 'name'>): string {
  return text(app.name).trim().toLowerCase();
}

export function pathKey(value: string): string {
  return value.trim().replace(/\\/g, '/').toLowerCase();
}

const relates = (other: ProxyApplication, key: string): boolean =>
  Array.isArray(other.relatedExecutablePaths) && other.relatedExecutablePaths.some((p) => typeof p === 'string' && pathKey(p) === key);

/**
 * The first other entry that names this entry's executable path among its related paths; failing
 * that, the first that names its path, then its executable; else itself.
 */
export function representativeOf(app: ProxyApplication, list: readonly ProxyApplication[]): ProxyApplication {
  for (const own of [app.executablePath, app.path, app.executable]) {
    const value = text(own);
    if (!value) continue;
    const key = pathKey(value);
    const found = list.find((other) => other.id !== app.id && relates(other, key));
    if (found) return found;
  }
  return app;
}

export function groupKeyOf(app: ProxyApplication, list: readonly ProxyApplication[]): string {
  return nameKey(representativeOf(app, list));
}

/** One row per group, in order of first appearance. */
export function groupApplications(list: readonly ProxyApplication[]): ProxyApplication[] {
  const rows = new Map<string, { record: ProxyApplication; enabled: boolean; iconDataUrl?: string }>();
  for (const app of list) {
    const key = groupKeyOf(app, list);
    let row = rows.get(key);
    if (!row) {
      row = { record: representativeOf(app, list), enabled: false };
      rows.set(key, row);
    }
    if (app.enabled) row.enabled = true;
    if (row.iconDataUrl === undefined && typeof app.iconDataUrl === 'string' && app.iconDataUrl) row.iconDataUrl = app.iconDataUrl;
  }
  return [...rows.values()].map(({ record, enabled, iconDataUrl }) => {
    const out: ProxyApplication = { ...record, enabled };
    if (iconDataUrl !== undefined) out.iconDataUrl = iconDataUrl;
    else delete out.iconDataUrl;
    return out;
  });
}

const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

/** New records overwrite and enable an entry of the same name, or are appended enabled. */
export function withAdded(
  held: readonly ProxyApplication[],
  records: ReadonlyArray<Partial<ProxyApplication>>,
  uuid: () => string,
): ProxyApplication[] {
  const list = copy(held) as ProxyApplication[];
  for (const record of records) {
    const { id: _ignored, ...fields } = copy(record);
    const key = nameKey(fields as ProxyApplication);
    const existing = list.find((app) => nameKey(app) === key);
    if (existing) Object.assign(existing, fields, { enabled: true });
    else list.push({ ...(fields as ProxyApplication), id: uuid(), enabled: true });
  }
  return list;
}

/** The list without the whole group of the entry with this id; null when no entry has it. */
export function withoutGroup(held: readonly ProxyApplication[], id: string): ProxyApplication[] | null {
  const entry = held.find((app) => app.id === id);
  if (!entry) return null;
  const key = groupKeyOf(entry, held);
  return copy(held.filter((app) => groupKeyOf(app, held) !== key)) as ProxyApplication[];
}

/** The list with `enabled` set on every entry of the group of the entry with this id. */
export function withGroupEnabled(held: readonly ProxyApplication[], id: string, enabled: boolean): ProxyApplication[] | null {
  const entry = held.find((app) => app.id === id);
  if (!entry) return null;
  const key = groupKeyOf(entry, held);
  return held.map((app) => ({ ...copy(app), ...(groupKeyOf(app, held) === key ? { enabled } : {}) }));
}

export function useAppProxyApps(controller: AppProxyController, uuid: () => string = () => crypto.randomUUID()) {
  const flags = controller.flags;
  const held = () => (Array.isArray(flags.state.applications) ? flags.state.applications : []);
  return {
    applications: computed(() => groupApplications(held())),
    mode: computed(() => shownMode(flags.state.mode)),
    saving: computed(() => flags.saving),
    busy: controller.busy,
    setMode: (mode: ModeValue) => controller.setMode(mode),
    addApplications: (records: ReadonlyArray<Partial<ProxyApplication>>) =>
      controller.updateApplications(withAdded(held(), records, uuid)),
    async removeApplication(id: string): Promise<void> {
      const next = withoutGroup(held(), id);
      if (next) await controller.updateApplications(next);
    },
    async setApplicationEnabled(id: string, enabled: boolean): Promise<void> {
      const next = withGroupEnabled(held(), id, enabled);
      if (next) await controller.updateApplications(next);
    },
  };
}

export type AppProxyApps = ReturnType<typeof useAppProxyApps>;
