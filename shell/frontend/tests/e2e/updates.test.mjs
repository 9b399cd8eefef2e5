// The update notice and the about dialog against a fake native host that, like the real one
// without an update source, answers checks with "idle" and refuses installs.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startHarness, OUTPUT, waitUntil, routeAddress } from './support/harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const route = routeAddress;
let accounts = 0;
function token() {
  const account = h.service.addAccount({ username: `updates${++accounts}` });
  return h.service.issueToken(account.id);
}

const TEXTS = {
  zh: { unsupported: '当前运行方式不支持检查更新', stop: '无法停止网络组件，请断开连接后重试' },
  en: { unsupported: 'Checking for updates is not supported in this installation', stop: 'The network component could not be stopped. Disconnect and try again.' },
  ja: { unsupported: 'この実行方法では更新を確認できません', stop: 'ネットワークコンポーネントを停止できません。接続を切断してから再試行してください。' },
  ru: { unsupported: 'В этой установке проверка обновлений недоступна', stop: 'Не удалось остановить сетевой компонент. Отключитесь и повторите попытку.' },
};

describe('updates', () => {
  it('a quit that could not stop the engine shows what to do; details open the about dialog', async () => {
    const { page, errors } = await h.open(route('zh', '/login'), { viewport: { width: 375, height: 740 } });
    await page.locator('[data-page="login"]').waitFor();
    await page.evaluate(() => window.__quenlarkEmit('app:updateState', [{ status: 'error', error: 'ENGINE_STOP_UNCONFIRMED' }]));
    const notice = page.locator('[data-test="update-notice"]');
    await notice.waitFor();
    assert.equal(await notice.locator('.notice__title').innerText(), '更新失败，请重试或查看日志');
    assert.equal(await notice.locator('[data-test="notice-body"]').innerText(), TEXTS.zh.stop);
    await page.screenshot({ path: join(OUTPUT, 'screenshots', 'update-notice-zh.png') });
    await page.click('[data-test="notice-details"]');
    await page.locator('[data-test="about-version"]', { hasText: 'v1.2.3' }).waitFor();
    assert.equal(await notice.count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Only the drawer's own dialogs go back to it; the notice's "details" is not a drawer entry.
  for (const from of ['drawer', 'notice']) {
    it(`the about dialog opened from the ${from} closes back to ${from === 'drawer' ? 'the drawer' : 'the page'}`, async () => {
      const { page, errors } = await h.open(route('zh', `/accelerator?access_token=${token()}`), { viewport: { width: 375, height: 740 } });
      await page.locator('[data-page="加速器"]').waitFor();
      if (from === 'drawer') {
        await page.click('[data-test="menu"]');
        await page.click('.n-drawer [data-test="about"]');
      } else {
        await page.evaluate(() => window.__quenlarkEmit('app:updateState', [{ status: 'error', error: 'ENGINE_STOP_UNCONFIRMED' }]));
        await page.click('[data-test="notice-details"]');
      }
      await page.locator('[data-test="about-version"]', { hasText: 'v1.2.3' }).waitFor();
      await page.keyboard.press('Escape');
      await page.locator('[data-test="about-version"]').waitFor({ state: 'detached' });
      const drawer = page.locator('.n-drawer [data-test="username"]');
      if (from === 'drawer') await drawer.waitFor();
      // The drawer would reopen in the same tick the dialog starts to close, so it is there by now.
      else assert.equal(await drawer.count(), 0, 'the drawer opened after a dialog it did not open');
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  for (const lang of ['zh', 'en', 'ja', 'ru']) {
    it(`${lang}: the about dialog says checks are not supported here and opens the log folder`, async () => {
      const { page, host, errors } = await h.open(route(lang, `/accelerator?access_token=${token()}`), { viewport: { width: 375, height: 740 } });
      await page.locator('[data-page="加速器"]').waitFor();
      await page.click('[data-test="menu"]');
      await page.click('.n-drawer [data-test="about"]');
      await page.locator('[data-test="about-version"]', { hasText: 'v1.2.3' }).waitFor();

      await page.click('[data-test="about-app-button"]');
      await page.locator('[data-test="about-app-status"]', { hasText: TEXTS[lang].unsupported }).waitFor();
      await page.click('[data-test="about-engine-button"]');
      await page.locator('[data-test="about-engine-status"]', { hasText: TEXTS[lang].unsupported }).waitFor();
      await page.click('[data-test="about-logs-button"]');
      await waitUntil(() => host.channels().includes('app:showLogDir'), () => 'log folder not asked for');
      // The idle answers never raise the notice.
      assert.equal(await page.locator('[data-test="update-notice"]').count(), 0);
      await page.screenshot({ path: join(OUTPUT, 'screenshots', `about-${lang}.png`) });
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
