import {
  LANGUAGES,
  normalizeLanguage,
  parseLangParam,
  pathLanguage,
  storeLanguage,
  storedLanguage,
  withLanguagePrefix,
  type Language,
} from '../i18n/languages';

interface Fragment {
  path: string;
  query: URLSearchParams;
}

function splitFragment(hash: string): Fragment | null {
  if (!hash || hash === '#') return null;
  const body = hash.slice(1);
  const at = body.indexOf('?');
  const path = at < 0 ? body : body.slice(0, at);
  return { path: path || '/', query: new URLSearchParams(at < 0 ? '' : body.slice(at + 1)) };
}

function joinFragment(path: string, query: URLSearchParams): string {
  const q = query.toString();
  return `#${path}${q ? `?${q}` : ''}`;
}

function pagePathLanguage(pathname: string): Language | null {
  const rest = pathname.replace(/^\/quenlark(?=\/|$)/, '');
  return pathLanguage(rest);
}

/**
 * The start-up language and the URL the page should show: a "lang" parameter wins, then the
 * route's prefix, then the page path's; without any, Chinese for a browser page with a route,
 * else the stored language. "lang" is removed and the route gets the language's prefix.
 */
export function resolveStartLanguage(href: string, desktop: boolean): { language: Language; url: string } {
  const url = new URL(href);
  const fragment = splitFragment(url.hash);
  const param = parseLangParam(url.searchParams.get('lang')) ?? parseLangParam(fragment?.query.get('lang') ?? null);
  const prefix = (fragment && pathLanguage(fragment.path)) ?? pagePathLanguage(url.pathname);
  let language: Language;
  if (param) language = param;
  else if (prefix) language = prefix;
  else if (fragment && !desktop) language = 'zh';
  else language = storedLanguage();
  language = normalizeLanguage(language);

  url.searchParams.delete('lang');
  const route = fragment ?? { path: '/', query: new URLSearchParams() };
  route.query.delete('lang');
  url.hash = joinFragment(withLanguagePrefix(route.path, language), route.query);
  return { language, url: url.toString() };
}

/** The page URL that reloads the page in `language` at the route `fullPath`. */
export function pageUrlForLanguage(href: string, fullPath: string, language: Language): string {
  const url = new URL(href);
  url.searchParams.set('lang', language);
  const route = splitFragment(`#${fullPath}`) ?? { path: '/', query: new URLSearchParams() };
  url.hash = joinFragment(withLanguagePrefix(route.path, language), route.query);
  return url.toString();
}

/** Switches the page language: stored, put in the URL, and the page loaded again. */
export function setLocale(value: string, load: (url: string) => void = (u) => window.location.assign(u)): void {
  const language = LANGUAGES.find((l) => l.value === value)?.value;
  if (!language) return;
  storeLanguage(language);
  const fragment = splitFragment(window.location.hash);
  const fullPath = fragment ? joinFragment(fragment.path, fragment.query).slice(1) : '/';
  load(pageUrlForLanguage(window.location.href, fullPath, language));
}
