import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { startHarness, OUTPUT } from './support/harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

let channelNumber = 100;
const context = (role, channel) => ({ appProtocol: 'quenlark-dev', diagnosticsContext: { role, channel } });
// Made up per run.
const secret = () => `Pw${randomBytes(6).toString('hex')}9`;

async function waitUntil(condition, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) assert.fail(`not reached: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** A main page and a viewer page of one development shell, on one channel. */
async function pair({ lang = 'zh', viewerSize = { width: 1040, height: 760 } } = {}) {
  const channel = `quenlark:diagnostics:${++channelNumber}`;
  const main = await h.open(`/quenlark/index.html?lang=${lang}#/login`, { host: context('main', channel) });
  await main.page.locator('[data-page="login"]').waitFor();
  await main.page.locator('[data-test="diagnostics-launcher"]').waitFor({ state: 'attached' });
  const openViewer = async () => {
    const viewer = await h.open('/quenlark/diagnostics.html', { host: context('viewer', channel), storage: { 'quenlark:locale': lang } });
    await viewer.page.setViewportSize(viewerSize);
    await viewer.page.locator('[data-page="diagnostics"]').waitFor();
    return viewer;
  };
  return { main, openViewer };
}

/** Opens every closed node of the trees inside. */
async function expandAll(locator) {
  for (let i = 0; i < 200; i++) {
    const closed = locator.locator('button[aria-expanded="false"]');
    if (!(await closed.count())) return;
    await closed.first().click();
  }
}

async function signIn(page, account, password) {
  await page.fill('[data-test="email"]', account.email);
  await page.fill('[data-test="password"]', password);
  await page.click('[data-test="submit"]');
  await page.waitForURL(/#\/(en\/|ja\/|ru\/)?accelerator$/);
}

describe('diagnostics', () => {
  it('opens the window at start and on F8, and shows the sign-in requests with secrets replaced', async () => {
    const password = secret();
    const account = h.service.addAccount({ username: `diag-${channelNumber}`, email: `diag${channelNumber}@example.test`, password });
    const ip = h.service.addStaticIp(account.id);
    const { main, openViewer } = await pair();
    await waitUntil(() => main.host.state.diagnosticsWindowOpens === 1, 'window opened at start');
    await main.page.keyboard.down('F8');
    await main.page.keyboard.up('F8');
    await waitUntil(() => main.host.state.diagnosticsWindowOpens === 2, 'window opened by F8');

    // Live: a refused sign-in shows its request, the typed password replaced.
    const { page: viewer, host: viewerHost, errors } = await openViewer();
    const wrong = secret();
    await main.page.fill('[data-test="email"]', account.email);
    await main.page.fill('[data-test="password"]', wrong);
    await main.page.click('[data-test="submit"]');
    const login = viewer.locator('[data-test="request-rows"] li[data-path="/api/login"]');
    await login.waitFor();
    await login.click();
    await viewer.click('[data-tab="params"]');
    await expandAll(viewer.locator('[data-test="request-params"]'));
    assert.match(await viewer.locator('[data-test="request-params"]').innerText(), /password=\*\*\*/);
    await viewer.screenshot({ path: join(OUTPUT, 'screenshots', 'diagnostics-requests-signin.png') });

    // A viewer opened later starts from a snapshot of the same records.
    const late = await openViewer();
    await late.page.locator('[data-test="request-rows"] li[data-path="/api/login"]').waitFor();
    assert.ok(!(await late.page.evaluate(() => document.body.innerText)).includes(wrong));
    await late.page.close();

    // Signing in starts the recorder over; the dashboard's list answer hides the IP passwords.
    await signIn(main.page, account, password);
    const list = viewer.locator('[data-test="request-rows"] li[data-path="/api/users/static/res/list"]', { hasText: '完成' }).first();
    await list.waitFor();
    assert.equal(await viewer.locator('[data-test="request-rows"] li[data-path="/api/login"]').count(), 0);
    await list.click();
    await viewer.click('[data-tab="response"]');
    await expandAll(viewer.locator('[data-test="request-response"]'));
    const response = await viewer.locator('[data-test="request-response"]').innerText();
    assert.match(response, /proxy_password:\s*"\*\*\*"/);
    assert.ok(!response.includes(ip.proxy_password));

    // Live records after the snapshot: a console line with a secret in it.
    await main.page.evaluate(() => console.info('probe', { password: 'typed-in-console', user: 'amy' }));
    await viewer.click('[data-tab="console"]');
    await viewer.locator('[data-test="console-rows"]').getByText('probe {"password":"***","user":"amy"}').waitFor();

    const everything = await viewer.evaluate(() => document.body.innerText);
    for (const s of [password, wrong, 'typed-in-console', ip.proxy_password]) assert.ok(!everything.includes(s), 'a secret reached the viewer');
    // Copying takes the same redacted record.
    await viewer.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await viewer.click('[data-tab="requests"]');
    await list.click();
    await viewer.click('[data-test="copy-request"]');
    await viewer.locator('[data-test="viewer-footer"]', { hasText: '诊断信息已复制' }).waitFor();
    const copied = await viewer.evaluate(() => navigator.clipboard.readText());
    assert.equal(JSON.parse(copied).path, '/api/users/static/res/list');
    assert.ok(!copied.includes(ip.proxy_password));

    await viewer.keyboard.press('F8');
    await waitUntil(() => viewerHost.calls.some((c) => c.channel === 'app:controlWindow' && c.args[0] === 'close'), 'viewer closed by F8');
    assert.deepEqual(errors, []);
    await viewer.close();
    await main.page.close();
  });

  it('follows the language the main window switches to while it is open', async () => {
    const { main, openViewer } = await pair({ lang: 'en' });
    const { page: viewer, errors } = await openViewer();
    const title = viewer.locator('.viewer__title');
    assert.equal(await title.innerText(), 'Desktop developer diagnostics');
    for (const [lang, text] of [['ja', 'デスクトップ開発診断'], ['zh', '桌面开发诊断'], ['ru', 'Диагностика для разработчиков']]) {
      await main.page.click(`[data-page="login"] [data-lang="${lang}"]`);
      await main.page.waitForURL(new RegExp(`#/${lang === 'zh' ? '' : `${lang}/`}login$`));
      await title.filter({ hasText: text }).waitFor();
      assert.equal(await viewer.evaluate(() => document.documentElement.lang), lang);
    }
    assert.deepEqual(errors, []);
    await viewer.close();
    await main.page.close();
  });

  it('shows a connection\'s steps, including the native ones of that operation', async () => {
    const account = h.service.addAccount({ username: `steps-${channelNumber}` });
    h.service.addStaticIp(account.id);
    const channel = `quenlark:diagnostics:${++channelNumber}`;
    const main = await h.open(`/quenlark/index.html#/accelerator?access_token=${h.service.issueToken(account.id)}`, { host: context('main', channel) });
    const viewer = await h.open('/quenlark/diagnostics.html', { host: context('viewer', channel) });
    await viewer.page.locator('[data-page="diagnostics"]').waitFor();
    const button = main.page.locator('[data-test="connect"]');
    await main.page.waitForFunction(() => {
      const b = document.querySelector('[data-test="connect"]');
      return b && !b.disabled && document.querySelector('.dash')?.dataset.state === 'idle';
    });
    await button.click();
    await main.page.waitForFunction(() => document.querySelector('.dash')?.dataset.state === 'connected');
    const { operationId } = main.host.state.connects[0];
    // The native host reports its own steps: one of this operation, one of an operation the page never started.
    const now = Date.now();
    main.host.emit('appProxy:diagnosticStep', [{ operationId, source: 'native', stage: 'start-engine', outcome: 'succeeded', elapsedMs: 12, time: now }]);
    main.host.emit('appProxy:diagnosticStep', [{ operationId: 'f'.repeat(8) + '-0000-4000-8000-000000000000', source: 'native', stage: 'check-tun', outcome: 'failed', elapsedMs: 1, time: now }]);

    await viewer.page.click('[data-tab="steps"]');
    const rows = viewer.page.locator('[data-test="step-rows"] li');
    await viewer.page.locator('[data-test="step-rows"] li[data-stage="start-engine"]').waitFor();
    const stages = await rows.evaluateAll((els) => els.map((e) => e.dataset.stage));
    assert.deepEqual([...stages].sort(), ['connect-engine', 'connection', 'resolve-resource', 'resolve-static-resource', 'start-engine', 'wait-account-ready']);
    assert.equal(await viewer.page.locator('[data-test="step-rows"] li[data-stage="check-tun"]').count(), 0);
    // The viewer follows the recorder live: a step's outcome may land just after its row.
    const done = rows.locator('.viewer__mark', { hasText: '✓' });
    await done.nth(5).waitFor();
    assert.equal(await done.count(), 6);
    await viewer.page.getByText(`Operation ID ${operationId}`).waitFor();
    await viewer.page.screenshot({ path: join(OUTPUT, 'screenshots', 'diagnostics-steps.png') });

    // "清空" on the steps tab starts the recorder over; the viewer follows its reset.
    await viewer.page.click('[data-test="viewer-clear"]');
    await viewer.page.getByText('暂无连接记录').waitFor();
    await viewer.page.close();
    await main.page.close();
  });

  it('shows console lines, uncaught errors and rejections with their source, details and filters', async () => {
    const { main, openViewer } = await pair();
    const { page: viewer, errors } = await openViewer();
    await main.page.evaluate(() => {
      console.error(new Error('outer failure', { cause: { code: 'INNER_CODE', depth: { level: 2 } } }));
      setTimeout(() => {
        throw new Error('uncaught boom');
      });
      Promise.reject(new TypeError('rejected promise'));
      console.log('plain line', 42);
    });
    await viewer.click('[data-tab="console"]');
    const rows = viewer.locator('[data-test="console-rows"] li');
    await rows.filter({ hasText: 'plain line 42' }).waitFor();
    await rows.filter({ hasText: 'uncaught boom' }).waitFor();
    await rows.filter({ hasText: 'rejected promise' }).waitFor();
    // Errors read as name and message; the source shows for all but plain console lines.
    await rows.filter({ hasText: 'Error: outer failure' }).waitFor();
    assert.equal(await rows.filter({ hasText: 'uncaught boom' }).locator('.viewer__source').innerText(), 'error');
    assert.equal(await rows.filter({ hasText: 'rejected promise' }).locator('.viewer__source').innerText(), 'unhandledrejection');
    assert.equal(await rows.filter({ hasText: 'plain line 42' }).locator('.viewer__source').count(), 0);

    await rows.filter({ hasText: 'Error: outer failure' }).click();
    const detail = viewer.locator('[data-test="console-detail"]');
    await detail.locator('pre', { hasText: 'outer failure' }).waitFor();
    assert.match(await detail.locator('pre').first().innerText(), /^Error: outer failure\n\s+at /);
    await expandAll(detail);
    assert.match(await detail.innerText(), /cause:[\s\S]*code:\s*"INNER_CODE"[\s\S]*level:\s*2/);

    await viewer.selectOption('[aria-label="全部级别"]', 'log');
    await rows.filter({ hasText: 'plain line 42' }).waitFor();
    assert.equal(await rows.count(), 1);
    await viewer.selectOption('[aria-label="全部级别"]', 'all');
    await viewer.fill('[aria-label="筛选控制台日志"]', 'BOOM');
    await rows.filter({ hasText: 'uncaught boom' }).waitFor();
    assert.equal(await rows.count(), 1);
    assert.deepEqual(errors, []);
    await viewer.close();
    await main.page.close();
  });

  for (const lang of ['zh', 'en', 'ja', 'ru']) {
    for (const size of [{ width: 1040, height: 760 }, { width: 480, height: 480 }]) {
      it(`lays the viewer out in ${lang} at ${size.width}x${size.height}`, async () => {
        const { main, openViewer } = await pair({ lang, viewerSize: size });
        await main.page.evaluate(() => console.warn('a warning with a long text '.repeat(12)));
        // A refused sign-in leaves a request record with a long error.
        await main.page.fill('[data-test="email"]', 'nobody@example.test');
        await main.page.fill('[data-test="password"]', secret());
        await main.page.click('[data-test="submit"]');
        await main.page.locator('.n-message').waitFor();
        const { page, errors } = await openViewer();
        await page.locator('[data-test="request-rows"] li').first().waitFor();
        const problems = await page.evaluate(() => {
          const out = [];
          const vw = document.documentElement.clientWidth;
          if (document.documentElement.scrollWidth > vw) out.push(`scrolls sideways ${document.documentElement.scrollWidth} > ${vw}`);
          for (const el of document.querySelectorAll('.viewer__head, .viewer__tabs, .viewer__filters, .viewer__rows, .viewer__detail, .viewer__foot')) {
            const r = el.getBoundingClientRect();
            if (r.left < 0 || r.right > vw + 0.5) out.push(`${el.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
          }
          return out;
        });
        assert.deepEqual(problems, []);
        const name = `diagnostics-${lang}-${size.width}x${size.height}`;
        await page.screenshot({ path: join(OUTPUT, 'screenshots', `${name}.png`) });
        await page.click('[data-tab="console"]');
        await page.locator('[data-test="console-rows"] li').first().waitFor();
        await page.screenshot({ path: join(OUTPUT, 'screenshots', `${name}-console.png`) });
        console.log(`screenshots: ${join(OUTPUT, 'screenshots', name)}*.png`);
        assert.deepEqual(errors, []);
        await page.close();
        await main.page.close();
      });
    }
  }
});
