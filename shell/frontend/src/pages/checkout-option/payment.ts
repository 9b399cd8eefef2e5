// The checkout's payment flow: order creation through the caller, the payment view, the order
// poll and its 30-minute count-down. Kept apart from the view so that timers can be faked.
import { computed, reactive } from 'vue';
import type { ServiceEnvelope } from '../../api/client';
import { errorText } from '../../desktop/bridge';
import { shownFailure } from '../../api/failure';
import { msgKey } from '../../i18n';

export const PAYMENT_TIMEOUT_SECONDS = 1800;
export const POLL_INTERVAL_MS = 4000;
export const CHECK_TIMEOUT_MS = 15000;
export const MANUAL_CHECK_MIN_MS = 500;

export interface PayFields {
  payment_type: 'external_only' | 'wallet_only' | 'mixed';
  external_pay_type?: 'alipay';
  // The chain of a crypto payment; this checkout offers none.
  chain_type: string;
  customerIdKey: string;
  promotion_coupon_id?: string;
}

export interface OrderData {
  order_id?: string | number;
  external_pay_url?: string;
  show_type?: string;
  [key: string]: unknown;
}

export interface CheckoutHooks {
  amount(): number;
  beforeSubmit?(isCurrent: () => boolean): Promise<boolean> | boolean;
  pay(fields: PayFields): Promise<ServiceEnvelope<OrderData>>;
  onPayError?(envelope: ServiceEnvelope): boolean | Promise<boolean>;
  onSuccess?(data: OrderData): Promise<void> | void;
  onPaymentClose?(): void;
  successToast?(): boolean;
}

export interface CheckoutEnv {
  token(): string;
  fetchOrder(id: string, signal: AbortSignal): Promise<ServiceEnvelope<{ process_status?: string }>>;
  openPaymentWindow(id: string, url: string): Promise<unknown>;
  closePaymentWindow(id: string): Promise<unknown>;
  onPaymentWindowClosed(handler: (id: string) => void): () => void;
  openExternal(url: string): Promise<void>;
  refreshWallet(): Promise<boolean>;
  balance(): number | undefined;
  toast(kind: 'success' | 'error' | 'warning', text: string): void;
  setBusy(busy: boolean): void;
}

export type PaymentView =
  | { kind: 'none' }
  | { kind: 'loading'; amount: number }
  | { kind: 'error'; message: string }
  | { kind: 'ready'; showType: string; payUrl: string; orderId: string; amount: number };

export type WindowState = 'idle' | 'open' | 'closed' | 'failed';

const PAY_FAILED = msgKey('支付订单创建失败');
const NO_LINK = msgKey('获取支付链接失败，请稍后重试');

export function createCheckout(hooks: CheckoutHooks, env: CheckoutEnv) {
  // What a payment view starts from, and goes back to when it is reset.
  const ready = () => ({
    polling: false,
    remaining: PAYMENT_TIMEOUT_SECONDS,
    completed: false,
    succeeded: false,
    checking: false,
    lastCheckFailed: false,
    windowState: 'idle' as WindowState,
    windowWasOpen: false,
  });
  const state = reactive({
    view: { kind: 'none' } as PaymentView,
    submitting: false,
    walletBusy: false,
    // A paid order whose refresh has not succeeded yet. It outlives the payment view: backing
    // out of a paid order must never offer to pay it again.
    unrefreshed: false,
    updating: false,
    successFailed: false,
    ...ready(),
  });

  // Raised whenever a view opens or closes; answers of an older view are dropped.
  let viewGeneration = 0;
  let pollTimer: ReturnType<typeof setTimeout> | null = null;
  let countdown: ReturnType<typeof setInterval> | null = null;
  let checkAbort: AbortController | null = null;
  let checkRunning: Promise<boolean> | null = null;
  let closeNotified = false;
  let successStarted = false;
  let orderData: OrderData = {};
  // The order data of the paid order that `unrefreshed` stands for, and the run of its refresh
  // whose answer counts.
  let paidData: OrderData = {};
  let successRun = 0;

  const syncBusy = () => env.setBusy(state.polling || state.updating);

  const offWindowClosed = env.onPaymentWindowClosed((id) => {
    if (state.view.kind === 'ready' && state.view.orderId === id) state.windowState = 'closed';
  });

  function clearTimers() {
    if (pollTimer) clearTimeout(pollTimer);
    if (countdown) clearInterval(countdown);
    pollTimer = null;
    countdown = null;
    checkAbort?.abort();
    checkAbort = null;
  }

  function stopPolling() {
    state.polling = false;
    if (pollTimer) clearTimeout(pollTimer);
    pollTimer = null;
    syncBusy();
  }

  function resetReady() {
    Object.assign(state, ready());
  }

  function close() {
    const wasReady = state.view.kind === 'ready';
    viewGeneration += 1;
    clearTimers();
    // A paid order needs no refresh of an abandoned payment, also while or after its own
    // refresh runs (the caller may close the view when that refresh is done).
    if (wasReady && !state.completed && !state.succeeded && !closeNotified) {
      closeNotified = true;
      hooks.onPaymentClose?.();
    }
    state.view = { kind: 'none' };
    resetReady();
    syncBusy();
  }

  /** The caller's success for a paid order; it goes on when the payment view closes meanwhile. */
  async function runSuccess(data: OrderData) {
    const mine = ++successRun;
    paidData = data;
    state.unrefreshed = true;
    state.updating = true;
    state.successFailed = false;
    syncBusy();
    try {
      await hooks.onSuccess?.(data);
      if (mine !== successRun) return;
      state.unrefreshed = false;
      state.updating = false;
      if (state.view.kind === 'ready') state.succeeded = true;
      close();
    } catch (err) {
      console.warn('[checkout] refresh after payment failed', errorText(err));
      if (mine !== successRun) return;
      state.updating = false;
      state.successFailed = true;
      syncBusy();
    }
  }

  /** "重试刷新": the success of the paid order again, never a new payment. */
  async function retryRefresh() {
    if (!state.unrefreshed || state.updating) return;
    await runSuccess(paidData);
  }

  /** Another account: the paid order that was not refreshed is not this account's. */
  function forget() {
    successRun += 1;
    state.unrefreshed = false;
    state.updating = false;
    state.successFailed = false;
    close();
  }

  async function completed(orderId: string) {
    state.completed = true;
    stopPolling();
    if (countdown) clearInterval(countdown);
    countdown = null;
    env.closePaymentWindow(orderId).catch(() => undefined);
    if (hooks.successToast?.() !== false) env.toast('success', msgKey('支付成功'));
    if (successStarted) return;
    successStarted = true;
    await runSuccess(orderData);
  }

  /**
   * One order check; the poll and the button share it, never two at once. Answers whether the
   * service could not tell the order's status.
   */
  function checkOnce(): Promise<boolean> {
    if (checkRunning) return checkRunning;
    const view = state.view;
    if (view.kind !== 'ready' || state.completed) return Promise.resolve(false);
    const generation = viewGeneration;
    const abort = new AbortController();
    checkAbort = abort;
    const limit = setTimeout(() => abort.abort(), CHECK_TIMEOUT_MS);
    const run = (async () => {
      let status: string | undefined;
      try {
        const answer = await env.fetchOrder(view.orderId, abort.signal);
        if (answer?.code === 0 && answer.data) status = String(answer.data.process_status ?? '');
      } catch (err) {
        console.warn('[checkout] order check failed', errorText(err));
      } finally {
        clearTimeout(limit);
      }
      if (generation !== viewGeneration) return false;
      if (status === 'failed') {
        stopPolling();
        env.toast('error', msgKey('支付失败'));
        close();
        return false;
      }
      if (status === 'completed') await completed(view.orderId);
      return status === undefined;
    })();
    checkRunning = run.finally(() => {
      checkRunning = null;
      // A manual check restarts the wait, so the poll never runs twice over.
      if (pollTimer) clearTimeout(pollTimer);
      pollTimer = null;
      if (generation === viewGeneration && state.polling) {
        pollTimer = setTimeout(() => void checkOnce(), POLL_INTERVAL_MS);
      }
    });
    return checkRunning;
  }

  function startPoll() {
    state.polling = true;
    state.remaining = PAYMENT_TIMEOUT_SECONDS;
    syncBusy();
    countdown = setInterval(() => {
      state.remaining = Math.max(0, state.remaining - 1);
      if (state.remaining === 0) {
        if (countdown) clearInterval(countdown);
        countdown = null;
        stopPolling();
      }
    }, 1000);
    void checkOnce();
  }

  async function openWindow() {
    const view = state.view;
    if (view.kind !== 'ready') return;
    const generation = viewGeneration;
    try {
      await env.openPaymentWindow(view.orderId, view.payUrl);
      if (generation !== viewGeneration) return;
      state.windowState = 'open';
      state.windowWasOpen = true;
    } catch (err) {
      console.warn('[checkout] payment window failed', errorText(err));
      if (generation === viewGeneration) state.windowState = 'failed';
    }
  }

  async function openInBrowser() {
    if (state.view.kind !== 'ready') return;
    try {
      await env.openExternal(state.view.payUrl);
    } catch (err) {
      env.toast('error', shownFailure(err, msgKey('请求失败'), '[checkout] system browser failed'));
    }
  }

  /** The confirmation button: retry the refresh after a paid order, else check now. */
  async function confirm() {
    if (state.view.kind !== 'ready' || state.checking || state.updating) return;
    if (state.successFailed) {
      await retryRefresh();
      return;
    }
    state.checking = true;
    const started = Date.now();
    const generation = viewGeneration;
    // Only a check the user asked for says that checking failed; the poll retries in silence.
    const failed = await checkOnce();
    if (generation === viewGeneration) state.lastCheckFailed = failed;
    const left = MANUAL_CHECK_MIN_MS - (Date.now() - started);
    if (left > 0) await new Promise((r) => setTimeout(r, left));
    if (generation === viewGeneration) state.checking = false;
  }

  function openView(view: PaymentView) {
    viewGeneration += 1;
    clearTimers();
    resetReady();
    state.view = view;
    return viewGeneration;
  }

  async function submit() {
    if (state.submitting || state.walletBusy || state.unrefreshed) return;
    const amount = hooks.amount();
    const token = env.token();
    const generation = openView({ kind: 'loading', amount });
    closeNotified = false;
    successStarted = false;
    const isCurrent = () => generation === viewGeneration && env.token() === token;
    state.submitting = true;
    try {
      if ((hooks.beforeSubmit && !(await hooks.beforeSubmit(isCurrent))) || !isCurrent()) {
        if (generation === viewGeneration) close();
        return;
      }
      if (!(amount > 0)) {
        state.view = { kind: 'error', message: msgKey('当前金额暂无可用支付方式') };
        return;
      }
      let answer: ServiceEnvelope<OrderData>;
      try {
        answer = await hooks.pay({ payment_type: 'external_only', external_pay_type: 'alipay', chain_type: '', customerIdKey: '' });
      } catch (err) {
        if (generation !== viewGeneration) return;
        state.view = { kind: 'error', message: env.token() !== token ? msgKey('账号已变更，请重试。') : shownFailure(err, PAY_FAILED, '[checkout] order creation failed') };
        return;
      }
      if (generation !== viewGeneration) return;
      if (env.token() !== token) {
        state.view = { kind: 'error', message: msgKey('账号已变更，请重试。') };
        return;
      }
      if (answer?.code !== 0) {
        if (hooks.onPayError && (await hooks.onPayError(answer))) {
          if (generation === viewGeneration) close();
          return;
        }
        if (generation === viewGeneration) state.view = { kind: 'error', message: answer?.message || PAY_FAILED };
        return;
      }
      const data = answer.data ?? {};
      if (!data.order_id || !data.external_pay_url) {
        state.view = { kind: 'error', message: NO_LINK };
        return;
      }
      orderData = data;
      state.view = {
        kind: 'ready',
        showType: String(data.show_type ?? ''),
        payUrl: String(data.external_pay_url),
        orderId: String(data.order_id),
        amount,
      };
      startPoll();
      if (state.view.showType !== 'qrcode') await openWindow();
    } finally {
      state.submitting = false;
    }
  }

  async function payFromWallet() {
    if (state.submitting || state.walletBusy || state.unrefreshed) return;
    const amount = hooks.amount();
    const token = env.token();
    const attempt = ++walletAttempt;
    const isCurrent = () => attempt === walletAttempt && env.token() === token;
    state.walletBusy = true;
    try {
      if (hooks.beforeSubmit && !(await hooks.beforeSubmit(isCurrent))) return;
      if (!(await env.refreshWallet())) {
        env.toast('error', msgKey('请求失败'));
        return;
      }
      if (!isCurrent()) return;
      if ((env.balance() ?? 0) < amount) {
        env.toast('warning', msgKey('余额不足'));
        return;
      }
      let answer: ServiceEnvelope<OrderData>;
      try {
        answer = await hooks.pay({ payment_type: 'wallet_only', chain_type: '', customerIdKey: '' });
      } catch (err) {
        if (isCurrent()) env.toast('error', shownFailure(err, msgKey('付款失败'), '[checkout] wallet payment failed'));
        return;
      }
      if (!isCurrent()) return;
      if (answer?.code !== 0) {
        if (!(hooks.onPayError && (await hooks.onPayError(answer)))) env.toast('error', answer?.message || msgKey('付款失败'));
        return;
      }
      if (hooks.successToast?.() !== false) env.toast('success', msgKey('支付成功'));
      await runSuccess(answer.data ?? {});
    } finally {
      state.walletBusy = false;
    }
  }
  let walletAttempt = 0;

  /** The confirmation line under the code or window, as a message key, or "". */
  const confirmation = computed(() => {
    if (state.view.kind !== 'ready') return '';
    if (state.successFailed) return msgKey('订单已完成，但数据刷新失败。请重试，无需再次支付。');
    if (state.completed) return msgKey('支付成功，正在更新数据...');
    if (state.lastCheckFailed) return msgKey('查询支付结果失败，请重试');
    if (!state.polling) return msgKey('支付已超时');
    return '';
  });

  /** What the checkout shows in place of its pay buttons after a paid order, as a message key, or "". */
  const afterPayment = computed(() => {
    if (!state.unrefreshed) return '';
    return state.successFailed ? msgKey('订单已完成，但数据刷新失败。请重试，无需再次支付。') : msgKey('支付成功，正在更新数据...');
  });

  const confirmButton = computed(() => {
    if (state.checking) return msgKey('正在查询支付结果');
    if (state.updating) return msgKey('正在更新数据');
    if (state.successFailed) return msgKey('重试刷新');
    return msgKey('我已完成支付');
  });

  function dispose() {
    close();
    offWindowClosed();
  }

  return {
    state,
    submit,
    payFromWallet,
    close,
    forget,
    confirm,
    retryRefresh,
    openWindow,
    openInBrowser,
    confirmation,
    confirmButton,
    afterPayment,
    dispose,
  };
}

export type Checkout = ReturnType<typeof createCheckout>;

/** "mm:ss" of a number of seconds. */
export function formatRemaining(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}
