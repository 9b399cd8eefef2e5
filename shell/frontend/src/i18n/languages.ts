export type Language = 'zh' | 'en' | 'ja' | 'ru';

export const LANGUAGES: ReadonlyArray<{ value: Language; label: string; flag: string }> = [
  { value: 'zh', label: '简体中文', flag: 'CN' },
  { value: 'en', label: 'English', flag: 'US' },
  { value: 'ja', label: '日本語', flag: 'JP' },
  { value: 'ru', label: 'Русский', flag: 'RU' },
];

export const DEFAULT_LANGUAGE: Language = 'zh';
export const LOCALE_KEY = 'quenlark:locale';

export function isLanguage(value: unknown): value is Language {
  return value === 'zh' || value === 'en' || value === 'ja' || value === 'ru';
}

/** Trim, lower-case, cut at the first "-"; anything else than the four becomes Chinese. */
export function normalizeLanguage(value: unknown): Language {
  const text = typeof value === 'string' ? value.trim().toLowerCase().split('-')[0] : '';
  return isLanguage(text) ? text : DEFAULT_LANGUAGE;
}

/** A "lang" query value: also cut at "_"; null when it is not one of the four. */
export function parseLangParam(value: string | null): Language | null {
  if (value === null) return null;
  const text = value.trim().toLowerCase().split(/[-_]/)[0];
  return isLanguage(text) ? text : null;
}

export function languagePrefix(lang: Language): string {
  return lang === 'zh' ? '' : `/${lang}`;
}

const PREFIX = /^\/(zh|en|ja|ru)(?=\/|$)/;

/** The language named by a route path's prefix, or null. */
export function pathLanguage(path: string): Language | null {
  const m = PREFIX.exec(path);
  return m ? (m[1] as Language) : null;
}

/** The route path with any prefix removed and the language's own prefix put in front. */
export function withLanguagePrefix(path: string, lang: Language): string {
  let rest = path.replace(PREFIX, '');
  if (!rest.startsWith('/')) rest = `/${rest}`;
  const prefix = languagePrefix(lang);
  return prefix && rest === '/' ? prefix : prefix + rest;
}

export function storedLanguage(): Language {
  try {
    return normalizeLanguage(localStorage.getItem(LOCALE_KEY));
  } catch {
    return DEFAULT_LANGUAGE;
  }
}

export function storeLanguage(lang: Language): void {
  try {
    localStorage.setItem(LOCALE_KEY, lang);
  } catch {
    // Private windows may refuse storage; the language still holds for this page.
  }
}
