import { defineStore } from 'pinia';
import { accountApi } from '../api/endpoints';
import { isDesktop, send } from '../desktop/bridge';

export interface UserInfo {
  id?: number | string;
  username?: string;
  [key: string]: unknown;
}

// Stores of signed-in data (bought IPs, traffic packages, wallet) register a reset here so that
// an account change empties them without this store knowing them.
const accountResets = new Set<() => void>();
export function onAccountReset(reset: () => void): () => void {
  accountResets.add(reset);
  return () => accountResets.delete(reset);
}

let infoAbort: AbortController | null = null;
let infoPending: { generation: number; promise: Promise<void> } | null = null;

export const useUserStore = defineStore('user', {
  state: () => ({
    token: '',
    userInfo: {} as UserInfo,
    /** Raised on every token change; answers for an older generation are dropped. */
    generation: 0,
  }),
  getters: {
    signedIn: (s) => Boolean(s.token && s.userInfo.id !== undefined && s.userInfo.id !== null),
  },
  actions: {
    setToken(token: string, options: { preserveSession?: boolean } = {}) {
      if (token !== this.token) {
        this.generation += 1;
        infoAbort?.abort();
        infoAbort = null;
        infoPending = null;
        if (!options.preserveSession) {
          this.userInfo = {};
          for (const reset of accountResets) reset();
        }
      }
      this.token = token;
    },

    getUserInfo(): Promise<void> {
      const generation = this.generation;
      if (infoPending && infoPending.generation === generation) return infoPending.promise;
      const token = this.token;
      const abort = new AbortController();
      infoAbort = abort;
      const promise = accountApi
        .info({ signal: abort.signal })
        .then((envelope) => {
          if (this.generation === generation && this.token === token && envelope?.code === 0) {
            this.userInfo = (envelope.data ?? {}) as UserInfo;
          }
        })
        .finally(() => {
          if (infoPending?.promise === promise) infoPending = null;
          if (infoAbort === abort) infoAbort = null;
        });
      infoPending = { generation, promise };
      return promise;
    },

    async init() {
      if (this.userInfo.id === undefined || this.userInfo.id === null) await this.getUserInfo();
    },

    async clearUserInfo() {
      this.userInfo = {};
      this.setToken('');
      // The native host forgets the account too.
      if (isDesktop()) await send('appProxy:setAccount', null);
    },
  },
  persist: { key: 'quenlark:user', pick: ['token'] },
});
