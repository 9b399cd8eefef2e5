// What the sign-in page does, apart from how it looks: every form's state, the service calls and
// the remembered sign-in. The page view binds to it; tests drive it directly.
import { computed, onScopeDispose, reactive, ref, watch } from 'vue';
import axios from 'axios';
import { authApi, accountApi, loginApi } from '../../api/endpoints';
import type { ServiceEnvelope } from '../../api/client';
import { isDesktop, send } from '../../desktop/bridge';
import { currentLanguage, msgKey, t } from '../../i18n';
import { useUserStore } from '../../stores/user';
import { attribution, forgetAttribution } from './attribution';
import { loadCaptcha, runCaptcha, type CaptchaOptions, type StageReporter } from './captcha';
import { useCountdown } from './countdown';
import { DeviceIdError, deviceId } from './device';
import {
  NEED_EMAIL,
  NEED_PASSWORD,
  confirmError,
  newPasswordError,
  phoneCodeError,
  phoneError,
  prefillFrom,
  registerEmailError,
  registerPasswordError,
  requiredError,
  resendSeconds,
  resetCodeError,
  resetEmailError,
  type LoginCredentials,
} from './form';

export const REQUEST_FAILED = msgKey('请求失败');
export const CODE_SEND_FAILED = msgKey('验证码发送失败，请稍后重试');
export const CODE_WRONG = msgKey('验证码错误');
export const DEVICE_FAILED = msgKey('无法保存设备标识，请允许本地存储后重试');
const WRONG_PASSWORD_CODE = 2006;

export interface LoginDeps {
  /** Toasts; texts arrive translated, or as the service wrote them. */
  notify: { success(text: string): void; error(text: string): void };
  /** Goes to the dashboard after a sign-in. */
  enter(): unknown;
  loadCaptcha?: (report: StageReporter) => Promise<void>;
  runCaptcha?: (options: CaptchaOptions) => Promise<string | null>;
  deviceId?: () => string;
}

type Field =
  | 'email'
  | 'password'
  | 'phone'
  | 'code'
  | 'registerEmail'
  | 'registerPassword'
  | 'resetEmail'
  | 'resetCode'
  | 'newPassword'
  | 'confirm'
  | 'reset'
  | 'dialog';

function cancelled(err: unknown, signal?: AbortSignal): boolean {
  return Boolean(signal?.aborted) || axios.isCancel(err);
}

function messageOf(envelope: ServiceEnvelope | undefined, fallback: string): string {
  const text = typeof envelope?.message === 'string' ? envelope.message.trim() : '';
  return text || t(fallback);
}

export function useLoginFlow(deps: LoginDeps) {
  const user = useUserStore();
  const desktop = isDesktop();
  const getDeviceId = deps.deviceId ?? (() => deviceId());
  const showCaptcha = deps.runCaptcha ?? runCaptcha;
  const startCaptchaLoad = deps.loadCaptcha ?? loadCaptcha;

  const view = ref<'signin' | 'register'>('signin');
  const mode = ref<'email' | 'phone' | 'reset'>('email');
  const registerMode = ref<'email' | 'phone'>('email');

  const form = reactive({
    email: '',
    password: '',
    phone: '',
    code: '',
    agreed: false,
    registerEmail: '',
    registerPassword: '',
    resetEmail: '',
    resetCode: '',
    newPassword: '',
    confirm: '',
    dialogCode: '',
  });
  const errors = reactive<Partial<Record<Field, string>>>({});
  const touched = ref(false);
  const agreementError = ref(false);

  // A form sign-in and callbacks may overlap; each clears only its own share of the mark.
  const formSigningIn = ref(false);
  const callbacksInFlight = ref(0);
  const signingIn = computed(() => formSigningIn.value || callbacksInFlight.value > 0);
  const sendingCode = ref(false);
  const registering = ref(false);
  const resetting = ref(false);
  const dialogOpen = ref(false);
  const resetStep = ref<'code' | 'password'>('code');
  const resetCodeSent = ref(false);
  const lastPhoneSent = ref('');
  const dialogEmail = ref('');

  const phoneCountdown = useCountdown();
  const mailCountdown = useCountdown();
  const resetCountdown = useCountdown();

  const busy = computed(
    () => signingIn.value || sendingCode.value || registering.value || resetting.value || dialogOpen.value,
  );

  let codeAbort: AbortController | null = null;
  let signInAbort: AbortController | null = null;
  const others = new Set<AbortController>();
  let prefilling = false;

  function clearErrors() {
    for (const key of Object.keys(errors) as Field[]) delete errors[key];
  }
  function cancelPhoneWork() {
    codeAbort?.abort();
    signInAbort?.abort();
  }
  function begin(set = others): AbortController {
    const abort = new AbortController();
    set.add(abort);
    return abort;
  }

  // Any edit stops a late pre-fill from overwriting what the user typed.
  watch(
    () => [form.email, form.password, form.phone, form.code, mode.value],
    () => {
      if (!prefilling) touched.value = true;
    },
    { flush: 'sync' },
  );
  watch(
    () => [mode.value, registerMode.value, view.value, form.phone.trim()],
    () => {
      cancelPhoneWork();
      clearErrors();
    },
    { flush: 'sync' },
  );
  watch(
    () => form.registerPassword,
    (value) => {
      const err = registerPasswordError(value);
      if (err) errors.registerPassword = t(err);
      else delete errors.registerPassword;
    },
  );
  watch(
    () => user.token,
    () => codeAbort?.abort(),
    { flush: 'sync' },
  );

  function report(stage: string, outcome: 'started' | 'succeeded' | 'failed', elapsedMs?: number) {
    if (!desktop) return;
    const record: Record<string, unknown> = { stage, outcome };
    if (elapsedMs !== undefined) record.elapsedMs = Math.max(0, Math.round(elapsedMs));
    send('appProxy:diagnostic', record).catch(() => undefined);
  }

  /** The common end of every sign-in; true when the page moved on. */
  async function complete(
    startToken: string,
    envelope: ServiceEnvelope,
    spent: 'all' | 'promotion',
    remember?: LoginCredentials,
  ): Promise<boolean> {
    if (user.token !== startToken) return false;
    if (envelope?.code !== 0) {
      deps.notify.error(messageOf(envelope, REQUEST_FAILED));
      return false;
    }
    const token = envelope.data?.access_token;
    if (typeof token !== 'string' || !token.trim()) {
      deps.notify.error(t(REQUEST_FAILED));
      return false;
    }
    forgetAttribution(spent);
    user.setToken(token);
    try {
      await user.getUserInfo();
    } catch {
      // The route guard asks for the record again on the way in.
    }
    if (user.token !== token) return false;
    if (desktop && remember) {
      try {
        await send('app:saveLoginCredentials', remember);
      } catch {
        console.warn('[login] Unable to remember the successful login');
      }
      if (user.token !== token) return false;
    }
    await deps.enter();
    return true;
  }

  async function emailSignIn(email = form.email, password = form.password): Promise<boolean> {
    if (signingIn.value) return false;
    const emailErr = requiredError(email, NEED_EMAIL);
    const passwordErr = password ? null : NEED_PASSWORD;
    if (emailErr) errors.email = t(emailErr);
    if (passwordErr) errors.password = t(passwordErr);
    if (emailErr || passwordErr) return false;
    delete errors.email;
    delete errors.password;
    formSigningIn.value = true;
    const abort = new AbortController();
    signInAbort = abort;
    const start = user.token;
    try {
      const address = email.trim();
      const answer = await loginApi.login({ username: address, password }, { signal: abort.signal });
      if (user.token !== start) return false;
      if (answer?.code === WRONG_PASSWORD_CODE) {
        errors.password = t('密码错误');
        return false;
      }
      return await complete(start, answer, 'promotion', { method: 'email', email: address, phone: '', password });
    } catch (err) {
      if (!cancelled(err, abort.signal) && user.token === start) deps.notify.error(t(REQUEST_FAILED));
      return false;
    } finally {
      if (signInAbort === abort) signInAbort = null;
      formSigningIn.value = false;
    }
  }

  async function requestPhoneCode(): Promise<void> {
    if (sendingCode.value || signingIn.value || phoneCountdown.seconds.value > 0) return;
    const err = phoneError(form.phone);
    if (err) {
      errors.phone = t(err);
      return;
    }
    delete errors.phone;
    const phone = form.phone.trim();
    sendingCode.value = true;
    const abort = new AbortController();
    codeAbort = abort;
    const signal = abort.signal;
    const start = user.token;
    startCaptchaLoad(report).catch(() => undefined);
    let stage = 'phone-captcha-config';
    const clickedAt = performance.now();
    let began = clickedAt;
    try {
      const headers = { 'X-Device-Id': getDeviceId() };
      report(stage, 'started');
      const config = await authApi.sendRegisterCaptcha(undefined, { signal, headers });
      if (config?.code !== 0) {
        report(stage, 'failed', performance.now() - began);
        if (!signal.aborted) deps.notify.error(messageOf(config, CODE_SEND_FAILED));
        return;
      }
      const data = config.data ?? {};
      const needsCaptcha = data.captcha;
      if (
        typeof needsCaptcha !== 'boolean' ||
        (needsCaptcha && !(String(data.sceneId ?? '').trim() && String(data.EncryptedSceneId ?? '').trim()))
      ) {
        throw new Error('captcha configuration unusable');
      }
      report(stage, 'succeeded', performance.now() - began);

      const body: Record<string, unknown> = { phone };
      if (needsCaptcha) {
        report('phone-captcha-required', 'succeeded');
        stage = 'phone-captcha-verify';
        began = performance.now();
        report(stage, 'started');
        const result = await showCaptcha({
          sceneId: String(data.sceneId),
          encryptedSceneId: String(data.EncryptedSceneId),
          language: currentLanguage() === 'zh' ? 'cn' : 'en',
          signal,
          report,
          clickedAt,
        });
        if (result === null || signal.aborted) {
          report(stage, 'failed', performance.now() - began);
          return;
        }
        report(stage, 'succeeded', performance.now() - began);
        body.captcha_verify_param = result;
      } else {
        report('phone-captcha-disabled', 'succeeded');
      }

      stage = 'phone-send-code';
      began = performance.now();
      report(stage, 'started');
      const answer = await loginApi.sendPhoneCode(body, { signal, headers });
      if (answer?.code !== 0) {
        report(stage, 'failed', performance.now() - began);
        if (!signal.aborted) deps.notify.error(messageOf(answer, CODE_SEND_FAILED));
        return;
      }
      report(stage, 'succeeded', performance.now() - began);
      if (signal.aborted) return;
      lastPhoneSent.value = phone;
      phoneCountdown.reset(resendSeconds(answer.data?.resend_seconds));
      phoneCountdown.start();
      deps.notify.success(t('验证码已发送'));
    } catch (err) {
      report(stage, 'failed', performance.now() - began);
      if (cancelled(err, signal) || user.token !== start) return;
      deps.notify.error(t(err instanceof DeviceIdError ? DEVICE_FAILED : CODE_SEND_FAILED));
    } finally {
      if (codeAbort === abort) codeAbort = null;
      sendingCode.value = false;
    }
  }

  /** Phone sign-in, also phone registration (which needs the agreement box first). */
  async function phoneSignIn(): Promise<boolean | 'agreement'> {
    if (signingIn.value || sendingCode.value) return false;
    const phoneErr = phoneError(form.phone);
    const codeErr = phoneCodeError(form.code);
    if (phoneErr) errors.phone = t(phoneErr);
    if (codeErr) errors.code = t(codeErr);
    if (phoneErr || codeErr) return false;
    delete errors.phone;
    delete errors.code;
    if (view.value === 'register' && !form.agreed) {
      agreementError.value = true;
      return 'agreement';
    }
    agreementError.value = false;
    formSigningIn.value = true;
    const abort = new AbortController();
    signInAbort = abort;
    const start = user.token;
    const phone = form.phone.trim();
    try {
      const headers = { 'X-Device-Id': getDeviceId() };
      const answer = await loginApi.phoneLogin(
        { phone, verify_code: form.code.trim(), ...attribution() },
        { signal: abort.signal, headers },
      );
      return await complete(start, answer, 'all', { method: 'phone', phone, email: '', password: '' });
    } catch (err) {
      if (!cancelled(err, abort.signal) && user.token === start) {
        deps.notify.error(t(err instanceof DeviceIdError ? DEVICE_FAILED : REQUEST_FAILED));
      }
      return false;
    } finally {
      if (signInAbort === abort) signInAbort = null;
      formSigningIn.value = false;
    }
  }

  /** E-mail registration, first half: checks the form and mails a code. */
  async function requestRegisterCode(resend = false): Promise<boolean | 'agreement'> {
    if (registering.value) return false;
    if (!resend) {
      const emailErr = registerEmailError(form.registerEmail);
      const passwordErr = registerPasswordError(form.registerPassword);
      if (emailErr) errors.registerEmail = t(emailErr);
      else delete errors.registerEmail;
      if (passwordErr) errors.registerPassword = t(passwordErr);
      else delete errors.registerPassword;
      agreementError.value = !form.agreed;
      if (!form.agreed) return 'agreement';
      if (emailErr || passwordErr) return false;
    }
    const email = resend ? dialogEmail.value : form.registerEmail.trim();
    registering.value = true;
    const abort = begin();
    try {
      const answer = await authApi.sendVerificationCode({ email }, { signal: abort.signal });
      if (answer?.code !== 0) {
        deps.notify.error(messageOf(answer, CODE_SEND_FAILED));
        return false;
      }
      deps.notify.success(t('成功发送验证码'));
      dialogEmail.value = email;
      form.dialogCode = '';
      delete errors.dialog;
      dialogOpen.value = true;
      mailCountdown.reset(60);
      mailCountdown.start();
      return true;
    } catch (err) {
      if (!cancelled(err, abort.signal)) deps.notify.error(t(CODE_SEND_FAILED));
      return false;
    } finally {
      others.delete(abort);
      registering.value = false;
    }
  }

  /** E-mail registration, second half: registers with the mailed code, then signs in. */
  async function confirmRegistration(): Promise<boolean> {
    if (registering.value || !/^\d{6}$/.test(form.dialogCode)) return false;
    registering.value = true;
    const abort = begin();
    const email = dialogEmail.value;
    const password = form.registerPassword;
    try {
      const { promotion_code, channel_source } = attribution();
      const body: Record<string, unknown> = { email, password, verify_code: form.dialogCode, channel_source };
      if (promotion_code) body.promotion_code = promotion_code;
      const answer = await authApi.register(body, { signal: abort.signal });
      if (answer?.code !== 0 || !answer.data) {
        const text = messageOf(answer, CODE_WRONG);
        errors.dialog = text;
        deps.notify.error(text);
        return false;
      }
      forgetAttribution('all');
      closeDialog();
      registering.value = false;
      return await emailSignIn(email, password);
    } catch (err) {
      if (!cancelled(err, abort.signal)) {
        errors.dialog = t(CODE_WRONG);
        deps.notify.error(t(CODE_WRONG));
      }
      return false;
    } finally {
      others.delete(abort);
      registering.value = false;
    }
  }

  function closeDialog() {
    dialogOpen.value = false;
    mailCountdown.reset(0);
  }

  function openReset() {
    form.resetEmail = form.email.trim();
    form.resetCode = '';
    form.newPassword = '';
    form.confirm = '';
    resetStep.value = 'code';
    resetCodeSent.value = false;
    mode.value = 'reset';
  }

  function leaveReset(email?: string) {
    for (const abort of others) abort.abort();
    resetCountdown.reset(0);
    resetting.value = false;
    mode.value = 'email';
    if (email !== undefined) form.email = email;
  }

  async function sendResetCode(): Promise<void> {
    if (resetting.value || resetCountdown.seconds.value > 0) return;
    const err = resetEmailError(form.resetEmail);
    if (err) {
      errors.resetEmail = t(err);
      return;
    }
    delete errors.resetEmail;
    resetting.value = true;
    const abort = begin();
    try {
      const answer = await authApi.sendPasswordCode({ email: form.resetEmail.trim() }, { signal: abort.signal });
      if (answer?.code !== 0) {
        deps.notify.error(messageOf(answer, CODE_SEND_FAILED));
        return;
      }
      resetCodeSent.value = true;
      deps.notify.success(t('已向您的电子邮箱发送了重置密码的验证码'));
      resetCountdown.reset(60);
      resetCountdown.start();
    } catch (err) {
      if (!cancelled(err, abort.signal)) deps.notify.error(t(CODE_SEND_FAILED));
    } finally {
      others.delete(abort);
      resetting.value = false;
    }
  }

  async function checkResetCode(): Promise<void> {
    if (resetting.value) return;
    const emailErr = resetEmailError(form.resetEmail);
    const codeErr = resetCodeError(form.resetCode, resetCodeSent.value);
    if (emailErr) errors.resetEmail = t(emailErr);
    else delete errors.resetEmail;
    if (codeErr) errors.resetCode = t(codeErr);
    else delete errors.resetCode;
    if (emailErr || codeErr) return;
    resetting.value = true;
    const abort = begin();
    try {
      const answer = await accountApi.commonVerifyCode(
        { email: form.resetEmail.trim(), verify_code: form.resetCode.trim(), type: 'change_password' },
        { signal: abort.signal },
      );
      if (answer?.code !== 0) {
        errors.resetCode = messageOf(answer, CODE_WRONG);
        return;
      }
      resetStep.value = 'password';
    } catch (err) {
      if (!cancelled(err, abort.signal)) errors.resetCode = t(CODE_WRONG);
    } finally {
      others.delete(abort);
      resetting.value = false;
    }
  }

  async function changePassword(): Promise<boolean> {
    if (resetting.value) return false;
    const passwordErr = newPasswordError(form.newPassword);
    const confirmErr = confirmError(form.newPassword, form.confirm);
    if (passwordErr) errors.newPassword = t(passwordErr);
    else delete errors.newPassword;
    if (confirmErr) errors.confirm = t(confirmErr);
    else delete errors.confirm;
    if (passwordErr || confirmErr) return false;
    delete errors.reset;
    resetting.value = true;
    const abort = begin();
    const email = form.resetEmail.trim();
    try {
      const answer = await authApi.changePassword(
        { email, password: form.newPassword, verify_code: form.resetCode.trim() },
        { signal: abort.signal },
      );
      if (answer?.code !== 0) {
        const text = messageOf(answer, REQUEST_FAILED);
        errors.reset = text;
        deps.notify.error(text);
        return false;
      }
      deps.notify.success(t('密码重置成功'));
      leaveReset(email);
      form.password = '';
      return true;
    } catch (err) {
      if (!cancelled(err, abort.signal)) {
        errors.reset = t(REQUEST_FAILED);
        deps.notify.error(t(REQUEST_FAILED));
      }
      return false;
    } finally {
      others.delete(abort);
      resetting.value = false;
    }
  }

  /** Fills the sign-in form with the last sign-in the native host remembers. */
  async function prefill(): Promise<void> {
    if (!desktop) return;
    const start = user.token;
    let record: unknown;
    try {
      record = await send('app:getLoginCredentials');
    } catch {
      return;
    }
    const fields = prefillFrom(record);
    if (!fields || view.value !== 'signin' || mode.value === 'reset' || touched.value || user.token !== start) return;
    prefilling = true;
    try {
      form.email = fields.email;
      form.password = fields.password;
      form.phone = fields.phone;
      if (fields.phoneMode) mode.value = 'phone';
    } finally {
      prefilling = false;
    }
  }

  // Coming back from registration shows the sign-in form again, so the remembered sign-in is
  // asked for again (an earlier answer may have been dropped while registration was shown).
  watch(view, (shown) => {
    if (shown === 'signin') void prefill();
  });

  // A callback's code is good once: a deep link opened twice must not race its first use.
  const takenCodes = new Set<string>();

  /** Completes a Google or GitHub sign-in whose callback arrived. */
  async function oauthSignIn(callback: { code: string; source: 'google' | 'github' }): Promise<boolean> {
    const key = `${callback.source}:${callback.code}`;
    if (takenCodes.has(key)) return false;
    takenCodes.add(key);
    const abort = begin();
    const start = user.token;
    callbacksInFlight.value += 1;
    try {
      const answer = await loginApi.oauthCallback(
        callback.source,
        { code: callback.code, ...attribution() },
        { signal: abort.signal },
      );
      return await complete(start, answer, 'all');
    } catch {
      // Without an answer there is nothing to tell the user.
      return false;
    } finally {
      others.delete(abort);
      callbacksInFlight.value -= 1;
    }
  }

  function dispose() {
    cancelPhoneWork();
    for (const abort of others) abort.abort();
    phoneCountdown.stop();
    mailCountdown.stop();
    resetCountdown.stop();
  }
  onScopeDispose(dispose);

  return {
    view,
    mode,
    registerMode,
    form,
    errors,
    touched,
    agreementError,
    signingIn,
    sendingCode,
    registering,
    resetting,
    dialogOpen,
    dialogEmail,
    resetStep,
    resetCodeSent,
    lastPhoneSent,
    phoneCountdown,
    mailCountdown,
    resetCountdown,
    busy,
    emailSignIn,
    requestPhoneCode,
    phoneSignIn,
    requestRegisterCode,
    confirmRegistration,
    closeDialog,
    openReset,
    leaveReset,
    sendResetCode,
    checkResetCode,
    changePassword,
    prefill,
    oauthSignIn,
    dispose,
  };
}

export type LoginFlow = ReturnType<typeof useLoginFlow>;
