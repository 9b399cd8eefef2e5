import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, ref } from 'vue';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { useUserStore } from '../../src/stores/user';
import { useIpList } from '../../src/pages/accelerator/ipList';
import { setupMessages } from '../../src/i18n';
import { resetClientForTest, setSessionHooks } from '../../src/api/client';
import { isActiveRecord, loadActiveRecords, resolveStaticRecord, strictResourceProxy } from '../../src/proxy/resources';
import type { StaticIpRecord } from '../../src/proxy/types';
import { formatTraffic, useTrafficStats, validTraffic } from '../../src/pages/accelerator/traffic';
import { dashboardView, formatElapsed, placeName } from '../../src/pages/accelerator/view';
import { deferred, installFakeDesktop, removeFakeDesktop } from './fakeDesktop';

beforeAll(() => setupMessages('zh'));
beforeEach(() => {
  resetClientForTest();
  setSessionHooks({ token: () => 'tok', userId: () => 5, language: () => 'zh', signOut: async () => undefined });
});
afterEach(removeFakeDesktop);

const record = (patch: Partial<StaticIpRecord> = {}): StaticIpRecord => ({
  id: 7,
  proxy_address: '203.0.113.7',
  proxy_port: '1080',
  protocol: 'http',
  proxy_user: 'u',
  proxy_password: 'p',
  order_status: 'completed',
  expire_time: '2999-01-01 00:00:00',
  country: 'US',
  city: 'LA',
  create_time: '2026-01-01 00:00:00',
  ...patch,
});

describe('upstream of a bought IP', () => {
  it('takes the first protocol and port, brackets IPv6 and refuses what the engine could misread', () => {
    const ok = strictResourceProxy(record({ protocol: ' SOCKS5 /http', proxy_port: '1081/8080' }));
    expect(ok).toEqual({
      addr: '203.0.113.7:1081',
      user_name: 'u',
      password: 'p',
      protocol: 'socks5',
      proxy_ip: '203.0.113.7',
      country: null,
      create_time: '2026-01-01 00:00:00',
      id: 7,
    });
    expect(strictResourceProxy(record({ proxy_address: '2001:db8::7' })).addr).toBe('[2001:db8::7]:1080');
    expect(strictResourceProxy(record({ proxy_address: '[2001:db8::7]' })).addr).toBe('[2001:db8::7]:1080');
    const refused: Array<Partial<StaticIpRecord>> = [
      { proxy_password: '' },
      { proxy_user: '  ' },
      { proxy_address: 'user@203.0.113.7' },
      { proxy_address: '203.0.113.7/24' },
      { proxy_address: '203.0.113.7 ' },
      { protocol: 'https' },
      { proxy_port: '0' },
      { proxy_port: '65536' },
      { proxy_port: 'x/1080' },
    ];
    for (const patch of refused) {
      expect(() => strictResourceProxy(record(patch)), JSON.stringify(patch)).toThrow('APP_PROXY_UPSTREAM_INVALID');
    }
  });

  it('is active only when completed, addressed and not expired, a zone-less time being UTC', () => {
    const now = Date.parse('2026-06-01T00:00:00Z');
    expect(isActiveRecord(record(), now)).toBe(true);
    expect(isActiveRecord(record({ order_status: 'pending' }), now)).toBe(false);
    expect(isActiveRecord(record({ proxy_address: '' }), now)).toBe(false);
    expect(isActiveRecord(record({ expire_time: '2026-06-01 00:00:01' }), now)).toBe(true);
    expect(isActiveRecord(record({ expire_time: '2026-06-01 00:00:00' }), now)).toBe(false);
    expect(isActiveRecord(record({ expire_time: '2026-06-01T07:59:59+08:00' }), now)).toBe(false);
  });
});

/** The service answers pages of the IP list through the fake shell. */
function servePages(pages: Array<{ code?: number; records?: unknown; total?: unknown }>) {
  const bodies: any[] = [];
  installFakeDesktop({
    'app:httpRequest': (req: any) => {
      const body = JSON.parse(req.body);
      bodies.push(body);
      const page = pages[body.page - 1] ?? { records: [], total: 0 };
      return { status: 200, headers: {}, body: JSON.stringify({ code: page.code ?? 0, message: '', data: { records: page.records, total: page.total } }) };
    },
  });
  return bodies;
}

describe('resolving a static target', () => {
  const target = { key: 'static:static-ai:7', source: 'static', product: 'static-ai', recordId: '7', label: 'old', country: '' };

  it('pages until it finds the record and refreshes the label and country from it', async () => {
    const bodies = servePages([
      { records: [record({ id: 1 }), record({ id: 2 })], total: 3 },
      { records: [record({ id: 7, proxy_address: '203.0.113.8', country: 'JP' })], total: 3 },
    ]);
    const input = await resolveStaticRecord(target);
    expect(input?.target).toEqual({ ...target, label: '203.0.113.8', country: 'JP' });
    expect(input?.proxy.addr).toBe('203.0.113.8:1080');
    expect(bodies).toEqual([1, 2].map((page) => ({ proxy_status: 1, page_size: 500, page, business_name: 'AI' })));
  });

  const cases: Array<[string, Parameters<typeof servePages>[0], string | null]> = [
    ['expired record', [{ records: [record({ expire_time: '2020-01-01 00:00:00' })], total: 1 }], null],
    ['record gone', [{ records: [record({ id: 1 })], total: 1 }], null],
    ['bad envelope', [{ code: 500, records: [], total: 0 }], '无法确认资源状态，请刷新重试'],
    ['no total', [{ records: [record({ id: 1 })] }], '无法确认资源状态，请刷新重试'],
    ['empty page before the total', [{ records: [record({ id: 1 })], total: 5 }, { records: [], total: 5 }], '资源列表不完整，请刷新重试'],
  ];
  for (const [name, pages, failure] of cases) {
    it(`answers null or fails: ${name}`, async () => {
      servePages(pages);
      const answer = resolveStaticRecord(target);
      if (failure) await expect(answer).rejects.toThrow(failure);
      else await expect(answer).resolves.toBeNull();
    });
  }

  it('refuses another product', async () => {
    await expect(resolveStaticRecord({ ...target, product: 'dynamic' })).rejects.toThrow('未知静态资源类型');
  });

  it('the dashboard list keeps active records and fails with the query code on a short list', async () => {
    servePages([{ records: [record({ id: 1 }), record({ id: 2, order_status: 'pending' })], total: 2 }]);
    expect((await loadActiveRecords()).map((r) => r.id)).toEqual([1]);
    servePages([{ records: [record()], total: 3 }, { records: [], total: 3 }]);
    await expect(loadActiveRecords()).rejects.toThrow('APP_PROXY_RESOURCE_QUERY_FAILED');
  });
});

describe('dashboard IP list', () => {
  it('shares a running refresh and drops the answer for a replaced account', async () => {
    setActivePinia(createPinia());
    const user = useUserStore();
    user.setToken('first');
    const loads: Array<ReturnType<typeof deferred<StaticIpRecord[]>>> = [];
    const list = useIpList(() => {
      const d = deferred<StaticIpRecord[]>();
      loads.push(d);
      return d.promise;
    });
    const one = list.refresh();
    expect(list.refresh()).toBe(one);
    expect(loads).toHaveLength(1);

    user.setToken('second');
    await flushPromises();
    expect(loads).toHaveLength(2);
    loads[0].resolve([record({ id: 1 })]);
    await flushPromises();
    expect(list.loaded.value).toBe(false);
    expect(list.loading.value).toBe(true);
    expect(list.records.value).toEqual([]);

    loads[1].resolve([record({ id: 2 })]);
    await flushPromises();
    expect(list.records.value.map((r) => r.id)).toEqual([2]);
    expect(list.loaded.value).toBe(true);

    // A later failure keeps what was loaded.
    const again = list.refresh();
    loads[2].reject(new Error('APP_PROXY_RESOURCE_QUERY_FAILED'));
    await again;
    expect(list.failed.value).toBe(true);
    expect(list.records.value.map((r) => r.id)).toEqual([2]);
  });
});

describe('traffic panel', () => {
  it('formats decimal units with two decimals, whole bytes as they are', () => {
    const cases: Array<[number, boolean, string]> = [
      [1500, true, '1.50 KB/s'],
      [999, false, '999 B'],
      [0, true, '0 B/s'],
      [0.004, true, '<0.01 B/s'],
      [2.5, true, '2.50 B/s'],
      [1_234_567_890, false, '1.23 GB'],
      [5e18, false, '5000000.00 TB'],
    ];
    for (const [bytes, rate, want] of cases) {
      const f = formatTraffic(bytes, rate);
      expect(`${f.value} ${f.unit}`, String(bytes)).toBe(want);
    }
  });

  it('takes only four finite non-negative counters with whole totals', () => {
    const good = { download_bytes_total: 10, upload_bytes_total: 0, download_bytes_per_second: 1.5, upload_bytes_per_second: 0 };
    expect(validTraffic(good)).toBe(true);
    for (const bad of [
      { ...good, download_bytes_total: -1 },
      { ...good, upload_bytes_total: 1.5 },
      { ...good, upload_bytes_per_second: Infinity },
      { ...good, download_bytes_total: Number.MAX_SAFE_INTEGER + 2 },
      { ...good, download_bytes_per_second: '1' },
      { download_bytes_total: 1, upload_bytes_total: 1, download_bytes_per_second: 1 },
      null,
    ]) {
      expect(validTraffic(bad), JSON.stringify(bad)).toBe(false);
    }
  });

  it('polls one second after each answer while active, and drops an answer that arrives after stopping', async () => {
    vi.useFakeTimers();
    try {
      const answers: Array<ReturnType<typeof deferred>> = [];
      const send = vi.fn(() => {
        const d = deferred();
        answers.push(d);
        return d.promise;
      }) as any;
      const active = ref(true);
      let stats!: ReturnType<typeof useTrafficStats>;
      const Host = defineComponent({
        setup() {
          stats = useTrafficStats({ desktop: true, active, accountReady: () => true, userId: () => '5', send });
          return () => h('div');
        },
      });
      const wrapper = mount(Host);
      expect(send).toHaveBeenCalledTimes(1);
      expect(send).toHaveBeenCalledWith('quenlarkEngine:getTrafficStats', '5');
      await vi.advanceTimersByTimeAsync(5000);
      expect(send).toHaveBeenCalledTimes(1);
      answers[0].resolve({ download_bytes_total: 3000, upload_bytes_total: 1000, download_bytes_per_second: 1500, upload_bytes_per_second: 999 });
      await vi.advanceTimersByTimeAsync(0);
      expect(stats.display.value.total).toEqual({ value: '4.00', unit: 'KB' });
      await vi.advanceTimersByTimeAsync(1000);
      expect(send).toHaveBeenCalledTimes(2);
      answers[1].resolve({ download_bytes_total: -1 });
      await vi.advanceTimersByTimeAsync(0);
      expect(stats.display.value.total).toEqual({ value: '0', unit: 'B' });
      await vi.advanceTimersByTimeAsync(1000);
      active.value = false;
      await vi.advanceTimersByTimeAsync(0);
      answers[2].resolve({ download_bytes_total: 1, upload_bytes_total: 1, download_bytes_per_second: 1, upload_bytes_per_second: 1 });
      await vi.advanceTimersByTimeAsync(5000);
      expect(stats.value.value).toBeNull();
      expect(send).toHaveBeenCalledTimes(3);
      wrapper.unmount();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('dashboard button', () => {
  const base = {
    status: 'idle',
    connectionPending: false,
    accountInitializing: false,
    localDisconnect: false,
    listLoaded: true,
    listFailed: false,
    firstLoadRunning: false,
    hasSelection: true,
  };
  const cases: Array<[string, Partial<typeof base>, { label: string; text: string; status: string; disabled: boolean }]> = [
    ['ready', {}, { label: '启动加速', text: '启动加速', status: '', disabled: false }],
    ['no IP', { hasSelection: false }, { label: '立即购买独享专线', text: '立即购买独享专线', status: '', disabled: false }],
    ['first load', { listLoaded: false, firstLoadRunning: true }, { label: '初始化中', text: '初始化中', status: '', disabled: true }],
    ['list failed', { listLoaded: false, listFailed: true }, { label: '启动加速', text: '启动加速', status: '', disabled: true }],
    ['own connect', { connectionPending: true }, { label: '点击断开', text: '正在连接', status: '', disabled: false }],
    ['connected', { status: 'connected' }, { label: '停止加速', text: '正在加速', status: '已安全加速', disabled: false }],
    ['connected while the account initialises', { status: 'connected', accountInitializing: true }, { label: '停止加速', text: '正在加速', status: '已安全加速', disabled: false }],
    ['local disconnect', { status: 'connected', localDisconnect: true }, { label: '断开中', text: '断开中', status: '请稍候', disabled: true }],
    ['error', { status: 'error' }, { label: '启动加速', text: '启动加速', status: '连接失败', disabled: false }],
  ];
  for (const [name, patch, want] of cases) {
    it(`shows: ${name}`, () => {
      const v = dashboardView({ ...base, ...patch });
      expect({ label: v.label, text: v.text, status: v.status, disabled: v.disabled }).toEqual(want);
    });
  }

  it('counts connected hours without wrapping', () => {
    expect(formatElapsed(((26 * 60 + 3) * 60 + 9) * 1000 + 999)).toBe('26:03:09');
  });
});

describe('selected IP card', () => {
  it('names the place as the shop does, in every language', () => {
    const cases: Array<[string, string, string, string]> = [
      ['US', 'Los Angeles', 'zh', '美国 · 洛杉矶'],
      ['jp', 'tokyo', 'ru', 'Япония · Токио'],
      ['US', 'New York', 'en', 'US · New York'],
      ['JP', 'Osaka', 'ja', '日本 · 大阪'],
      ['GB', '__random__', 'en', 'GB · Smart pick'],
      ['ZZ', 'Nowhere', 'zh', 'ZZ · Nowhere'],
    ];
    for (const [country, city, lang, want] of cases) {
      expect(placeName(country, city, lang, 'Smart pick'), `${country} ${city} ${lang}`).toBe(want);
    }
  });
});
