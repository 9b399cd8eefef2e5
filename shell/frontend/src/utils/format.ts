import dayjs from 'dayjs';

const EMPTY = '--';
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;
export type ByteUnit = (typeof UNITS)[number];

const ZONE = /(?:Z|[+-]\d{2}:?\d{2})$/i;

/** The service sends times without a zone in UTC. */
function parseTime(value: unknown): dayjs.Dayjs | null {
  if (value === null || value === undefined || value === '') return null;
  if (typeof value === 'number' || value instanceof Date) {
    const d = dayjs(value);
    return d.isValid() ? d : null;
  }
  let text = String(value).trim();
  if (!text) return null;
  if (/^\d{4}-\d{2}-\d{2}[ T]\d/.test(text) && !ZONE.test(text)) text = `${text.replace(' ', 'T')}Z`;
  else if (/^\d{4}-\d{2}-\d{2}$/.test(text)) text = `${text}T00:00:00Z`;
  const d = dayjs(text);
  return d.isValid() ? d : null;
}

export function formatDate(value: unknown): string {
  return parseTime(value)?.format('YYYY-MM-DD') ?? EMPTY;
}

export function formatDateTime(value: unknown): string {
  return parseTime(value)?.format('YYYY-MM-DD HH:mm:ss') ?? EMPTY;
}

/** "$1,234.5": whole amounts without decimals, others with the decimals they have. */
export function formatCurrency(value: unknown): string {
  if (value === null || value === undefined || value === '') return EMPTY;
  const n = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(n)) return EMPTY;
  const [whole, fraction] = Math.abs(n).toString().split('.');
  const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return `${n < 0 ? '-' : ''}$${grouped}${fraction ? `.${fraction}` : ''}`;
}

function unitIndex(unit: string): number {
  const i = UNITS.indexOf(unit.toUpperCase() as ByteUnit);
  if (i < 0) throw new Error('无效的单位。支持的单位有：B, KB, MB, GB, TB');
  return i;
}

/** Decimal units: 1 KB = 1000 B. */
export function convertBytes(value: number, from: string, to: string): number {
  return value * 1000 ** (unitIndex(from) - unitIndex(to));
}

function round2(n: number): number {
  return Math.round(n * 100) / 100;
}

/** Bytes in gigabytes, two decimals at most; any positive amount shows at least 0.01. */
export function bytesToGB(bytes: number): number {
  if (!(bytes > 0)) return 0;
  return Math.max(0.01, round2(convertBytes(bytes, 'B', 'GB')));
}

/** A size in MB, GB or TB (never smaller than MB), two decimals at most. */
export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return '0 MB';
  const unit: ByteUnit = bytes >= 1e12 ? 'TB' : bytes >= 1e9 ? 'GB' : 'MB';
  const value = Math.max(0.01, round2(convertBytes(bytes, 'B', unit)));
  return `${value} ${unit}`;
}
