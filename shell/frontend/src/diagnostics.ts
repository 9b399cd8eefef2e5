import { createApp, h } from 'vue';
import { errorText } from './desktop/bridge';
import { followStoredLanguage, i18n, setupMessages } from './i18n';
import { storedLanguage } from './i18n/languages';
import { diagnostics, initDiagnostics } from './diagnostics/context';
import ViewerFailure from './diagnostics/viewer/ViewerFailure.vue';
import ViewerPage from './diagnostics/viewer/ViewerPage.vue';

async function startViewer(): Promise<void> {
  await setupMessages(storedLanguage());
  // The main window stores its language when the user changes it; the viewer follows.
  followStoredLanguage();
  await initDiagnostics();
  const viewer = diagnostics.enabled && diagnostics.context?.role === 'viewer';
  const reason = diagnostics.failure || 'DIAGNOSTICS_NOT_AVAILABLE';
  const app = createApp({ render: () => (viewer ? h(ViewerPage) : h(ViewerFailure, { reason })) });
  app.use(i18n);
  app.mount('#app');
}

startViewer().catch((err) => console.error('[diagnostics] initialization failed', errorText(err)));
