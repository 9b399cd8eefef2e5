// Country and city names in the page languages. Codes and cities the tables lack show as sent.
import type { Language } from '../i18n/languages';

type Table = Record<string, string>;

const COUNTRIES: Record<'zh' | 'en' | 'ja' | 'ru', Table> = {
  zh: { us: '美国', jp: '日本', gb: '英国', hk: '香港', sg: '新加坡', de: '德国', fr: '法国', kr: '韩国', tw: '台湾', ca: '加拿大', au: '澳大利亚', nl: '荷兰' },
  en: { us: 'United States', jp: 'Japan', gb: 'United Kingdom', hk: 'Hong Kong', sg: 'Singapore', de: 'Germany', fr: 'France', kr: 'South Korea', tw: 'Taiwan', ca: 'Canada', au: 'Australia', nl: 'Netherlands' },
  ja: { us: 'アメリカ', jp: '日本', gb: 'イギリス', hk: '香港', sg: 'シンガポール', de: 'ドイツ', fr: 'フランス', kr: '韓国', tw: '台湾', ca: 'カナダ', au: 'オーストラリア', nl: 'オランダ' },
  ru: { us: 'США', jp: 'Япония', gb: 'Великобритания', hk: 'Гонконг', sg: 'Сингапур', de: 'Германия', fr: 'Франция', kr: 'Южная Корея', tw: 'Тайвань', ca: 'Канада', au: 'Австралия', nl: 'Нидерланды' },
};

// English shows these as the upper-case code.
const ENGLISH_CODES = new Set('us gb ae ag ba bq cc cd cf do hm io kn mp pm st tc tf tt um vc vg wf'.split(' '));

const CITIES: Record<'zh' | 'en' | 'ja' | 'ru', Table> = {
  zh: { 'us:newyork': '纽约', 'us:losangeles': '洛杉矶', 'us:seattle': '西雅图', 'us:dallas': '达拉斯', 'us:sanjose': '圣何塞', 'jp:tokyo': '东京', 'jp:osaka': '大阪', 'gb:london': '伦敦', 'gb:manchester': '曼彻斯特', 'hk:hongkong': '香港', 'sg:singapore': '新加坡', 'de:frankfurt': '法兰克福' },
  en: { 'us:newyork': 'New York', 'us:losangeles': 'Los Angeles', 'us:seattle': 'Seattle', 'us:dallas': 'Dallas', 'us:sanjose': 'San Jose', 'jp:tokyo': 'Tokyo', 'jp:osaka': 'Osaka', 'gb:london': 'London', 'gb:manchester': 'Manchester', 'hk:hongkong': 'Hong Kong', 'sg:singapore': 'Singapore', 'de:frankfurt': 'Frankfurt' },
  ja: { 'us:newyork': 'ニューヨーク', 'us:losangeles': 'ロサンゼルス', 'us:seattle': 'シアトル', 'us:dallas': 'ダラス', 'us:sanjose': 'サンノゼ', 'jp:tokyo': '東京', 'jp:osaka': '大阪', 'gb:london': 'ロンドン', 'gb:manchester': 'マンチェスター', 'hk:hongkong': '香港', 'sg:singapore': 'シンガポール', 'de:frankfurt': 'フランクフルト' },
  ru: { 'us:newyork': 'Нью-Йорк', 'us:losangeles': 'Лос-Анджелес', 'us:seattle': 'Сиэтл', 'us:dallas': 'Даллас', 'us:sanjose': 'Сан-Хосе', 'jp:tokyo': 'Токио', 'jp:osaka': 'Осака', 'gb:london': 'Лондон', 'gb:manchester': 'Манчестер', 'hk:hongkong': 'Гонконг', 'sg:singapore': 'Сингапур', 'de:frankfurt': 'Франкфурт' },
};

function tableLanguage(lang: Language | string): 'zh' | 'en' | 'ja' | 'ru' {
  return lang === 'zh' || lang === 'ja' || lang === 'ru' ? lang : 'en';
}

/** The country's name in the language's own table, without the English code rule. */
export function countryTableName(code: string, lang: Language | string): string | undefined {
  const table = COUNTRIES[tableLanguage(lang)];
  const cc = String(code ?? '').toLowerCase();
  // Codes come from the service: "constructor" must not find Object's own members.
  return Object.hasOwn(table, cc) ? table[cc] : undefined;
}

export function countryName(code: string, lang: Language | string): string {
  const cc = String(code ?? '').toLowerCase();
  if (tableLanguage(lang) === 'en' && ENGLISH_CODES.has(cc)) return cc.toUpperCase();
  return countryTableName(cc, lang) ?? code;
}

export function normalizeCity(city: string): string {
  return String(city ?? '')
    .trim()
    .toLowerCase()
    .replace(/[\s\-_./'’]+/g, '');
}

const candidates = new Map<string, string[]>();

function candidateKeys(country: string): string[] {
  let keys = candidates.get(country);
  if (!keys) {
    const all = new Set<string>();
    for (const table of Object.values(CITIES)) for (const key of Object.keys(table)) if (key.startsWith(`${country}:`)) all.add(key);
    keys = [...all].sort((a, b) => a.length - b.length || a.localeCompare(b));
    candidates.set(country, keys);
  }
  return keys;
}

export function cityName(country: string, city: string, lang: Language | string): string {
  const trimmed = String(city ?? '').trim();
  if (!trimmed) return '';
  const cc = String(country ?? '').toLowerCase();
  const table = CITIES[tableLanguage(lang)];
  const wanted = `${cc}:${normalizeCity(trimmed)}`;
  const keys = candidateKeys(cc);
  let found: string | undefined;
  for (const key of [...keys].reverse()) {
    if (wanted.startsWith(key) && table[key]) {
      found = table[key];
      break;
    }
  }
  if (found === undefined) {
    for (const key of keys) {
      if (key.startsWith(wanted) && table[key]) {
        found = table[key];
        break;
      }
    }
  }
  if (found === undefined) return trimmed;
  if (tableLanguage(lang) === 'en' && /[\s-]/.test(trimmed) && normalizeCity(found) === normalizeCity(trimmed)) {
    return trimmed;
  }
  return found;
}

/** Whether a region row matches the typed search; the smart-choice label is passed translated. */
export function regionMatches(
  row: { country_code: string; city: string },
  query: string,
  lang: Language | string,
  smartLabel: string,
  normalize: (s: unknown) => string,
): boolean {
  const q = normalize(query);
  if (!q) return true;
  const random = row.city === '__random__';
  const texts = [
    row.country_code,
    random ? '' : row.city,
    countryName(row.country_code, lang),
    countryTableName(row.country_code, lang) ?? '',
    random ? smartLabel : cityName(row.country_code, row.city, lang),
    random ? '智能优选' : '',
  ];
  return texts.some((text) => normalize(text).includes(q));
}
