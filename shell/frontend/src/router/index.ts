import { ref } from 'vue';
import {
  createRouter,
  createWebHashHistory,
  type RouteLocationNormalized,
  type RouteLocationRaw,
  type Router,
  type RouterHistory,
} from 'vue-router';
import { externalApi } from '../api/endpoints';
import { errorText } from '../desktop/bridge';
import { isUnreachable } from '../api/failure';
import { currentLanguage } from '../i18n';
import { pathLanguage, storeLanguage, withLanguagePrefix, type Language } from '../i18n/languages';
import { useUserStore } from '../stores/user';
import { pageUrlForLanguage } from '../app/language';
import { PUBLIC_ROUTES, routes } from './routes';

/** True while a navigation runs (drives the progress bar in a browser). */
export const navigating = ref(false);
/** False until the first navigation ends; the page shows its loading state meanwhile. */
export const firstNavigationDone = ref(false);

export interface GuardEnv {
  language(): Language;
  /** Loads the page again at the URL; the current navigation never completes. */
  reload(url: string): void;
  mark(name: string): void;
}

const defaultEnv: GuardEnv = {
  language: currentLanguage,
  reload: (url) => window.location.assign(url),
  mark: (name) => performance.mark(name),
};

/** The language part of every navigation. Runs before the sign-in part. */
export function languageGuard(to: RouteLocationNormalized, env: GuardEnv): RouteLocationRaw | boolean {
  const target = pathLanguage(to.path) ?? 'zh';
  if (target !== env.language()) {
    storeLanguage(target);
    env.reload(pageUrlForLanguage(window.location.href, to.fullPath, target));
    return false;
  }
  const normalized = withLanguagePrefix(to.path, target);
  if (normalized !== to.path) {
    return { path: normalized, query: to.query, hash: to.hash, replace: true };
  }
  return true;
}

function withLang(name: string, to: RouteLocationNormalized, query?: Record<string, any>): RouteLocationRaw {
  const lang = pathLanguage(to.path);
  return { name, params: lang && lang !== 'zh' ? { lang } : {}, query, replace: true };
}

/** The sign-in part: token hand-over, public routes, and the sign-in requirement. */
export async function sessionGuard(to: RouteLocationNormalized): Promise<RouteLocationRaw | boolean> {
  const user = useUserStore();
  const { token: handed, access_token: access, ...rest } = to.query;
  if (handed !== undefined || access !== undefined) {
    if (typeof access === 'string' && access) {
      user.setToken(access);
    } else if (typeof handed === 'string' && handed) {
      try {
        const answer = await externalApi.loginInfoByToken(handed);
        if (answer?.code === 0 && typeof answer.data?.access_token === 'string') {
          user.setToken(answer.data.access_token);
        }
      } catch (err) {
        console.warn('[auth] token hand-over failed', errorText(err));
      }
    }
    if (PUBLIC_ROUTES.has(String(to.name))) return withLang('dashboard', to, rest);
    return { path: to.path, query: rest, hash: to.hash, replace: true };
  }

  // An unreachable service keeps the signed-in session: the layout shows a retry instead.
  const loadUser = async (): Promise<'signed-in' | 'signed-out' | 'unreachable'> => {
    if (!user.token) return 'signed-out';
    try {
      await user.init();
    } catch (err) {
      return isUnreachable(err) && user.token ? 'unreachable' : 'signed-out';
    }
    return user.userInfo.id !== undefined && user.userInfo.id !== null ? 'signed-in' : 'signed-out';
  };

  if (PUBLIC_ROUTES.has(String(to.name))) {
    if (to.name === 'login' && (await loadUser()) !== 'signed-out') return withLang('dashboard', to);
    return true;
  }
  if ((await loadUser()) !== 'signed-out') return true;
  return withLang('login', to);
}

export function installGuards(router: Router, env: GuardEnv = defaultEnv, desktop = false): void {
  let firstRoute = false;
  router.beforeEach((to) => {
    if (!desktop) navigating.value = true;
    const lang = languageGuard(to, env);
    if (lang !== true) return lang;
    return sessionGuard(to);
  });
  router.afterEach(() => {
    navigating.value = false;
    firstNavigationDone.value = true;
    if (!firstRoute) {
      firstRoute = true;
      env.mark('quenlark:first-route');
    }
  });
  router.onError(() => {
    navigating.value = false;
    firstNavigationDone.value = true;
  });
}

export function createAppRouter(options: { history?: RouterHistory; env?: GuardEnv; desktop?: boolean } = {}): Router {
  const router = createRouter({
    // No base: the history keeps the page path (/quenlark/index.html) the shell served.
    history: options.history ?? createWebHashHistory(),
    routes,
  });
  installGuards(router, options.env, options.desktop);
  return router;
}
