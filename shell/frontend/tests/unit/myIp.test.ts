import { describe, expect, it } from 'vitest';
import {
  cacheKey,
  exportLines,
  isUsable,
  portMap,
  readCache,
  remaining,
  renewalAmount,
  writeCache,
  EXPORT_TEMPLATES,
  type IpRecord,
} from '../../src/pages/setting/ipRecords';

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
    expect(renewalAmount(12000, 360, { eligibleGift: true, user })).toEqual({ full: 12000, waived: 2000, amount: 9000, months: 12 });
    expect(renewalAmount(3000, 90, { eligibleGift: true, user: { discount: 10, promotion_proxy_types: ['dc'] } }).amount).toBe(3000);
    expect(renewalAmount(3000, 90, { eligibleGift: false, user: { discount: 10, is_agent: true } }).amount).toBe(3000);
  });
});
