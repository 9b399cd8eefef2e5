import { msgKey } from '../../i18n';
import { isRecord } from '../../utils/records';

// Price, region and order rules of the shop. Amounts are cents.

export const RANDOM_CITY = '__random__';
export const SMART_CHOICE_COUNTRIES = ['us', 'jp', 'gb'];
export const PERIODS = [30, 90, 180, 360] as const;
export const DEFAULT_PERIOD = 180;
export const DEFAULT_BANDWIDTH = 10;
export const BANDWIDTH_BADGES: Record<number, string> = {
  20: msgKey('个人优选'),
  50: msgKey('多开畅用'),
  100: msgKey('中转推荐'),
};
/** Extra days per 30 bought while the gift activity runs, and the trial traffic it adds. */
export const ACTIVITY_BONUS_DAYS = 7;
export const ACTIVITY_TRAFFIC_MB = 500;

export interface RegionRow {
  country_code: string;
  city: string;
  ip_property?: number;
  price?: number;
  show_bandwidth?: boolean;
  /** Absent or null: unlimited. */
  inventory?: number | null;
}

export interface BandwidthPrice {
  country: string;
  bandwidth_speed: number;
  price: number;
}

export interface PricePackage {
  period: number;
  count: number;
  discount: number;
  price?: number;
}

export function round2(n: number): number {
  return Math.round(n * 100) / 100;
}

export function regionKey(row: Pick<RegionRow, 'country_code' | 'city'>): string {
  return `${String(row.country_code ?? '').toLowerCase()}:${String(row.city ?? '').trim()}`;
}

const known = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);

/** The first three distinct cities of a country, in list order. */
export function firstCities(rows: RegionRow[], country: string, count = 3): RegionRow[] {
  const seen = new Set<string>();
  const out: RegionRow[] = [];
  for (const row of rows) {
    const city = String(row.city ?? '').trim();
    if (row.country_code.toLowerCase() !== country || !city || city === RANDOM_CITY || seen.has(city)) continue;
    seen.add(city);
    out.push(row);
    if (out.length === count) break;
  }
  return out;
}

/** The rows of a price list that can be read: objects, and for regions only those with a country code. */
export function regionRows(list: unknown[]): RegionRow[] {
  return list
    .filter((r): r is Record<string, unknown> => isRecord(r) && typeof r.country_code === 'string' && r.country_code.trim() !== '')
    .map((r) => ({ ...r, city: typeof r.city === 'string' ? r.city : String(r.city ?? '') }) as RegionRow);
}

/** A list answer's rows, whether the service sends them bare or under "list". */
export function listOf(data: unknown): unknown[] {
  if (Array.isArray(data)) return data;
  return isRecord(data) && Array.isArray(data.list) ? data.list : [];
}

export function bandwidthRows(list: unknown[]): BandwidthPrice[] {
  return list.filter(isRecord) as unknown as BandwidthPrice[];
}

/** Adds a smart-choice row before the city rows of each smart-choice country, then drops duplicate keys. */
export function withSmartChoice(rows: RegionRow[]): RegionRow[] {
  const added: RegionRow[] = [];
  const done = new Set<string>();
  for (const row of rows) {
    const cc = String(row.country_code ?? '').toLowerCase();
    if (SMART_CHOICE_COUNTRIES.includes(cc) && !done.has(cc) && String(row.city ?? '').trim()) {
      done.add(cc);
      const cities = firstCities(rows, cc);
      const inventories = cities.map((c) => c.inventory);
      added.push({
        country_code: cc,
        city: RANDOM_CITY,
        ip_property: row.ip_property,
        price: row.price,
        show_bandwidth: row.show_bandwidth,
        inventory: inventories.every(known) ? Math.max(...(inventories as number[])) : null,
      });
    }
    added.push(row);
  }
  const seen = new Set<string>();
  return added.filter((row) => {
    const key = regionKey(row);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

export function bandwidthOptions(list: BandwidthPrice[]): number[] {
  return [...new Set(list.map((r) => Number(r.bandwidth_speed)).filter(Number.isFinite))].sort((a, b) => a - b);
}

export function baseBandwidth(options: number[]): number {
  return options.length ? options[0] : DEFAULT_BANDWIDTH;
}

function findBandwidthPrice(list: BandwidthPrice[], country: string, speed: number): BandwidthPrice | undefined {
  const cc = country.toLowerCase();
  return list.find((r) => String(r.country ?? '').toLowerCase() === cc && Number(r.bandwidth_speed) === speed);
}

export function bandwidthPrice(list: BandwidthPrice[], country: string, speed: number): number {
  const price = Number(findBandwidthPrice(list, country, speed)?.price);
  return Number.isFinite(price) ? price : 0;
}

export function isAvailable(row: RegionRow, list: BandwidthPrice[], base: number): boolean {
  if (known(row.inventory) && row.inventory <= 0) return false;
  if (!known(row.price) || row.price <= 0) return false;
  if (row.show_bandwidth && findBandwidthPrice(list, row.country_code, base) === undefined) return false;
  return true;
}

export function lowestPrice(rows: RegionRow[], list: BandwidthPrice[], base: number): number | null {
  let low: number | null = null;
  for (const row of rows) {
    if (!isAvailable(row, list, base)) continue;
    const price = (row.price as number) + (row.show_bandwidth ? bandwidthPrice(list, row.country_code, base) : 0);
    if (low === null || price < low) low = price;
  }
  return low;
}

export function giftMonths(period: number, eligible: boolean): number {
  if (!eligible) return 0;
  return period === 180 ? 1 : period === 360 ? 2 : 0;
}

/** The discount of the largest package tier at or below the quantity; 100 means none. */
export function tierDiscount(packages: PricePackage[], period: number, quantity: number): number {
  let best: PricePackage | null = null;
  for (const p of packages) {
    if (Number(p.period) !== period || Number(p.count) > quantity) continue;
    if (!best || Number(p.count) > Number(best.count)) best = p;
  }
  const discount = Number(best?.discount);
  return best && Number.isFinite(discount) ? discount : 100;
}

export interface QuoteInput {
  row: RegionRow;
  bandwidths: BandwidthPrice[];
  bandwidth: number;
  base: number;
  period: number;
  quantity: number;
  giftEligible: boolean;
  packages: PricePackage[];
}

export interface Quote {
  monthly: number;
  months: number;
  full: number;
  waived: number;
  giftMonths: number;
  discount: number;
  due: number;
}

export function quote(q: QuoteInput): Quote {
  let monthly = Number(q.row.price) || 0;
  if (q.row.show_bandwidth) {
    const extra =
      bandwidthPrice(q.bandwidths, q.row.country_code, q.bandwidth) - bandwidthPrice(q.bandwidths, q.row.country_code, q.base);
    if (extra > 0) monthly += extra;
  }
  monthly = round2(monthly);
  const months = q.period / 30;
  const full = round2(monthly * months);
  const gift = giftMonths(q.period, q.giftEligible);
  const waived = gift ? round2((full * gift) / months) : 0;
  const discount = tierDiscount(q.packages, q.period, q.quantity);
  const due = discount === 100 ? round2(full - waived) : round2(((full - waived) * discount) / 100);
  return { monthly, months, full, waived, giftMonths: gift, discount, due };
}

/** A cents amount as the page shows money. */
export function centsToMoney(cents: number): number {
  return round2(cents / 100);
}

/** Trimmed, lower-cased, without white space and hyphens. */
export function searchText(text: unknown): string {
  return String(text ?? '')
    .trim()
    .toLowerCase()
    .replace(/[\s-]+/g, '');
}

export interface GiftActivity {
  eligible?: boolean;
  end_remain_seconds?: number;
  trial_package_limit_reached?: boolean;
}

export function activityBenefits(activity: GiftActivity | null, hasBandwidthRow: boolean): { bonusDays: boolean; trafficMb: number } {
  const active = Boolean(activity?.eligible) && Number(activity?.end_remain_seconds) > 0 && hasBandwidthRow;
  if (!active) return { bonusDays: false, trafficMb: 0 };
  return { bonusDays: true, trafficMb: activity?.trial_package_limit_reached ? 0 : ACTIVITY_TRAFFIC_MB };
}

export type CityChoice = { city: string } | { error: '库存不足' | '暂无可用地区' };

/** The city an order sends for a row; smart choice draws among the country's first three cities. */
export function orderCity(
  row: RegionRow,
  rows: RegionRow[],
  bandwidths: BandwidthPrice[],
  base: number,
  quantity: number,
  random: () => number = Math.random,
): CityChoice {
  const cc = row.country_code.toLowerCase();
  if (cc === 'hk') return { city: 'Hong Kong' };
  if (row.city !== RANDOM_CITY) return { city: row.city.trim() };
  const cities = firstCities(rows, cc);
  if (!cities.length) return { error: msgKey('暂无可用地区') as '暂无可用地区' };
  const fit = cities.filter(
    (c) => isAvailable(c, bandwidths, base) && (!known(c.inventory) || c.inventory >= quantity),
  );
  if (!fit.length) return { error: msgKey('库存不足') as '库存不足' };
  return { city: fit[Math.min(fit.length - 1, Math.floor(random() * fit.length))].city.trim() };
}

export interface ShortItem {
  name: string;
  available: number;
}

/** "…: Tokyo(2), Osaka(0)" → items; the text before the first colon is the service's own words. */
export function parseInventoryShortage(message: string): ShortItem[] {
  const text = String(message ?? '');
  const at = text.search(/[:：]/);
  if (at < 0) return [];
  const out: ShortItem[] = [];
  for (const part of text.slice(at + 1).split(/[,，;；、]/)) {
    const m = /^\s*(.+?)\s*[(（]\s*(\d+)\s*[)）]\s*$/.exec(part);
    if (m) out.push({ name: m[1], available: Number(m[2]) });
  }
  return out;
}
