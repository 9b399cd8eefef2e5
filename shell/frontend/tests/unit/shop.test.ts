import { describe, expect, it } from 'vitest';
import {
  activityBenefits,
  bandwidthOptions,
  baseBandwidth,
  isAvailable,
  lowestPrice,
  orderCity,
  parseInventoryShortage,
  quote,
  tierDiscount,
  withSmartChoice,
  type BandwidthPrice,
  type RegionRow,
} from '../../src/pages/price/shop';
import { cityName, countryName, countryTableName, regionMatches } from '../../src/utils/regionNames';
import { searchText } from '../../src/pages/price/shop';

const bw: BandwidthPrice[] = [
  { country: 'us', bandwidth_speed: 50, price: 900 },
  { country: 'us', bandwidth_speed: 10, price: 100 },
  { country: 'us', bandwidth_speed: 20, price: 400 },
  { country: 'jp', bandwidth_speed: 20, price: 300 },
];
const us: RegionRow = { country_code: 'US', city: 'New York', price: 1000, show_bandwidth: true };

describe('price', () => {
  it('bandwidth options are distinct and ascending; the base is the smallest, 10 without a list', () => {
    expect(bandwidthOptions([...bw, { country: 'gb', bandwidth_speed: 20, price: 1 }])).toEqual([10, 20, 50]);
    expect(baseBandwidth([])).toBe(10);
  });

  const cases: Array<{ name: string; period: number; bandwidth: number; gift: boolean; want: Partial<ReturnType<typeof quote>> }> = [
    { name: 'base bandwidth, 30 days', period: 30, bandwidth: 10, gift: false, want: { monthly: 1000, full: 1000, waived: 0, discount: 100, due: 1000 } },
    { name: 'faster bandwidth adds the difference', period: 90, bandwidth: 20, gift: false, want: { monthly: 1300, full: 3900, due: 3900 } },
    { name: 'tier discount of 180 days', period: 180, bandwidth: 10, gift: false, want: { full: 6000, discount: 90, due: 5400 } },
    { name: 'gift waives 1 of 6 months', period: 180, bandwidth: 10, gift: true, want: { waived: 1000, giftMonths: 1, due: 4500 } },
    { name: 'gift waives 2 of 12 months', period: 360, bandwidth: 10, gift: true, want: { full: 12000, waived: 2000, giftMonths: 2, due: 10000 } },
  ];
  for (const c of cases) {
    it(`quote: ${c.name}`, () => {
      const packages = [
        { period: 180, count: 1, discount: 90 },
        { period: 180, count: 5, discount: 80 },
      ];
      const got = quote({ row: us, bandwidths: bw, bandwidth: c.bandwidth, base: 10, period: c.period, quantity: 1, giftEligible: c.gift, packages });
      expect(got).toMatchObject(c.want);
    });
  }

  it('a slower chosen bandwidth never lowers the price, and rows without bandwidth ignore it', () => {
    expect(quote({ row: us, bandwidths: bw, bandwidth: 10, base: 20, period: 30, quantity: 1, giftEligible: false, packages: [] }).monthly).toBe(1000);
    const hk = { country_code: 'hk', city: 'Hong Kong', price: 1234.567, show_bandwidth: false };
    expect(quote({ row: hk, bandwidths: bw, bandwidth: 50, base: 10, period: 90, quantity: 1, giftEligible: false, packages: [] }).full).toBe(3703.71);
  });

  it('the tier with the largest count at or below the quantity wins', () => {
    const p = [
      { period: 180, count: 1, discount: 90 },
      { period: 180, count: 5, discount: 80 },
      { period: 360, count: 1, discount: 70 },
    ];
    expect(tierDiscount(p, 180, 1)).toBe(90);
    expect(tierDiscount(p, 180, 7)).toBe(80);
    expect(tierDiscount(p, 90, 1)).toBe(100);
  });
});

describe('regions', () => {
  it('availability: inventory 0, a missing price, or no base bandwidth price', () => {
    expect(isAvailable(us, bw, 10)).toBe(true);
    expect(isAvailable({ ...us, inventory: 0 }, bw, 10)).toBe(false);
    expect(isAvailable({ ...us, price: 0 }, bw, 10)).toBe(false);
    expect(isAvailable({ ...us, country_code: 'jp' }, bw, 10)).toBe(false);
    expect(isAvailable({ ...us, country_code: 'jp', show_bandwidth: false }, bw, 10)).toBe(true);
    expect(lowestPrice([{ ...us, inventory: 0 }, { ...us, price: 1200 }, { country_code: 'hk', city: '', price: 1050 }], bw, 10)).toBe(1050);
  });

  it('adds one smart-choice row per smart country before its cities and drops repeated keys', () => {
    const rows = withSmartChoice([
      { country_code: 'HK', city: 'Hong Kong', price: 1 },
      { country_code: 'US', city: 'A', price: 5, show_bandwidth: true, inventory: 2 },
      { country_code: 'US', city: 'B', price: 6, inventory: 7 },
      { country_code: 'US', city: 'C', price: 7, inventory: 1 },
      { country_code: 'US', city: 'D', price: 7, inventory: 99 },
      { country_code: 'US', city: ' A ', price: 9 },
      { country_code: 'JP', city: 'Tokyo', price: 3, inventory: 4 },
      { country_code: 'JP', city: 'Osaka', price: 3 },
    ]);
    expect(rows.map((r) => `${r.country_code.toLowerCase()}:${r.city}`)).toEqual([
      'hk:Hong Kong', 'us:__random__', 'us:A', 'us:B', 'us:C', 'us:D', 'jp:__random__', 'jp:Tokyo', 'jp:Osaka',
    ]);
    expect(rows[1]).toMatchObject({ price: 5, show_bandwidth: true, inventory: 7 });
    expect(rows[6].inventory ?? null).toBeNull();
  });

  it('a smart-choice order sends a real, stocked city; Hong Kong always sends its name', () => {
    const rows = withSmartChoice([
      { country_code: 'jp', city: 'Tokyo', price: 3, inventory: 0 },
      { country_code: 'jp', city: 'Osaka', price: 3, inventory: 4 },
      { country_code: 'jp', city: 'Kyoto', price: 3, inventory: 1 },
    ]);
    const random = rows[0];
    for (const r of [0, 0.5, 0.99]) expect(orderCity(random, rows, [], 10, 2, () => r)).toEqual({ city: 'Osaka' });
    expect(orderCity(random, rows, [], 10, 5)).toEqual({ error: '库存不足' });
    expect(orderCity({ country_code: 'us', city: '__random__', price: 1 }, [], [], 10, 1)).toEqual({ error: '暂无可用地区' });
    expect(orderCity({ country_code: 'HK', city: 'Central', price: 1 }, [], [], 10, 1)).toEqual({ city: 'Hong Kong' });
  });

  it('reads the shortage message after the first colon, in either width', () => {
    expect(parseInventoryShortage('库存不足：Tokyo(2)，Osaka（0）;  New York(1)、bad')).toEqual([
      { name: 'Tokyo', available: 2 },
      { name: 'Osaka', available: 0 },
      { name: 'New York', available: 1 },
    ]);
    expect(parseInventoryShortage('no colon (3)')).toEqual([]);
  });

  it('gift activity needs eligibility, time left and a bandwidth row; the trial may be used up', () => {
    const on = { eligible: true, end_remain_seconds: 10 };
    expect(activityBenefits(on, true)).toEqual({ bonusDays: true, trafficMb: 500 });
    expect(activityBenefits({ ...on, trial_package_limit_reached: true }, true)).toEqual({ bonusDays: true, trafficMb: 0 });
    expect(activityBenefits({ ...on, end_remain_seconds: 0 }, true).bonusDays).toBe(false);
    expect(activityBenefits(on, false).bonusDays).toBe(false);
    expect(activityBenefits(null, true).bonusDays).toBe(false);
  });
});

describe('display names and search', () => {
  it('country names per language, English codes in capitals, unknown codes unchanged', () => {
    expect(countryName('JP', 'zh')).toBe('日本');
    expect(countryName('us', 'en')).toBe('US');
    expect(countryName('jp', 'en')).toBe('Japan');
    expect(countryName('jp', 'fr')).toBe('Japan');
    expect(countryName('zz', 'ru')).toBe('zz');
  });

  it('a code that names an object property is an unknown code, shown as sent', () => {
    for (const code of ['constructor', '__proto__', 'toString', 'hasOwnProperty']) {
      for (const lang of ['zh', 'en', 'ja', 'ru']) {
        expect(countryName(code, lang), `${code} ${lang}`).toBe(code);
        expect(countryTableName(code, lang), `${code} ${lang}`).toBeUndefined();
      }
    }
  });

  it('city names by normalised prefix, both ways, else unchanged', () => {
    expect(cityName('us', ' New-York City ', 'zh')).toBe('纽约');
    expect(cityName('US', 'los', 'ja')).toBe('ロサンゼルス');
    expect(cityName('us', 'Springfield', 'ru')).toBe('Springfield');
    expect(cityName('us', '  ', 'ru')).toBe('');
    expect(cityName('us', 'Los Angeles', 'en')).toBe('Los Angeles');
    expect(cityName('us', 'los_angeles', 'en')).toBe('Los Angeles');
  });

  it('search ignores case, white space and hyphens and knows every name of the row', () => {
    const row = { country_code: 'us', city: 'New York' };
    for (const q of ['', 'new-york', 'NEWY', '纽约', 'united states', 'US']) {
      expect(regionMatches(row, q, q === '纽约' ? 'zh' : 'en', '智能优选', searchText), q).toBe(true);
    }
    expect(regionMatches(row, 'tokyo', 'en', 'Smart choice', searchText)).toBe(false);
    expect(regionMatches({ country_code: 'jp', city: '__random__' }, 'smart', 'en', 'Smart choice', searchText)).toBe(true);
    expect(regionMatches({ country_code: 'jp', city: '__random__' }, '智能', 'en', 'Smart choice', searchText)).toBe(true);
  });
});
