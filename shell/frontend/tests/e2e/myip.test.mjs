// The purchased-IPs page against the stand-in service and a fake native host.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { unzipSync, strFromU8 } from 'fflate';
import { startHarness, OUTPUT, waitUntil, routeAddress } from './support/harness.mjs';
import { textProblems } from './support/layout.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const route = routeAddress;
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
      await page.screenshot({ path: join(OUTPUT, 'screenshots', `my-ip-${lang}.png`) });
      assert.deepEqual(await textProblems(page, '[data-page="my-ip"]'), []);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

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
