import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startHarness, OUTPUT } from './support/harness.mjs';
import { buttonsOutside, flagsDrawn, textProblems } from './support/layout.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const PREFIX = { zh: '', en: '/en', ja: '/ja', ru: '/ru' };

/** A signed-in dashboard of a fresh account with two bought IPs. */
async function dashboard(lang = 'zh', { first = {}, viewport = null } = {}) {
  const account = h.service.addAccount({ username: `dash-${lang}` });
  const ips = [h.service.addStaticIp(account.id, first), h.service.addStaticIp(account.id, { country: 'JP', city: '__random__' })];
  const token = h.service.issueToken(account.id);
  const opened = await h.open(`/quenlark/index.html?lang=${lang}#${PREFIX[lang]}/accelerator?access_token=${token}`, { viewport });
  const { page } = opened;
  await page.waitForURL(/\/accelerator$/);
  const button = page.locator('[data-test="connect"]');
  await page.waitForFunction(() => {
    const b = document.querySelector('[data-test="connect"]');
    return b && !b.disabled && document.querySelector('.dash')?.dataset.state === 'idle';
  });
  return { ...opened, account, ips, button };
}

const state = (page) => page.getAttribute('.dash', 'data-state');
const text = (page, test) => page.locator(`[data-test="${test}"]`).innerText();

async function waitForState(page, want) {
  await page.waitForFunction((w) => document.querySelector('.dash')?.dataset.state === w, want);
}

async function waitForTraffic(page) {
  // Two different totals prove the panel follows the engine's counters live.
  await page.waitForFunction(() => document.querySelector('[data-test="download"]')?.textContent === '1.50');
  const first = await text(page, 'total');
  await page.waitForFunction((before) => document.querySelector('[data-test="total"]')?.textContent !== before, first);
}

describe('dashboard', () => {
  it('connects the selected IP, shows live traffic and the clock, and disconnects', async () => {
    const { page, host, account, ips, button, errors } = await dashboard();
    assert.equal(await button.getAttribute('aria-label'), '启动加速');
    assert.equal(await text(page, 'address'), ips[0].proxy_address);
    assert.deepEqual(host.calls.filter((c) => c.channel === 'appProxy:setAccount').at(-1).args, [String(account.id)]);
    assert.equal(await text(page, 'total'), '0');

    await button.click();
    await waitForState(page, 'connected');
    assert.equal(await button.getAttribute('aria-label'), '停止加速');
    const channels = host.channels();
    assert.ok(channels.lastIndexOf('appProxy:setMode') < channels.lastIndexOf('appProxy:connect'), channels.join(','));
    const [{ input, operationId }] = host.state.connects;
    assert.deepEqual(input.target, {
      key: `static:static-ai:${ips[0].id}`,
      source: 'static',
      product: 'static-ai',
      recordId: ips[0].id,
      label: ips[0].proxy_address,
      country: 'US',
    });
    // The first of "http/socks5" and of the two ports.
    assert.equal(input.proxy.addr, `${ips[0].proxy_address}:${ips[0].proxy_port.split('/')[0]}`);
    assert.equal(input.proxy.protocol, 'http');
    assert.equal(input.proxy.user_name, ips[0].proxy_user);
    assert.equal(input.proxy.password, ips[0].proxy_password);
    const steps = host.calls.filter((c) => c.channel === 'appProxy:diagnostic').map((c) => c.args[0]);
    assert.ok(steps.every((s) => s.operationId === operationId));
    assert.deepEqual(
      steps.filter((s) => s.outcome === 'succeeded').map((s) => s.stage),
      ['wait-account-ready', 'resolve-static-resource', 'resolve-resource', 'connect-engine', 'connection'],
    );

    await waitForTraffic(page);
    assert.equal(await text(page, 'upload'), '600');
    assert.match(await text(page, 'status'), /^已安全加速: 00:00:\d\d$/);
    assert.ok(host.state.tray.some(([enabled, pending]) => enabled === true && pending === false), JSON.stringify(host.state.tray));

    await button.click();
    await waitForState(page, 'idle');
    assert.equal(await button.getAttribute('aria-label'), '启动加速');
    assert.ok(host.channels().includes('appProxy:disconnect'));
    await page.waitForFunction(() => document.querySelector('[data-test="download"]')?.textContent === '0');
    assert.equal(await text(page, 'status'), '');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('the tray item connects and, while connected, disconnects', async () => {
    const { page, host } = await dashboard();
    host.emit('app:trayConnectRequested', []);
    await waitForState(page, 'connected');
    host.emit('app:trayConnectRequested', []);
    await waitForState(page, 'idle');
    assert.equal(host.calls.filter((c) => c.channel === 'appProxy:disconnect').length, 1);
    await page.close();
  });

  it('a refusal for another program in TUN mode opens the conflict dialog', async () => {
    const { page, host, button } = await dashboard();
    host.state.connectFailure = 'APP_PROXY_TUN_ACTIVE: another adapter';
    await button.click();
    await page.locator('[data-test="tun-dialog"]').getByText('其他代理软件正在使用 TUN 模式。').waitFor();
    await page.getByRole('button', { name: '我知道了' }).click();
    await page.locator('[data-test="tun-dialog"]').waitFor({ state: 'detached' });
    assert.equal(await state(page), 'idle');
    await page.close();
  });

  it('the connection dialogs keep their buttons inside them at the window sizes in every language, and Escape closes them', async () => {
    const failures = [
      ['whitelist-dialog', 'APP_PROXY_APP_NOT_WHITELISTED: Notes.exe, Chat.exe'],
      ['tun-dialog', 'APP_PROXY_TUN_ACTIVE: another adapter'],
      ['setup-dialog', '请先添加并启用至少一个应用'],
    ];
    for (const viewport of [{ width: 375, height: 740 }, { width: 360, height: 480 }]) {
      for (const lang of ['zh', 'en', 'ja', 'ru']) {
        const { page, host, button, errors } = await dashboard(lang, { viewport });
        for (const [dialog, failure] of failures) {
          const name = `${dialog} ${lang} ${viewport.width}x${viewport.height}`;
          host.state.connectFailure = failure;
          await button.click();
          await page.locator(`[data-test="${dialog}"]`).waitFor();
          // The dialog grows in; measure once it stands.
          await page.waitForFunction((sel) => {
            for (let a = document.querySelector(sel); a; a = a.parentElement) {
              if (getComputedStyle(a).opacity !== '1' || getComputedStyle(a).transform !== 'none') return false;
            }
            return true;
          }, `[data-test="${dialog}"]`);
          await page.screenshot({ path: join(OUTPUT, 'screenshots', `${dialog}-${lang}-${viewport.width}x${viewport.height}.png`) });
          assert.deepEqual(await textProblems(page, `[data-test="${dialog}"]`), [], name);
          assert.deepEqual(await buttonsOutside(page, `[data-test="${dialog}"]`, '.n-dialog__action button'), [], name);
          await page.keyboard.press('Escape');
          await page.locator(`[data-test="${dialog}"]`).waitFor({ state: 'detached' });
          await waitForState(page, 'idle');
        }
        assert.deepEqual(errors, []);
        await page.close();
      }
    }
  });

  it('a long address and place stay inside the selected IP card, clear of its button, at 360x480', async () => {
    const first = { proxy_address: '2001:0db8:85a3:0000:0000:8a2e:0370:7334', city: 'Llanfairpwllgwyngyllgogerychwyrndrobwll' };
    for (const lang of ['zh', 'en', 'ja', 'ru']) {
      const { page, errors } = await dashboard(lang, { first, viewport: { width: 360, height: 480 } });
      const card = page.locator('[data-test="selected-ip"]');
      await card.scrollIntoViewIfNeeded();
      assert.deepEqual(await flagsDrawn(page, '[data-test="selected-ip"]', ['US']), [], lang);
      await page.screenshot({ path: join(OUTPUT, 'screenshots', `dashboard-long-address-${lang}-360x480.png`) });
      // A long value may wrap anywhere; it must not run out of the card or under the button.
      const problems = (await textProblems(page, '[data-test="selected-ip"]')).filter((p) => !p.includes('is squeezed'));
      assert.deepEqual(problems, [], lang);
      const overlaps = await page.evaluate(() => {
        const button = document.querySelector('[data-test="selected-ip"] [data-test="renew"]').getBoundingClientRect();
        return [...document.querySelectorAll('[data-test="selected-ip"] .dash__card-body > *')]
          .filter((el) => el.getBoundingClientRect().right > button.left)
          .map((el) => el.textContent);
      });
      assert.deepEqual(overlaps, [], lang);
      // The date wraps as one piece, never at its hyphens.
      const date = page.locator('[data-test="expiry-date"]');
      assert.equal(await date.evaluate((el) => el.getClientRects().length), 1, lang);
      assert.match(await date.textContent(), /^\d{4}-\d{2}-\d{2}$/, lang);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  it('saves a screenshot of the connected dashboard in each language', async () => {
    for (const lang of ['zh', 'en', 'ja', 'ru']) {
      const { page, button, errors } = await dashboard(lang);
      await button.click();
      await waitForState(page, 'connected');
      await waitForTraffic(page);
      const file = join(OUTPUT, 'screenshots', `dashboard-${lang}.png`);
      await page.screenshot({ path: file });
      console.log(`screenshot: ${file}`);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
});
