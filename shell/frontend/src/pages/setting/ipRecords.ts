// The bought-IP list's records: ports per protocol, usability, remaining time, export lines, the
// renewal and upgrade amounts, the list's query and empty states, and the first-page cache of the
// tab.
import dayjs from 'dayjs';
import { msgKey } from '../../i18n';
import { serviceTime } from '../../proxy/resources';
import { isRecord } from '../../utils/records';
import { giftMonths, round2, tierDiscount, type PricePackage } from '../price/shop';

export interface IpRecord {
  id: string | number;
  order_no?: string;
  proxy_address?: string;
  protocol?: string;
  proxy_port?: string | number;
  proxy_user?: string;
  proxy_password?: string;
  country?: string;
  city?: string;
  bandwidth_speed?: number;
  expire_time?: string;
  create_time?: string;
  order_status?: string;
  maintenance_status?: number;
  auto_rebuy?: string;
  remark?: string;
}

export const PAGE_SIZE = 20;
export const RENEWAL_PERIODS = [30, 90, 180, 360] as const;
export const DEFAULT_RENEWAL_PERIOD = 90;
export const CACHE_PREFIX = 'quenlark:static-ip-list:v1';
const CACHE_MAX_AGE_MS = 24 * 3600_000;

const split = (value: unknown) =>
  String(value ?? '')
    .split('/')
    .map((s) => s.trim())
    .filter(Boolean);

/**
 * Protocol to port. Both lists are read from the right, so one port serves every protocol and
 * with two ports the last goes with the last protocol; a missing one falls back to the first port.
 */
export function portMap(record: IpRecord): Map<string, string> {
  const protocols = split(record.protocol).map((p) => p.toLowerCase());
  const ports = split(record.proxy_port);
  const map = new Map<string, string>();
  for (let i = 0; i < protocols.length; i += 1) {
    const fromRight = ports.length - (protocols.length - i);
    map.set(protocols[i], ports[fromRight] ?? ports[0] ?? '');
  }
  return map;
}

export function isUsable(record: IpRecord, now = Date.now()): boolean {
  return record.order_status === 'completed' && Boolean(record.proxy_address) && serviceTime(record.expire_time) > now;
}

/** Whole days ("天") when more than a day remains, else whole hours ("小时"); "--" without a date. */
export function remaining(record: IpRecord, now = Date.now()): [string, { count: number }] | '--' {
  const end = serviceTime(record.expire_time);
  if (!Number.isFinite(end) || !record.expire_time) return '--';
  const ms = Math.max(0, end - now);
  if (ms > 86400_000) return [msgKey('{count} 天'), { count: Math.floor(ms / 86400_000) }];
  return [msgKey('{count} 小时'), { count: Math.floor(ms / 3600_000) }];
}

export const EXPORT_TEMPLATES: ReadonlyArray<{ label: string; at: boolean; line: string }> = [
  { label: msgKey('IP:端口号:用户名:密码'), at: false, line: '{host}:{port}:{username}:{password}' },
  { label: msgKey('用户名:密码{at}IP:端口号'), at: true, line: '{username}:{password}@{host}:{port}' },
  { label: msgKey('IP:端口号{at}用户名:密码'), at: true, line: '{host}:{port}@{username}:{password}' },
  { label: msgKey('IP:端口号##用户名##密码'), at: false, line: '{host}:{port}##{username}##{password}' },
  { label: msgKey('IP,端口号,用户名,密码'), at: false, line: '{host},{port},{username},{password}' },
];

/**
 * Whether the service gave the record's credentials. The cached first page leaves them out, and
 * an access line without them would not connect.
 */
export function hasCredentials(record: IpRecord): boolean {
  return record.proxy_user != null && record.proxy_password != null;
}

/**
 * One line per record and protocol; SOCKS5 hosts read "socks5h://" so names resolve remotely.
 * Records without credentials give none.
 */
export function exportLines(records: IpRecord[], template: string): string[] {
  const lines: string[] = [];
  for (const record of records.filter(hasCredentials)) {
    for (const [protocol, port] of portMap(record)) {
      const scheme = protocol === 'socks5' ? 'socks5h' : protocol;
      const values: Record<string, string> = {
        host: `${scheme}://${record.proxy_address ?? ''}`,
        port,
        username: String(record.proxy_user),
        password: String(record.proxy_password),
      };
      lines.push(template.replace(/\{(host|port|username|password)\}/g, (_, k: string) => values[k]));
    }
  }
  return lines;
}

/**
 * The texts of a completed record's QR codes, one per protocol: the scheme, then the base64 of
 * "user:password@address:port". None without credentials, or when one holds a character above
 * U+00FF, which base64 of single bytes cannot carry.
 */
export function qrTexts(record: IpRecord): Array<{ protocol: string; text: string }> {
  if (record.order_status !== 'completed' || !record.proxy_address || !hasCredentials(record)) return [];
  const user = String(record.proxy_user);
  const password = String(record.proxy_password);
  if (/[^\u0000-\u00ff]/.test(user + password)) return [];
  const texts: Array<{ protocol: string; text: string }> = [];
  for (const [protocol, port] of portMap(record)) {
    const scheme = protocol === 'http' ? 'http://' : protocol === 'socks5' ? 'socks://' : null;
    if (scheme) texts.push({ protocol, text: scheme + btoa(`${user}:${password}@${record.proxy_address}:${port}`) });
  }
  return texts;
}

export interface RenewalQuote {
  full: number;
  waived: number;
  amount: number;
  giftMonths: number;
}

/** Renewal amount in cents: gift months waived, then the coupon and promotion discounts. */
export function renewalAmount(
  total: number,
  period: number,
  options: { eligibleGift: boolean; user: Record<string, unknown>; packages?: PricePackage[]; quantity?: number },
): RenewalQuote {
  const months = period / 30;
  const gift = giftMonths(period, options.eligibleGift);
  const waived = gift ? round2((total * gift) / months) : 0;
  let amount = total - waived;
  const tier = tierDiscount(options.packages ?? [], period, options.quantity ?? 1);
  if (tier !== 100) amount = round2((amount * tier) / 100);
  const coupon = Number(options.user.res_coupon_discount);
  if (options.user.res_coupon_code && options.user.res_coupon_discount !== undefined && Number.isFinite(coupon) && coupon > 0 && coupon < 100) {
    amount = round2((amount * coupon) / 100);
  }
  amount = round2(amount * (1 - promotionDiscount(options.user) / 100));
  return { full: total, waived, amount, giftMonths: gift };
}

/** The account's promotion discount (a percentage taken off) where it applies to residential IPs. */
export function promotionDiscount(user: Record<string, unknown>): number {
  const discount = Number(user.discount);
  if (!Number.isFinite(discount) || discount <= 0 || user.is_agent) return 0;
  const types = user.promotion_proxy_types;
  if (Array.isArray(types) && types.length && !types.includes('res')) return 0;
  return Math.min(discount, 100);
}

/** The bandwidth options above a record's own, slowest first. */
export function fasterBandwidths(options: number[], record: IpRecord): number[] {
  const current = Number(record.bandwidth_speed) || 0;
  return options.filter((speed) => speed > current);
}

/** A record whose bandwidth can be raised at all (the dialog then tells whether it can go higher). */
export function hasBandwidth(record: IpRecord): boolean {
  return record.order_status === 'completed' && Number(record.bandwidth_speed) > 0;
}

/** The upgrade-price answer's price in cents, or null when it names none. */
export function upgradePrice(data: unknown): number | null {
  const value = isRecord(data) ? data.price : data;
  const price = typeof value === 'number' || typeof value === 'string' ? Number(value) : NaN;
  return Number.isFinite(price) && price > 0 ? price : null;
}

/** What an upgrade costs once the account's promotion discount is taken off. */
export function upgradeAmount(price: number, user: Record<string, unknown>): number {
  return round2(price * (1 - promotionDiscount(user) / 100));
}

/** The shown records followed by a next page, without a record (by id) that is already shown. */
export function appendPage(shown: IpRecord[], next: IpRecord[]): IpRecord[] {
  const ids = new Set(shown.map((r) => String(r.id)));
  const added = next.filter((r) => {
    const id = String(r.id);
    if (ids.has(id)) return false;
    ids.add(id);
    return true;
  });
  return [...shown, ...added];
}

export type SearchField = 'order_no' | 'proxy_address' | 'protocol' | 'expire_time';

export interface ListFilter {
  status: 1 | 2;
  field: SearchField;
  keyword: string;
  /** The first and the last day of an expiry search, as the date pickers give them; either may be open. */
  from: number | null;
  to: number | null;
}

/** The filter toggle the route asks for: "2" is expiring soon, anything else all. */
export function routeStatus(value: unknown): 1 | 2 {
  return value === '2' ? 2 : 1;
}

// The service keeps times in UTC without a zone.
const serviceText = (d: dayjs.Dayjs) => d.toDate().toISOString().slice(0, 19).replace('T', ' ');

/** The service times of the start of the first day and the end of the last, in the user's days. */
export function expiryBounds(first: number | null, last: number | null): { expire_start?: string; expire_end?: string } {
  const day = (value: number | null) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
  let [from, to] = [day(first), day(last)];
  if (from !== null && to !== null && from > to) [from, to] = [to, from];
  const bounds: { expire_start?: string; expire_end?: string } = {};
  if (from !== null) bounds.expire_start = serviceText(dayjs(from).startOf('day'));
  if (to !== null) bounds.expire_end = serviceText(dayjs(to).endOf('day'));
  return bounds;
}

/** The list request's query: the toggle, one search, and the route's order number or address. */
export function listQuery(filter: ListFilter, routeQuery: Record<string, unknown>): Record<string, unknown> {
  const q: Record<string, unknown> = { proxy_status: filter.status };
  if (filter.field === 'expire_time') {
    Object.assign(q, expiryBounds(filter.from, filter.to));
  } else {
    const keyword = filter.keyword.trim();
    if (keyword) q[filter.field] = keyword;
  }
  for (const key of ['order_no', 'proxy_address'] as const) {
    const value = routeQuery[key];
    if (typeof value === 'string' && value && !q[key]) q[key] = value;
  }
  return q;
}

/**
 * What an empty list says: the purchase state when the user owns no IP at all, the expiring
 * state under "即将过期", and under "全部" with a search that found nothing, that no IP matched.
 */
export function emptyState(list: { loaded: boolean; count: number; ownsNone: boolean; status: 1 | 2 }): 'purchase' | 'expiring' | 'unmatched' | null {
  if (!list.loaded || list.count > 0) return null;
  if (list.ownsNone) return 'purchase';
  return list.status === 2 ? 'expiring' : 'unmatched';
}

export function cacheKey(userId: unknown, proxyType: string, business: string, query: Record<string, unknown>): string {
  const kept = Object.keys(query)
    .filter((k) => query[k] !== undefined && query[k] !== null && query[k] !== '')
    .sort()
    .map((k) => [k, query[k]]);
  return `${CACHE_PREFIX}:${userId}:${proxyType}:${business}:${JSON.stringify(Object.fromEntries(kept))}`;
}

/** The cached first page, without credentials; an old or malformed entry is removed. */
export function readCache(storage: Storage, key: string, now = Date.now()): { records: IpRecord[]; total: number } | null {
  const text = storage.getItem(key);
  if (!text) return null;
  try {
    const value = JSON.parse(text);
    if (Array.isArray(value?.records) && Number.isFinite(value.total) && now - Number(value.savedAt) < CACHE_MAX_AGE_MS) {
      return { records: value.records, total: value.total };
    }
  } catch {
    // Removed below.
  }
  storage.removeItem(key);
  return null;
}

export function writeCache(storage: Storage, key: string, records: IpRecord[], total: number, now = Date.now()): void {
  const bare = records.map(({ proxy_user: _u, proxy_password: _p, ...rest }) => rest);
  try {
    storage.setItem(key, JSON.stringify({ records: bare, total, savedAt: now }));
  } catch {
    // A full storage only loses the first paint.
  }
}
