/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

const src = fileURLToPath(new URL('./src/', import.meta.url));

// Each lazily loaded part of the page gets a stable chunk name; the shell and the release
// tooling find files by these names.
const FOLDER_CHUNKS: Array<[string, string]> = [
  ['pages/accelerator/', 'accelerator'],
  ['pages/app-proxy/', 'app-proxy'],
  ['pages/applications/', 'applications'],
  ['pages/login/', 'login'],
  ['pages/price/', 'price'],
  ['pages/checkout-option/', 'checkout-option'],
  ['pages/setting/', 'setting'],
  ['components/about/', 'about-modal'],
  ['components/flags/', 'flags'],
  ['diagnostics/recorder/', 'desktop-diagnostics'],
];
// Libraries that only one lazily loaded part uses travel with it, not in the start-up chunk.
const PACKAGE_CHUNKS: Array<[string, string]> = [
  ['qrcode', 'checkout-option'],
  ['dijkstrajs', 'checkout-option'],
  ['write-excel-file', 'setting'],
  ['fflate', 'setting'],
  ['flag-icons', 'flags'],
];
const ENTRIES = new Set([`${src}main.ts`, `${src}diagnostics.ts`]);

export function chunkFor(id: string): string | undefined {
  const file = id.replace(/^\0/, '').split('?')[0];
  const pkg = /\/node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(file)?.[1];
  if (pkg) return PACKAGE_CHUNKS.find(([name]) => name === pkg)?.[1] ?? 'index';
  if (file.startsWith('vite/') || file.startsWith('plugin-vue:')) return 'index';
  if (!file.startsWith(src) || ENTRIES.has(file)) return undefined;
  const rel = file.slice(src.length);
  // The viewer belongs to the diagnostics entry alone.
  if (rel.startsWith('diagnostics/viewer/')) return undefined;
  const table = /^i18n\/messages\/([a-z]{2})\.json$/.exec(rel);
  if (table) return `messages-${table[1]}`;
  for (const [folder, name] of FOLDER_CHUNKS) if (rel.startsWith(folder)) return name;
  return 'app';
}

export default defineConfig({
  base: '/quenlark/',
  plugins: [vue()],
  // One of the two loopback origins the shell's bridge accepts in development.
  server: { host: '127.0.0.1', port: 5187, strictPort: true },
  define: {
    __VUE_OPTIONS_API__: 'true',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
    __VUE_I18N_FULL_INSTALL__: 'true',
    __VUE_I18N_LEGACY_API__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
    __INTLIFY_DROP_MESSAGE_COMPILER__: 'true',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    // The polyfill would be inlined; the shell's policy forbids inline scripts.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      input: {
        main: fileURLToPath(new URL('./index.html', import.meta.url)),
        diagnostics: fileURLToPath(new URL('./diagnostics.html', import.meta.url)),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        // Hashes are base64url-like; keep file names free of characters the release reader refuses.
        sanitizeFileName: (name: string) => name.replace(/[\0-\x1f\x7f-\x9f\\:%?#*"<>|]/g, '_'),
        manualChunks: chunkFor,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.ts'],
    // The first navigation compiles the page kit on demand; a loaded CI machine needs the room.
    testTimeout: 30000,
  },
});
