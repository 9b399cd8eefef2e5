// Fails when a message key used in the code is missing from a language table, or when a
// translation's placeholders differ from the Chinese text's.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const LANGUAGES = ['zh', 'en', 'ja', 'ru'];
// t('…'), $t('…'), msgKey('…') with a literal first argument.
const USE = /(?<![\w.])(?:\$?t|msgKey)\(\s*(['"])((?:\\.|(?!\1)[^\\\n])*)\1/g;

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return files(path);
    return /\.(ts|vue)$/.test(name) ? [path] : [];
  });
}

export function usedKeys(text) {
  const keys = [];
  for (const m of text.matchAll(USE)) keys.push(m[2].replace(/\\(.)/g, '$1'));
  return keys;
}

export function placeholders(text) {
  return [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort().join(',');
}

export function checkTables(uses, tables) {
  const problems = [];
  for (const [key, where] of uses) {
    for (const lang of LANGUAGES) {
      if (typeof tables[lang][key] !== 'string') problems.push(`${where}: "${key}" missing from ${lang}.json`);
    }
  }
  for (const lang of LANGUAGES) {
    for (const [key, text] of Object.entries(tables[lang])) {
      const want = placeholders(tables.zh[key] ?? key.split('::')[0]);
      if (placeholders(text) !== want) {
        problems.push(`${lang}.json: "${key}" has placeholders {${placeholders(text)}}, want {${want}}`);
      }
    }
  }
  return problems;
}

function main() {
  const root = fileURLToPath(new URL('..', import.meta.url));
  const uses = new Map();
  for (const file of files(join(root, 'src'))) {
    for (const key of usedKeys(readFileSync(file, 'utf8'))) {
      if (!uses.has(key)) uses.set(key, relative(root, file));
    }
  }
  const tables = Object.fromEntries(
    LANGUAGES.map((lang) => [
      lang,
      JSON.parse(readFileSync(join(root, 'src/i18n/messages', `${lang}.json`), 'utf8')),
    ]),
  );
  const problems = checkTables(uses, tables);
  if (problems.length) {
    for (const p of problems) console.error(p);
    console.error(`message tables: ${problems.length} problem(s)`);
    process.exit(1);
  }
  console.log(`message tables: ${uses.size} keys in ${LANGUAGES.length} languages`);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main();
