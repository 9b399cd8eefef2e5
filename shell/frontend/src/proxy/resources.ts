// Bought static IPs as upstreams: which records can carry a connection, and the upstream record
// the native host gets for one.
import { staticProxyApi } from '../api/endpoints';
import { t } from '../i18n';
import type { ConnectInput, ProxyTarget, StaticIpRecord, UpstreamProxy } from './types';

/** A failure with a code the diagnostics and the error presentation can test. */
export class ProxyError extends Error {
  readonly code: string;
  constructor(message: string, code = '') {
    super(message);
    this.name = 'ProxyError';
    this.code = code;
  }
}

export const OPERATION_CANCELLED_CODE = 'APP_PROXY_OPERATION_CANCELLED';
export const cancelledError = () => new ProxyError(t('操作已取消'), OPERATION_CANCELLED_CODE);

export const STATIC_KEY_PREFIX = 'static:static-ai:';
const MAX_PAGES = 2000;
const PAGE_SIZE = 500;
const ZONE = /(?:Z|[+-]\d{2}:?\d{2})$/i;

/** Milliseconds of a service time; a time without a zone is UTC. */
export function serviceTime(value: unknown): number {
  if (typeof value !== 'string' || !value.trim()) return NaN;
  let text = value.trim();
  if (!ZONE.test(text)) text += 'Z';
  return Date.parse(text.replace(/^(\d{4}-\d{2}-\d{2}) (?=\d)/, '$1T'));
}

export function isActiveRecord(record: StaticIpRecord | null | undefined, now = Date.now()): boolean {
  if (!record) return false;
  return record.order_status === 'completed' && Boolean(record.proxy_address) && serviceTime(record.expire_time) > now;
}

export function targetOfRecord(record: StaticIpRecord): ProxyTarget {
  const id = String(record.id);
  return {
    key: `${STATIC_KEY_PREFIX}${id}`,
    source: 'static',
    product: 'static-ai',
    recordId: id,
    label: String(record.proxy_address ?? ''),
    country: String(record.country ?? ''),
  };
}

const BAD_ADDRESS = /[\s/\\?#@]/;

/** The upstream of a record, refusing anything the engine could misread. */
export function strictResourceProxy(record: StaticIpRecord): UpstreamProxy {
  const invalid = () => new ProxyError('APP_PROXY_UPSTREAM_INVALID', 'APP_PROXY_UPSTREAM_INVALID');
  const address = typeof record.proxy_address === 'string' ? record.proxy_address : '';
  if (!address || BAD_ADDRESS.test(address)) throw invalid();
  const protocol = String(record.protocol ?? '').split('/')[0].trim().toLowerCase();
  if (protocol !== 'http' && protocol !== 'socks5') throw invalid();
  const port = String(record.proxy_port ?? '').split('/')[0];
  if (!/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) throw invalid();
  const user = record.proxy_user;
  const password = record.proxy_password;
  if (typeof user !== 'string' || !user.trim() || typeof password !== 'string' || !password.trim()) throw invalid();
  const host = address.includes(':') && !address.startsWith('[') ? `[${address}]` : address;
  return {
    addr: `${host}:${port}`,
    user_name: user,
    password,
    protocol: protocol === 'socks5' ? 'socks5' : 'http',
    proxy_ip: address,
    country: null,
    create_time: record.create_time ?? null,
    id: record.id ?? null,
  };
}

export interface ListFailures {
  badPage: () => Error;
  emptyPage: () => Error;
  tooLarge: () => Error;
}

/**
 * Pages through the bought AI IPs until `visit` answers a result or every record was seen
 * (then null). A page that breaks the envelope, or an empty page before the total, fails.
 */
export async function walkStaticList<T>(
  visit: (records: StaticIpRecord[]) => T | undefined,
  failures: ListFailures,
  operationId?: string,
): Promise<T | null> {
  let seen = 0;
  for (let page = 1; page <= MAX_PAGES; page++) {
    const body = { proxy_status: 1, page_size: PAGE_SIZE, page, business_name: 'AI' };
    const envelope = await staticProxyApi.list(body, operationId ? { quenlarkOperationId: operationId } : undefined);
    const records = envelope?.data?.records;
    const total = envelope?.data?.total;
    if (envelope?.code !== 0 || !Array.isArray(records) || typeof total !== 'number' || !Number.isFinite(total)) {
      throw failures.badPage();
    }
    const found = visit(records as StaticIpRecord[]);
    if (found !== undefined) return found;
    seen += records.length;
    if (seen >= total) return null;
    if (records.length === 0) throw failures.emptyPage();
  }
  throw failures.tooLarge();
}

const RESOLVE_FAILURES: ListFailures = {
  badPage: () => new ProxyError(t('无法确认资源状态，请刷新重试')),
  emptyPage: () => new ProxyError(t('资源列表不完整，请刷新重试')),
  tooLarge: () => new ProxyError(t('资源列表过大，无法确认状态')),
};

/** The connect input of a static target, or null when its record is gone or no longer active. */
export async function resolveStaticRecord(target: ProxyTarget, operationId?: string): Promise<ConnectInput | null> {
  if (target.product !== 'static-ai') throw new ProxyError(t('未知静态资源类型'));
  const wanted = String(target.recordId);
  const answer = await walkStaticList<ConnectInput | null>(
    (records) => {
      const record = records.find((r) => r && String(r.id) === wanted);
      if (!record) return undefined;
      if (!isActiveRecord(record)) return null;
      const proxy = strictResourceProxy(record);
      return {
        target: { ...target, label: String(record.proxy_address), country: String(record.country ?? '') },
        proxy,
      };
    },
    RESOLVE_FAILURES,
    operationId,
  );
  return answer ?? null;
}

/** Every active record of the account; failures carry the resource-query code. */
export async function loadActiveRecords(now: () => number = Date.now): Promise<StaticIpRecord[]> {
  const failed = () => new ProxyError('APP_PROXY_RESOURCE_QUERY_FAILED', 'APP_PROXY_RESOURCE_QUERY_FAILED');
  const all: StaticIpRecord[] = [];
  await walkStaticList<never>(
    (records) => {
      all.push(...records.filter(Boolean));
      return undefined;
    },
    { badPage: failed, emptyPage: failed, tooLarge: failed },
  );
  return all.filter((r) => isActiveRecord(r, now()));
}
