import type { RouteLocation, RouteRecordRaw } from 'vue-router';
import { msgKey } from '../i18n';

/** Optional language prefix in front of every route path ("/zh" is accepted, then dropped). */
export const LANG = '/:lang(zh|en|ja|ru)?';

export const PUBLIC_ROUTES = new Set(['login', 'privacy-policy', 'refund-policy', 'service-agreement']);

const toDashboard = (to: RouteLocation) => ({
  name: 'dashboard',
  params: { lang: to.params.lang as string | undefined },
});

// Pages are lazily loaded; each folder is its own named chunk.
export const routes: RouteRecordRaw[] = [
  {
    path: `${LANG}/accelerator`,
    name: 'dashboard',
    component: () => import('../pages/accelerator/DashboardPage.vue'),
    meta: { layout: true },
  },
  {
    path: `${LANG}/my-ip`,
    name: 'static-ai-setting',
    component: () => import('../pages/setting/MyIpPage.vue'),
    meta: { layout: true, title: msgKey('我的独享专线') },
  },
  {
    path: `${LANG}/shop`,
    name: 'static-ai-price',
    component: () => import('../pages/price/ShopPage.vue'),
    meta: { layout: true, title: msgKey('购买独享专线') },
  },
  {
    path: `${LANG}/ai-apps`,
    name: 'ai-apps',
    component: () => import('../pages/applications/AiAppsPage.vue'),
    meta: { layout: true, title: msgKey('支持的 AI 服务') },
  },
  {
    path: `${LANG}/applications`,
    name: 'app-proxy',
    component: () => import('../pages/app-proxy/AppProxyPage.vue'),
    meta: { layout: true },
  },
  { path: `${LANG}/static-ai`, redirect: (to) => ({ name: 'static-ai-setting', params: { lang: to.params.lang as string | undefined } }) },
  {
    path: `${LANG}/login/:name?`,
    name: 'login',
    component: () => import('../pages/login/LoginPage.vue'),
  },
  {
    path: `${LANG}/privacy-policy`,
    name: 'privacy-policy',
    component: () => import('../pages/login/PolicyPage.vue'),
    props: { kind: 'privacy' },
  },
  {
    path: `${LANG}/refund-policy`,
    name: 'refund-policy',
    component: () => import('../pages/login/PolicyPage.vue'),
    props: { kind: 'refund' },
  },
  {
    path: `${LANG}/service-agreement`,
    name: 'service-agreement',
    component: () => import('../pages/login/PolicyPage.vue'),
    props: { kind: 'service' },
  },
  { path: LANG, redirect: toDashboard },
  { path: '/:pathMatch(.*)*', redirect: (to) => ({ name: 'dashboard', params: { lang: langOf(to.path) } }) },
];

function langOf(path: string): string | undefined {
  const m = /^\/(en|ja|ru)(?=\/|$)/.exec(path);
  return m ? m[1] : undefined;
}
