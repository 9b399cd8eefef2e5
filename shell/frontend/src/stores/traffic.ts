import { defineStore } from 'pinia';
import { msgKey } from '../i18n';
import { flowApi } from '../api/endpoints';
import { onAccountReset } from './user';

export const useTrafficStore = defineStore('traffic', {
  state: () => ({ packages: null as unknown, error: '' }),
  actions: {
    /** Throws the service's message when the packages could not be read. */
    async refresh(): Promise<void> {
      const answer = await flowApi.currentPackages();
      if (answer?.code !== 0) {
        this.error = answer?.message || msgKey('获取当前流量套餐失败');
        throw new Error(this.error);
      }
      this.packages = answer.data;
      this.error = '';
    },
  },
});

onAccountReset(() => useTrafficStore().$reset());
