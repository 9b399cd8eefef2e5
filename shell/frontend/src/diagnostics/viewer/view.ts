// What the viewer derives from its copy of the records: words, labels, filters and the step
// list of one operation.
import { msgKey } from '../../i18n';
import type { ConsoleRecord, RequestRecord, StepRecord } from '../recorder/protocol';
import { renderArgs } from '../recorder/serialize';

const WORDS: Record<string, string> = {
  started: msgKey('开始'),
  pending: msgKey('进行中'),
  succeeded: msgKey('完成'),
  success: msgKey('完成'),
  failed: msgKey('失败'),
  'http-error': msgKey('失败'),
  'business-error': msgKey('失败'),
  cancelled: msgKey('已取消'),
  timeout: msgKey('请求超时'),
};

/** The message key of a result or outcome word, or null when the value shows as it is. */
export function wordKey(value: string): string | null {
  return WORDS[value] ?? null;
}

const STAGES: Record<string, string> = {
  connection: msgKey('连接操作'),
  'wait-account-ready': msgKey('等待账号准备'),
  'resolve-resource': msgKey('验证资源'),
  'native-connect': msgKey('后台连接流程'),
  'connect-engine': msgKey('执行连接'),
  'validate-target': msgKey('验证目标'),
  'scan-applications': msgKey('扫描应用'),
  'validate-applications': msgKey('验证应用'),
  'ensure-service': msgKey('准备后台服务'),
  'check-backend-identity': msgKey('验证后台身份'),
  'resolve-static-resource': msgKey('验证资源'),
  'start-engine': msgKey('启动引擎'),
  'switch-user': msgKey('同步引擎账号'),
  'check-tun': msgKey('检查 TUN 状态'),
  'check-whitelist': msgKey('检查应用白名单'),
  'stop-previous-proxy': msgKey('停止之前的连接'),
  'configure-upstream': msgKey('配置上游'),
};

export function stageKey(stage: string): string | null {
  return STAGES[stage] ?? null;
}

export const FAILED_FILTER = 'failed';
export const ALL = 'all';

export const isFailed = (r: RequestRecord) => r.result !== 'success' && r.result !== 'pending';

/** "全部状态", "失败请求", then the HTTP statuses seen, sorted. */
export function statusOptions(requests: readonly RequestRecord[]): number[] {
  return [...new Set(requests.map((r) => r.status).filter((s): s is number => typeof s === 'number'))].sort((a, b) => a - b);
}

export function filterRequests(requests: readonly RequestRecord[], path: string, status: string): RequestRecord[] {
  const needle = path.trim().toLowerCase();
  return requests.filter(
    (r) =>
      (!needle || r.path.toLowerCase().includes(needle)) &&
      (status === ALL || (status === FAILED_FILTER ? isFailed(r) : String(r.status) === status)),
  );
}

/** Operation ids, newest first. */
export function operations(steps: readonly StepRecord[]): string[] {
  return [...new Set(steps.map((s) => s.operationId))];
}

/** One operation's steps, oldest first, keeping the latest record of each source and stage.
 * Records come newest first; they are read oldest first, so that of records in the same
 * millisecond the later one wins and steps keep the order they began in. */
export function operationSteps(steps: readonly StepRecord[], operationId: string | null): StepRecord[] {
  if (!operationId) return [];
  const latest = new Map<string, StepRecord>();
  for (let i = steps.length - 1; i >= 0; i--) {
    const s = steps[i];
    if (s.operationId !== operationId) continue;
    const key = `${s.source}\u0000${s.stage}`;
    const held = latest.get(key);
    if (!held || s.time >= held.time) latest.set(key, s);
  }
  return [...latest.values()].sort((a, b) => a.time - b.time);
}

export function consoleLine(record: ConsoleRecord): string {
  return renderArgs(record.args);
}

export function filterConsole(records: readonly ConsoleRecord[], text: string, level: string): ConsoleRecord[] {
  const needle = text.trim().toLowerCase();
  return records.filter(
    (r) =>
      (level === ALL || r.level === level) &&
      (!needle || `${consoleLine(r)} ${r.location ?? ''}`.toLowerCase().includes(needle)),
  );
}

/** Local time on a 24-hour clock. */
export function clockTime(value: string | number): string {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return String(value);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
