// One place that starts everything an end-to-end test of the page needs: the built page on a
// loopback server, the stand-in service, Chromium, and a fake shell behind `desktopAPI`.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';
import { createService } from '../../../../../tests/support/service/server.mjs';
import { serveDist } from './staticServer.mjs';
import { createFakeHost, bridgeScript } from './fakeHost.mjs';
import { launchBrowser } from './browser.mjs';

const frontend = fileURLToPath(new URL('../../../', import.meta.url));
export const DIST = join(frontend, 'dist');
export const OUTPUT = process.env.QUENLARK_TEST_OUTPUT ?? join(frontend, 'test-results');
// The service origin the page was built with; the fake host sends it to the stand-in instead.
export const SERVICE_ORIGIN = process.env.VITE_SERVICE_ORIGIN || 'https://www.quenlark.com';
export const RUNTIME = /DESKTOP_RUNTIME = '([a-z]+)'/.exec(
  readFileSync(join(frontend, 'src/desktop/bridge.ts'), 'utf8'),
)[1];

export async function startHarness() {
  const service = createService();
  const serviceBase = await service.listen();
  const site = await serveDist(DIST);
  const browser = await launchBrowser();
  await mkdir(OUTPUT, { recursive: true });

  /** Opens the page with a fresh fake shell; `runtime: null` opens it as a plain website. */
  async function open(
    address = '/quenlark/index.html',
    { runtime = RUNTIME, storage = {}, host: hostOptions = {}, viewport = null, init = null, wait = 'load' } = {},
  ) {
    const host = createFakeHost({ serviceOrigin: SERVICE_ORIGIN, serviceBase, ...hostOptions });
    const page = await browser.context.newPage();
    if (viewport) await page.setViewportSize(viewport);
    if (init) await page.addInitScript(init);
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    page.on('console', (msg) => {
      if (msg.type() === 'error') errors.push(msg.text());
    });
    await page.exposeFunction('__quenlarkHostCall', (channel, args) => host.handle(channel, args));
    host.attach((event, payload) =>
      page.evaluate(([e, p]) => window.__quenlarkEmit?.(e, p), [event, payload]).catch(() => undefined),
    );
    await page.addInitScript(
      (entries) => {
        if (sessionStorage.getItem('__seeded')) return;
        sessionStorage.setItem('__seeded', '1');
        localStorage.clear();
        for (const [k, v] of entries) localStorage.setItem(k, v);
      },
      Object.entries(storage),
    );
    if (runtime !== null) await page.addInitScript(bridgeScript(runtime));
    await page.goto(`${site.origin}${address}`, { waitUntil: wait });
    return { page, host, errors };
  }

  return {
    service,
    serviceBase,
    site,
    open,
    async serviceLog() {
      return service.state.log;
    },
    async close() {
      await browser.close();
      await site.close();
      await service.close();
    },
  };
}

/** Waits until `condition` (sync or async) holds; fails with what `describe` says otherwise. */
export async function waitUntil(condition, describe, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) assert.fail(`condition not met: ${describe()}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** The page address of a route path in a language: "?lang=" and the prefix, none for Chinese. */
export function routeAddress(lang, path) {
  return `/quenlark/index.html${lang === 'zh' ? '' : `?lang=${lang}`}#${lang === 'zh' ? '' : `/${lang}`}${path}`;
}
