import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { resetClientForTest, setSessionHooks } from '../../src/api/client';
import { useUserStore } from '../../src/stores/user';
import { useWalletStore } from '../../src/stores/wallet';
import { useStaticIpStore } from '../../src/stores/staticIp';
import { installFakeDesktop, removeFakeDesktop } from './fakeDesktop';
import { tierDiscount } from '../../src/pages/price/shop';

const answer = (body: unknown) => ({ status: 200, headers: {}, body: JSON.stringify(body) });

beforeEach(() => {
  setActivePinia(createPinia());
  resetClientForTest();
  const user = useUserStore();
  setSessionHooks({ token: () => user.token, userId: () => 1, language: () => 'zh', signOut: async () => undefined });
  user.setToken('t1');
});
afterEach(removeFakeDesktop);

describe('shop stores', () => {
  it('a failed wallet refresh keeps the old record and records the message or its fallback', async () => {
    const replies = [
      { code: 0, message: 'ok', data: { balance: 1200 } },
      { code: 5, message: '', data: null },
      { code: 5, message: '维护中', data: null },
    ];
    installFakeDesktop({ 'app:httpRequest': () => answer(replies.shift()) });
    const wallet = useWalletStore();
    expect(await wallet.getWalletInfo()).toBe(true);
    expect(await wallet.getWalletInfo()).toBe(false);
    expect(wallet.error).toBe('获取钱包信息失败');
    expect(await wallet.getWalletInfo()).toBe(false);
    expect(wallet.error).toBe('维护中');
    expect(wallet.info).toEqual({ balance: 1200 });
  });

  it('an account change empties the wallet and the pending purchase', async () => {
    installFakeDesktop({ 'app:httpRequest': () => answer({ code: 0, message: 'ok', data: { balance: 5 } }) });
    const wallet = useWalletStore();
    const staticIp = useStaticIpStore();
    await wallet.getWalletInfo();
    staticIp.pendingAiPurchase = { orderId: 'A1', userId: 1, paidAt: 1 };
    useUserStore().setToken('t2');
    expect(wallet.info).toBeNull();
    expect(staticIp.pendingAiPurchase).toBeNull();
  });

  it('price packages of the wrong shape are passed over, so the price can still be worked out', async () => {
    const cases: Array<[unknown, number]> = [
      [[null, 'x', { period: 90, count: 1, discount: 80 }], 80],
      [{ list: [7, { period: 90, count: 1, discount: 70 }] }, 70],
      [{ list: { period: 90 } }, 100],
      [{ list: 'abc' }, 100],
    ];
    for (const [data, discount] of cases) {
      installFakeDesktop({ 'app:httpRequest': () => answer({ code: 0, message: 'ok', data }) });
      const staticIp = useStaticIpStore();
      await staticIp.loadPackages('res');
      expect(tierDiscount(staticIp.packages.res, 90, 1), JSON.stringify(data)).toBe(discount);
      removeFakeDesktop();
    }
  });
});
