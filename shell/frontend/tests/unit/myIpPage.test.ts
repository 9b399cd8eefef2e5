// The bought-IP page and its dialogs, mounted against a scripted service.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { KeepAlive, defineComponent, h, type Component } from 'vue';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { createMemoryHistory, createRouter } from 'vue-router';
import { NMessageProvider } from 'naive-ui';
import { i18n, setupMessages } from '../../src/i18n';
import type { IpRecord } from '../../src/pages/setting/ipRecords';

// Every endpoint answers from `service.answers` by "group.name"; one without an answer fails, so
// no request ever leaves the test.
const service = vi.hoisted(() => {
  const calls: Array<{ name: string; body: any }> = [];
  const answers: Record<string, (body: any) => unknown> = {};
  const group = (prefix: string) =>
    new Proxy(
      {},
      {
        get: (_, name) => (body: unknown) => {
          const key = `${prefix}.${String(name)}`;
          calls.push({ name: key, body });
          const answer = answers[key];
          return answer ? Promise.resolve().then(() => answer(body)) : Promise.reject(new Error(`unscripted ${key}`));
        },
      },
    );
  return { calls, answers, group };
});
vi.mock('../../src/api/endpoints', () => ({
  loginApi: service.group('login'),
  authApi: service.group('auth'),
  accountApi: service.group('account'),
  flowApi: service.group('flow'),
  walletApi: service.group('wallet'),
  staticProxyApi: service.group('static'),
  orderApi: service.group('order'),
  externalApi: service.group('external'),
  promotionApi: service.group('promotion'),
}));

const MyIpPage = (await import('../../src/pages/setting/MyIpPage.vue')).default;
const RenewalDialog = (await import('../../src/pages/setting/RenewalDialog.vue')).default;
const ExportDialog = (await import('../../src/pages/setting/ExportDialog.vue')).default;
const UpgradeDialog = (await import('../../src/pages/setting/UpgradeDialog.vue')).default;

const ok = (data: unknown) => ({ code: 0, message: 'success', data });
const record = (id: number, patch: Partial<IpRecord> = {}): IpRecord => ({
  id,
  order_no: `AI${id}`,
  proxy_address: `203.0.113.${id}`,
  protocol: 'http/socks5',
  proxy_port: '1080',
  proxy_user: `u${id}`,
  proxy_password: `p${id}`,
  order_status: 'completed',
  expire_time: '2999-01-01 00:00:00',
  bandwidth_speed: 10,
  country: 'JP',
  city: 'Tokyo',
  ...patch,
});

let wrapper: VueWrapper | null = null;
beforeAll(() => setupMessages('zh'));
beforeEach(() => {
  service.calls.length = 0;
  for (const key of Object.keys(service.answers)) delete service.answers[key];
  sessionStorage.clear();
  document.body.innerHTML = '<div id="varnel-page-actions"></div>';
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
});

async function mountIn(component: Component, props: Record<string, unknown> = {}) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/my-ip', name: 'static-ai-setting', component: { render: () => null } },
      { path: '/shop', name: 'static-ai-price', component: { render: () => null } },
      { path: '/accelerator', name: 'dashboard', component: { render: () => null } },
    ],
  });
  await router.push('/my-ip');
  // The layout keeps pages alive inside its scrolling content.
  const Host = defineComponent({
    render: () =>
      h(NMessageProvider, null, {
        default: () => h('div', { class: 'layout__content' }, [h(KeepAlive, null, [h(component, props)])]),
      }),
  });
  wrapper = mount(Host, { global: { plugins: [createPinia(), i18n, router] }, attachTo: document.body.appendChild(document.createElement('div')) });
  await settle();
  return wrapper;
}

async function settle() {
  for (let i = 0; i < 5; i += 1) await flushPromises();
}

const shownIds = () => [...document.querySelectorAll<HTMLElement>('[data-ip]')].map((el) => Number(el.dataset.ip));
const listCalls = () => service.calls.filter((c) => c.name === 'static.list').map((c) => `${c.body.proxy_status}:${c.body.page}`);
async function scrollList() {
  // Without layout every scroll is near the end.
  document.querySelector('.layout__content')!.dispatchEvent(new Event('scroll'));
  await settle();
}
async function click(selector: string) {
  (document.querySelector(selector) as HTMLElement).click();
  await settle();
}

describe('the bought-IP list', () => {
  it('after a failed first page of a new filter adds nothing to the old cards, and never repeats a card', async () => {
    const all = Array.from({ length: 25 }, (_, i) => record(i + 1));
    let expiring = all.slice(0, 22);
    let failing = false;
    service.answers['static.bandwidthPrices'] = () => ok([]);
    service.answers['static.list'] = (body) => {
      if (failing) return { code: 5000, message: '服务繁忙', data: null };
      const pool = body.proxy_status === 2 ? expiring : all;
      return ok({ records: pool.slice((body.page - 1) * 20, body.page * 20), total: pool.length });
    };
    await mountIn(MyIpPage);
    expect(shownIds()).toEqual(all.slice(0, 20).map((r) => r.id));

    failing = true;
    await click('[data-test="filter-expiring"]');
    failing = false;
    await scrollList();
    expect(listCalls()).toEqual(['1:1', '2:1']);
    expect(shownIds()).toEqual(all.slice(0, 20).map((r) => r.id));
    expect(document.querySelector('[data-test="list-failed"]')?.textContent).toContain('专线加载失败，请重试');
    expect(document.querySelector('[data-test="empty-expiring"]')).toBeNull();

    await click('[data-test="list-retry"]');
    expect(shownIds()).toEqual(expiring.slice(0, 20).map((r) => r.id));
    expect(document.querySelector('[data-test="list-failed"]')).toBeNull();
    // A record that came in at the head meanwhile pushes the last card of the first page onto
    // the second.
    expiring = [record(99), ...expiring];
    await scrollList();
    expect(listCalls().at(-1)).toBe('2:2');
    expect(shownIds()).toEqual([...expiring.slice(1, 21), ...expiring.slice(21)].map((r) => r.id));
    expect(new Set(shownIds()).size).toBe(shownIds().length);
  });

  it('takes next pages of the query the cards show, not of a search typed but not applied', async () => {
    const all = Array.from({ length: 25 }, (_, i) => record(i + 1));
    service.answers['static.bandwidthPrices'] = () => ok([]);
    service.answers['static.list'] = (body) => {
      const pool = body.order_no ? Array.from({ length: 30 }, (_, i) => record(100 + i)) : all;
      return ok({ records: pool.slice((body.page - 1) * 20, body.page * 20), total: pool.length });
    };
    await mountIn(MyIpPage);
    const input = document.querySelector('[data-test="search"] input') as HTMLInputElement;
    input.value = 'AI1';
    input.dispatchEvent(new Event('input'));
    await settle();
    await scrollList();
    expect(service.calls.filter((c) => c.name === 'static.list').map((c) => c.body.order_no)).toEqual([undefined, undefined]);
    expect(shownIds()).toEqual(all.map((r) => r.id));
  });

  it('stops asking at a short next page, also when repeats left the list below the total', async () => {
    let pool = Array.from({ length: 25 }, (_, i) => record(i + 1));
    service.answers['static.bandwidthPrices'] = () => ok([]);
    service.answers['static.list'] = (body) => ok({ records: pool.slice((body.page - 1) * 20, body.page * 20), total: pool.length });
    await mountIn(MyIpPage);
    // A record that came in at the head pushes card 20 onto the second page, where it repeats.
    pool = [record(99), ...pool];
    await scrollList();
    await scrollList();
    await scrollList();
    expect(listCalls()).toEqual(['1:1', '1:2']);
    expect(shownIds()).toEqual(pool.slice(1).map((r) => r.id));
  });

  it('goes on past a full page that holds a row which is not a record', async () => {
    const pool: unknown[] = Array.from({ length: 45 }, (_, i) => record(i + 1));
    pool.splice(25, 0, null);
    service.answers['static.bandwidthPrices'] = () => ok([]);
    service.answers['static.list'] = (body) => ok({ records: pool.slice((body.page - 1) * 20, body.page * 20), total: pool.length });
    await mountIn(MyIpPage);
    for (let i = 0; i < 4; i += 1) await scrollList();
    expect(listCalls()).toEqual(['1:1', '1:2', '1:3']);
    expect(shownIds()).toEqual(Array.from({ length: 45 }, (_, i) => i + 1));
  });

  it('with the bandwidth options failed, calls no card the top plan and lets the dialog retry', async () => {
    service.answers['static.list'] = () => ok({ records: [record(1, { bandwidth_speed: 10 })], total: 1 });
    service.answers['static.bandwidthPrices'] = () => Promise.reject(new Error('NATIVE_HTTP_FAILED'));
    service.answers['static.upgradeBandwidthPrice'] = (body) => ok((body.bandwidth_speed - 10) * 50);
    await mountIn(MyIpPage);
    const open = document.querySelector<HTMLButtonElement>('[data-ip="1"] [data-test="upgrade-open"]')!;
    expect(open.disabled).toBe(false);
    expect(open.title).not.toBe('已是最高带宽套餐');

    await click('[data-ip="1"] [data-test="upgrade-open"]');
    const dialog = () => document.querySelector('[data-test="upgrade"]')!;
    expect(dialog().querySelector('[data-test="upgrade-options-failed"]')?.textContent).toContain('价格加载失败，请重试');
    expect(dialog().querySelector('[data-test="upgrade-top"]')).toBeNull();
    expect(dialog().textContent).not.toContain('已是最高带宽套餐');

    service.answers['static.bandwidthPrices'] = () => ok([{ country: 'jp', bandwidth_speed: 10, price: 0 }, { country: 'jp', bandwidth_speed: 20, price: 500 }]);
    await click('[data-test="upgrade-options-retry"]');
    expect(dialog().querySelector('[data-bandwidth="20"]')?.textContent).toContain('$5');
    expect(dialog().querySelector('[data-test="upgrade-options-failed"]')).toBeNull();
  });
});

describe('a refresh after payment that ends late', () => {
  // The wallet answers only when the test says so; meanwhile the user closes the dialog and
  // opens another one.
  async function lateRefresh(open: () => Promise<void>, run: () => Promise<void>, reopen: () => Promise<void>) {
    let release!: () => void;
    service.answers['wallet.info'] = () => new Promise((r) => (release = () => r(ok({ balance: 100 }))));
    service.answers['static.list'] = () => ok({ records: [record(1), record(2)], total: 2 });
    service.answers['static.bandwidthPrices'] = () => ok([{ country: 'jp', bandwidth_speed: 10, price: 0 }, { country: 'jp', bandwidth_speed: 20, price: 500 }]);
    service.answers['static.upgradeBandwidthPrice'] = () => ok(500);
    service.answers['order.rebuyPrice'] = () => ok({ total_price: 1000 });
    await mountIn(MyIpPage);
    await open();
    const refreshed = run();
    await settle();
    await reopen();
    release();
    await refreshed;
    await settle();
  }

  it('leaves an upgrade dialog opened meanwhile open, also for the same card', async () => {
    const dialog = () => wrapper!.findComponent(UpgradeDialog);
    await lateRefresh(
      () => click('[data-ip="1"] [data-test="upgrade-open"]'),
      () => (dialog().props('onUpgraded') as () => Promise<void>)(),
      async () => {
        dialog().vm.$emit('close');
        await settle();
        expect(dialog().props('record')).toBeNull();
        await click('[data-ip="1"] [data-test="upgrade-open"]');
      },
    );
    expect((dialog().props('record') as IpRecord | null)?.id).toBe(1);
  });

  it('leaves a renewal dialog opened meanwhile open', async () => {
    const dialog = () => wrapper!.findComponent(RenewalDialog);
    await lateRefresh(
      () => click('[data-ip="1"] [data-test="renew"]'),
      () => (dialog().props('onRenewed') as () => Promise<void>)(),
      async () => {
        dialog().vm.$emit('close');
        await settle();
        await click('[data-ip="2"] [data-test="renew"]');
      },
    );
    expect((dialog().props('records') as IpRecord[]).map((r) => r.id)).toEqual([2]);
  });
});

describe('the renewal summary', () => {
  it('names the gift months the waived amount stands for', async () => {
    service.answers['order.rebuyPrice'] = (body) => ok({ total_price: 1000 * (body.period / 30), eligible_zorv_gift: true });
    await mountIn(RenewalDialog, { records: [record(1)], onRenewed: async () => undefined });
    // The checkout is loaded on demand; compiling it takes a while on a busy machine.
    await vi.waitFor(() => expect(document.querySelector('[data-test="checkout"]')).not.toBeNull(), { timeout: 20000 });
    for (const [period, months] of [
      [180, 1],
      [360, 2],
    ]) {
      await click(`[data-period="${period}"]`);
      expect(document.querySelector('[data-test="waived"]')?.textContent, String(period)).toContain(`已减免 ${months} 个月费用`);
    }
  });
});

describe('export', () => {
  it('says why nothing is exported when no selected IP has connection details', async () => {
    await mountIn(ExportDialog, { records: [record(1, { order_status: 'pending', proxy_address: '', proxy_user: undefined, proxy_password: undefined })] });
    await click('[data-test="export-confirm"]');
    expect(document.body.textContent).toContain('所选专线还没有连接信息，无法导出');
  });
});
