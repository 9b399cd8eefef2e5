import { defineStore } from 'pinia';
import { msgKey } from '../i18n';
import { staticProxyApi } from '../api/endpoints';
import type { PricePackage } from '../pages/price/shop';
import { onAccountReset } from './user';
import { isRecord } from '../utils/records';

export interface PendingAiPurchase {
  orderId: string;
  userId: string | number | undefined;
  paidAt: number;
}

export const useStaticIpStore = defineStore('staticIp', {
  state: () => ({
    /** Price packages per proxy type. */
    packages: {} as Record<string, PricePackage[]>,
    pendingAiPurchase: null as PendingAiPurchase | null,
    flags: null as Record<string, string> | null,
    flagsError: '',
  }),
  actions: {
    async loadPackages(proxyType: string): Promise<void> {
      const answer = await staticProxyApi.pricePackages({ proxy_type: proxyType });
      if (answer?.code !== 0) return;
      const list: unknown = Array.isArray(answer.data) ? answer.data : answer.data?.list;
      // Every price is worked out over all packages: one that is not an object would stop them all.
      this.packages[proxyType] = Array.isArray(list)
        ? (list.filter(isRecord) as PricePackage[])
        : [];
    },
    async loadFlags(): Promise<void> {
      try {
        const answer = await staticProxyApi.currentFlag();
        if (answer?.code === 0) {
          this.flags = answer.data ?? {};
          this.flagsError = '';
          return;
        }
        this.flagsError = answer?.message || msgKey('获取静态购买情况失败');
      } catch {
        this.flagsError = msgKey('获取静态购买情况失败');
      }
    },
  },
});

onAccountReset(() => useStaticIpStore().$reset());
