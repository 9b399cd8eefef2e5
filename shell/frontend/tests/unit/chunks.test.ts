// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { chunkFor } from '../../vite.config';

describe('built chunks', () => {
  it('keeps the QR and spreadsheet libraries out of the start-up chunk', () => {
    const root = '/repo/shell/frontend/node_modules';
    const cases: Array<[string, string]> = [
      [`${root}/qrcode/lib/browser.js`, 'checkout-option'],
      [`${root}/dijkstrajs/dijkstra.js`, 'checkout-option'],
      [`${root}/write-excel-file/browser/index.js`, 'setting'],
      [`${root}/fflate/esm/browser.js`, 'setting'],
      [`${root}/vue/dist/vue.runtime.esm-bundler.js`, 'index'],
      [`${root}/@vue/runtime-core/dist/runtime-core.esm-bundler.js`, 'index'],
      [`${root}/naive-ui/es/button/src/Button.mjs`, 'index'],
    ];
    for (const [id, want] of cases) expect(chunkFor(id), id).toBe(want);
  });
});
