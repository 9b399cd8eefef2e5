import { describe, expect, it } from 'vitest';
import { bytesToGB, convertBytes, formatCurrency, formatDate, formatDateTime, formatSize } from '../../src/utils/format';

process.env.TZ = 'UTC';

describe('formatters', () => {
  it.each([
    [null, '--'],
    ['', '--'],
    ['2024-03-05T23:04:05', '2024-03-05 23:04:05'],
    ['2024-03-05 23:04:05', '2024-03-05 23:04:05'],
    ['2024-03-05T23:04:05+08:00', '2024-03-05 15:04:05'],
    ['2024-03-05T23:04:05Z', '2024-03-05 23:04:05'],
    ['garbage', '--'],
  ])('date-time %s', (input, want) => expect(formatDateTime(input)).toBe(want));

  it('reads zone-less times as UTC and prints them in local time', () => {
    process.env.TZ = 'Asia/Tokyo';
    try {
      expect(formatDateTime('2024-03-05T23:04:05')).toBe('2024-03-06 08:04:05');
      expect(formatDate('2024-03-05 23:04:05')).toBe('2024-03-06');
    } finally {
      process.env.TZ = 'UTC';
    }
  });

  it.each([
    [undefined, '--'],
    [0, '$0'],
    [1234567, '$1,234,567'],
    [1234.5, '$1,234.5'],
    [9.99, '$9.99'],
    [0.125, '$0.125'],
    [-1200, '-$1,200'],
    ['12.30', '$12.3'],
  ])('currency %s', (input, want) => expect(formatCurrency(input)).toBe(want));

  it.each([
    [1, 'KB', 'B', 1000],
    [1, 'GB', 'MB', 1000],
    [2500, 'MB', 'GB', 2.5],
    [1, 'TB', 'B', 1e12],
  ])('%d %s in %s', (value, from, to, want) => expect(convertBytes(value, from, to)).toBe(want));

  it('refuses other units', () => {
    expect(() => convertBytes(1, 'KiB', 'B')).toThrow('无效的单位。支持的单位有：B, KB, MB, GB, TB');
  });

  it.each([
    [0, 0],
    [1, 0.01],
    [1_234_567_890, 1.23],
    [5e9, 5],
  ])('%d bytes in GB', (bytes, want) => expect(bytesToGB(bytes)).toBe(want));

  it.each([
    [0, '0 MB'],
    [1, '0.01 MB'],
    [1_500_000, '1.5 MB'],
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1 GB'],
    [2_345_678_901, '2.35 GB'],
    [3e12, '3 TB'],
  ])('size of %d bytes', (bytes, want) => expect(formatSize(bytes)).toBe(want));
});
