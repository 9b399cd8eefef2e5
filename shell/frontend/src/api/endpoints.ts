import { request, type RequestOptions, type ServiceEnvelope } from './client';

type Body = Record<string, unknown> | undefined;
type Call<T = any> = Promise<ServiceEnvelope<T>>;

const get = <T = any>(url: string, params?: Body, options?: RequestOptions): Call<T> =>
  request<T>({ ...options, method: 'GET', url, params });
const post = <T = any>(url: string, data?: unknown, options?: RequestOptions): Call<T> =>
  request<T>({ ...options, method: 'POST', url, data });

export const loginApi = {
  /** The only form-encoded body of the service. */
  login: (form: Record<string, string>, o?: RequestOptions) =>
    post('/api/login', new URLSearchParams(form).toString(), {
      ...o,
      headers: { ...(o?.headers as object), 'Content-Type': 'application/x-www-form-urlencoded' },
    }),
  sendPhoneCode: (body: Body, o?: RequestOptions) => post('/api/phone/send-code', body, o),
  phoneLogin: (body: Body, o?: RequestOptions) => post('/api/phone/login', body, o),
  oauthCallback: (source: 'google' | 'github', params: Body, o?: RequestOptions) =>
    get(`/api/${source}/callback`, params, o),
};

export const authApi = {
  register: (body: Body, o?: RequestOptions) => post('/api/users/auth/register', body, o),
  sendRegisterCaptcha: (params: Body, o?: RequestOptions) =>
    get('/api/users/auth/send-email-register-captcha-trigger', params, o),
  sendVerificationCode: (body: Body, o?: RequestOptions) =>
    post('/api/users/auth/send-verification-code', body, o),
  sendPasswordCode: (body: Body, o?: RequestOptions) =>
    post('/api/users/auth/send-verification-code-password', body, o),
  changePassword: (body: Body, o?: RequestOptions) => post('/api/users/auth/change-password', body, o),
};

export const accountApi = {
  info: (o?: RequestOptions) => get('/api/users/me/info', undefined, o),
  commonVerifyCode: (body: Body, o?: RequestOptions) => post('/api/users/me/common_verify_code', body, o),
};

export const flowApi = {
  currentPackages: (o?: RequestOptions) => get('/api/users/traffic/packages/current', undefined, o),
};

export const walletApi = {
  info: (o?: RequestOptions) => get('/api/users/wallet/info', undefined, o),
  rechargeGiftRules: (o?: RequestOptions) => get('/api/users/wallet/recharge-gift-rules', undefined, o),
  stripeKey: (o?: RequestOptions) => get('/api/users/wallet/stripe-pk-key', undefined, o),
  usdtCurrencies: (o?: RequestOptions) => get('/api/users/wallet/usdt-currencies', undefined, o),
};

export const staticProxyApi = {
  list: (body: Body, o?: RequestOptions) => post('/api/users/static/res/list', body, o),
  countries: (params?: Body, o?: RequestOptions) => get('/api/users/static/res/country/v2', params, o),
  currentFlag: (o?: RequestOptions) => get('/api/users/static/current/flag', undefined, o),
  pricePackages: (params?: Body, o?: RequestOptions) => get('/api/users/static/price/package', params, o),
  bandwidthPrices: (params?: Body, o?: RequestOptions) =>
    get('/api/users/static/bandwidth/price/list', params, o),
  trialZoneStatus: (o?: RequestOptions) => get('/api/users/static/trial/zone/status', undefined, o),
  upgradeBandwidth: (body: Body, o?: RequestOptions) =>
    post('/api/users/static/res/bandwidth/upgrade', body, o),
  upgradeBandwidthPrice: (body: Body, o?: RequestOptions) =>
    post('/api/users/static/res/bandwidth/upgrade/price', body, o),
  autoRebuy: (body: Body, o?: RequestOptions) => post('/api/users/static/auto-rebuy', body, o),
  remark: (body: Body, o?: RequestOptions) => post('/api/users/static/remark', body, o),
  change: (body: Body, o?: RequestOptions) => post('/api/users/static/change', body, o),
  check: (body: Body, o?: RequestOptions) => post('/api/users/static/check', body, o),
};

export const orderApi = {
  create: (body: Body, o?: RequestOptions) => post('/api/users/static/order/create/v2', body, o),
  rebuy: (body: Body, o?: RequestOptions) => post('/api/users/static/order/rebuy', body, o),
  rebuyPrice: (body: Body, o?: RequestOptions) => post('/api/users/static/order/rebuy-price/v2', body, o),
  paymentTypes: (o?: RequestOptions) => get('/api/users/order/pay/payment-types', undefined, o),
  order: (id: string | number, o?: RequestOptions) =>
    get(`/api/users/order/orders/${encodeURIComponent(String(id))}`, undefined, o),
};

export const externalApi = {
  loginInfoByToken: (token: string, o?: RequestOptions) =>
    get('/api/external/user/login-info-by-token', { token }, o),
};

export const promotionApi = {
  trafficGiftActivity: (o?: RequestOptions) =>
    get('/api/users/order/traffic-package-gift-activity', undefined, o),
};
