// The purchased-IPs page against the stand-in service and a fake native host.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { unzipSync, strFromU8 } from 'fflate';
import { startHarness, OUTPUT, waitUntil, routeAddress } from './support/harness.mjs';
import { buttonsOutside, flagsDrawn, textProblems } from './support/layout.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const route = routeAddress;
const messages = Object.fromEntries(
  await Promise.all(['zh', 'en', 'ja', 'ru'].map(async (l) => [l, JSON.parse(await readFile(new URL(`../../src/i18n/messages/${l}.json`, import.meta.url), 'utf8'))])),
);
// A service time (UTC, no zone) some days from now.
const inDays = (days) => new Date(Date.now() + days * 86400_000).toISOString().slice(0, 19).replace('T', ' ');
let accounts = 0;
function accountWithIps(n = 2) {
  const account = h.service.addAccount({ username: `buyer${++accounts}` });
  const ips = [];
  for (let i = 0; i < n; i += 1) ips.push(h.service.addStaticIp(account.id, i === 0 ? { country: 'JP', city: 'Tokyo', bandwidth_speed: 20 } : {}));
  return { account, ips, token: h.service.issueToken(account.id) };
}

describe('purchased IPs', () => {
  for (const lang of ['zh', 'en', 'ja', 'ru']) {
    it(`${lang}: lists the bought IPs with the shop's place names, and every text fits`, async () => {
      const { ips, token } = accountWithIps();
      const { page, errors } = await h.open(route(lang, `/my-ip?access_token=${token}`), { viewport: { width: 375, height: 740 } });
      await page.locator(`[data-ip="${ips[1].id}"]`).waitFor();
      const place = await page.locator(`[data-ip="${ips[0].id}"] .ip__place`).innerText();
      assert.equal(place, { zh: '日本 · 东京', en: 'Japan · Tokyo', ja: '日本 · 東京', ru: 'Япония · Токио' }[lang]);
      // Each card shows its country's flag, not its code.
      assert.deepEqual(await flagsDrawn(page, `[data-ip="${ips[0].id}"]`, ['JP']), []);
      assert.deepEqual(await flagsDrawn(page, `[data-ip="${ips[1].id}"]`, ['US']), []);
      await page.screenshot({ path: join(OUTPUT, 'screenshots', `my-ip-${lang}.png`) });
      assert.deepEqual(await textProblems(page, '[data-page="my-ip"]'), []);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  for (const lang of ['zh', 'en', 'ja', 'ru']) {
    it(`${lang}: at 360x480 every card's actions stay inside the card`, async () => {
      const { ips, token } = accountWithIps();
      ips[0].remark = 'office line for the research team';
      const { page, errors } = await h.open(route(lang, `/my-ip?access_token=${token}`), { viewport: { width: 360, height: 480 } });
      await page.locator(`[data-ip="${ips[1].id}"] [data-test="auto-renew"]`).waitFor();
      await page.click(`[data-ip="${ips[0].id}"] .ip__check`);
      await page.locator('[data-test="batch"]').waitFor();
      await page.screenshot({ path: join(OUTPUT, 'screenshots', `my-ip-actions-${lang}.png`) });
      assert.deepEqual(await textProblems(page, '[data-page="my-ip"]'), []);
      for (const ip of ips) assert.deepEqual(await buttonsOutside(page, `[data-ip="${ip.id}"]`, 'button'), [], `${lang} ${ip.id}`);
      assert.deepEqual(await buttonsOutside(page, '[data-test="batch"]', 'button'), [], lang);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  for (const lang of ['en', 'ja', 'ru']) {
    it(`${lang}: at 360x480 the upgrade, fault, question and remark dialogs fit`, async () => {
      const account = h.service.addAccount({ username: `dialogs${++accounts}` });
      const slow = h.service.addStaticIp(account.id, { bandwidth_speed: 10 });
      const top = h.service.addStaticIp(account.id, { bandwidth_speed: 20 });
      h.service.state.lineChecks.set(slow.id, { code: 5001, message: 'timeout' });
      const { page, errors } = await h.open(route(lang, `/my-ip?access_token=${h.service.issueToken(account.id)}`), { viewport: { width: 360, height: 480 } });
      const fits = async (dialog) => {
        const box = `[data-test="${dialog}"]`;
        await page.locator(box).waitFor();
        assert.deepEqual(await textProblems(page, box), [], `${lang} ${dialog}`);
        assert.deepEqual(await buttonsOutside(page, box, 'button'), [], `${lang} ${dialog}`);
        await page.keyboard.press('Escape');
        await page.locator(box).waitFor({ state: 'detached' });
      };
      await page.click(`[data-ip="${slow.id}"] [data-test="upgrade-open"]`);
      await page.locator('[data-test="upgrade"] [data-test="pay"]').waitFor();
      await fits('upgrade');
      await page.click(`[data-ip="${top.id}"] [data-test="bandwidth"]`);
      await fits('upgrade');
      await page.click(`[data-ip="${slow.id}"] [data-test="test"]`);
      await fits('fault');
      await page.click(`[data-ip="${top.id}"] [data-test="auto-renew"]`);
      await fits('ask');
      await page.click(`[data-ip="${top.id}"] [data-test="remark"]`);
      await fits('remark-dialog');
      await page.click(`[data-ip="${top.id}"] [data-test="qr"]`);
      await page.locator('[data-test="qr-dialog"] [data-protocol="socks5"] img').waitFor();
      assert.equal(await page.locator('[data-test="qr-dialog"] figure').count(), 2);
      await fits('qr-dialog');
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  for (const lang of ['zh', 'en', 'ja', 'ru']) {
    it(`${lang}: the expiry search lists the IPs expiring within the chosen days, and fits 375x740 and 360x480`, async () => {
      const account = h.service.addAccount({ username: `expiry${++accounts}` });
      const early = h.service.addStaticIp(account.id, { expire_time: '2030-01-01 12:00:00' });
      const inside = h.service.addStaticIp(account.id, { expire_time: '2030-01-15 12:00:00' });
      const late = h.service.addStaticIp(account.id, { expire_time: '2030-03-01 00:00:00' });
      const token = h.service.issueToken(account.id);
      const { page, errors } = await h.open(route(lang, `/my-ip?access_token=${token}`), { viewport: { width: 375, height: 740 } });
      await page.locator(`[data-ip="${late.id}"]`).waitFor();
      await page.click('.myip__field');
      await page.locator('.n-base-select-option', { hasText: messages[lang]['过期时间'] }).click();
      await page.fill('[data-test="expiry-from"] input', '2030-01-10');
      await page.keyboard.press('Enter');
      await page.fill('[data-test="expiry-to"] input', '2030-01-31');
      await page.keyboard.press('Enter');
      await page.locator(`[data-ip="${early.id}"]`).waitFor({ state: 'detached' });
      await page.locator(`[data-ip="${late.id}"]`).waitFor({ state: 'detached' });
      await page.locator(`[data-ip="${inside.id}"]`).waitFor();
      const noPanel = () => page.waitForFunction(() => !document.querySelector('.n-date-panel'));
      await page.keyboard.press('Escape');
      await noPanel();
      for (const size of [{ width: 375, height: 740 }, { width: 360, height: 480 }]) {
        await page.setViewportSize(size);
        await page.click('[data-test="expiry-to"] input');
        const panel = page.locator('.n-date-panel');
        await panel.waitFor();
        const box = await panel.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= size.width, `${lang} ${size.width}: panel ${JSON.stringify(box)}`);
        await page.screenshot({ path: join(OUTPUT, 'screenshots', `my-ip-expiry-${lang}-${size.width}x${size.height}.png`) });
        await page.keyboard.press('Escape');
        await noPanel();
        assert.deepEqual(await textProblems(page, '[data-page="my-ip"]'), [], `${lang} ${size.width}`);
      }
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  it(`the route's "proxy_status" sets the filter both ways; an empty list says what the filter found`, async () => {
    const account = h.service.addAccount({ username: `status${++accounts}` });
    const soon = h.service.addStaticIp(account.id, { expire_time: inDays(3) });
    const later = h.service.addStaticIp(account.id);
    const token = h.service.issueToken(account.id);
    const { page, errors } = await h.open(route('zh', `/my-ip?proxy_status=2&access_token=${token}`));
    await page.locator(`[data-ip="${soon.id}"]`).waitFor();
    assert.equal(await page.getAttribute('[data-test="filter-expiring"]', 'aria-selected'), 'true');
    assert.equal(await page.locator(`[data-ip="${later.id}"]`).count(), 0);
    await page.evaluate(() => (location.hash = '#/my-ip'));
    await page.locator(`[data-ip="${later.id}"]`).waitFor();
    assert.equal(await page.getAttribute('[data-test="filter-all"]', 'aria-selected'), 'true');
    await page.evaluate(() => (location.hash = '#/my-ip?proxy_status=2'));
    await page.locator(`[data-ip="${later.id}"]`).waitFor({ state: 'detached' });
    assert.equal(await page.getAttribute('[data-test="filter-expiring"]', 'aria-selected'), 'true');

    // A search that finds nothing under "全部" does not speak of expiring IPs, and the other way round.
    await page.click('[data-test="filter-all"]');
    await page.locator(`[data-ip="${later.id}"]`).waitFor();
    await page.fill('[data-test="search"] input', 'no-such-order');
    await page.press('[data-test="search"] input', 'Enter');
    await page.locator('[data-test="empty-unmatched"]', { hasText: '没有符合条件的专线' }).waitFor();
    assert.equal(await page.locator('[data-test="empty-expiring"], [data-test="empty-purchase"]').count(), 0);
    await page.click('[data-test="filter-expiring"]');
    await page.locator('[data-test="empty-expiring"]', { hasText: '暂无即将过期专线' }).waitFor();
    assert.equal(await page.locator('[data-test="empty-unmatched"]').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("each press of the dashboard's renew opens the renewal once, also again for the same IP", async () => {
    const { ips, token } = accountWithIps(1);
    const { page, errors } = await h.open(route('zh', `/accelerator?access_token=${token}`));
    for (let round = 1; round <= 2; round += 1) {
      await page.locator('[data-test="selected-ip"]').waitFor();
      await page.click('[data-test="renew"]');
      await page.locator('[data-test="renewal"]').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('[data-test="renewal"]').waitFor({ state: 'detached' });
      // Loads of the same navigation do not open it again.
      const loads = h.service.state.log.filter((l) => l.path === '/api/users/static/res/list').length;
      await page.click('[data-test="refresh"]');
      await waitUntil(() => h.service.state.log.filter((l) => l.path === '/api/users/static/res/list').length > loads);
      await page.locator(`[data-ip="${ips[0].id}"]`).waitFor();
      assert.equal(await page.locator('[data-test="renewal"]').count(), 0, `round ${round}`);
      await page.click('[data-test="back"]');
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('tests the selected lines, puts the faulty one first, and asks for its replacement', async () => {
    const { ips, token } = accountWithIps(3);
    h.service.state.lineChecks.set(ips[2].id, { code: 5001, message: '专线连接超时' });
    const { page, errors } = await h.open(route('zh', `/my-ip?access_token=${token}`));
    await page.locator(`[data-ip="${ips[2].id}"]`).waitFor();
    for (const ip of ips) await page.click(`[data-ip="${ip.id}"] .ip__check`);
    await page.click('[data-test="batch-test"]');
    await page.locator('.n-message', { hasText: '专线连接超时' }).waitFor();
    await page.locator(`[data-ip="${ips[1].id}"] [data-test="test"][title="正常"]`).waitFor();
    await waitUntil(async () => (await page.locator('.ip').first().getAttribute('data-ip')) === ips[2].id);
    assert.equal(await page.locator(`[data-ip="${ips[2].id}"] [data-test="test"]`).getAttribute('title'), '故障');
    // A faulty line's icon opens the fault dialog instead of testing again.
    await page.click(`[data-ip="${ips[2].id}"] [data-test="test"]`);
    await page.click('[data-test="fault-replace"]');
    await page.locator('[data-test="replaced"]', { hasText: '请等待人工部署！' }).waitFor();
    await page.click('[data-test="replaced-ok"]');
    assert.equal(ips[2].order_status, 'changing');
    await page.locator(`[data-ip="${ips[2].id}"] [data-test="test"][title="更换中..."]`).waitFor();
    // A single test of a working line reports the country and address the service saw.
    const passed = page.locator('.n-message', { hasText: `检测成功：JP/${ips[0].proxy_address}` });
    const before = await passed.count();
    await page.click(`[data-ip="${ips[0].id}"] [data-test="test"]`);
    await waitUntil(async () => (await passed.count()) > before, () => 'no toast for the single test');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('automatic renewal asks first until told not to, and remarks are kept', async () => {
    const { ips, token } = accountWithIps(2);
    const { page, errors } = await h.open(route('zh', `/my-ip?access_token=${token}`));
    const toggle = (ip) => page.click(`[data-ip="${ip.id}"] [data-test="auto-renew"]`);
    await page.locator(`[data-ip="${ips[1].id}"] [data-test="auto-renew"]`).waitFor();
    await toggle(ips[0]);
    await page.locator('[data-test="ask"]', { hasText: '是否自动续费？' }).waitFor();
    await page.click('[data-test="ask-cancel"]');
    await page.locator('[data-test="ask"]').waitFor({ state: 'detached' });
    assert.equal(ips[0].auto_rebuy, 'inactive');
    await toggle(ips[0]);
    await page.click('[data-test="ask-silence"]');
    await waitUntil(() => ips[0].auto_rebuy === 'active');
    await page.locator(`[data-ip="${ips[0].id}"] [data-test="auto-renew"].n-switch--active`).waitFor();
    // Told not to ask, the next switch goes straight to the service.
    await toggle(ips[1]);
    await waitUntil(() => ips[1].auto_rebuy === 'active');
    assert.equal(await page.locator('[data-test="ask"]').count(), 0);

    await page.click(`[data-ip="${ips[1].id}"] [data-test="remark"]`);
    await page.fill('[data-test="remark-input"] textarea', 'for the Tokyo team');
    await page.click('[data-test="remark-save"]');
    await page.locator(`[data-ip="${ips[1].id}"] [data-test="remark-text"]`, { hasText: 'for the Tokyo team' }).waitFor();
    assert.equal(ips[1].remark, 'for the Tokyo team');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('upgrades a bandwidth through the checkout; at the top it offers sales instead', async () => {
    h.service.state.shop.showType = 'page';
    const account = h.service.addAccount({ username: `upgrade${++accounts}` });
    const slow = h.service.addStaticIp(account.id, { bandwidth_speed: 10 });
    const top = h.service.addStaticIp(account.id, { bandwidth_speed: 20 });
    const token = h.service.issueToken(account.id);
    const { page, host, errors } = await h.open(route('zh', `/my-ip?access_token=${token}`));
    await page.locator(`[data-ip="${top.id}"] [data-test="upgrade-open"][disabled]`).waitFor();
    assert.equal(await page.locator(`[data-ip="${top.id}"] [data-test="upgrade-open"]`).getAttribute('title'), '已是最高带宽套餐');
    await page.click(`[data-ip="${top.id}"] [data-test="bandwidth"]`);
    await page.locator('[data-test="upgrade-top"] [data-test="contact-sales"]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[data-test="upgrade"]').waitFor({ state: 'detached' });

    await page.click(`[data-ip="${slow.id}"] [data-test="upgrade-open"]`);
    // 0.50 per Mbps above 10.
    await page.locator('[data-test="upgrade"] [data-bandwidth="20"]', { hasText: '$5' }).waitFor();
    await page.locator('[data-test="upgrade"] [data-test="pay"]:not([disabled])').click();
    await waitUntil(() => host.state.paymentWindows.size === 1, () => JSON.stringify(host.channels()));
    const order = [...h.service.state.orders.values()].find((o) => o.userId === account.id && o.upgrade);
    assert.equal(order.items.id, slow.id);
    assert.equal(order.items.bandwidth_speed, 20);
    assert.equal(order.items.chain_type, '');
    await fetch(`${h.serviceBase}/__test/pay`, { method: 'POST', body: JSON.stringify({ orderId: order.id }) });
    await page.locator('[data-test="upgrade"]').waitFor({ state: 'detached' });
    await page.locator(`[data-ip="${slow.id}"] [data-test="bandwidth"]`, { hasText: '20 Mbps' }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('records of the wrong shape in the list are passed over, the others still show', async () => {
    const { ips, token } = accountWithIps(1);
    const path = '/api/users/static/res/list';
    h.service.state.overrides.set(path, { status: 200, body: { code: 0, message: 'success', data: { records: [null, 'x', 7, ips[0]], total: 4 } } });
    try {
      const { page, errors } = await h.open(route('zh', `/my-ip?access_token=${token}`));
      await page.locator(`[data-ip="${ips[0].id}"]`).waitFor();
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      h.service.state.overrides.delete(path);
    }
  });

  // Scrolls the list to its end and returns once the page has handled the scroll and drawn.
  const scrollToEnd = (page) =>
    page.evaluate(
      () =>
        new Promise((resolve) => {
          const list = document.querySelector('.layout__content');
          list.addEventListener('scroll', () => requestAnimationFrame(() => resolve()), { once: true });
          list.scrollTop = list.scrollHeight;
        }),
    );
  const LIST = '/api/users/static/res/list';
  const listCalls = () => h.service.state.log.filter((l) => l.path === LIST).length;
  const failedRefreshes = [
    ['fails', { status: 502, body: { code: 502, message: 'bad gateway', data: null } }, '请求失败'],
    ['answers a non-zero code', { status: 200, body: { code: 5000, message: '服务繁忙', data: null } }, '服务繁忙'],
  ];
  for (const [how, answer, shown] of failedRefreshes) {
    it(`while the refresh after the cached first paint ${how}, the cards give no QR code, export or selection, and scrolling adds no copies`, async () => {
      const { ips, token } = accountWithIps(25);
      const { page, errors } = await h.open(route('zh', `/my-ip?access_token=${token}`), { viewport: { width: 375, height: 740 } });
      await page.locator(`[data-ip="${ips[19].id}"] [data-test="qr"]`).waitFor();
      h.service.state.overrides.set(LIST, answer);
      try {
        const sent = listCalls();
        await page.reload();
        await page.locator('.n-message', { hasText: shown }).waitFor();
        assert.ok(listCalls() > sent);
        // The cached first page is painted, without its credentials.
        await page.locator(`[data-ip="${ips[19].id}"]`).waitFor();
        assert.equal(await page.locator('.ip').count(), 20);
        assert.equal(await page.locator('[data-test="qr"]').count(), 0);
        await page.locator(`[data-ip="${ips[0].id}"] .ip__check`).click({ force: true });
        assert.equal(await page.locator('[data-test="batch"], [data-test="batch-export"]').count(), 0);

        // With the service back, scrolling still loads nothing onto the cached page.
        h.service.state.overrides.delete(LIST);
        await scrollToEnd(page);
        await page.locator('[data-test="refresh"] svg:not(.spin)').waitFor();
        assert.equal(await page.locator('.ip').count(), 20);

        // A fresh first page brings them back, and scrolling then loads the rest once.
        await page.click('[data-test="refresh"]');
        await page.locator(`[data-ip="${ips[0].id}"] [data-test="qr"]`).waitFor();
        await page.locator(`[data-ip="${ips[0].id}"] .ip__check`).click();
        await page.locator('[data-test="batch-export"]').waitFor();
        await scrollToEnd(page);
        await page.locator(`[data-ip="${ips[24].id}"]`).waitFor();
        const shownIds = await page.locator('.ip').evaluateAll((cards) => cards.map((c) => c.dataset.ip));
        assert.deepEqual(shownIds, ips.map((ip) => ip.id));
        assert.deepEqual(errors, []);
      } finally {
        h.service.state.overrides.delete(LIST);
      }
      await page.close();
    });
  }

  // A screenshot once the dialogs and messages have finished moving in.
  async function shot(page, name) {
    await page.waitForFunction(() =>
      document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity),
    );
    await page.screenshot({ path: join(OUTPUT, 'screenshots', `${name}.png`) });
  }
  const logged = (path) => h.service.state.log.filter((l) => l.path === path).length;
  const BANDWIDTHS = '/api/users/static/bandwidth/price/list';
  const WALLET = '/api/users/wallet/info';
  const USER = '/api/users/me/info';
  const failure = { status: 502, body: { code: 502, message: 'bad gateway', data: null } };

  for (const lang of ['zh', 'en']) {
    it(`${lang}: at 360x480 a filter whose first page fails marks the old cards stale and adds no page of the new filter to them`, async () => {
      const account = h.service.addAccount({ username: `stale${++accounts}` });
      const later = [0, 1, 2].map(() => h.service.addStaticIp(account.id));
      const soon = Array.from({ length: 22 }, () => h.service.addStaticIp(account.id, { expire_time: inDays(3) }));
      const { page, errors } = await h.open(route(lang, `/my-ip?access_token=${h.service.issueToken(account.id)}`), { viewport: { width: 360, height: 480 } });
      await page.locator(`[data-ip="${soon[16].id}"] [data-test="qr"]`).waitFor();
      const ids = () => page.locator('.ip').evaluateAll((cards) => cards.map((c) => c.dataset.ip));
      const allFirst = [...later, ...soon.slice(0, 17)].map((ip) => ip.id);
      assert.deepEqual(await ids(), allFirst);

      h.service.state.overrides.set(LIST, failure);
      try {
        await page.click('[data-test="filter-expiring"]');
        await page.locator('.n-message', { hasText: messages[lang]['请求失败'] }).waitFor();
        await page.locator('[data-test="refresh"] svg:not(.spin)').waitFor();
      } finally {
        h.service.state.overrides.delete(LIST);
      }
      // With the service back, scrolling asks for nothing: the cards are not the filter's.
      const sent = listCalls();
      await scrollToEnd(page);
      await page.locator('[data-test="refresh"] svg:not(.spin)').waitFor();
      assert.equal(listCalls(), sent);
      assert.deepEqual(await ids(), allFirst);

      await page.evaluate(() => document.querySelector('.layout__content').scrollTo(0, 0));
      await page.locator('[data-test="list-failed"]', { hasText: messages[lang]['专线加载失败，请重试'] }).waitFor();
      assert.equal(await page.locator('[data-test="empty-expiring"], [data-test="empty-unmatched"]').count(), 0);
      await shot(page, `my-ip-stale-${lang}-360x480`);
      assert.deepEqual(await textProblems(page, '[data-page="my-ip"]'), [], lang);
      assert.deepEqual(await buttonsOutside(page, '[data-page="my-ip"]', '[data-test="list-retry"]'), [], lang);

      // A fresh first page replaces them, and scrolling then adds the filter's second page once.
      await page.click('[data-test="list-retry"]');
      await page.locator('[data-test="list-failed"]').waitFor({ state: 'detached' });
      await page.locator(`[data-ip="${later[0].id}"]`).waitFor({ state: 'detached' });
      assert.deepEqual(await ids(), soon.slice(0, 20).map((ip) => ip.id));
      await scrollToEnd(page);
      await page.locator(`[data-ip="${soon[21].id}"]`).waitFor();
      assert.deepEqual(await ids(), soon.map((ip) => ip.id));
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  for (const lang of ['zh', 'en']) {
    it(`${lang}: at 360x480 bandwidth options that failed to load are shown as a failure with a retry, never as the top plan`, async () => {
      const account = h.service.addAccount({ username: `options${++accounts}` });
      const slow = h.service.addStaticIp(account.id, { bandwidth_speed: 10 });
      h.service.state.overrides.set(BANDWIDTHS, failure);
      try {
        const { page, errors } = await h.open(route(lang, `/my-ip?access_token=${h.service.issueToken(account.id)}`), { viewport: { width: 360, height: 480 } });
        const open = page.locator(`[data-ip="${slow.id}"] [data-test="upgrade-open"]`);
        await open.waitFor();
        await waitUntil(() => logged(BANDWIDTHS) > 0, () => 'no bandwidth options asked');
        await page.locator(`[data-ip="${slow.id}"] [data-test="upgrade-open"]:not([disabled])`).waitFor();
        assert.notEqual(await open.getAttribute('title'), messages[lang]['已是最高带宽套餐']);
        await open.click();
        const dialog = page.locator('[data-test="upgrade"]');
        await dialog.locator('[data-test="upgrade-options-failed"]', { hasText: messages[lang]['价格加载失败，请重试'] }).waitFor();
        assert.equal(await dialog.locator('[data-test="upgrade-top"]').count(), 0);
        assert.ok(!(await dialog.innerText()).includes(messages[lang]['已是最高带宽套餐']));
        await shot(page, `my-ip-upgrade-options-failed-${lang}-360x480`);
        assert.deepEqual(await textProblems(page, '[data-test="upgrade"]'), [], lang);
        assert.deepEqual(await buttonsOutside(page, '[data-test="upgrade"]', 'button'), [], lang);

        h.service.state.overrides.delete(BANDWIDTHS);
        await dialog.locator('[data-test="upgrade-options-retry"]').click();
        await dialog.locator('[data-bandwidth="20"]', { hasText: '$5' }).waitFor();
        assert.equal(await dialog.locator('[data-test="upgrade-options-failed"]').count(), 0);
        assert.deepEqual(errors, []);
        await page.close();
      } finally {
        h.service.state.overrides.delete(BANDWIDTHS);
      }
    });
  }

  const afterPayment = [
    {
      what: 'a renewal whose wallet refresh fails',
      dialog: 'renewal',
      failing: WALLET,
      async open(page, ip) {
        await page.click(`[data-ip="${ip.id}"] [data-test="renew"]`);
        await page.locator('[data-test="renewal-amount"]', { hasText: '$30' }).waitFor();
      },
      // The address was already the list's: the retry shows in a wallet read after the service came back.
      async refreshed(page, ip, since) {
        await waitUntil(() => logged(WALLET) > since.wallet, () => 'no wallet read after the retry');
        await page.waitForURL(/#(\/en)?\/my-ip$/);
      },
    },
    {
      what: 'an upgrade whose list refresh fails',
      dialog: 'upgrade',
      failing: LIST,
      // Backs out of the payment view first: the dialog offers the retry, not a second payment.
      back: true,
      async open(page, ip) {
        await page.click(`[data-ip="${ip.id}"] [data-test="upgrade-open"]`);
        await page.locator('[data-test="upgrade"] [data-bandwidth="20"]', { hasText: '$5' }).waitFor();
      },
      refreshed: (page, ip) => page.locator(`[data-ip="${ip.id}"] [data-test="bandwidth"]`, { hasText: '20 Mbps' }).waitFor(),
    },
  ];
  for (const c of afterPayment) {
    for (const lang of ['zh', 'en']) {
      it(`${lang}: at 360x480 ${c.what} after payment says so, keeps the dialog and retries without paying again`, async () => {
        h.service.state.shop.showType = 'page';
        const account = h.service.addAccount({ username: `paid${++accounts}` });
        const ip = h.service.addStaticIp(account.id, { bandwidth_speed: 10 });
        const { page, host, errors } = await h.open(route(lang, `/my-ip?access_token=${h.service.issueToken(account.id)}`), { viewport: { width: 360, height: 480 } });
        await c.open(page, ip);
        await page.locator(`[data-test="${c.dialog}"] [data-test="pay"]:not([disabled])`).click();
        await waitUntil(() => host.state.paymentWindows.size === 1, () => JSON.stringify(host.channels()));
        const orders = () => [...h.service.state.orders.values()].filter((o) => o.userId === account.id);
        const userReads = logged(USER);
        h.service.state.overrides.set(c.failing, failure);
        try {
          await fetch(`${h.serviceBase}/__test/pay`, { method: 'POST', body: JSON.stringify({ orderId: orders()[0].id }) });
          const view = page.locator(`[data-test="${c.dialog}"] [data-test="payment-view"]`);
          await view.locator('[data-test="confirmation"]', { hasText: messages[lang]['订单已完成，但数据刷新失败。请重试，无需再次支付。'] }).waitFor();
          await view.locator('[data-test="confirm"]', { hasText: messages[lang]['重试刷新'] }).waitFor();
          await shot(page, `my-ip-${c.dialog}-refresh-failed-${lang}-360x480`);
          assert.deepEqual(await textProblems(page, '[data-test="payment-view"]'), [], lang);
          assert.deepEqual(await buttonsOutside(page, '.pay-view__card', 'button'), [], lang);

          let retry = view.locator('[data-test="confirm"]');
          if (c.back) {
            await view.locator('[data-test="payment-back"]').click();
            await view.waitFor({ state: 'detached' });
            const paid = page.locator(`[data-test="${c.dialog}"] [data-test="paid-unrefreshed"]`);
            await paid.locator('p', { hasText: messages[lang]['订单已完成，但数据刷新失败。请重试，无需再次支付。'] }).waitFor();
            await paid.locator('[data-test="retry-refresh"]', { hasText: messages[lang]['重试刷新'] }).waitFor();
            assert.equal(await page.locator(`[data-test="${c.dialog}"] [data-test="pay"], [data-test="${c.dialog}"] [data-test="wallet-pay"]`).count(), 0);
            await shot(page, `my-ip-${c.dialog}-refresh-failed-back-${lang}-360x480`);
            assert.deepEqual(await textProblems(page, `[data-test="${c.dialog}"]`), [], lang);
            assert.deepEqual(await buttonsOutside(page, `[data-test="${c.dialog}"]`, 'button'), [], lang);
            retry = paid.locator('[data-test="retry-refresh"]');
          }
          h.service.state.overrides.delete(c.failing);
          const since = { wallet: logged(WALLET) };
          await retry.click();
          await page.locator(`[data-test="${c.dialog}"]`).waitFor({ state: 'detached' });
          await c.refreshed(page, ip, since);
          // The paid order was never treated as an abandoned one, and nothing was paid twice.
          assert.equal(logged(USER), userReads);
          assert.equal(orders().length, 1);
        } finally {
          h.service.state.overrides.delete(c.failing);
        }
        assert.deepEqual(errors, []);
        await page.close();
      });
    }
  }

  it('choosing a card opens the dashboard on it', async () => {
    const { ips, token } = accountWithIps();
    const { page } = await h.open(route('zh', `/my-ip?access_token=${token}`));
    await page.click(`[data-ip="${ips[1].id}"] [data-test="choose"]`);
    await page.waitForURL(new RegExp(`#/accelerator\\?ipId=${ips[1].id}$`));
    await page.locator('[data-test="address"]', { hasText: ips[1].proxy_address }).waitFor();
    await page.close();
  });

  it("the dashboard's renew button opens the renewal, which is paid through the checkout", async () => {
    h.service.state.shop.showType = 'page';
    const { account, ips, token } = accountWithIps(1);
    const { page, host, errors } = await h.open(route('zh', `/accelerator?access_token=${token}`));
    await page.locator('[data-test="selected-ip"]').waitFor();
    await page.click('[data-test="renew"]');
    await page.locator('[data-test="renewal"]').waitFor();
    // 10.00 per 30 days; the default period is 90 days.
    await page.locator('[data-test="renewal-amount"]', { hasText: '$30' }).waitFor();
    await page.locator('[data-test="pay"]:not([disabled])').click();
    await waitUntil(() => host.state.paymentWindows.size === 1, () => JSON.stringify(host.channels()));
    const order = [...h.service.state.orders.values()].find((o) => o.userId === account.id && o.renewal);
    assert.equal(order.items.proxy_ids, ips[0].id);
    assert.equal(order.items.period, 90);
    assert.equal(order.items.proxy_type, 'res');
    assert.equal(order.items.payment_type, 'external_only');
    assert.equal(order.items.chain_type, '');
    await fetch(`${h.serviceBase}/__test/pay`, { method: 'POST', body: JSON.stringify({ orderId: order.id }) });
    await page.locator('[data-test="renewal"]').waitFor({ state: 'detached' });
    await page.waitForURL(/#\/my-ip$/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('exports the selected IPs as one line per protocol into a spreadsheet', async () => {
    const { ips, token } = accountWithIps();
    const { page } = await h.open(route('zh', `/my-ip?access_token=${token}`));
    await page.locator(`[data-ip="${ips[1].id}"]`).waitFor();
    for (const ip of ips) await page.click(`[data-ip="${ip.id}"] .ip__check`);
    await page.click('[data-test="batch-export"]');
    await page.click('[data-template="0"]');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-test="export-confirm"]')]);
    assert.equal(download.suggestedFilename(), '我的独享专线.xlsx');
    const files = unzipSync(new Uint8Array(await readFile(await download.path())));
    const text = Object.entries(files).filter(([name]) => name.startsWith('xl/')).map(([, data]) => strFromU8(data)).join('\n');
    for (const ip of ips) {
      const [http, socks] = ip.proxy_port.split('/');
      assert.ok(text.includes(`http://${ip.proxy_address}:${http}:${ip.proxy_user}:${ip.proxy_password}`), text);
      assert.ok(text.includes(`socks5h://${ip.proxy_address}:${socks}:${ip.proxy_user}:${ip.proxy_password}`), text);
    }
    await page.close();
  });

  it('after a first purchase the list waits for the IP and then opens the dashboard on it', async () => {
    h.service.state.shop.showType = 'page';
    const account = h.service.addAccount({ username: `first${++accounts}` });
    const token = h.service.issueToken(account.id);
    const { page, host } = await h.open(route('zh', `/shop?access_token=${token}`));
    await page.locator('[data-page="shop"] [data-country]').first().waitFor();
    await page.click('[data-country="jp"]');
    await page.click('[data-region="jp:Tokyo"]');
    await page.locator('[data-test="pay"]:not([disabled])').click();
    await waitUntil(() => host.state.paymentWindows.size === 1, () => JSON.stringify(host.channels()));
    const order = [...h.service.state.orders.values()].find((o) => o.userId === account.id);
    // The service lists the order as deploying first, then as ready.
    await fetch(`${h.serviceBase}/__test/pay`, { method: 'POST', body: JSON.stringify({ orderId: order.id, fields: { order_no: order.id, order_status: 'pending', proxy_address: '' } }) });
    await page.waitForURL(/#\/my-ip$/);
    await page.locator('[data-test="address"]', { hasText: '专线部署中...' }).waitFor();
    const ip = h.service.state.staticIps.get(account.id)[0];
    Object.assign(ip, { order_status: 'completed', proxy_address: '127.0.9.9' });
    await page.waitForURL(new RegExp(`#/accelerator\\?ipId=${ip.id}$`), { timeout: 15000 });
    await page.close();
  });
});
