import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes, randomInt } from 'node:crypto';
import { join } from 'node:path';
import { startHarness, OUTPUT } from './support/harness.mjs';
import { buttonsOutside, textProblems } from './support/layout.mjs';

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

// Made up per run: nothing here is a real address, number or password.
const secret = () => `Pw${randomBytes(6).toString('hex')}9`;
const phoneNumber = () => `13${String(randomInt(0, 1e9)).padStart(9, '0')}`;

async function openLogin(address = '/quenlark/index.html#/login', options) {
  const opened = await h.open(address, options);
  await opened.page.locator('[data-page="login"]').waitFor();
  return opened;
}

// The test pages' policy refuses the captcha provider's loader, which the page starts loading
// with every code request; the stand-in service never asks for a captcha.
const pageErrors = (errors) => errors.filter((e) => !/AliyunCaptcha\.js' violates/.test(e));

async function waitFor(condition, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) assert.fail('condition not met');
    await new Promise((r) => setTimeout(r, 20));
  }
}

function diagnostics(host) {
  return host.calls.filter((c) => c.channel === 'appProxy:diagnostic').map((c) => `${c.args[0].stage}:${c.args[0].outcome}`);
}

describe('sign-in page', () => {
  it('signs in by e-mail and password, lands on the dashboard and remembers the sign-in', async () => {
    const password = secret();
    const account = h.service.addAccount({ username: 'cleo', email: 'cleo@example.test', password });
    const { page, host, errors } = await openLogin();
    await page.fill('[data-test="email"]', ` ${account.email}`);
    await page.fill('[data-test="password"]', password);
    await page.click('[data-test="submit"]');
    await page.waitForURL(/#\/accelerator$/);
    await page.locator('[data-page="加速器"]').waitFor();

    assert.deepEqual(host.state.credentials, { method: 'email', email: account.email, phone: '', password });
    const login = (await h.serviceLog()).find((r) => r.path === '/api/login');
    assert.equal(login.headers['content-type'], 'application/x-www-form-urlencoded');
    assert.equal(login.headers.authorization, undefined);
    assert.deepEqual(pageErrors(errors), []);
    await page.close();
  });

  it('marks a wrong password on the field without a toast', async () => {
    const account = h.service.addAccount({ username: 'dora', email: 'dora@example.test', password: secret() });
    const { page, host } = await openLogin();
    await page.fill('[data-test="email"]', account.email);
    await page.fill('[data-test="password"]', secret());
    await page.click('[data-test="submit"]');
    await page.locator('[data-error="password"]', { hasText: '密码错误' }).waitFor();
    assert.equal(await page.locator('.n-message').count(), 0);
    assert.match(page.url(), /#\/login$/);
    assert.equal(host.state.credentials, null);
    await page.close();
  });

  it('an unknown account shows the service message as a toast', async () => {
    const { page } = await openLogin();
    await page.fill('[data-test="email"]', 'nobody@example.test');
    await page.fill('[data-test="password"]', secret());
    await page.click('[data-test="submit"]');
    await page.locator('.n-message', { hasText: '账号不存在' }).waitFor();
    await page.close();
  });

  it('signs in with a phone code: device id, no captcha, count-down, remembered phone', async () => {
    const phone = phoneNumber();
    const { page, host, errors } = await openLogin();
    await page.click('[data-test="mode-phone"]');
    await page.fill('[data-test="phone"]', '12345');
    await page.click('[data-test="send-code"]');
    await page.locator('[data-error="phone"]', { hasText: '请输入有效的中国大陆手机号' }).waitFor();

    await page.fill('[data-test="phone"]', ` ${phone}`);
    await page.click('[data-test="send-code"]');
    await page.locator('[data-test="send-code"]', { hasText: /\d+ 秒后重新发送/ }).waitFor();
    await page.locator('.n-message', { hasText: '验证码已发送' }).waitFor();
    const code = h.service.codeFor(`phone:${phone}`);
    assert.match(code, /^\d{6}$/);

    const device = await page.evaluate(() => localStorage.getItem('quenlark:device-id'));
    assert.deepEqual(h.service.state.phoneCodeRequests.at(-1), { phone, deviceId: device, captchaVerifyParam: null });
    assert.ok(diagnostics(host).includes('phone-captcha-disabled:succeeded'), diagnostics(host).join(','));
    assert.ok(diagnostics(host).includes('phone-send-code:succeeded'));

    await page.fill('[data-test="code"]', code);
    await page.click('[data-test="submit"]');
    await page.waitForURL(/#\/accelerator$/);
    assert.deepEqual(host.state.credentials, { method: 'phone', phone, email: '', password: '' });
    const signIn = (await h.serviceLog()).find((r) => r.path === '/api/phone/login');
    assert.equal(signIn.headers['x-device-id'], device);
    assert.deepEqual(pageErrors(errors), []);
    await page.close();
  });

  it('a wrong phone code shows the service message and stays', async () => {
    const phone = phoneNumber();
    const { page } = await openLogin();
    await page.click('[data-test="mode-phone"]');
    await page.fill('[data-test="phone"]', phone);
    await page.click('[data-test="send-code"]');
    await page.locator('.n-message', { hasText: '验证码已发送' }).waitFor();
    const wrong = String((Number(h.service.codeFor(`phone:${phone}`)) + 1) % 1000000).padStart(6, '0');
    await page.fill('[data-test="code"]', wrong);
    await page.click('[data-test="submit"]');
    await page.locator('.n-message', { hasText: '验证码错误或已过期' }).waitFor();
    assert.match(page.url(), /#\/login$/);
    await page.close();
  });

  it('fills the remembered phone sign-in and switches to phone mode', async () => {
    const phone = phoneNumber();
    const { page } = await openLogin('/quenlark/index.html#/login', {
      host: { credentials: { method: 'phone', phone, email: '', password: '' } },
    });
    await page.locator('[data-form="phone"]').waitFor();
    assert.equal(await page.inputValue('[data-test="phone"]'), phone);
    await page.close();
  });

  it('completes a GitHub callback pushed by the shell, and ignores an unknown source and a repeat', async () => {
    const account = h.service.addAccount({ username: 'eli' });
    h.service.state.oauthCodes.set('github:one-time', account.id);
    const { page, host } = await openLogin();
    await page.evaluate(() => window.__quenlarkEmit('oauth2:google-callback', ['code=one-time&source=facebook']));
    // A deep link opened twice: the code is good once, and a second use must not race the first.
    await page.evaluate(() => {
      window.__quenlarkEmit('oauth2:google-callback', ['code=one-time&source=github']);
      window.__quenlarkEmit('oauth2:google-callback', ['code=one-time&source=github']);
    });
    await page.waitForURL(/#\/accelerator$/);
    const callbacks = (await h.serviceLog()).filter((r) => /\/callback$/.test(r.path));
    assert.deepEqual(callbacks.map((r) => r.path), ['/api/github/callback']);
    assert.match(callbacks[0].query, /channel_source=unknown_referrer/);
    assert.equal(host.state.credentials, null);
    await page.close();
  });

  it('registers by e-mail with the mailed code, then is signed in', async () => {
    const email = `reg${randomInt(0, 1e6)}@example.test`;
    const password = secret();
    const { page, host } = await openLogin();
    await page.click('[data-test="to-register"]');
    await page.fill('[data-test="register-email"]', email);
    await page.fill('[data-test="register-password"]', password);
    await page.click('[data-test="register-submit"]');
    // Without the agreement nothing is sent and the box gets the focus.
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-test') === 'agreement');
    assert.equal(h.service.codeFor(`register:${email}`), undefined);

    await page.check('[data-test="agreement"]');
    await page.click('[data-test="register-submit"]');
    await page.getByText(`已发送验证码到 ${email}`).waitFor();
    const code = h.service.codeFor(`register:${email}`);
    await page.locator('[data-test="register-code"] input').first().click();
    await page.keyboard.type(code);
    await page.click('[data-test="register-confirm"]');
    await page.waitForURL(/#\/accelerator$/);
    assert.equal(host.state.credentials.email, email);
    assert.deepEqual(h.service.state.signups.at(-1), { via: 'email', promotion_code: undefined, channel_source: 'unknown_referrer' });
    await page.close();
  });

  it('a wrong mailed code is said in the dialog and as a toast; the dialog closes only by its close button', async () => {
    const email = `wrong${randomInt(0, 1e6)}@example.test`;
    const { page, errors } = await openLogin();
    await page.click('[data-test="to-register"]');
    await page.fill('[data-test="register-email"]', email);
    await page.fill('[data-test="register-password"]', secret());
    await page.check('[data-test="agreement"]');
    await page.click('[data-test="register-submit"]');
    await page.getByText(`已发送验证码到 ${email}`).waitFor();
    const code = h.service.codeFor(`register:${email}`);
    const wrong = String((Number(code) + 1) % 1e6).padStart(6, '0');
    const signups = h.service.state.signups.length;
    await page.locator('[data-test="register-code"] input').first().click();
    await page.keyboard.type(wrong);
    await page.click('[data-test="register-confirm"]');
    const said = await page.locator('[data-error="dialog"]').innerText({ timeout: 10000 });
    assert.ok(said.length > 0);
    await page.locator('.n-message', { hasText: said }).waitFor();
    assert.equal(h.service.state.signups.length, signups);

    await page.keyboard.press('Escape');
    await page.mouse.click(5, 700);
    assert.equal(await page.locator('[data-test="register-dialog"]').count(), 1, 'the dialog closed by Escape or a click beside it');
    await page.locator('[data-test="register-dialog"] .n-base-close').click();
    await page.locator('[data-test="register-dialog"]').waitFor({ state: 'detached' });
    assert.deepEqual(pageErrors(errors), []);
    await page.close();
  });

  it('the e-mail code dialog keeps its texts and buttons inside it at the window sizes in every language', async () => {
    for (const viewport of [{ width: 375, height: 740 }, { width: 360, height: 480 }]) {
      for (const lang of ['zh', 'en', 'ja', 'ru']) {
        const { page, errors } = await openLogin(`/quenlark/index.html?lang=${lang}#/login`, { viewport });
        await page.click('[data-test="to-register"]');
        await page.fill('[data-test="register-email"]', `a_rather_long_mailbox_name_${randomInt(0, 1e6)}@averylongdomainnameforthistest.test`);
        await page.fill('[data-test="register-password"]', secret());
        await page.check('[data-test="agreement"]');
        await page.click('[data-test="register-submit"]');
        await page.locator('[data-test="register-resend"][disabled]').waitFor();
        // The dialog grows in; measure once it stands.
        await page.waitForFunction(() => {
          for (let a = document.querySelector('.n-modal'); a; a = a.parentElement) {
            if (getComputedStyle(a).opacity !== '1' || getComputedStyle(a).transform !== 'none') return false;
          }
          return true;
        });
        const name = `${lang} ${viewport.width}x${viewport.height}`;
        await page.screenshot({ path: join(OUTPUT, 'screenshots', `login-code-dialog-${lang}-${viewport.width}x${viewport.height}.png`) });
        // The e-mail has no break point of its own; that it wraps anywhere is fine.
        assert.deepEqual((await textProblems(page, '.n-modal')).filter((p) => !p.includes('is squeezed')), [], name);
        assert.deepEqual(await buttonsOutside(page, '.n-modal .n-card-content', 'button'), [], name);
        assert.deepEqual(pageErrors(errors), []);
        await page.close();
      }
    }
  });

  it('the phone and reset forms keep their texts inside while counting down, at the window sizes in every language', async () => {
    const held = h.service.state.resendSeconds;
    // The longest count-down the service may ask for, so the button carries its widest text.
    h.service.state.resendSeconds = 86400;
    try {
      for (const viewport of [{ width: 375, height: 740 }, { width: 360, height: 480 }]) {
        for (const lang of ['zh', 'en', 'ja', 'ru']) {
          const name = `${lang} ${viewport.width}x${viewport.height}`;
          const account = h.service.addAccount({ username: `fit${randomInt(0, 1e9)}`, email: `fit${randomInt(0, 1e9)}@example.test`, password: secret() });
          const { page, errors } = await openLogin(`/quenlark/index.html?lang=${lang}#/login`, { viewport });
          await page.waitForFunction((l) => document.documentElement.lang === l, lang);
          await page.click('[data-test="mode-phone"]');
          await page.fill('[data-test="phone"]', phoneNumber());
          await page.click('[data-test="send-code"]');
          await page.locator('[data-test="send-code"][disabled]', { hasText: /\d{5}/ }).waitFor();
          await page.screenshot({ path: join(OUTPUT, 'screenshots', `login-phone-countdown-${lang}-${viewport.width}x${viewport.height}.png`) });
          assert.deepEqual(await textProblems(page, '[data-page="login"]'), [], `${name} phone`);

          await page.click('[data-test="mode-email"]');
          await page.fill('[data-test="email"]', account.email);
          await page.click('[data-test="forgot"]');
          await page.click('[data-test="reset-send"]');
          await page.locator('[data-test="reset-send"][disabled]', { hasText: /\d/ }).waitFor();
          assert.deepEqual(await textProblems(page, '[data-page="login"]'), [], `${name} reset code`);
          await page.fill('[data-test="reset-code"]', h.service.codeFor(`reset:${account.email}`));
          await page.click('[data-test="reset-next"]');
          await page.fill('[data-test="new-password"]', 'a');
          await page.click('[data-test="reset-submit"]');
          await page.locator('[data-error="newPassword"]').waitFor();
          await page.screenshot({ path: join(OUTPUT, 'screenshots', `login-reset-${lang}-${viewport.width}x${viewport.height}.png`) });
          assert.deepEqual(await textProblems(page, '[data-page="login"]'), [], `${name} new password`);
          assert.deepEqual(pageErrors(errors), []);
          await page.close();
        }
      }
    } finally {
      h.service.state.resendSeconds = held;
    }
  });

  it('the registration forms keep their texts whole with every error shown, at the window sizes in every language', async () => {
    for (const viewport of [{ width: 375, height: 740 }, { width: 360, height: 480 }]) {
      for (const lang of ['zh', 'en', 'ja', 'ru']) {
        const name = `${lang} ${viewport.width}x${viewport.height}`;
        const { page, errors } = await openLogin(`/quenlark/index.html?lang=${lang}#/login`, { viewport });
        await page.waitForFunction((l) => document.documentElement.lang === l, lang);
        await page.click('[data-test="to-register"]');
        await page.fill('[data-test="register-email"]', 'not-an-address');
        await page.fill('[data-test="register-password"]', 'short');
        await page.click('[data-test="register-submit"]');
        await page.locator('[data-error="registerEmail"]').waitFor();
        await page.locator('[data-error="registerPassword"]').waitFor();
        await page.locator('.login__agreement--error').waitFor();
        assert.deepEqual(await textProblems(page, '[data-page="login"]'), [], `${name} e-mail`);
        await page.click('[data-test="register-phone-mode"]');
        await page.fill('[data-test="phone"]', '12');
        await page.click('[data-test="register-submit"]');
        await page.locator('[data-error="code"]').waitFor();
        await page.screenshot({ path: join(OUTPUT, 'screenshots', `login-register-errors-${lang}-${viewport.width}x${viewport.height}.png`) });
        assert.deepEqual(await textProblems(page, '[data-page="login"]'), [], `${name} phone`);
        assert.deepEqual(pageErrors(errors), []);
        await page.close();
      }
    }
  });

  it('resets a forgotten password and signs in with the new one', async () => {
    const account = h.service.addAccount({ username: 'finn', email: 'finn@example.test', password: secret() });
    const fresh = secret();
    const { page } = await openLogin();
    await page.fill('[data-test="email"]', account.email);
    await page.click('[data-test="forgot"]');
    assert.equal(await page.inputValue('[data-test="reset-email"]'), account.email);
    await page.click('[data-test="reset-send"]');
    await page.locator('.n-message', { hasText: '已向您的电子邮箱发送了重置密码的验证码' }).waitFor();
    await page.fill('[data-test="reset-code"]', h.service.codeFor(`reset:${account.email}`));
    await page.click('[data-test="reset-next"]');
    await page.fill('[data-test="new-password"]', fresh);
    await page.fill('[data-test="confirm-password"]', fresh);
    await page.click('[data-test="reset-submit"]');
    await page.locator('.n-message', { hasText: '密码重置成功' }).waitFor();
    assert.equal(await page.inputValue('[data-test="email"]'), account.email);
    await page.fill('[data-test="password"]', fresh);
    await page.click('[data-test="submit"]');
    await page.waitForURL(/#\/accelerator$/);
    await page.close();
  });

  it('the support panel keeps its texts whole and its buttons inside it at the window sizes in every language', async () => {
    for (const viewport of [{ width: 375, height: 740 }, { width: 360, height: 480 }]) {
      for (const lang of ['zh', 'en', 'ja', 'ru']) {
        const name = `${lang} ${viewport.width}x${viewport.height}`;
        const { page, errors } = await openLogin(`/quenlark/index.html?lang=${lang}#/login`, { viewport });
        await page.waitForFunction((l) => document.documentElement.lang === l, lang);
        await page.click('[data-test="support"]');
        await page.locator('[data-test="support-email"]').waitFor();
        await page.waitForFunction(() => {
          for (let a = document.querySelector('.n-modal'); a; a = a.parentElement) {
            if (getComputedStyle(a).opacity !== '1' || getComputedStyle(a).transform !== 'none') return false;
          }
          return true;
        });
        await page.screenshot({ path: join(OUTPUT, 'screenshots', `login-support-${lang}-${viewport.width}x${viewport.height}.png`) });
        assert.deepEqual(await textProblems(page, '.n-modal'), [], name);
        assert.deepEqual(await buttonsOutside(page, '.n-modal .n-card-content', 'button'), [], name);
        assert.deepEqual(pageErrors(errors), []);
        await page.close();
      }
    }
  });

  it('opens the support entry "login" and the service documents in the page language through the shell', async () => {
    const { page, host } = await openLogin('/quenlark/index.html?lang=ja#/login');
    await page.click('[data-test="support"]');
    await page.click('[data-test="support-contact"]');
    await waitFor(() => host.calls.some((c) => c.channel === 'app:openExternal'));
    await page.keyboard.press('Escape');
    await page.locator('[data-test="support-panel"]').waitFor({ state: 'detached' });
    await page.click('[data-test="to-register"]');
    await page.click('[data-doc="terms-of-service"]');
    await waitFor(() => host.calls.filter((c) => c.channel === 'app:openExternal').length === 2);
    const [support, terms] = host.calls.filter((c) => c.channel === 'app:openExternal').map((c) => new URL(c.args[0]));
    assert.equal(support.pathname, '/ja/');
    assert.equal(support.searchParams.get('support_entry'), 'login');
    assert.equal(terms.pathname, '/ja/terms-of-service');
    assert.equal(support.origin, terms.origin);
    await page.close();
  });

  it('saves screenshots of the phone form with a count-down and of registration in each language', async () => {
    for (const lang of ['zh', 'en', 'ja', 'ru']) {
      const { page, errors } = await openLogin(`/quenlark/index.html?lang=${lang}#/login`);
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await page.click('[data-test="mode-phone"]');
      await page.fill('[data-test="phone"]', phoneNumber());
      await page.click('[data-test="send-code"]');
      await page.locator('[data-test="send-code"][disabled]').waitFor();
      const phoneFile = join(OUTPUT, 'screenshots', `login-phone-${lang}.png`);
      await page.screenshot({ path: phoneFile });
      console.log(`screenshot: ${phoneFile}`);

      await page.click('[data-test="to-register"]');
      await page.click('[data-test="register-submit"]');
      await page.locator('[data-error="registerEmail"]').waitFor();
      const registerFile = join(OUTPUT, 'screenshots', `login-register-${lang}.png`);
      await page.screenshot({ path: registerFile });
      console.log(`screenshot: ${registerFile}`);
      assert.deepEqual(pageErrors(errors), []);
      await page.close();
    }
  });
});
