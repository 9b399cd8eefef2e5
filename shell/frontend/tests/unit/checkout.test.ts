import { AxiosError } from 'axios';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick, ref } from 'vue';
import { mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { NMessageProvider } from 'naive-ui';
import { createCheckout, type CheckoutEnv, type CheckoutHooks } from '../../src/pages/checkout-option/payment';
import CheckoutOption from '../../src/pages/checkout-option/CheckoutOption.vue';
import { pageBusy } from '../../src/app/busy';
import { i18n, setupMessages } from '../../src/i18n';

// Order "A" is paid; any other order is still waiting for its payment.
vi.mock('../../src/api/endpoints', () => ({
  orderApi: { order: async (id: string) => ({ code: 0, message: 'success', data: { process_status: id === 'A' ? 'completed' : 'pending' } }) },
}));

const ok = (data: any) => ({ code: 0, message: 'success', data });

function setup(options: { hooks?: Partial<CheckoutHooks>; env?: Partial<CheckoutEnv>; statuses?: Array<string | Error> } = {}) {
  const statuses = [...(options.statuses ?? [])];
  const toasts: string[] = [];
  const calls: string[] = [];
  const busy: boolean[] = [];
  let closedHandler: (id: string) => void = () => undefined;
  let token = 't1';
  const env: CheckoutEnv = {
    token: () => token,
    fetchOrder: vi.fn(async (id: string) => {
      calls.push(`check ${id}`);
      const next = statuses.length > 1 ? statuses.shift()! : (statuses[0] ?? 'pending');
      if (next instanceof Error) throw next;
      return ok({ process_status: next });
    }),
    openPaymentWindow: vi.fn(async (id: string) => calls.push(`open ${id}`)),
    closePaymentWindow: vi.fn(async (id: string) => calls.push(`close ${id}`)),
    onPaymentWindowClosed: (h) => {
      closedHandler = h;
      return () => undefined;
    },
    openExternal: vi.fn(async () => undefined),
    refreshWallet: async () => true,
    balance: () => 0,
    toast: (kind, text) => toasts.push(`${kind}:${text}`),
    setBusy: (b) => busy.push(b),
    ...options.env,
  };
  const hooks: CheckoutHooks = {
    amount: () => 5400,
    pay: vi.fn(async () => ok({ order_id: 'A1', external_pay_url: 'https://pay.example.test/x', show_type: 'page' })),
    onSuccess: vi.fn(async () => undefined),
    onPaymentClose: vi.fn(),
    ...options.hooks,
  };
  const checkout = createCheckout(hooks, env);
  return {
    checkout,
    hooks,
    env,
    toasts,
    calls,
    busy,
    windowClosed: (id: string) => closedHandler(id),
    switchAccount: () => (token = 't2'),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('checkout submission', () => {
  it('creates an external Alipay order and opens the payment window for a page answer', async () => {
    const t = setup();
    await t.checkout.submit();
    expect(t.hooks.pay).toHaveBeenCalledWith({ payment_type: 'external_only', external_pay_type: 'alipay', chain_type: '', customerIdKey: '' });
    expect(t.checkout.state.view).toMatchObject({ kind: 'ready', orderId: 'A1', showType: 'page' });
    expect(t.env.openPaymentWindow).toHaveBeenCalledWith('A1', 'https://pay.example.test/x');
    expect(t.checkout.state.windowState).toBe('open');
    expect(t.busy.at(-1)).toBe(true);
    t.checkout.dispose();
  });

  it('a QR answer never opens a window', async () => {
    const t = setup({ hooks: { pay: async () => ok({ order_id: 'A1', external_pay_url: 'https://p.test/', show_type: 'qrcode' }) } });
    await t.checkout.submit();
    expect(t.checkout.state.view).toMatchObject({ kind: 'ready', showType: 'qrcode' });
    expect(t.env.openPaymentWindow).not.toHaveBeenCalled();
    t.checkout.dispose();
  });

  const errors: Array<{ name: string; hooks: Partial<CheckoutHooks>; want: string }> = [
    { name: 'zero amount', hooks: { amount: () => 0 }, want: '当前金额暂无可用支付方式' },
    { name: 'service message', hooks: { pay: async () => ({ code: 7, message: '下单太频繁', data: null as any }) }, want: '下单太频繁' },
    { name: 'no message', hooks: { pay: async () => ({ code: 7, message: '', data: null as any }) }, want: '支付订单创建失败' },
    { name: 'no payment link', hooks: { pay: async () => ok({ order_id: 'A1' }) }, want: '获取支付链接失败，请稍后重试' },
    { name: 'native failure', hooks: { pay: async () => Promise.reject(new Error('NATIVE_HTTP_FAILED')) }, want: '支付订单创建失败' },
    { name: 'gateway status', hooks: { pay: async () => Promise.reject(new AxiosError('Request failed with status code 502', 'ERR_BAD_RESPONSE')) }, want: '支付订单创建失败' },
    { name: 'page text', hooks: { pay: async () => Promise.reject(new Error('库存不足')) }, want: '库存不足' },
  ];
  for (const c of errors) {
    it(`shows the error view: ${c.name}`, async () => {
      const t = setup({ hooks: c.hooks });
      await t.checkout.submit();
      expect(t.checkout.state.view).toEqual({ kind: 'error', message: c.want });
      expect(t.env.fetchOrder).not.toHaveBeenCalled();
    });
  }

  it('an error the caller handles closes the view; a refused pre-check creates nothing', async () => {
    const onPayError = vi.fn(() => true);
    const t = setup({ hooks: { pay: async () => ({ code: 2125, message: '库存不足: Tokyo(0)', data: null as any }), onPayError } });
    await t.checkout.submit();
    expect(onPayError).toHaveBeenCalledWith(expect.objectContaining({ code: 2125 }));
    expect(t.checkout.state.view.kind).toBe('none');

    const refused = setup({ hooks: { beforeSubmit: () => false } });
    await refused.checkout.submit();
    expect(refused.hooks.pay).not.toHaveBeenCalled();
    expect(refused.checkout.state.view.kind).toBe('none');
  });

  it('an account change while the order is created fails the attempt', async () => {
    let t!: ReturnType<typeof setup>;
    t = setup({
      hooks: {
        pay: async () => {
          t.switchAccount();
          return ok({ order_id: 'A1', external_pay_url: 'https://p.test/' });
        },
      },
    });
    await t.checkout.submit();
    expect(t.checkout.state.view).toEqual({ kind: 'error', message: '账号已变更，请重试。' });
  });
});

describe('order poll', () => {
  it('checks at once, then 4 s after each check; completion closes the window, toasts and succeeds once', async () => {
    const t = setup({ statuses: ['pending', 'processing', 'completed'] });
    await t.checkout.submit();
    expect(t.env.fetchOrder).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3999);
    expect(t.env.fetchOrder).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.env.fetchOrder).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.env.fetchOrder).toHaveBeenCalledTimes(3);
    expect(t.calls).toContain('close A1');
    expect(t.toasts).toEqual(['success:支付成功']);
    expect(t.hooks.onSuccess).toHaveBeenCalledTimes(1);
    expect(t.hooks.onPaymentClose).not.toHaveBeenCalled();
    expect(t.checkout.state.view.kind).toBe('none');
    expect(t.busy.at(-1)).toBe(false);
    await vi.advanceTimersByTimeAsync(20000);
    expect(t.env.fetchOrder).toHaveBeenCalledTimes(3);
  });

  it('failed checks of the poll keep polling and say nothing; a failed order closes the view with a toast', async () => {
    const t = setup({ statuses: [new Error('BUSINESS_API_TIMEOUT'), 'failed'] });
    await t.checkout.submit();
    expect(t.env.fetchOrder).toHaveBeenCalledTimes(1);
    expect(t.checkout.confirmation.value).toBe('');
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.toasts).toEqual(['error:支付失败']);
    expect(t.checkout.state.view.kind).toBe('none');
    expect(t.hooks.onPaymentClose).toHaveBeenCalledTimes(1);
  });

  it('a check that hangs is cancelled after 15 s and the poll goes on', async () => {
    let signal: AbortSignal | undefined;
    let n = 0;
    const t = setup({
      env: {
        fetchOrder: vi.fn((_id: string, s: AbortSignal): Promise<any> => {
          n += 1;
          if (n > 1) return Promise.resolve(ok({ process_status: 'completed' }));
          signal = s;
          return new Promise((_, reject) => s.addEventListener('abort', () => reject(new Error('请求已取消'))));
        }),
      },
    });
    await t.checkout.submit();
    await vi.advanceTimersByTimeAsync(15000);
    expect(signal?.aborted).toBe(true);
    expect(t.checkout.state.lastCheckFailed).toBe(false);
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.hooks.onSuccess).toHaveBeenCalledTimes(1);
  });

  it('closing the payment window keeps polling; a later payment is still seen', async () => {
    const t = setup({ statuses: ['pending', 'pending', 'completed'] });
    await t.checkout.submit();
    t.windowClosed('other');
    expect(t.checkout.state.windowState).toBe('open');
    t.windowClosed('A1');
    expect(t.checkout.state.windowState).toBe('closed');
    expect(t.checkout.state.polling).toBe(true);
    await vi.advanceTimersByTimeAsync(8000);
    expect(t.hooks.onSuccess).toHaveBeenCalledTimes(1);
  });

  it('a window that cannot open offers the system browser', async () => {
    const t = setup({ env: { openPaymentWindow: async () => Promise.reject(new Error('PAYMENT_WINDOW_FAILED')) } });
    await t.checkout.submit();
    expect(t.checkout.state.windowState).toBe('failed');
    await t.checkout.openInBrowser();
    expect(t.env.openExternal).toHaveBeenCalledWith('https://pay.example.test/x');
    t.checkout.dispose();
  });

  it('after 30 minutes the poll pauses and the view reads timed out', async () => {
    const t = setup();
    await t.checkout.submit();
    await vi.advanceTimersByTimeAsync(1800 * 1000);
    expect(t.checkout.state.remaining).toBe(0);
    expect(t.checkout.state.polling).toBe(false);
    expect(t.checkout.confirmation.value).toBe('支付已超时');
    const checks = (t.env.fetchOrder as any).mock.calls.length;
    await vi.advanceTimersByTimeAsync(60000);
    expect((t.env.fetchOrder as any).mock.calls.length).toBe(checks);
    expect(t.busy.at(-1)).toBe(false);
    t.checkout.close();
    expect(t.hooks.onPaymentClose).toHaveBeenCalledTimes(1);
    t.checkout.close();
    expect(t.hooks.onPaymentClose).toHaveBeenCalledTimes(1);
  });

  it('a failed refresh after payment offers a retry that needs no new payment', async () => {
    const onSuccess = vi.fn().mockRejectedValueOnce(new Error('boom')).mockResolvedValueOnce(undefined);
    const t = setup({ statuses: ['completed'], hooks: { onSuccess } });
    await t.checkout.submit();
    expect(t.checkout.confirmation.value).toBe('订单已完成，但数据刷新失败。请重试，无需再次支付。');
    expect(t.checkout.confirmButton.value).toBe('重试刷新');
    await t.checkout.confirm();
    expect(onSuccess).toHaveBeenCalledTimes(2);
    expect(t.env.fetchOrder).toHaveBeenCalledTimes(1);
    expect(t.checkout.state.view.kind).toBe('none');
  });

  it('a paid order is never reported as abandoned: not when its view goes while the refresh runs, nor after the refresh failed', async () => {
    let release!: () => void;
    const t = setup({ statuses: ['completed'], hooks: { onSuccess: vi.fn(() => new Promise<void>((r) => (release = r))) } });
    await t.checkout.submit();
    expect(t.checkout.state.updating).toBe(true);
    // The caller's dialog closes once its refresh is done, which unmounts the checkout.
    t.checkout.dispose();
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.hooks.onPaymentClose).not.toHaveBeenCalled();
    expect(t.busy.at(-1)).toBe(false);

    const failed = setup({ statuses: ['completed'], hooks: { onSuccess: vi.fn(async () => Promise.reject(new Error('LIST_FAILED'))) } });
    await failed.checkout.submit();
    await vi.advanceTimersByTimeAsync(0);
    expect(failed.checkout.confirmation.value).toBe('订单已完成，但数据刷新失败。请重试，无需再次支付。');
    failed.checkout.close();
    expect(failed.hooks.onPaymentClose).not.toHaveBeenCalled();
  });

  it('a manual check shows its state for at least 500 ms; answers after closing are dropped', async () => {
    let release!: (v: unknown) => void;
    let n = 0;
    const t = setup({
      env: {
        fetchOrder: vi.fn((): Promise<any> => {
          n += 1;
          if (n === 1) return Promise.resolve(ok({ process_status: 'pending' }));
          return new Promise((r) => (release = r));
        }),
      },
    });
    await t.checkout.submit();
    const pressed = t.checkout.confirm();
    expect(t.checkout.state.checking).toBe(true);
    expect(t.checkout.confirmButton.value).toBe('正在查询支付结果');
    t.checkout.close();
    release(ok({ process_status: 'completed' }));
    await vi.advanceTimersByTimeAsync(500);
    await pressed;
    expect(t.hooks.onSuccess).not.toHaveBeenCalled();
    expect(t.toasts).toEqual([]);
  });

  it('a failed manual check says so until a manual check gets an answer', async () => {
    const t = setup({ statuses: ['pending', new Error('BUSINESS_API_TIMEOUT'), new Error('BUSINESS_API_TIMEOUT'), 'pending'] });
    await t.checkout.submit();
    const pressed = t.checkout.confirm();
    await vi.advanceTimersByTimeAsync(500);
    await pressed;
    expect(t.checkout.confirmation.value).toBe('查询支付结果失败，请重试');
    // The poll's own failed check neither adds nor takes the line.
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.env.fetchOrder).toHaveBeenCalledTimes(3);
    expect(t.checkout.confirmation.value).toBe('查询支付结果失败，请重试');
    const again = t.checkout.confirm();
    await vi.advanceTimersByTimeAsync(500);
    await again;
    expect(t.checkout.confirmation.value).toBe('');
    t.checkout.dispose();
  });

  it('wallet payment checks the balance first', async () => {
    const t = setup({ env: { balance: () => 100 } });
    await t.checkout.payFromWallet();
    expect(t.toasts).toEqual(['warning:余额不足']);
    expect(t.hooks.pay).not.toHaveBeenCalled();

    const rich = setup({ env: { balance: () => 10000 }, hooks: { pay: vi.fn(async () => ok({ order_id: 'W1' })) } });
    await rich.checkout.payFromWallet();
    expect(rich.hooks.pay).toHaveBeenCalledWith({ payment_type: 'wallet_only', chain_type: '', customerIdKey: '' });
    expect(rich.toasts).toEqual(['success:支付成功']);
    expect(rich.hooks.onSuccess).toHaveBeenCalledTimes(1);

  });
});

describe('a paid order whose refresh failed', () => {
  const FAILED = '订单已完成，但数据刷新失败。请重试，无需再次支付。';
  const failing = () => vi.fn().mockRejectedValueOnce(new Error('LIST_FAILED')).mockResolvedValueOnce(undefined);
  // Each way of paying, and each way of getting back to the checkout's form with the refresh failed.
  const cases: Array<{ name: string; pay: (t: ReturnType<typeof setup>) => Promise<void> }> = [
    {
      name: 'Alipay, back after the failure',
      pay: async (t) => {
        await t.checkout.submit();
        t.checkout.close();
      },
    },
    {
      name: 'Alipay, back while the refresh runs',
      pay: async (t) => {
        const onSuccess = t.hooks.onSuccess as ReturnType<typeof vi.fn>;
        let fail!: (e: Error) => void;
        onSuccess.mockReset().mockImplementationOnce(() => new Promise<void>((_, r) => (fail = r))).mockResolvedValueOnce(undefined);
        const submitted = t.checkout.submit();
        await vi.advanceTimersByTimeAsync(0);
        expect(t.checkout.state.updating).toBe(true);
        t.checkout.close();
        expect(t.checkout.afterPayment.value).toBe('支付成功，正在更新数据...');
        fail(new Error('LIST_FAILED'));
        await submitted;
      },
    },
    { name: 'wallet', pay: (t) => t.checkout.payFromWallet() },
  ];
  for (const c of cases) {
    it(`never takes a second payment and retries only the refresh: ${c.name}`, async () => {
      const t = setup({
        statuses: ['completed'],
        env: { balance: () => 10000 },
        hooks: { onSuccess: failing() },
      });
      await c.pay(t);
      expect(t.checkout.state.view.kind).toBe('none');
      expect(t.checkout.afterPayment.value).toBe(FAILED);
      expect(t.checkout.confirmButton.value).toBe('重试刷新');
      expect(t.hooks.onPaymentClose).not.toHaveBeenCalled();

      await t.checkout.submit();
      await t.checkout.payFromWallet();
      expect(t.hooks.pay).toHaveBeenCalledTimes(1);

      await t.checkout.retryRefresh();
      expect(t.hooks.onSuccess).toHaveBeenCalledTimes(2);
      expect(t.checkout.afterPayment.value).toBe('');
      // Refreshed: the next purchase is a new one.
      await t.checkout.payFromWallet();
      expect(t.hooks.pay).toHaveBeenCalledTimes(2);
    });
  }

  it('is forgotten when the account changes', async () => {
    const t = setup({ env: { balance: () => 10000 }, hooks: { onSuccess: vi.fn(async () => Promise.reject(new Error('LIST_FAILED'))) } });
    await t.checkout.payFromWallet();
    expect(t.checkout.afterPayment.value).toBe(FAILED);
    t.switchAccount();
    t.checkout.forget();
    expect(t.checkout.afterPayment.value).toBe('');
  });
});

describe('the busy mark of two checkouts', () => {
  beforeAll(() => setupMessages('zh'));
  // Checkout A is paid and its refresh still runs when A goes; B then polls a payment of its own.
  for (const leave of ['closed', 'unmounted'] as const) {
    it(`stays set while either one works: A ${leave}`, async () => {
      let release!: () => void;
      const showA = ref(true);
      const order = (id: string) => async () => ok({ order_id: id, external_pay_url: `https://pay.example.test/${id}`, show_type: 'page' });
      const Host = defineComponent({
        render: () =>
          h(NMessageProvider, null, {
            default: () => [
              showA.value ? h(CheckoutOption, { amount: 100, pay: order('A'), onSuccess: () => new Promise<void>((r) => (release = r)) }) : null,
              h(CheckoutOption, { amount: 100, pay: order('B') }),
            ],
          }),
      });
      const wrapper = mount(Host, { global: { plugins: [createPinia(), i18n] } });
      const [a, b] = wrapper.findAllComponents(CheckoutOption).map((c) => (c.vm as any).checkout);
      try {
        await a.submit();
        await vi.advanceTimersByTimeAsync(0);
        expect(a.state.updating).toBe(true);
        if (leave === 'closed') a.close();
        else showA.value = false;
        await nextTick();
        expect(pageBusy.value).toBe(true);

        await b.submit();
        expect(b.state.polling).toBe(true);
        release();
        await vi.advanceTimersByTimeAsync(0);
        expect(pageBusy.value).toBe(true);

        b.close();
        expect(pageBusy.value).toBe(false);
      } finally {
        wrapper.unmount();
      }
    });
  }
});
