import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startHarness, OUTPUT, waitUntil } from './support/harness.mjs';
import { flagsDrawn } from './support/layout.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const messages = Object.fromEntries(
  await Promise.all(['zh', 'en'].map(async (l) => [l, JSON.parse(await readFile(new URL(`../../src/i18n/messages/${l}.json`, import.meta.url), 'utf8'))])),
);
let accounts = 0;
async function shopPage(lang = '', options = {}) {
  const account = h.service.addAccount({ username: `shopper${++accounts}` });
  const token = h.service.issueToken(account.id);
  const prefix = lang ? `/${lang}` : '';
  const opened = await h.open(`/quenlark/index.html${lang ? `?lang=${lang}` : ''}#${prefix}/shop?access_token=${token}`, options);
  await opened.page.locator('[data-page="shop"] [data-country]').first().waitFor();
  return { ...opened, account };
}

function ordersOf(account) {
  return [...h.service.state.orders.values()].filter((o) => o.userId === account.id);
}

async function pay(page) {
  await page.locator('[data-test="pay"]:not([disabled])').click();
}

describe('shop', () => {
  it('orders the chosen city, bandwidth and period and pays through the payment window', async () => {
    h.service.state.shop.showType = 'page';
    const { page, host, account, errors } = await shopPage();
    await page.click('[data-country="jp"]');
    await page.click('[data-region="jp:Tokyo"]');
    await page.click('[data-bandwidth="20"]');
    await page.click('[data-period="90"]');
    // (15.00 + 6.00 more for 20M) x 3 months.
    await page.locator('[data-test="pay"]', { hasText: '支付 $63' }).waitFor();
    await pay(page);

    await waitUntil(() => host.state.paymentWindows.size === 1, () => JSON.stringify(host.calls.map((c) => c.channel)));
    const [order] = ordersOf(account);
    assert.deepEqual(order.items.choose_params, [{ country: 'jp', city: 'Tokyo', count: 1, bandwidth_speed: 20 }]);
    assert.equal(order.items.period, 90);
    assert.equal(order.items.payment_type, 'external_only');
    assert.equal(order.items.external_payment_type, 'alipay');
    assert.equal(order.items.business_name, 'AI');
    assert.equal(order.items.proxy_type, 'res');
    assert.equal(order.items.protocol, 'http/socks5');
    assert.equal(order.items.chain_type, '');
    assert.deepEqual(host.calls.find((c) => c.channel === 'app:openPaymentWindow').args, [order.id, `https://pay.example.test/checkout?order=${order.id}`]);
    await page.locator('[data-test="window-waiting"]').waitFor();

    // The user closes the window; the page offers to reopen it and keeps polling.
    host.state.paymentWindows.delete(order.id);
    await page.evaluate((id) => window.__quenlarkEmit('app:paymentWindowClosed', [id]), order.id);
    await page.locator('[data-test="open-window"]', { hasText: '重新打开支付页面' }).waitFor();

    await fetch(`${h.serviceBase}/__test/pay`, { method: 'POST', body: JSON.stringify({ orderId: order.id }) });
    await page.waitForURL(/#\/my-ip$/, { timeout: 15000 });
    assert.deepEqual(host.calls.find((c) => c.channel === 'app:closePaymentWindow')?.args, [order.id]);
    assert.equal(await page.locator('[data-test="payment-view"]').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a QR answer draws the code without opening a window', async () => {
    h.service.state.shop.showType = 'qrcode';
    try {
      const { page, host, errors } = await shopPage();
      await page.click('[data-country="hk"]');
      await pay(page);
      await page.locator('[data-test="qr-image"]').waitFor();
      assert.match(await page.getAttribute('[data-test="qr-image"]', 'src'), /^data:image\/png;base64,/);
      await page.getByText('请于 30:00 内使用支付宝扫码完成支付').or(page.getByText('请于 29:5')).first().waitFor();
      assert.ok(!host.channels().includes('app:openPaymentWindow'));
      await page.click('[data-test="payment-back"]');
      await page.locator('[data-test="payment-view"]').waitFor({ state: 'detached' });
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      h.service.state.shop.showType = 'page';
    }
  });

  it('a smart-choice order sends a real city with stock', async () => {
    const { page, account, host } = await shopPage();
    await page.click('[data-country="us"]');
    assert.equal(await page.getAttribute('[data-region="us:__random__"]', 'class').then((c) => c.includes('is-selected')), true);
    assert.equal(await page.isDisabled('[data-region="us:Los Angeles"]'), true);
    await pay(page);
    await waitUntil(() => host.state.paymentWindows.size === 1, () => 'no payment window');
    const [order] = ordersOf(account);
    assert.ok(['New York', 'Seattle'].includes(order.items.choose_params[0].city), order.items.choose_params[0].city);
    await page.close();
  });

  it('an inventory shortage answer opens the inventory dialog and leaves no payment view', async () => {
    const { page } = await shopPage();
    await page.click('[data-country="jp"]');
    await page.click('[data-region="jp:Tokyo"]');
    h.service.state.shop.orderError = { code: 2125, message: '库存不足: Tokyo(0)' };
    await pay(page);
    await page.getByText('日本 东京 剩余 0 个').waitFor();
    assert.equal(await page.locator('[data-test="payment-view"]').count(), 0);
    await page.close();
  });

  for (const [showType, lang] of [['qrcode', 'zh'], ['page', 'en']]) {
    it(`${lang}: the ${showType} view's "联系我们" opens the payment support entry, and says when it cannot`, async () => {
      h.service.state.shop.showType = showType;
      try {
        const { page, host, errors } = await shopPage(lang === 'zh' ? '' : lang);
        await page.click('[data-country="hk"]');
        await pay(page);
        await page.click('[data-test="payment-view"] [data-test="contact-us"]');
        await waitUntil(() => host.channels().includes('app:openExternal'), () => JSON.stringify(host.channels()));
        const support = new URL(host.calls.find((c) => c.channel === 'app:openExternal').args[0]);
        assert.equal(support.searchParams.get('support_entry'), 'payment');
        host.state.openExternalFailure = 'NATIVE_UNSUPPORTED';
        await page.click('[data-test="payment-view"] [data-test="contact-us"]');
        await page.locator('.n-message', { hasText: messages[lang]['无法打开官网，请通过邮件联系我们。'] }).waitFor();
        assert.deepEqual(errors, []);
        await page.close();
      } finally {
        h.service.state.shop.showType = 'page';
      }
    });
  }

  it('offers wallet payment in the source flavour only', async () => {
    for (const [appProtocol, shown] of [['quenlark', 0], ['quenlark-source', 1]]) {
      const { page, host } = await shopPage('', { host: { appProtocol } });
      await page.click('[data-country="hk"]');
      await waitUntil(() => host.channels().includes('app:getAppProtocol'), () => 'protocol never asked');
      if (shown) await page.locator('[data-test="wallet-pay"]', { hasText: '钱包支付（余额 $0）' }).waitFor();
      assert.equal(await page.locator('[data-test="wallet-pay"]').count(), shown, appProtocol);
      await page.close();
    }
  });

  it('leaving the shop closes the payment view', async () => {
    const { page } = await shopPage();
    await page.click('[data-country="hk"]');
    await pay(page);
    await page.locator('[data-test="payment-window"]').waitFor();
    await page.evaluate(() => (location.hash = '#/accelerator'));
    await page.locator('[data-page="加速器"]').waitFor();
    // The shop is kept alive; coming back must not find the old view.
    await page.evaluate(() => (location.hash = '#/shop'));
    await page.locator('[data-page="shop"]').waitFor();
    assert.equal(await page.locator('[data-test="payment-view"]').count(), 0);
    await page.close();
  });

  it('a failed price list offers a retry that loads both lists again', async () => {
    h.service.state.overrides.set('/api/users/static/bandwidth/price/list', { status: 200, body: { code: 1, message: 'down', data: null } });
    const account = h.service.addAccount({ username: `shopper${++accounts}` });
    const { page } = await h.open(`/quenlark/index.html#/shop?access_token=${h.service.issueToken(account.id)}`);
    await page.locator('[data-test="load-failed"]', { hasText: '价格加载失败，请重试' }).waitFor();
    h.service.state.overrides.delete('/api/users/static/bandwidth/price/list');
    await page.click('[data-test="reload"]');
    await page.locator('[data-country="jp"]').waitFor();
    await page.close();
  });

  it('rows of the wrong shape in the price lists are passed over, the others still sell', async () => {
    const { regions, bandwidths } = h.service.state.shop;
    h.service.state.shop.regions = [null, 'US', { country_code: null, city: 'Nowhere', price: 900 }, { country_code: 7, city: 3, price: 900, show_bandwidth: true }, ...regions];
    h.service.state.shop.bandwidths = [null, 5, ...bandwidths];
    try {
      const { page, errors } = await shopPage();
      await page.click('[data-country="jp"]');
      await page.click('[data-region="jp:Tokyo"]');
      await page.click('[data-period="90"]');
      await page.locator('[data-test="pay"]', { hasText: '支付 $45' }).waitFor();
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      Object.assign(h.service.state.shop, { regions, bandwidths });
    }
  });

  it('saves a screenshot of the shop and its QR view in each language', async () => {
    h.service.state.shop.showType = 'qrcode';
    try {
      for (const lang of ['zh', 'en', 'ja', 'ru']) {
        const { page, errors } = await shopPage(lang === 'zh' ? '' : lang);
        await page.waitForFunction((l) => document.documentElement.lang === l, lang);
        // Each country of the list shows its flag.
        assert.deepEqual(await flagsDrawn(page, '.shop__countries', ['JP', 'US']), [], lang);
        await page.click('[data-country="us"]');
        await page.click('[data-region="us:New York"]');
        await page.click('[data-period="360"]');
        let file = join(OUTPUT, 'screenshots', `shop-${lang}.png`);
        await page.screenshot({ path: file });
        console.log(`screenshot: ${file}`);
        await pay(page);
        await page.locator('[data-test="qr-image"]').waitFor();
        file = join(OUTPUT, 'screenshots', `shop-qr-${lang}.png`);
        await page.screenshot({ path: file });
        console.log(`screenshot: ${file}`);
        assert.deepEqual(errors, []);
        await page.close();
      }
    } finally {
      h.service.state.shop.showType = 'page';
    }
  });
});
