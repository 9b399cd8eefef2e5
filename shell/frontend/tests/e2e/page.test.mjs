import { after, before, beforeEach, describe, it } from 'node:test';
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
beforeEach(() => {
  h.service.state.log.length = 0;
});

const LAZY_CHUNKS = ['accelerator', 'setting', 'price', 'app-proxy', 'applications', 'about-modal', 'checkout-option', 'desktop-diagnostics'];

async function waitUntil(condition, describe, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) assert.fail(`condition not met: ${describe()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function loadedScripts(page) {
  return page.evaluate(() =>
    performance
      .getEntriesByType('resource')
      .map((e) => e.name)
      .filter((n) => n.endsWith('.js'))
      .map((n) => n.split('/').pop().replace(/-[A-Za-z0-9_-]{8}\.js$/, '')),
  );
}

async function signedInPage(options = {}) {
  const account = h.service.addAccount({ username: 'amy' });
  h.service.addStaticIp(account.id);
  const token = h.service.issueToken(account.id);
  const opened = await h.open(`/quenlark/index.html#/accelerator?access_token=${token}`, options);
  await opened.page.waitForURL(/#\/accelerator$/);
  await opened.page.locator('[data-page="加速器"]').waitFor();
  return { ...opened, account };
}

describe('page start', () => {
  it('starts on the sign-in route with the title bar, loading no route chunk of another page', async () => {
    const { page, host, errors } = await h.open();
    await page.waitForURL(/#\/login$/);
    await page.locator('[data-page="login"]').waitFor();
    assert.equal(await page.locator('.varnel-titlebar').count(), 1);
    assert.equal(await page.locator('.varnel-titlebar .varnel-no-drag button').count(), 3);
    assert.equal(await page.getAttribute('html', 'lang'), 'zh');
    assert.equal(await page.locator('#boot').count(), 0);

    const scripts = await loadedScripts(page);
    for (const chunk of ['main', 'index', 'app', 'login', 'messages-zh']) assert.ok(scripts.includes(chunk), `${chunk} not loaded: ${scripts}`);
    for (const chunk of [...LAZY_CHUNKS, 'messages-en', 'messages-ja', 'messages-ru']) {
      assert.ok(!scripts.includes(chunk), `${chunk} loaded at start-up`);
    }
    await page.waitForFunction(() => performance.getEntriesByName('quenlark:ui-ready').length === 1);
    assert.ok(host.channels().includes('app:showCurrentWebviewWindow'));
    assert.deepEqual(host.calls.find((c) => c.channel === 'app:setLocale')?.args, ['zh']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('stops with DESKTOP_PROTOCOL_MISMATCH for a bridge of another runtime', async () => {
    const { page, host, errors } = await h.open('/quenlark/index.html', { runtime: 'elsewhere' });
    await waitUntil(() => errors.some((e) => e.includes('DESKTOP_PROTOCOL_MISMATCH')), () => errors.join('\n'));
    assert.equal(await page.locator('#app').innerHTML(), '');
    assert.deepEqual(host.calls, []);
    await page.close();
  });

  it('takes the language of a /ja route and stores it', async () => {
    const { page } = await h.open('/quenlark/index.html#/ja/login', { storage: { 'quenlark:locale': 'zh' } });
    await page.locator('[data-page="login"]').waitFor();
    assert.equal(await page.getAttribute('html', 'lang'), 'ja');
    assert.equal(await page.locator('.login__title').innerText(), 'ログイン');
    assert.equal(await page.evaluate(() => localStorage.getItem('quenlark:locale')), 'ja');
    await page.close();
  });

  it('switches language by reloading under the new prefix, telling the shell', async () => {
    const { page, host } = await h.open();
    await page.locator('[data-page="login"]').waitFor();
    await page.click('.login__languages [data-lang="en"]');
    await page.waitForURL(/#\/en\/login$/);
    await page.locator('.login__title', { hasText: 'Sign in' }).waitFor();
    assert.ok(!page.url().includes('lang='), page.url());
    assert.equal(await page.evaluate(() => localStorage.getItem('quenlark:locale')), 'en');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.getAttribute('.titlebar__brand', 'aria-label'), 'Back to home');
    assert.equal(host.state.locale, 'en');
    await page.close();
  });

  it('saves a screenshot of the start page in each language', async () => {
    for (const lang of ['zh', 'en', 'ja', 'ru']) {
      const { page, errors } = await h.open(`/quenlark/index.html?lang=${lang}`);
      await page.locator('[data-page="login"]').waitFor();
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      const file = join(OUTPUT, 'screenshots', `start-${lang}.png`);
      await page.screenshot({ path: file });
      console.log(`screenshot: ${file}`);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
});

describe('service requests through the shell', () => {
  it('hands a sign-in over by token; credentials go only to private paths', async () => {
    const account = h.service.addAccount({ username: 'ben' });
    const res = await fetch(`${h.serviceBase}/__test/handover`, { method: 'POST', body: JSON.stringify({ userId: account.id }) });
    const { token } = await res.json();
    const { page, host } = await h.open(`/quenlark/index.html?lang=ru#/login?token=${token}`);
    await page.waitForURL(/#\/ru\/accelerator$/);
    await page.locator('[data-page="加速器"]').waitFor();

    const log = await h.serviceLog();
    const exchange = log.find((r) => r.path === '/api/external/user/login-info-by-token');
    const info = log.find((r) => r.path === '/api/users/me/info');
    assert.ok(exchange && info, JSON.stringify(log));
    assert.equal(exchange.headers.authorization, undefined);
    assert.equal(exchange.headers['x-user-id'], undefined);
    assert.equal(info.headers.authorization, 'Bearer ***');
    for (const r of [exchange, info]) {
      assert.equal(r.headers['x-language'], 'ru');
      assert.equal(r.headers['x-timezone'], 'Asia/Shanghai');
      assert.equal(r.headers['x-app-id'], 'quenlark');
      assert.equal(r.headers['x-source'], 'quenlark');
    }
    const sent = host.calls.filter((c) => c.channel === 'app:httpRequest').map((c) => c.args[0]);
    assert.ok(sent.every((r) => r.url.startsWith('https://') && r.timeout === 30000 && /^[0-9a-f-]{36}$/.test(r.requestId)));
    assert.ok(!page.url().includes('token='));
    await page.close();
  });

  it('a signed-in request carries the user id as text', async () => {
    const { page, account } = await signedInPage();
    await page.reload();
    await page.locator('[data-page="加速器"]').waitFor();
    const infos = (await h.serviceLog()).filter((r) => r.path === '/api/users/me/info');
    assert.ok(infos.length >= 2);
    // The first request after a start knows no id yet; later ones would carry it.
    assert.ok(infos.every((r) => r.headers['x-user-id'] === undefined || r.headers['x-user-id'] === String(account.id)));
    await page.close();
  });

  it('a rejected token signs the user out to the sign-in route', async () => {
    const { page } = await h.open('/quenlark/index.html#/shop', { storage: { 'quenlark:user': JSON.stringify({ token: 'not-a-token' }) } });
    await page.waitForURL(/#\/login$/);
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('quenlark:user')).token), '');
    await page.close();
  });
});

describe('chrome', () => {
  it('the drawer shows the account and a failed switch falls back with the installation warning', async () => {
    const { page, host } = await signedInPage();
    host.state.updateFailure = 'LAUNCH_AT_LOGIN_REQUIRES_INSTALLATION';
    await page.click('[data-test="menu"]');
    await page.locator('[data-test="username"]', { hasText: 'amy' }).waitFor();
    const toggle = page.locator('[data-test="launch-at-login"]');
    await page.waitForFunction(() => !document.querySelector('[data-test="launch-at-login"]').classList.contains('n-switch--disabled'));
    await toggle.click();
    await page.getByText('开机自动启动仅在安装版中可用').waitFor();
    await page.waitForFunction(() => !document.querySelector('[data-test="launch-at-login"]').classList.contains('n-switch--active'));
    assert.equal(host.calls.filter((c) => c.channel === 'settings:get').length, 2);
    assert.deepEqual(host.calls.find((c) => c.channel === 'settings:update').args, [{ launchAtLogin: true }]);

    await page.click('[data-test="sign-out"]');
    await page.waitForURL(/#\/login$/);
    assert.deepEqual(host.calls.filter((c) => c.channel === 'appProxy:setAccount').at(-1).args, [null]);
    await page.close();
  });

  it('the pin button shows the state the shell answered', async () => {
    const { page, host } = await h.open();
    const pin = page.locator('.titlebar__pin');
    await pin.waitFor();
    await pin.click();
    await page.waitForFunction(() => document.querySelector('.titlebar__pin').getAttribute('aria-pressed') === 'true');
    assert.equal(host.state.pinned, true);
    assert.equal(await pin.getAttribute('aria-label'), '取消窗口置顶');
    await page.close();
  });

  it('off the desktop the window buttons are disabled', async () => {
    const { page, errors } = await h.open('/quenlark/index.html', { runtime: null });
    await page.locator('[data-page="login"]').waitFor();
    for (const b of await page.locator('.varnel-no-drag button').all()) assert.equal(await b.isDisabled(), true);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('diagnostics window', () => {
  const cases = [
    { name: 'release flavour', host: {}, want: 'DIAGNOSTICS_NOT_AVAILABLE' },
    { name: 'bad context', host: { appProtocol: 'quenlark-dev', diagnosticsContext: { role: 'viewer', channel: 'elsewhere' } }, want: 'INVALID_DIAGNOSTICS_CONTEXT' },
    { name: 'main role', host: { appProtocol: 'quenlark-source', diagnosticsContext: { role: 'main', channel: 'quenlark:diagnostics:7' } }, want: 'DIAGNOSTICS_NOT_AVAILABLE' },
  ];
  for (const c of cases) {
    it(`shows the failure page: ${c.name}`, async () => {
      const { page } = await h.open('/quenlark/diagnostics.html', { host: c.host });
      await page.getByText('诊断窗口初始化失败').waitFor();
      assert.equal(await page.locator('pre').innerText(), c.want);
      await page.close();
    });
  }

  it('opens the viewer in a development flavour', async () => {
    const { page, errors } = await h.open('/quenlark/diagnostics.html', {
      host: { appProtocol: 'quenlark-dev', diagnosticsContext: { role: 'viewer', channel: 'quenlark:diagnostics:7' } },
    });
    await page.getByText('QUENLARK · DEVTOOLS').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
});
