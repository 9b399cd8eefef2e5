import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { createMemoryHistory } from 'vue-router';
import { resolveStartLanguage, pageUrlForLanguage } from '../../src/app/language';
import { normalizeLanguage, LOCALE_KEY, withLanguagePrefix } from '../../src/i18n/languages';
import { currentLanguage, followStoredLanguage, setupMessages, t } from '../../src/i18n';
import { createAppRouter, languageGuard } from '../../src/router';
import { useUserStore } from '../../src/stores/user';
import { setSessionHooks } from '../../src/api/client';
import { installFakeDesktop, removeFakeDesktop } from './fakeDesktop';

const PAGE = 'quenlark://localhost/quenlark/index.html';

beforeEach(() => localStorage.clear());
afterEach(removeFakeDesktop);

describe('start-up language', () => {
  const cases: Array<{ name: string; href: string; desktop: boolean; stored?: string; lang: string; url: string }> = [
    { name: 'route prefix on the desktop', href: `${PAGE}#/ja/login`, desktop: true, stored: 'zh', lang: 'ja', url: `${PAGE}#/ja/login` },
    { name: 'lang=en-US wins over stored Chinese and is removed', href: `${PAGE}?lang=en-US&frontendAttempt=3#/login`, desktop: true, stored: 'zh', lang: 'en', url: `${PAGE}?frontendAttempt=3#/en/login` },
    { name: 'lang in the fragment query, cut at "_"', href: `${PAGE}#/login?lang=RU_ru&x=1`, desktop: true, lang: 'ru', url: `${PAGE}#/ru/login?x=1` },
    { name: 'lang wins over the route prefix', href: `${PAGE}?lang=ja#/en/shop`, desktop: false, lang: 'ja', url: `${PAGE}#/ja/shop` },
    { name: 'unknown lang is ignored', href: `${PAGE}?lang=de#/en/shop`, desktop: false, lang: 'en', url: `${PAGE}#/en/shop` },
    { name: 'stored language without route on the desktop', href: PAGE, desktop: true, stored: 'ru', lang: 'ru', url: `${PAGE}#/ru` },
    { name: 'browser page with a route and no prefix is Chinese', href: `${PAGE}#/login`, desktop: false, stored: 'ja', lang: 'zh', url: `${PAGE}#/login` },
    { name: 'browser page without a route uses the stored language', href: PAGE, desktop: false, stored: 'ja', lang: 'ja', url: `${PAGE}#/ja` },
    { name: '/zh prefix is dropped', href: `${PAGE}#/zh/shop`, desktop: true, lang: 'zh', url: `${PAGE}#/shop` },
    { name: 'page path prefix', href: 'http://127.0.0.1:5187/quenlark/ja/index.html', desktop: true, stored: 'zh', lang: 'ja', url: 'http://127.0.0.1:5187/quenlark/ja/index.html#/ja' },
  ];
  it.each(cases)('$name', ({ href, desktop, stored, lang, url }) => {
    if (stored) localStorage.setItem(LOCALE_KEY, stored);
    expect(resolveStartLanguage(href, desktop)).toEqual({ language: lang, url });
  });

  it.each([
    [' EN-gb ', 'en'],
    ['ja', 'ja'],
    ['fr', 'zh'],
    [null, 'zh'],
  ])('normalises %s', (input, want) => expect(normalizeLanguage(input)).toBe(want));

  it.each([
    ['/', 'en', '/en'],
    ['/', 'zh', '/'],
    ['/ja/shop', 'zh', '/shop'],
    ['/zh/shop', 'ru', '/ru/shop'],
    ['/japan', 'ja', '/ja/japan'],
  ])('prefix of %s in %s', (path, lang, want) => expect(withLanguagePrefix(path, lang as any)).toBe(want));
});

describe('language stored by another page', () => {
  // What the browser does in this page when another page of the origin writes the language.
  function storedElsewhere(value: string | null, key: string | null = LOCALE_KEY) {
    if (key === null) localStorage.clear();
    else if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
    window.dispatchEvent(new StorageEvent('storage', { key, newValue: value }));
  }
  // With every table loaded, a language change completes in promise jobs, before the next task.
  const settled = () => new Promise((r) => setTimeout(r, 0));
  beforeAll(async () => {
    for (const lang of ['en', 'ja', 'ru', 'zh'] as const) await setupMessages(lang);
  });
  let stop = () => {};
  afterEach(async () => {
    stop();
    await setupMessages('zh');
  });

  it.each<{ name: string; steps: Array<[string | null, string | null]>; want: string }>([
    { name: 'a change is followed', steps: [['en', LOCALE_KEY]], want: 'en' },
    { name: 'the last of quick changes wins', steps: [['ja', LOCALE_KEY], ['en', LOCALE_KEY], ['ru', LOCALE_KEY]], want: 'ru' },
    { name: 'a change and a change back end where they began', steps: [['en', LOCALE_KEY], ['ja', LOCALE_KEY]], want: 'ja' },
    { name: 'other keys are no change', steps: [['en', 'quenlark:other']], want: 'ja' },
    { name: 'an unknown value is Chinese', steps: [['de', LOCALE_KEY]], want: 'zh' },
    { name: 'cleared storage is Chinese', steps: [[null, null]], want: 'zh' },
  ])('$name', async ({ steps, want }) => {
    localStorage.setItem(LOCALE_KEY, 'ja');
    await setupMessages('ja');
    stop = followStoredLanguage();
    for (const [value, key] of steps) storedElsewhere(value, key);
    await settled();
    expect(currentLanguage()).toBe(want);
    expect(document.documentElement.lang).toBe(want);
  });

  it('translates in the new language and stops when asked', async () => {
    await setupMessages('zh');
    stop = followStoredLanguage();
    storedElsewhere('en');
    await settled();
    expect(t('关闭')).toBe('Close');
    stop();
    storedElsewhere('ja');
    await settled();
    expect(currentLanguage()).toBe('en');
  });
});

describe('language guard', () => {
  function env(language: string) {
    return { language: () => language as any, reload: vi.fn(), mark: vi.fn() };
  }
  const route = (path: string) => ({ path, fullPath: path, query: {}, hash: '' }) as any;

  it('reloads the page in Chinese when a Japanese page goes to a path without prefix', () => {
    window.history.replaceState(null, '', '/quenlark/index.html#/ja/accelerator');
    const e = env('ja');
    expect(languageGuard(route('/accelerator'), e)).toBe(false);
    expect(e.reload).toHaveBeenCalledWith('http://localhost:3000/quenlark/index.html?lang=zh#/accelerator');
    expect(localStorage.getItem(LOCALE_KEY)).toBe('zh');
  });

  it('redirects a /zh path to the path without prefix', () => {
    const e = env('zh');
    expect(languageGuard(route('/zh/shop'), e)).toMatchObject({ path: '/shop', replace: true });
    expect(e.reload).not.toHaveBeenCalled();
  });

  it('lets a path in the current language through', () => {
    expect(languageGuard(route('/en/shop'), env('en'))).toBe(true);
  });

  it('builds the reload URL with lang and the prefixed route', () => {
    expect(pageUrlForLanguage(`${PAGE}?a=1#/shop`, '/shop?x=2', 'ru')).toBe(`${PAGE}?a=1&lang=ru#/ru/shop?x=2`);
  });
});

describe('route guard', () => {
  async function routerAt(language: string, token: string, info: Record<string, unknown> | null) {
    setActivePinia(createPinia());
    const user = useUserStore();
    user.token = token;
    const fake = installFakeDesktop({
      'app:httpRequest': (req: any) => ({
        status: 200,
        headers: {},
        body: JSON.stringify(
          req.url.includes('/api/users/me/info')
            ? info
              ? { code: 0, data: info }
              : { code: 4000, message: 'signed out' }
            : { code: 0, data: { access_token: 'exchanged' } },
        ),
      }),
      'appProxy:setAccount': () => null,
    });
    setSessionHooks({ token: () => user.token, userId: () => user.userInfo.id as any, language: () => language, signOut: async () => undefined });
    const { resetClientForTest } = await import('../../src/api/client');
    resetClientForTest();
    const router = createAppRouter({
      history: createMemoryHistory(),
      env: { language: () => language as any, reload: vi.fn(), mark: vi.fn() },
    });
    return { router, user, fake };
  }

  it('sends a signed-out visitor to the sign-in route, keeping the language prefix', async () => {
    const { router } = await routerAt('en', '', null);
    await router.push('/en/shop');
    expect(router.currentRoute.value.fullPath).toBe('/en/login');
  });

  it('sends a signed-in user from sign-in to the dashboard', async () => {
    const { router } = await routerAt('zh', 't', { id: 7, username: 'amy' });
    await router.push('/login');
    expect(router.currentRoute.value.name).toBe('dashboard');
  });

  it('takes an access_token unchanged and removes it from the address', async () => {
    const { router, user } = await routerAt('ja', '', { id: 7 });
    await router.push('/ja/login?access_token=handed&x=1');
    expect(user.token).toBe('handed');
    expect(router.currentRoute.value.fullPath).toBe('/ja/accelerator?x=1');
  });

  it('exchanges a token parameter through the service', async () => {
    const { router, user, fake } = await routerAt('zh', '', { id: 7 });
    await router.push('/shop?token=one-time');
    expect(user.token).toBe('exchanged');
    const exchange = fake.calls.find((c) => (c.args[0] as any)?.url?.includes('login-info-by-token'));
    expect((exchange?.args[0] as any).url).toContain('token=one-time');
    expect(router.currentRoute.value.fullPath).toBe('/shop');
  });

  it('sends the root and unknown paths to the dashboard', async () => {
    const { router } = await routerAt('ru', 't', { id: 1 });
    await router.push('/ru');
    expect(router.currentRoute.value.fullPath).toBe('/ru/accelerator');
    await router.push('/ru/nowhere/at/all');
    expect(router.currentRoute.value.fullPath).toBe('/ru/accelerator');
  });
});
