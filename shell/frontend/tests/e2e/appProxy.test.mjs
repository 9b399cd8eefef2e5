import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startHarness, OUTPUT } from './support/harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const PREFIX = { zh: '', en: '/en', ja: '/ja', ru: '/ru' };
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

const SCAN = {
  applications: [
    { id: 'scan-claude', name: 'Claude', executable: 'claude', executablePath: '/opt/Claude/claude', iconDataUrl: PNG },
    { id: 'scan-cursor', name: 'Cursor', executable: 'cursor', executablePath: '/opt/cursor/cursor', relatedExecutablePaths: ['/opt/cursor/resources/helper'] },
  ],
  incomplete: false,
};

/** The signed-in application page with the native host's list. */
async function appsPage({ lang = 'zh', applications = [], viewport } = {}) {
  const account = h.service.addAccount({ username: `apps-${lang}` });
  const token = h.service.issueToken(account.id);
  const opened = await h.open(`/quenlark/index.html?lang=${lang}#${PREFIX[lang]}/applications?access_token=${token}`, {
    host: { proxy: { applications } },
  });
  const { page } = opened;
  if (viewport) await page.setViewportSize(viewport);
  await page.locator('[data-page="app-proxy"]').waitFor();
  // The account is synchronised when the mode button is usable.
  await page.waitForFunction(() => !document.querySelector('[data-test="mode-button"]')?.disabled);
  return opened;
}

async function waitUntil(condition, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) assert.fail(`not reached: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const updates = (host) => host.calls.filter((c) => c.channel === 'appProxy:updateApps').map((c) => c.args[0]);
const rows = (page) => page.locator('[data-test="app-list"] li').evaluateAll((els) => els.map((e) => e.dataset.app));

describe('application page', () => {
  it('the empty list shows its two links, which open the two dialogs', async () => {
    const { page, host, errors } = await appsPage();
    const empty = page.locator('[data-test="app-empty"]');
    await empty.getByText('将需要代理的应用拖到此处').waitFor();
    assert.equal(await empty.locator('p').nth(1).innerText(), '也可点击「添加应用」，或使用「一键识别 AI 应用」批量添加');
    await page.click('[data-test="empty-add"]');
    await page.locator('[data-test="add-dialog"]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[data-test="add-dialog"]').waitFor({ state: 'detached' });
    host.state.scan = { applications: [], incomplete: true };
    await page.click('[data-test="empty-scan"]');
    const dialog = page.locator('[data-test="scan-dialog"]');
    await dialog.locator('[data-test="scan-empty"]').waitFor();
    await dialog.locator('[data-test="scan-incomplete"]').waitFor();
    assert.equal(await dialog.locator('[data-test="scan-add"]').isDisabled(), true);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('the scan dialog fills, selects everything, and adds the chosen applications', async () => {
    const { page, host, errors } = await appsPage({ applications: [{ id: 'k', name: 'claude', executable: 'old', icon: 'custom', enabled: false }] });
    let release;
    host.state.scan = () => new Promise((resolve) => (release = () => resolve(SCAN)));
    await page.click('[data-test="open-scan"]');
    const dialog = page.locator('[data-test="scan-dialog"]');
    await dialog.getByText('正在扫描本机 AI 应用…').waitFor();
    assert.equal(await dialog.locator('[data-test="scan-add"]').isDisabled(), true);
    release();
    await dialog.locator('[data-test="scan-results"]').waitFor();
    assert.equal(await dialog.locator('[data-test="scan-summary"]').innerText(), '智能扫描完成！共发现 2 款 AI 工具');
    const boxes = dialog.getByRole('checkbox');
    assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => e.getAttribute('aria-checked'))), ['true', 'true']);
    await boxes.nth(1).click();
    await boxes.nth(1).click();
    await dialog.locator('[data-test="scan-add"]').click();
    await dialog.waitFor({ state: 'detached' });
    // "Claude" overwrote the existing "claude" entry in its place and enabled it; Cursor is new.
    const [sent] = updates(host);
    assert.equal(sent.length, 2);
    assert.equal(sent[0].id, 'k');
    assert.deepEqual({ ...sent[0], id: undefined }, { ...SCAN.applications[0], id: undefined, icon: 'custom', enabled: true });
    assert.match(sent[1].id, /^[0-9a-f-]{36}$/);
    assert.equal(sent[1].enabled, true);
    assert.deepEqual(sent[1].relatedExecutablePaths, ['/opt/cursor/resources/helper']);
    await page.waitForFunction(() => document.querySelectorAll('[data-test="app-list"] li').length === 2);
    assert.deepEqual(await rows(page), ['Claude', 'Cursor']);
    assert.equal(await page.locator('[data-app="Claude"] img').count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a scan that the native host cannot do shows its text, and a rescan can succeed', async () => {
    const { page, host } = await appsPage();
    host.state.scan = { fail: 'APPLICATION_SCAN_UNSUPPORTED: no scanner on this system' };
    await page.click('[data-test="open-scan"]');
    const dialog = page.locator('[data-test="scan-dialog"]');
    assert.equal(await dialog.locator('[data-test="scan-error-text"]').innerText(), '请在 macOS 或 Windows 客户端中扫描应用');
    host.state.scan = { fail: 'APPLICATION_SCAN_FAILED' };
    await dialog.locator('[data-test="scan-retry"]').click();
    await dialog.getByText('应用扫描失败，请重试或手动添加应用').waitFor();
    host.state.scan = SCAN;
    await dialog.locator('[data-test="scan-retry"]').click();
    await dialog.locator('[data-test="scan-results"]').waitFor();
    await page.close();
  });

  it('a mode switch failure shows its error and keeps the mode', async () => {
    const { page, host } = await appsPage();
    host.state.modeFailure = 'APP_PROXY_STOP_OTHER_MODE: stop first';
    await page.click('[data-test="mode-button"]');
    await page.click('[data-mode="isolation"]');
    await page.locator('.n-message').getByText('APP_PROXY_STOP_OTHER_MODE: stop first').waitFor();
    assert.equal((await page.locator('[data-test="mode-button"]').innerText()).trim(), '应用分流');

    host.state.modeFailure = null;
    await page.click('[data-test="mode-button"]');
    await page.click('[data-mode="isolation"]');
    await page.waitForFunction(() => document.querySelector('[data-test="mode-button"]')?.textContent.trim() === '隔离模式');
    assert.deepEqual(host.calls.filter((c) => c.channel === 'appProxy:setMode').map((c) => c.args), [['isolation'], ['isolation']]);
    await page.close();
  });

  it('adds a picked program, and switches and removes a grouped row as one', async () => {
    const { page, host, errors } = await appsPage({
      applications: [
        { id: 'c1', name: 'Cursor', executable: 'Cursor.exe', icon: 'custom', enabled: true, relatedExecutablePaths: ['C:\\Cursor\\Helper.exe'] },
        { id: 'c2', name: 'Cursor Helper', executable: 'Helper.exe', executablePath: 'c:/cursor/helper.EXE', icon: 'custom', enabled: true },
      ],
    });
    assert.deepEqual(await rows(page), ['Cursor']);
    host.state.pick = { id: 'p', name: 'Gemini', executable: 'gemini', executablePath: '/usr/bin/gemini' };
    await page.click('[data-test="open-add"]');
    await page.click('[data-test="add-browse"]');
    await page.waitForFunction(() => document.querySelector('[data-test="add-executable"] input')?.value === 'gemini');
    assert.equal(await page.inputValue('[data-test="add-name"] input'), 'Gemini');
    await page.click('[data-test="add-submit"]');
    await page.locator('[data-test="add-dialog"]').waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.querySelectorAll('[data-test="app-list"] li').length === 2);
    const added = updates(host)[0].at(-1);
    assert.equal(added.executablePath, '/usr/bin/gemini');
    assert.equal(added.icon, 'custom');
    assert.notEqual(added.id, 'p');

    await page.locator('[data-app="Cursor"] [data-test="app-switch"]').click();
    await waitUntil(() => updates(host).length === 2, 'the switch was sent');
    assert.deepEqual(updates(host)[1].map((a) => [a.id, a.enabled]).slice(0, 2), [['c1', false], ['c2', false]]);
    await page.locator('[data-app="Cursor"] [data-test="app-remove"]').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-test="app-list"] li').length === 1);
    assert.deepEqual(updates(host)[2].map((a) => a.name), ['Gemini']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('keeps its scroll position while another route is shown', async () => {
    const applications = Array.from({ length: 30 }, (_, i) => ({ id: `a${i}`, name: `App ${i}`, executable: `app${i}.exe`, icon: 'custom', enabled: i % 2 === 0 }));
    const { page, errors } = await appsPage({ applications, viewport: { width: 360, height: 480 } });
    await page.locator('[data-app="App 29"]').waitFor();
    const content = page.locator('.layout__content');
    const scrolled = await content.evaluate((el) => {
      el.scrollTop = 400;
      return el.scrollTop;
    });
    assert.ok(scrolled > 0, 'the list is long enough to scroll');
    await page.click('[data-test="back"]');
    await page.locator('[data-page="加速器"]').waitFor();
    await page.goBack();
    await page.locator('[data-app="App 29"]').waitFor();
    await page.waitForFunction(() => document.querySelector('.layout__content').scrollTop > 0).catch(() => undefined);
    assert.equal(await content.evaluate((el) => el.scrollTop), scrolled);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('lists the supported AI services, and closing the list opens the dashboard', async () => {
    const account = h.service.addAccount({ username: 'ai-apps' });
    const { page } = await h.open(`/quenlark/index.html#/ai-apps?access_token=${h.service.issueToken(account.id)}`);
    const list = page.locator('[data-test="ai-apps-list"]');
    await list.waitFor();
    const ids = await list.locator('li').evaluateAll((els) => els.map((e) => e.dataset.service));
    assert.deepEqual(ids.slice(0, 3), ['chatgpt', 'claude', 'cursor']);
    assert.equal(ids.length, 12);
    await page.keyboard.press('Escape');
    await page.waitForURL(/#\/accelerator$/);
    await page.close();
  });
});

/** Waits until no transition runs, so that boxes and screenshots show the final layout. */
async function settled(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
}

/** Element boxes that leave the viewport or overlap a sibling. */
async function layoutProblems(page, selectors) {
  return page.evaluate((sels) => {
    const problems = [];
    const vw = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > vw) problems.push(`page scrolls sideways: ${document.documentElement.scrollWidth} > ${vw}`);
    for (const sel of sels) {
      const els = [...document.querySelectorAll(sel)];
      if (!els.length) problems.push(`${sel}: missing`);
      for (const el of els) {
        const r = el.getBoundingClientRect();
        if (r.left < 0 || r.right > vw + 0.5) problems.push(`${sel}: ${Math.round(r.left)}..${Math.round(r.right)} outside 0..${vw}`);
        if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === 'visible') problems.push(`${sel}: content wider than the box`);
        const kids = [...el.children].filter((k) => getComputedStyle(k).display !== 'none' && getComputedStyle(k).position !== 'absolute');
        for (let i = 0; i < kids.length; i++) {
          for (let j = i + 1; j < kids.length; j++) {
            const a = kids[i].getBoundingClientRect();
            const b = kids[j].getBoundingClientRect();
            const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
            if (overlap && a.width && b.width) problems.push(`${sel}: children ${i} and ${j} overlap`);
          }
        }
      }
    }
    return problems;
  }, selectors);
}

describe('application page layout', () => {
  const LIST = [
    { id: '1', name: 'ChatGPT', executable: 'ChatGPT.exe', icon: 'custom', enabled: true, iconDataUrl: PNG },
    { id: '2', name: 'A very long application name that never fits in one line', executable: 'C:\\Program Files\\Vendor\\Very Long Folder\\app.exe', icon: 'custom', enabled: false },
  ];
  const PAGE_PARTS = ['.apps__mode', '.apps__toolbar', '.apps__card', '.layout__header'];

  for (const viewport of [{ width: 375, height: 740 }, { width: 360, height: 480 }]) {
    it(`fits ${viewport.width}x${viewport.height} in every language, with its dialogs`, async () => {
      for (const lang of ['zh', 'en', 'ja', 'ru']) {
        const { page, host, errors } = await appsPage({ lang, applications: LIST, viewport });
        await settled(page);
        assert.deepEqual(await layoutProblems(page, PAGE_PARTS), [], `${lang} page`);
        const name = `app-proxy-${lang}-${viewport.width}x${viewport.height}`;
        await page.screenshot({ path: join(OUTPUT, 'screenshots', `${name}.png`) });

        await page.click('[data-test="mode-button"]');
        await page.locator('[data-test="mode-menu"]').waitFor();
        await settled(page);
        assert.deepEqual(await layoutProblems(page, ['[data-test="mode-menu"]']), [], `${lang} mode menu`);
        await page.screenshot({ path: join(OUTPUT, 'screenshots', `${name}-modes.png`) });
        await page.keyboard.press('Escape');
        await page.mouse.click(5, viewport.height - 5);
        await page.locator('[data-test="mode-menu"]').waitFor({ state: 'detached' });

        host.state.scan = { ...SCAN, incomplete: true };
        await page.click('[data-test="open-scan"]');
        await page.locator('[data-test="scan-results"]').waitFor();
        await settled(page);
        assert.deepEqual(await layoutProblems(page, ['[data-test="scan-dialog"]', '.scan__footer']), [], `${lang} scan dialog`);
        await page.screenshot({ path: join(OUTPUT, 'screenshots', `${name}-scan.png`) });
        await page.keyboard.press('Escape');
        await page.locator('[data-test="scan-dialog"]').waitFor({ state: 'detached' });

        await page.click('[data-test="open-add"]');
        await page.locator('[data-test="add-dialog"]').waitFor();
        await page.click('[data-test="add-submit"]');
        await page.locator('[data-test="add-error"]').waitFor();
        await settled(page);
        assert.deepEqual(await layoutProblems(page, ['[data-test="add-dialog"]', '.add-app__row']), [], `${lang} add dialog`);
        await page.screenshot({ path: join(OUTPUT, 'screenshots', `${name}-add.png`) });
        await page.keyboard.press('Escape');
        await page.locator('[data-test="add-dialog"]').waitFor({ state: 'detached' });

        await page.evaluate(() => {
          window.location.hash = window.location.hash.replace('/applications', '/ai-apps');
        });
        await page.locator('[data-test="ai-apps-list"]').waitFor();
        await settled(page);
        assert.deepEqual(await layoutProblems(page, ['[data-test="ai-apps-dialog"]', '[data-test="ai-apps-list"]']), [], `${lang} AI services`);
        await page.screenshot({ path: join(OUTPUT, 'screenshots', `${name}-ai-apps.png`) });
        console.log(`screenshots: ${join(OUTPUT, 'screenshots', name)}*.png`);
        assert.deepEqual(errors, []);
        await page.close();
      }
    });
  }
});
