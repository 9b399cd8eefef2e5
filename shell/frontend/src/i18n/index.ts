import { createI18n } from 'vue-i18n';
import { DEFAULT_LANGUAGE, LOCALE_KEY, storedLanguage, type Language } from './languages';

type Table = Record<string, string>;

const loaders: Record<Language, () => Promise<{ default: Table }>> = {
  zh: () => import('./messages/zh.json'),
  en: () => import('./messages/en.json'),
  ja: () => import('./messages/ja.json'),
  ru: () => import('./messages/ru.json'),
};

function fill(text: string, named: (key: string) => unknown): string {
  return text.replace(/\{(\w+)\}/g, (whole, key: string) => {
    const value = named(key);
    return value === undefined || value === null ? whole : String(value);
  });
}

// Keys are whole Chinese texts (dots, "@" and "|" included), so both the path resolver and the
// message syntax of the library are replaced by plain lookups and "{name}" placeholders.
export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: DEFAULT_LANGUAGE,
  fallbackLocale: DEFAULT_LANGUAGE,
  missingWarn: false,
  fallbackWarn: false,
  messages: {},
  messageResolver: (obj: unknown, path: string) => {
    const value = (obj as Table | null)?.[path];
    return typeof value === 'string' ? value : null;
  },
  messageCompiler: (message: unknown) => {
    const text = String(message);
    return (ctx: { named: (key: string) => unknown }) => fill(text, ctx.named);
  },
} as any);

const loaded = new Set<Language>();

async function loadTable(lang: Language): Promise<void> {
  if (loaded.has(lang)) return;
  const table = (await loaders[lang]()).default;
  i18n.global.setLocaleMessage(lang, table as any);
  loaded.add(lang);
}

/** Loads the tables the language needs (its own and the Chinese fallback) and switches to it. */
export async function setupMessages(lang: Language): Promise<void> {
  await Promise.all([loadTable(lang), loadTable(DEFAULT_LANGUAGE)]);
  (i18n.global.locale as unknown as { value: string }).value = lang;
  document.documentElement.lang = lang;
}

/**
 * Keeps this page in the language another page of the origin stores, as the diagnostics viewer
 * follows the main window (the storage event never reaches the page that wrote). Answers the
 * function that stops it.
 */
export function followStoredLanguage(target: Window = window): () => void {
  let wanted = currentLanguage();
  const follow = async (lang: Language): Promise<void> => {
    wanted = lang;
    await setupMessages(lang);
    // A later change may have finished first; the last stored language wins.
    if (wanted !== lang) await setupMessages(wanted);
  };
  const onStorage = (event: StorageEvent) => {
    // A null key: the whole storage was cleared.
    if (event.key !== LOCALE_KEY && event.key !== null) return;
    const lang = storedLanguage();
    if (lang !== wanted) follow(lang).catch((err) => console.error('[i18n] language change failed', err));
  };
  target.addEventListener('storage', onStorage);
  return () => target.removeEventListener('storage', onStorage);
}

export function currentLanguage(): Language {
  return (i18n.global.locale as unknown as { value: Language }).value;
}

/** Translate outside components. */
export function t(key: string, named?: Record<string, unknown>): string {
  const translate = i18n.global.t as unknown as (key: string, named?: Record<string, unknown>) => string;
  return named ? translate(key, named) : translate(key);
}

/** Marks a text as a message key for the table check without translating it now. */
export function msgKey(key: string): string {
  return key;
}
