// The tray's connect item: the page tells the shell whether it may be used, and a click on it
// comes back as "app:trayConnectRequested", which the dashboard carries out.
import { nextTick, reactive, watch } from 'vue';
import type { Router } from 'vue-router';
import { isDesktop, on, send } from '../desktop/bridge';
import { stopEarlyInteractionWatch } from '../app/earlyInteraction';
import { currentLanguage } from '../i18n';
import { useUserStore } from '../stores/user';

export const trayRequest = reactive({
  /** The shell delivers tray requests to this page. */
  subscriptionReady: false,
  /** The token for which a tray request waits for the dashboard; empty when none. */
  pendingToken: '',
});

let chain: Promise<unknown> = Promise.resolve();

/** Sends are chained so the shell sees them in order; failures are ignored. */
export function reportTrayConnect(enabled: boolean, pending: boolean, disconnecting: boolean): void {
  if (!isDesktop()) return;
  chain = chain.then(() => send('app:setTrayConnectEnabled', enabled, pending, disconnecting)).catch(() => undefined);
}

/** Installed once at the page root. */
export function installTrayRequests(router: Router): () => void {
  if (!isDesktop()) return () => undefined;
  const user = useUserStore();
  const stopAccount = watch(
    [() => user.token, () => user.userInfo.id],
    () => {
      trayRequest.pendingToken = '';
      reportTrayConnect(false, false, false);
    },
  );
  const dispose = on('app:trayConnectRequested', async () => {
    stopEarlyInteractionWatch();
    const token = user.token;
    const id = user.userInfo.id;
    if (!token || id === undefined || id === null) return;
    if (router.currentRoute.value.name !== 'dashboard') {
      const lang = currentLanguage();
      await router.push({ name: 'dashboard', params: lang === 'zh' ? {} : { lang } }).catch(() => undefined);
    }
    await nextTick();
    if (token === user.token && id === user.userInfo.id && router.currentRoute.value.name === 'dashboard') {
      trayRequest.pendingToken = token;
    }
  });
  Promise.resolve(dispose.ready).then(
    () => {
      trayRequest.subscriptionReady = true;
    },
    () => undefined,
  );
  return () => {
    stopAccount();
    dispose();
    trayRequest.subscriptionReady = false;
  };
}
