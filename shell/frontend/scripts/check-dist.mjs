// Checks the built page against what the shell and the release reader accept: both entries,
// the named chunks, no source maps, no inline scripts, file names the release reader takes.
import { readdirSync, readFileSync, statSync, existsSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

// Chunks that exist once their pages do ("desktop-diagnostics") join this
// list with them.
export const REQUIRED_CHUNKS = [
  'main', 'diagnostics', 'index', 'app', 'accelerator', 'app-proxy', 'applications', 'login',
  'price', 'checkout-option', 'setting', 'about-modal', 'messages-zh', 'messages-en', 'messages-ja', 'messages-ru',
  'flags',
];

/**
 * The scripts a page runs before it draws: the entry and modulepreload scripts of its HTML and
 * every chunk these import statically. `read` answers a file's text by its path in dist/.
 */
export function startupScripts(html, read) {
  const queue = [...html.matchAll(/<(?:script|link)\b[^>]*\b(?:src|href)="\/quenlark\/(assets\/[^"]+\.js)"/g)].map((m) => m[1]);
  const seen = new Set();
  while (queue.length) {
    const path = queue.shift();
    if (seen.has(path)) continue;
    seen.add(path);
    // Static imports only: `import("./x.js")` is a chunk loaded later.
    for (const m of read(path).matchAll(/\bimport\s*(?:[^"'()]*?from\s*)?["']\.\/([\w.-]+\.js)["']/g)) queue.push(`assets/${m[1]}`);
  }
  return [...seen];
}

/** Flags come with the pages that show them: never in a start-up script, as a chunk or a file. */
export function startupFlagProblems(html, read) {
  const problems = [];
  for (const path of startupScripts(html, read)) {
    if (/^assets\/flags-/.test(path)) problems.push(`${path}: the flags chunk loads at start-up`);
    else if (/\/assets\/[a-z]{2}-[A-Za-z0-9_-]{8}\.svg/.test(read(path))) problems.push(`${path}: names a flag at start-up`);
  }
  return problems;
}

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

export function pathProblem(path) {
  if (Buffer.byteLength(path) > 512) return 'longer than 512 bytes';
  if (path.endsWith('.map')) return 'a source map';
  if (/[\\:%?#\u0000-\u001f\u007f-\u009f]/.test(path)) return 'a character the release reader refuses';
  if (path.split('/').some((s) => s === '' || s === '.' || s === '..')) return 'an empty or dot segment';
  return '';
}

export function inlineScriptProblem(html) {
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (!/\bsrc\s*=/.test(m[1]) || m[2].trim()) return 'an inline script';
  }
  if (/\son[a-z]+\s*=/i.test(html)) return 'an inline event handler';
  if (/javascript:/i.test(html)) return 'a javascript: URL';
  return '';
}

function main() {
  const dist = fileURLToPath(new URL('../dist/', import.meta.url));
  const problems = [];
  if (!existsSync(dist)) {
    console.error('dist/ is missing: run the build first');
    process.exit(1);
  }
  const all = files(dist).map((f) => relative(dist, f).split('\\').join('/'));
  for (const page of ['index.html', 'diagnostics.html']) {
    if (!all.includes(page)) problems.push(`${page} missing`);
    else {
      const why = inlineScriptProblem(readFileSync(join(dist, page), 'utf8'));
      if (why) problems.push(`${page} has ${why}`);
    }
  }
  for (const path of all) {
    const why = pathProblem(path);
    if (why) problems.push(`${path}: ${why}`);
  }
  const scripts = all.filter((p) => /^assets\/.+\.js$/.test(p));
  for (const p of scripts) {
    if (!/^assets\/[A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\.js$/.test(p)) problems.push(`${p}: not assets/[name]-[hash].js`);
  }
  const names = new Set(scripts.map((p) => p.slice('assets/'.length).replace(/-[A-Za-z0-9_-]{8}\.js$/, '')));
  for (const chunk of REQUIRED_CHUNKS) if (!names.has(chunk)) problems.push(`chunk "${chunk}" missing`);
  const read = (path) => readFileSync(join(dist, path), 'utf8');
  for (const page of ['index.html', 'diagnostics.html']) {
    if (all.includes(page)) problems.push(...startupFlagProblems(read(page), read).map((p) => `${page}: ${p}`));
  }
  if (problems.length) {
    for (const p of problems) console.error(p);
    process.exit(1);
  }
  console.log(`dist: ${all.length} files, chunks ${[...names].sort().join(' ')}`);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main();
