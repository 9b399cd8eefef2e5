// @vitest-environment node
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { chunkFor } from '../../vite.config';
// @ts-expect-error plain script without types
import { startupFlagProblems, startupScripts } from '../../scripts/check-dist.mjs';

const src = fileURLToPath(new URL('../../src/', import.meta.url));

describe('built chunks', () => {
  it('keeps the QR and spreadsheet libraries and the flags out of the start-up chunk', () => {
    const root = '/repo/shell/frontend/node_modules';
    const cases: Array<[string, string]> = [
      [`${root}/qrcode/lib/browser.js`, 'checkout-option'],
      [`${root}/dijkstrajs/dijkstra.js`, 'checkout-option'],
      [`${root}/write-excel-file/browser/index.js`, 'setting'],
      [`${root}/fflate/esm/browser.js`, 'setting'],
      [`${root}/vue/dist/vue.runtime.esm-bundler.js`, 'index'],
      [`${root}/@vue/runtime-core/dist/runtime-core.esm-bundler.js`, 'index'],
      [`${root}/naive-ui/es/button/src/Button.mjs`, 'index'],
      [`${root}/flag-icons/flags/4x3/jp.svg?url`, 'flags'],
      [`${src}components/flags/flagUrls.ts`, 'flags'],
      [`${src}components/CountryFlag.vue`, 'app'],
    ];
    for (const [id, want] of cases) expect(chunkFor(id), id).toBe(want);
  });
});

describe('the built page check', () => {
  const html = '<script type="module" crossorigin src="/quenlark/assets/main-AAAAAAAA.js"></script>' +
    '<link rel="modulepreload" crossorigin href="/quenlark/assets/index-BBBBBBBB.js">';
  const dist = (files: Record<string, string>) => (path: string) => files[path] ?? '';

  it('follows static imports from the entry, not dynamic ones', () => {
    const read = dist({
      'assets/main-AAAAAAAA.js': 'import{a as b}from"./app-CCCCCCCC.js";import"./index-BBBBBBBB.js";',
      'assets/app-CCCCCCCC.js': 'const l=()=>import("./flags-DDDDDDDD.js");import{x}from "./index-BBBBBBBB.js";',
      'assets/flags-DDDDDDDD.js': 'const g="/quenlark/assets/jp-EEEEEEEE.svg";',
    });
    expect(startupScripts(html, read).sort()).toEqual(['assets/app-CCCCCCCC.js', 'assets/index-BBBBBBBB.js', 'assets/main-AAAAAAAA.js']);
    expect(startupFlagProblems(html, read)).toEqual([]);
  });

  it('reports the flags chunk or a flag file among the start-up scripts', () => {
    const staticFlags = dist({ 'assets/main-AAAAAAAA.js': 'import{F}from"./flags-DDDDDDDD.js";' });
    expect(startupFlagProblems(html, staticFlags)).toEqual(['assets/flags-DDDDDDDD.js: the flags chunk loads at start-up']);
    const inlined = dist({ 'assets/index-BBBBBBBB.js': 'const g="/quenlark/assets/jp-EEEEEEEE.svg";' });
    expect(startupFlagProblems(html, inlined)).toEqual(['assets/index-BBBBBBBB.js: names a flag at start-up']);
  });
});
