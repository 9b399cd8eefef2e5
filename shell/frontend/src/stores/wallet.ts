import { defineStore } from 'pinia';
import { msgKey } from '../i18n';
import { walletApi } from '../api/endpoints';
import { shownFailure } from '../api/failure';
import { onAccountReset } from './user';

export interface WalletInfo {
  /** Cents. */
  balance?: number;
  total_recharge?: number;
}

export const useWalletStore = defineStore('wallet', {
  state: () => ({ info: null as WalletInfo | null, error: '' }),
  actions: {
    /** True when the record was refreshed; a failure keeps the old record. */
    async getWalletInfo(): Promise<boolean> {
      try {
        const answer = await walletApi.info();
        if (answer?.code === 0 && answer.data) {
          this.info = answer.data as WalletInfo;
          this.error = '';
          return true;
        }
        this.error = answer?.message || msgKey('获取钱包信息失败');
      } catch (err) {
        this.error = shownFailure(err, msgKey('获取钱包信息失败'), '[wallet] refresh failed');
      }
      return false;
    },
  },
});

onAccountReset(() => useWalletStore().$reset());
