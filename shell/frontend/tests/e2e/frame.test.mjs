// The page's frame at the window's real sizes and in every language, and how start-up behaves
// when the service is slow, down, or ends the session.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startHarness, OUTPUT, waitUntil, routeAddress } from './support/harness.mjs';
import { contrastOf, flagsDrawn, rowsOf, textProblems } from './support/layout.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const SIZES = [
  { width: 375, height: 740 },
  { width: 360, height: 480 },
];
const LANGUAGES = ['zh', 'en', 'ja', 'ru'];

let accounts = 0;
function signedInAccount() {
  const account = h.service.addAccount({ username: `frame${++accounts}@example.test` });
  h.service.addStaticIp(account.id);
  return { account, token: h.service.issueToken(account.id) };
}

const route = routeAddress;
const shot = (name) => join(OUTPUT, 'screenshots', `${name}.png`);

describe('frame at the window sizes', () => {
  for (const size of SIZES) {
    for (const lang of LANGUAGES) {
      it(`${size.width}x${size.height} ${lang}: the shop scrolls under a fixed title bar; the drawer's texts fit`, async () => {
        const { token } = signedInAccount();
        const { page, errors } = await h.open(route(lang, `/shop?access_token=${token}`), { viewport: size });
        await page.locator('[data-page="shop"] [data-country]').first().waitFor();
        const content = await page.locator('.layout__content').boundingBox();
        await page.mouse.move(content.x + content.width / 2, content.y + content.height / 2);
        for (let i = 0; i < 3; i += 1) await page.mouse.wheel(0, 1500);
        // Where the page is longer than the window, the wheel scrolls the content area.
        await waitUntil(
          () => page.evaluate(() => {
            const c = document.querySelector('.layout__content');
            return c.scrollHeight <= c.clientHeight || c.scrollTop > 0;
          }),
          () => 'content did not scroll',
        );
        await page.evaluate(() => window.scrollTo(0, 10000));
        const frame = await page.evaluate(() => ({
          bar: document.querySelector('.varnel-titlebar').getBoundingClientRect().top,
          document: document.scrollingElement.scrollTop,
          buttons: [...document.querySelectorAll('.varnel-no-drag button')].map((b) => b.getBoundingClientRect().bottom),
        }));
        assert.equal(frame.bar, 0);
        assert.equal(frame.document, 0);
        assert.ok(frame.buttons.every((b) => b > 0 && b <= 48), JSON.stringify(frame));
        await page.screenshot({ path: shot(`shop-scrolled-${lang}-${size.width}x${size.height}`) });

        await page.click('[data-test="back"]');
        await page.locator('[data-page="加速器"]').waitFor();
        // The menu button's hint shows while the pointer rests on it, and goes when the drawer opens.
        await page.hover('[data-test="menu"]');
        await page.locator('[data-test="menu-hint"]').waitFor();
        await page.click('[data-test="menu"]');
        await page.locator('.n-drawer [data-test="username"]').waitFor();
        await page.locator('[data-test="menu-hint"]').waitFor({ state: 'hidden' });
        await page.waitForFunction(() => !document.querySelector('[data-test="launch-at-login"]').classList.contains('n-switch--disabled'));
        // The drawer slides in; measure once it stands.
        await waitUntil(async () => (await page.locator('.n-drawer').boundingBox())?.x === 0, () => 'drawer did not open');
        assert.equal(await page.locator('[data-test="menu-hint"]').isVisible(), false);
        assert.deepEqual(await textProblems(page, '.n-drawer'), []);
        await page.screenshot({ path: shot(`drawer-${lang}-${size.width}x${size.height}`) });

        await page.click('[data-test="language"]');
        const chosen = `.languages [data-lang="${lang}"]`;
        await page.locator(chosen).waitFor();
        // Each language shows its country's flag.
        assert.deepEqual(await flagsDrawn(page, '.languages', ['CN', 'US', 'JP', 'RU']), []);
        // The dialog fades in; measure once it stands.
        await page.waitForFunction((sel) => {
          for (let a = document.querySelector(sel)?.parentElement; a; a = a.parentElement) {
            if (getComputedStyle(a).opacity !== '1' || getComputedStyle(a).transform !== 'none') return false;
          }
          return true;
        }, chosen);
        for (const button of [chosen, `.languages [data-lang]:not([data-lang="${lang}"])`]) {
          const ratio = await contrastOf(page, button);
          // At least what the button's own label has in its focused state.
          assert.ok(ratio >= 3, `${button}: contrast ${ratio.toFixed(2)}`);
        }
        assert.deepEqual(errors, []);
        await page.close();
      });

      it(`${size.width}x${size.height} ${lang}: the sign-in page's texts fit and its languages take at most two rows`, async () => {
        const { page, errors } = await h.open(route(lang, '/login'), { viewport: size });
        await page.locator('[data-page="login"]').waitFor();
        await page.waitForFunction((l) => document.documentElement.lang === l, lang);
        assert.deepEqual(await textProblems(page, '[data-page="login"]'), []);
        assert.ok((await rowsOf(page, '.login__languages [data-lang]')) <= 2);
        assert.deepEqual(await flagsDrawn(page, '.login__languages', ['CN', 'US', 'JP', 'RU']), []);
        await page.screenshot({ path: shot(`login-${lang}-${size.width}x${size.height}`) });
        assert.deepEqual(errors, []);
        await page.close();
      });
    }
  }

  it('the help panel fits the window sizes in every language, opens its two links and returns to the drawer', async () => {
    for (const size of SIZES) {
      for (const lang of LANGUAGES) {
        const { account, token } = signedInAccount();
        const { page, host, errors } = await h.open(route(lang, `/accelerator?access_token=${token}`), { viewport: size });
        const name = `${lang} ${size.width}x${size.height}`;
        await page.locator('[data-page="加速器"]').waitFor();
        await page.click('[data-test="menu"]');
        await page.click('.n-drawer [data-test="help"]');
        const links = page.locator('.help button');
        await links.first().waitFor();
        // The dialog fades in; measure once it stands.
        await page.waitForFunction(() => {
          for (let a = document.querySelector('.help'); a; a = a.parentElement) {
            if (getComputedStyle(a).opacity !== '1' || getComputedStyle(a).transform !== 'none') return false;
          }
          return true;
        });
        await page.screenshot({ path: shot(`help-${lang}-${size.width}x${size.height}`) });
        assert.deepEqual(await textProblems(page, '.n-modal'), [], name);
        assert.equal(await page.locator('.help dt').count(), 7, name);
        assert.equal(await links.count(), 2, name);
        for (let i = 0; i < 2; i += 1) await links.nth(i).click();
        await waitUntil(() => host.channels().filter((c) => c === 'app:openExternal').length === 2, () => `${name}: links not opened`);
        const opened = host.calls.filter((c) => c.channel === 'app:openExternal').map((c) => new URL(c.args[0]));
        const support = opened.find((u) => u.searchParams.get('open_support') === '1');
        assert.ok(support, `${name}: no support entry among ${opened}`);
        assert.equal(support.searchParams.get('support_entry'), 'contact_panel');
        assert.equal(new URLSearchParams(support.hash.slice(1)).get('support_username'), account.username);
        assert.ok(opened.some((u) => u !== support && /^https?:$/.test(u.protocol)), `${name}: no IP-check address`);
        await page.keyboard.press('Escape');
        await page.locator('.help').waitFor({ state: 'detached' });
        await page.locator('.n-drawer [data-test="username"]').waitFor();
        assert.deepEqual(errors, []);
        await page.close();
      }
    }
  });

  it('the drawer rows are buttons that the keyboard reaches and uses', async () => {
    const { token } = signedInAccount();
    const { page } = await h.open(route('zh', `/accelerator?access_token=${token}`));
    await page.locator('[data-page="加速器"]').waitFor();
    await page.click('[data-test="menu"]');
    await page.locator('.n-drawer [data-test="username"]').waitFor();
    let reached = false;
    for (let i = 0; i < 30 && !reached; i += 1) {
      await page.keyboard.press('Tab');
      reached = await page.evaluate(() => document.activeElement?.getAttribute('data-test') === 'language');
    }
    assert.ok(reached, 'Tab never reached the language row');
    await page.keyboard.press('Enter');
    await page.locator('[data-lang="en"]').waitFor();
    await page.close();
  });

  it('the payment view leaves the title bar usable', async () => {
    h.service.state.shop.showType = 'qrcode';
    const { token } = signedInAccount();
    const { page } = await h.open(route('zh', `/shop?access_token=${token}`), { viewport: SIZES[0] });
    try {
      await page.locator('[data-page="shop"] [data-country]').first().waitFor();
      await page.click('[data-country="jp"]');
      await page.click('[data-region="jp:Tokyo"]');
      await page.locator('[data-test="pay"]:not([disabled])').click();
      await page.locator('[data-test="payment-qr"]').waitFor();
      const hit = await page.evaluate(() => {
        const close = document.querySelectorAll('.varnel-no-drag button')[2].getBoundingClientRect();
        const at = document.elementFromPoint(close.x + close.width / 2, close.y + close.height / 2);
        return { inBar: Boolean(at?.closest('.varnel-titlebar')), top: document.querySelector('.pay-view').getBoundingClientRect().top };
      });
      assert.deepEqual(hit, { inBar: true, top: 48 });
    } finally {
      h.service.state.shop.showType = 'page';
      await page.close();
    }
  });
});

describe('start-up and the service', () => {
  it('a slow service: title bar and a loading state show at once, and the window is revealed', async () => {
    const { token } = signedInAccount();
    h.service.state.delays.set('/api/users/me/info', 10000);
    h.service.state.log.length = 0;
    try {
      const { page, host } = await h.open(route('zh', '/accelerator'), {
        storage: { 'quenlark:user': JSON.stringify({ token }) },
        wait: 'commit',
      });
      await page.locator('.varnel-titlebar').waitFor();
      await page.locator('[data-test="page-loading"]').waitFor();
      await waitUntil(() => host.channels().includes('app:showCurrentWebviewWindow'), () => 'window never revealed');
      await page.waitForFunction(() => performance.getEntriesByName('quenlark:ui-ready').length === 1);
      // Counted from the page's own scripts having run, so a loaded test machine's slow browser
      // start does not count; the service's answer is still 10 s away.
      const { ready, scripts } = await page.evaluate(() => ({
        ready: performance.getEntriesByName('quenlark:ui-ready')[0].startTime,
        scripts: performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd,
      }));
      assert.ok(ready - scripts < 1000, `window revealed ${Math.round(ready - scripts)} ms after the scripts ran`);
      assert.equal(h.service.state.log.filter((r) => r.path === '/api/users/me/info').length, 1);
      assert.equal(await page.locator('[data-page="加速器"]').count(), 0);
      await page.close();
    } finally {
      h.service.state.delays.delete('/api/users/me/info');
    }
  });

  it('a service that is down keeps the account, offers a retry and recovers by itself', async () => {
    const { token } = signedInAccount();
    const { page, host, errors } = await h.open(route('zh', '/accelerator'), {
      storage: { 'quenlark:user': JSON.stringify({ token }) },
      host: { serviceDown: true },
    });
    await page.locator('[data-test="service-unreachable"]').waitFor();
    await page.locator('[data-test="service-retry"]').waitFor();
    assert.match(page.url(), /#\/accelerator$/);
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('quenlark:user')).token), token);
    assert.ok(!host.calls.some((c) => c.channel === 'appProxy:setAccount' && c.args[0] === null), JSON.stringify(host.channels()));
    await page.screenshot({ path: shot('service-unreachable-zh') });

    host.state.serviceDown = false;
    await page.locator('[data-page="加速器"]').waitFor({ timeout: 15000 });
    await page.locator('[data-test="selected-ip"]').waitFor();
    assert.ok(host.calls.some((c) => c.channel === 'appProxy:setAccount' && c.args[0] !== null));
    assert.deepEqual(errors.filter((e) => !e.includes('NATIVE_HTTP_FAILED')), []);
    await page.close();
  });

  it('an expired session says so on the sign-in page', async () => {
    const { page } = await h.open(route('zh', '/accelerator'), { storage: { 'quenlark:user': JSON.stringify({ token: 'expired-token' }) } });
    await page.waitForURL(/#\/login$/);
    await page.locator('[data-test="session-expired"]', { hasText: '登录已过期，请重新登录' }).waitFor();
    await page.close();
  });

  it('no console line of a failing run carries the bearer token', async () => {
    const { account, token } = signedInAccount();
    h.service.state.overrides.set('/api/users/static/res/list', { status: 502, body: { code: 502, message: 'bad gateway' } });
    // Every console call is kept with its arguments walked deeply, as a developer tool would show them.
    const init = () => {
      window.__consoleDump = [];
      const walk = (value, depth, seen) => {
        if (value === null || typeof value !== 'object') return String(value);
        if (depth > 6 || seen.has(value)) return '';
        seen.add(value);
        const keys = new Set([...Object.keys(value), 'message', 'config', 'headers', 'request', 'response']);
        return [...keys].map((k) => {
          let v;
          try {
            v = value[k];
          } catch {
            return '';
          }
          return `${k}=${walk(v, depth + 1, seen)}`;
        }).join(' ');
      };
      for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
        const original = console[level].bind(console);
        console[level] = (...args) => {
          window.__consoleDump.push(args.map((a) => walk(a, 0, new Set())).join(' '));
          original(...args);
        };
      }
    };
    try {
      const { page } = await h.open(route('zh', `/accelerator?access_token=${token}`), { init });
      await page.locator('[data-test="list-failed"]').waitFor();
      const dump = await page.evaluate(() => window.__consoleDump);
      assert.ok(dump.some((line) => line.includes('[dashboard] IP list failed')), dump.join('\n'));
      assert.ok(!dump.some((line) => line.includes(token)), 'a console line carries the token');
      assert.ok(account.id);
      await page.close();
    } finally {
      h.service.state.overrides.delete('/api/users/static/res/list');
    }
  });
});

describe('account', () => {
  it('a refreshed user record of the same user during a slow connect leaves the connect alone', async () => {
    const { token } = signedInAccount();
    const { page, host, errors } = await h.open(route('zh', `/accelerator?access_token=${token}`));
    await page.locator('[data-test="selected-ip"]').waitFor();
    await page.waitForFunction(() => !document.querySelector('[data-test="connect"]').disabled);
    // Resolving the IP pages through the list: slow it down so the refresh lands mid-connect.
    h.service.state.delays.set('/api/users/static/res/list', 1500);
    try {
      h.service.state.log.length = 0;
      await page.click('[data-test="connect"]');
      await waitUntil(() => h.service.state.log.some((r) => r.path === '/api/users/static/res/list'), () => 'no resolve');
      // The shop refreshes the user record whenever it is shown.
      await page.click('text=购买专线');
      await waitUntil(() => h.service.state.log.some((r) => r.path === '/api/users/me/info'), () => 'no refresh');
      await waitUntil(() => host.state.proxy.status === 'connected', () => `status ${host.state.proxy.status}`);
      assert.equal(host.calls.filter((c) => c.channel === 'appProxy:connect').length, 1);
      // No new account synchronisation either.
      assert.equal(host.calls.filter((c) => c.channel === 'appProxy:getState').length, 1);
      assert.deepEqual(errors, []);
    } finally {
      h.service.state.delays.delete('/api/users/static/res/list');
      await page.close();
    }
  });
});
