import { describe, expect, it } from 'vitest';
import {
  cacheKey,
  emptyState,
  expiryBounds,
  exportLines,
  fasterBandwidths,
  hasBandwidth,
  qrTexts,
  upgradeAmount,
  upgradePrice,
  isUsable,
  listQuery,
  portMap,
  readCache,
  remaining,
  renewalAmount,
  routeStatus,
  writeCache,
  EXPORT_TEMPLATES,
  type IpRecord,
  type ListFilter,
} from '../../src/pages/setting/ipRecords';
import { faultyFirst, limitParallel, testHint, testOutcome } from '../../src/pages/setting/lineTests';

const record = (patch: Partial<IpRecord> = {}): IpRecord => ({
  id: 7,
  order_no: 'AI7',
  proxy_address: '203.0.113.7',
  protocol: 'http/socks5',
  proxy_port: '1080',
  proxy_user: 'u7',
  proxy_password: 'p7',
  order_status: 'completed',
  expire_time: '2999-01-01 00:00:00',
  ...patch,
});

describe('bought IP records', () => {
  it('reads protocols and ports from the right', () => {
    const cases: Array<[string, string, Record<string, string>]> = [
      ['http/socks5', '1080', { http: '1080', socks5: '1080' }],
      ['http/socks5', '1080/2080', { http: '1080', socks5: '2080' }],
      ['socks5', '1080/2080', { socks5: '2080' }],
      [' HTTP ', '8080', { http: '8080' }],
    ];
    for (const [protocol, port, want] of cases) {
      expect(Object.fromEntries(portMap(record({ protocol, proxy_port: port }))), `${protocol} ${port}`).toEqual(want);
    }
  });

  it('exports one line per protocol; SOCKS5 hosts read socks5h://', () => {
    expect(exportLines([record()], EXPORT_TEMPLATES[0].line)).toEqual([
      'http://203.0.113.7:1080:u7:p7',
      'socks5h://203.0.113.7:1080:u7:p7',
    ]);
    expect(exportLines([record({ protocol: 'socks5', proxy_port: '9' })], EXPORT_TEMPLATES[1].line)).toEqual(['u7:p7@socks5h://203.0.113.7:9']);
  });

  it('is usable only when completed, addressed and not expired', () => {
    const now = Date.parse('2026-06-01T00:00:00Z');
    expect(isUsable(record(), now)).toBe(true);
    expect(isUsable(record({ order_status: 'pending' }), now)).toBe(false);
    expect(isUsable(record({ proxy_address: '' }), now)).toBe(false);
    expect(isUsable(record({ expire_time: '2026-05-31 23:59:59' }), now)).toBe(false);
  });

  it('shows days while more than one remains, else hours', () => {
    const now = Date.parse('2026-06-01T00:00:00Z');
    expect(remaining(record({ expire_time: '2026-06-04 12:00:00' }), now)).toEqual(['{count} 天', { count: 3 }]);
    expect(remaining(record({ expire_time: '2026-06-01 20:30:00' }), now)).toEqual(['{count} 小时', { count: 20 }]);
    expect(remaining(record({ expire_time: '' }), now)).toBe('--');
  });

  it('caches the first page per query without credentials and forgets it after a day', () => {
    const key = cacheKey(5, 'res', 'AI', { proxy_status: 1, order_no: '', proxy_address: '203' });
    expect(key).toBe('quenlark:static-ip-list:v1:5:res:AI:{"proxy_address":"203","proxy_status":1}');
    writeCache(sessionStorage, key, [record()], 1, 1000);
    expect(sessionStorage.getItem(key)).not.toContain('p7');
    expect(readCache(sessionStorage, key, 2000)?.records[0]).toMatchObject({ id: 7, proxy_address: '203.0.113.7' });
    expect(readCache(sessionStorage, key, 1000 + 24 * 3600_000)).toBeNull();
    expect(sessionStorage.getItem(key)).toBeNull();
  });

  it('waives gift months and applies the promotion discount for residential IPs', () => {
    const user = { discount: 10, promotion_proxy_types: ['res'] };
    expect(renewalAmount(12000, 360, { eligibleGift: true, user })).toEqual({ full: 12000, waived: 2000, amount: 9000, giftMonths: 2 });
    expect(renewalAmount(3000, 90, { eligibleGift: true, user: { discount: 10, promotion_proxy_types: ['dc'] } }).amount).toBe(3000);
    expect(renewalAmount(3000, 90, { eligibleGift: false, user: { discount: 10, is_agent: true } }).amount).toBe(3000);
  });
});

describe('QR codes', () => {
  it('encodes one access line per protocol, only for completed records with byte-sized credentials', () => {
    const line = (s: string) => Buffer.from(s, 'latin1').toString('base64');
    expect(qrTexts(record({ proxy_port: '1080/2080' }))).toEqual([
      { protocol: 'http', text: `http://${line('u7:p7@203.0.113.7:1080')}` },
      { protocol: 'socks5', text: `socks://${line('u7:p7@203.0.113.7:2080')}` },
    ]);
    expect(qrTexts(record({ proxy_password: 'pässwörd' }))[0].text).toBe(`http://${line('u7:pässwörd@203.0.113.7:1080')}`);
    expect(qrTexts(record({ proxy_password: '密码' }))).toEqual([]);
    expect(qrTexts(record({ order_status: 'pending' }))).toEqual([]);
  });

  it('gives records read back from the cache, which hold no credentials, no QR code and no access line', () => {
    const key = cacheKey(5, 'res', 'AI', { proxy_status: 1 });
    writeCache(sessionStorage, key, [record(), record({ id: 8, proxy_user: '', proxy_password: '' })], 2, 1000);
    const cached = readCache(sessionStorage, key, 2000)!.records;
    for (const r of cached) {
      expect(qrTexts(r), String(r.id)).toEqual([]);
      expect(exportLines([r], EXPORT_TEMPLATES[0].line), String(r.id)).toEqual([]);
    }
    // Credentials that are really empty are still credentials.
    expect(qrTexts(record({ proxy_user: '', proxy_password: '' }))).toHaveLength(2);
    expect(exportLines([record({ proxy_user: '', proxy_password: '' })], EXPORT_TEMPLATES[0].line)).toEqual([
      'http://203.0.113.7:1080::',
      'socks5h://203.0.113.7:1080::',
    ]);
  });
});

describe('bandwidth upgrades', () => {
  it('offers only the options above the IP\'s own bandwidth, and only for completed IPs that have one', () => {
    const options = [10, 20, 50, 100];
    expect(fasterBandwidths(options, record({ bandwidth_speed: 20 }))).toEqual([50, 100]);
    expect(fasterBandwidths(options, record({ bandwidth_speed: 100 }))).toEqual([]);
    expect(hasBandwidth(record({ bandwidth_speed: 20 }))).toBe(true);
    expect(hasBandwidth(record({ bandwidth_speed: 0 }))).toBe(false);
    expect(hasBandwidth(record({ bandwidth_speed: 20, order_status: 'pending' }))).toBe(false);
  });

  it('takes a positive price from the answer and nothing else', () => {
    const cases: Array<[unknown, number | null]> = [
      [1500, 1500],
      ['1500', 1500],
      [{ price: 900 }, 900],
      [0, null],
      [-5, null],
      [null, null],
      ['abc', null],
      [[1500], null],
      [{ price: 'x' }, null],
    ];
    for (const [data, want] of cases) expect(upgradePrice(data), JSON.stringify(data)).toBe(want);
  });

  it('takes the promotion discount off under the renewal\'s conditions', () => {
    expect(upgradeAmount(1000, { discount: 10 })).toBe(900);
    expect(upgradeAmount(1000, { discount: 10, is_agent: true })).toBe(1000);
    expect(upgradeAmount(1000, { discount: 10, promotion_proxy_types: ['dc'] })).toBe(1000);
  });
});

describe('line tests', () => {
  it('reads an answer as working, under maintenance or faulty', () => {
    expect(testOutcome({ code: 0, message: 'success', data: { country: 'JP', ip: '203.0.113.9' } }, true)).toEqual({ kind: 'normal', country: 'JP', ip: '203.0.113.9' });
    expect(testOutcome({ code: 5001, message: 'down', data: null }, true)).toEqual({ kind: 'maintenance' });
    expect(testOutcome({ code: 5001, message: 'down', data: null }, false)).toEqual({ kind: 'faulty', message: 'down' });
    expect(testOutcome(undefined, false)).toEqual({ kind: 'faulty', message: '' });
  });

  it('runs six tests five at a time, and a test started alone waits its turn too', async () => {
    let running = 0;
    let most = 0;
    const release: Array<() => void> = [];
    const started: string[] = [];
    const test = limitParallel(async (id: string) => {
      started.push(id);
      running += 1;
      most = Math.max(most, running);
      await new Promise<void>((resolve) => release.push(resolve));
      running -= 1;
    });
    const batch = Promise.all(['1', '2', '3', '4', '5', '6'].map(test));
    const alone = test('7');
    await Promise.resolve();
    expect(started).toEqual(['1', '2', '3', '4', '5']);
    while (started.length < 7 || release.length) {
      release.shift()?.();
      await new Promise((r) => setTimeout(r, 0));
    }
    await Promise.all([batch, alone]);
    expect(started).toEqual(['1', '2', '3', '4', '5', '6', '7']);
    expect(most).toBe(5);
  });

  it('frees its slot when a test throws', async () => {
    const test = limitParallel(async (id: number) => {
      if (id % 2) throw new Error('boom');
    }, 1);
    const results = await Promise.allSettled([1, 2, 3, 4].map(test));
    expect(results.map((r) => r.status)).toEqual(['rejected', 'fulfilled', 'rejected', 'fulfilled']);
  });

  it('moves faulty lines to the top, keeping each group\'s order', () => {
    const list = [1, 2, 3, 4].map((id) => record({ id }));
    expect(faultyFirst(list, { '3': 'faulty', '1': 'normal', '4': 'faulty' }).map((r) => r.id)).toEqual([3, 4, 1, 2]);
  });

  it('hints at the line\'s state, or its order\'s while not completed', () => {
    const cases: Array<[Partial<IpRecord>, Parameters<typeof testHint>[1], string]> = [
      [{}, undefined, '点击检测'],
      [{}, 'testing', '检测中...'],
      [{}, 'normal', '正常'],
      [{}, 'faulty', '故障'],
      [{ order_status: 'pending' }, undefined, '部署中...'],
      [{ order_status: 'changing' }, 'faulty', '更换中...'],
      [{ order_status: 'refunding' }, undefined, '退款中...'],
    ];
    for (const [patch, health, want] of cases) expect(testHint(record(patch), health)).toBe(want);
  });
});

describe('the list query', () => {
  // The user's days are those of the zone the page runs in; the service's times are UTC.
  const day = (y: number, m: number, d: number) => new Date(y, m - 1, d).getTime();
  const utc = (ms: number) => new Date(ms).toISOString().slice(0, 19).replace('T', ' ');
  const base: ListFilter = { status: 1, field: 'order_no', keyword: '', from: null, to: null };

  it('sends one search, the expiry one as a range of whole days', () => {
    const from = day(2026, 3, 1);
    const to = day(2026, 3, 31);
    const cases: Array<[string, Partial<ListFilter>, Record<string, unknown>, Record<string, unknown>]> = [
      ['nothing', {}, {}, { proxy_status: 1 }],
      ['a trimmed keyword', { keyword: ' AI12 ' }, {}, { proxy_status: 1, order_no: 'AI12' }],
      ['expiring soon with an address', { status: 2, field: 'proxy_address', keyword: '127.0' }, {}, { proxy_status: 2, proxy_address: '127.0' }],
      [
        'an expiry range',
        { field: 'expire_time', keyword: 'left over', from, to },
        {},
        { proxy_status: 1, expire_start: utc(from), expire_end: utc(day(2026, 4, 1) - 1000) },
      ],
      [
        'a range picked backwards',
        { field: 'expire_time', from: to, to: from },
        {},
        { proxy_status: 1, expire_start: utc(from), expire_end: utc(day(2026, 4, 1) - 1000) },
      ],
      ['an expiry field without dates', { field: 'expire_time', keyword: 'x' }, {}, { proxy_status: 1 }],
      ['an expiry search open at its start', { field: 'expire_time', to }, {}, { proxy_status: 1, expire_end: utc(day(2026, 4, 1) - 1000) }],
      ['the route\'s order number beside a search', { field: 'protocol', keyword: 'socks5' }, { order_no: 'AI9', renewId: '3' }, { proxy_status: 1, protocol: 'socks5', order_no: 'AI9' }],
      ['the search before the route\'s', { keyword: 'AI1' }, { order_no: 'AI9' }, { proxy_status: 1, order_no: 'AI1' }],
    ];
    for (const [name, patch, routeQuery, want] of cases) expect(listQuery({ ...base, ...patch }, routeQuery), name).toEqual(want);
  });

  it('reads times in the service\'s format', () => {
    expect(expiryBounds(day(2026, 3, 1) + 5 * 3600_000, day(2026, 3, 1))).toEqual({
      expire_start: utc(day(2026, 3, 1)),
      expire_end: utc(day(2026, 3, 2) - 1000),
    });
    expect(expiryBounds(null, null)).toEqual({});
    expect(expiryBounds(Number.NaN, null)).toEqual({});
    expect(utc(day(2026, 3, 1))).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
  });

  it('takes the toggle from the route both ways', () => {
    expect([routeStatus('2'), routeStatus('1'), routeStatus(undefined), routeStatus(['2']), routeStatus(2)]).toEqual([2, 1, 1, 1, 1]);
  });

  it('says what an empty list means under each filter', () => {
    const cases: Array<[Parameters<typeof emptyState>[0], ReturnType<typeof emptyState>]> = [
      [{ loaded: false, count: 0, ownsNone: false, status: 1 }, null],
      [{ loaded: true, count: 2, ownsNone: false, status: 2 }, null],
      [{ loaded: true, count: 0, ownsNone: true, status: 1 }, 'purchase'],
      [{ loaded: true, count: 0, ownsNone: true, status: 2 }, 'purchase'],
      [{ loaded: true, count: 0, ownsNone: false, status: 2 }, 'expiring'],
      [{ loaded: true, count: 0, ownsNone: false, status: 1 }, 'unmatched'],
    ];
    for (const [list, want] of cases) expect(emptyState(list), JSON.stringify(list)).toBe(want);
  });
});
