import { createApp, watch } from 'vue';
import { createPinia } from 'pinia';
import piniaPluginPersistedstate from 'pinia-plugin-persistedstate';
import App from '../App.vue';
import { errorText, isDesktop, send } from '../desktop/bridge';
import { i18n, setupMessages, currentLanguage } from '../i18n';
import { storeLanguage } from '../i18n/languages';
import { createAppRouter } from '../router';
import { setSessionHooks } from '../api/client';
import { useUserStore } from '../stores/user';
import { diagnostics, initDiagnostics } from '../diagnostics/context';
import { formatCurrency, formatDate, formatDateTime, formatSize } from '../utils/format';
import { resolveStartLanguage } from './language';
import { serviceReach } from './serviceReach';
import { stagedRelease } from './updates';
import { startEarlyInteractionWatch, stopEarlyInteractionWatch } from './earlyInteraction';


function announceLocale(): void {
  if (isDesktop()) send('app:setLocale', currentLanguage()).catch(() => undefined);
}

async function revealWindow(attempt: string | null): Promise<void> {
  performance.mark('quenlark:ui-ready');
  if (!isDesktop()) return;
  try {
    const answer = attempt === null
      ? await send('app:showCurrentWebviewWindow')
      : await send('app:showCurrentWebviewWindow', attempt);
    if (typeof answer === 'number' && Number.isSafeInteger(answer) && answer >= 1) stagedRelease.value = answer;
  } catch (err) {
    console.error('[startup] window reveal failed', errorText(err));
  }
}

async function startDiagnosticsRecorder(): Promise<void> {
  const context = diagnostics.context;
  if (!diagnostics.enabled || context?.role !== 'main') return;
  try {
    const { startRecorder } = await import('../diagnostics/recorder/recorder');
    startRecorder(context.channel);
  } catch (err) {
    console.error('[diagnostics] initialization failed', err);
  }
}

export async function startPage(): Promise<void> {
  const desktop = isDesktop();
  const attempt = new URL(window.location.href).searchParams.get('frontendAttempt');
  if (desktop) startEarlyInteractionWatch();
  try {
    const { language, url } = resolveStartLanguage(window.location.href, desktop);
    if (url !== window.location.href) window.history.replaceState(window.history.state, '', url);
    storeLanguage(language);

    await initDiagnostics();
    await startDiagnosticsRecorder();
    await setupMessages(language);

    const app = createApp(App);
    const pinia = createPinia();
    pinia.use(piniaPluginPersistedstate);
    app.use(pinia);
    app.use(i18n);
    const user = useUserStore(pinia);
    const router = createAppRouter({ desktop });
    setSessionHooks({
      token: () => user.token,
      userId: () => user.userInfo.id as string | number | undefined,
      language: currentLanguage,
      signOut: async () => {
        if (user.token) serviceReach.sessionExpired = true;
        try {
          await user.clearUserInfo();
        } finally {
          const lang = currentLanguage();
          await router.push({ name: 'login', params: lang === 'zh' ? {} : { lang } });
        }
      },
    });
    app.use(router);
    app.config.globalProperties.$formatDate = formatDate;
    app.config.globalProperties.$formatDateTime = formatDateTime;
    app.config.globalProperties.$formatCurrency = formatCurrency;
    app.config.globalProperties.$formatSize = formatSize;

    announceLocale();
    watch(() => (i18n.global.locale as unknown as { value: string }).value, announceLocale);

    // Mount and reveal at once: the first route may wait for the service, the window must not.
    app.mount('#app');
    document.getElementById('boot')?.remove();
    requestAnimationFrame(() => void revealWindow(attempt));
  } catch (err) {
    console.error('[startup] failed', errorText(err));
    stopEarlyInteractionWatch();
  }
}
