// Stand-in for the product's web service: the JSON API the page and the native host call, with
// accounts, tokens, static IPs and orders held in memory, and a log of every request's headers.
// Node built-ins only. Tests drive it through the /__test/ endpoints or the returned object.
import { createServer } from 'node:http';
import { randomBytes, randomInt, randomUUID } from 'node:crypto';

// Paths served without an account: sign-in, sign-up and password reset.
const PUBLIC = new Set([
  '/api/login',
  '/api/phone/send-code',
  '/api/phone/login',
  '/api/users/auth/send-email-register-captcha-trigger',
  '/api/external/user/login-info-by-token',
  '/api/users/auth/send-verification-code',
  '/api/users/auth/register',
  '/api/users/auth/send-verification-code-password',
  '/api/users/auth/change-password',
  '/api/users/me/common_verify_code',
  '/api/google/callback',
  '/api/github/callback',
]);

function envelope(data = null, code = 0, message = code === 0 ? 'success' : 'error') {
  return { code, message, data };
}

// The shop's catalogue; tests replace parts of it through /__test/shop.
function defaultShop() {
  return {
    regions: [
      { country_code: 'US', city: 'New York', ip_property: 1, price: 1000, show_bandwidth: true, inventory: 5 },
      { country_code: 'US', city: 'Los Angeles', ip_property: 1, price: 1000, show_bandwidth: true, inventory: 0 },
      { country_code: 'US', city: 'Seattle', ip_property: 1, price: 1000, show_bandwidth: true },
      { country_code: 'JP', city: 'Tokyo', ip_property: 1, price: 1500, show_bandwidth: true, inventory: 3 },
      { country_code: 'HK', city: 'Hong Kong', ip_property: 2, price: 1200, show_bandwidth: false },
    ],
    bandwidths: [
      { country: 'us', bandwidth_speed: 10, price: 0 },
      { country: 'us', bandwidth_speed: 20, price: 500 },
      { country: 'jp', bandwidth_speed: 10, price: 0 },
      { country: 'jp', bandwidth_speed: 20, price: 600 },
    ],
    packages: [
      { period: 180, count: 1, discount: 90, price: 0 },
      { period: 360, count: 1, discount: 80, price: 0 },
    ],
    activity: { eligible: false, end_remain_seconds: 0, trial_package_limit_reached: false },
    // "qrcode" draws a code; anything else opens the payment window.
    showType: 'page',
    // Forced answer of the next order creation: { code, message }.
    orderError: null,
  };
}

function newState() {
  return {
    nextUserId: 1000,
    nextOrderId: 1,
    accounts: new Map(), // username -> { id, username, email, password, balance }
    tokens: new Map(), // access token -> user id
    handovers: new Map(), // one-time token -> user id
    staticIps: new Map(), // user id -> [IP records as the service answers them]
    // Forced answers of a line test by IP id: { code, message }; others pass.
    lineChecks: new Map(),
    orders: new Map(), // order id -> { id, userId, status, process_status, amount, items }
    shop: defaultShop(),
    log: [], // { method, path, query, headers }
    // Forced answers for a path: { status, body } used once per request while set.
    overrides: new Map(),
    // Milliseconds a path waits before it answers (a slow service).
    delays: new Map(),
    // One-time codes by purpose and address ("phone:138…", "register:a@b.test", "reset:a@b.test"),
    // made up per request so no test knows one in advance.
    codes: new Map(),
    // The captcha the phone code asks for: { captcha: false } or { captcha: true, sceneId, EncryptedSceneId }.
    captcha: { captcha: false },
    resendSeconds: 60,
    phoneCodeRequests: [], // { phone, deviceId, captchaVerifyParam }
    oauthCodes: new Map(), // "google:code" -> user id
    signups: [], // { via, promotion_code, channel_source }
  };
}

/** Headers as logged: names lower-cased, the bearer token itself never kept. */
function loggedHeaders(headers) {
  const out = {};
  for (const [name, value] of Object.entries(headers)) {
    out[name] = name === 'authorization' ? String(value).replace(/^(Bearer )?.*$/i, (m, b) => `${b ?? ''}***`) : value;
  }
  return out;
}

function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function parseBody(req, text) {
  if (!text) return {};
  const type = String(req.headers['content-type'] ?? '');
  if (type.includes('application/x-www-form-urlencoded')) return Object.fromEntries(new URLSearchParams(text));
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
}

export function createService() {
  const state = newState();

  function addAccount({ username, password, email } = {}) {
    const id = state.nextUserId++;
    const account = { id, username: username ?? `user${id}`, email: email ?? `user${id}@example.test`, password: password ?? randomBytes(9).toString('base64url'), balance: 0 };
    state.accounts.set(account.username, account);
    state.staticIps.set(id, []);
    return account;
  }

  function issueToken(userId) {
    const token = randomBytes(24).toString('base64url');
    state.tokens.set(token, userId);
    return token;
  }

  function accountById(id) {
    for (const a of state.accounts.values()) if (a.id === id) return a;
    return null;
  }

  function addStaticIp(userId, fields = {}) {
    const list = state.staticIps.get(userId) ?? [];
    const n = list.length + 1;
    // The fields of the service's IP record; times without a zone are UTC.
    const entry = {
      id: randomUUID(),
      order_no: `AI${userId}${n}`,
      proxy_address: `127.0.${userId % 250}.${n}`,
      protocol: 'http/socks5',
      proxy_port: `${1080 + n}/${2080 + n}`,
      proxy_user: `u${userId}x${n}`,
      proxy_password: randomBytes(9).toString('base64url'),
      country: 'US',
      city: 'Los Angeles',
      bandwidth_speed: 10,
      expire_time: '2030-01-01 00:00:00',
      create_time: '2026-01-01 00:00:00',
      order_status: 'completed',
      auto_rebuy: 'inactive',
      remark: '',
      ...fields,
    };
    list.push(entry);
    state.staticIps.set(userId, list);
    return entry;
  }

  function ipOf(user, id) {
    return (state.staticIps.get(user.id) ?? []).find((r) => r.id === String(id)) ?? null;
  }

  function userOf(req) {
    const auth = String(req.headers.authorization ?? '');
    const m = /^Bearer (.+)$/.exec(auth);
    const id = m ? state.tokens.get(m[1]) : undefined;
    return id === undefined ? null : accountById(id);
  }

  function accountByEmail(email) {
    for (const a of state.accounts.values()) if (a.email === email) return a;
    return null;
  }

  function issueCode(key) {
    const code = String(randomInt(0, 1000000)).padStart(6, '0');
    state.codes.set(key, code);
    return code;
  }

  /** A code is good once. */
  function takeCode(key, code) {
    if (!code || state.codes.get(key) !== String(code)) return false;
    state.codes.delete(key);
    return true;
  }

  const deviceOf = (req) => String(req.headers['x-device-id'] ?? '');
  const PHONE = /^1[3-9]\d{9}$/;

  const api = {
    'POST /api/login': ({ body }) => {
      const name = body.username ?? body.email ?? '';
      const account = state.accounts.get(name) ?? accountByEmail(name);
      if (!account) return envelope(null, 2001, '账号不存在');
      if (account.password !== body.password) return envelope(null, 2006, '密码错误');
      return envelope({ access_token: issueToken(account.id), token_type: 'bearer' });
    },
    'GET /api/users/auth/send-email-register-captcha-trigger': ({ req }) => {
      if (!deviceOf(req)) return envelope(null, 400, 'missing device id');
      return envelope({ ...state.captcha });
    },
    'POST /api/phone/send-code': ({ req, body }) => {
      if (!deviceOf(req)) return envelope(null, 400, 'missing device id');
      if (!PHONE.test(String(body.phone ?? ''))) return envelope(null, 1001, '手机号格式错误');
      if (state.captcha.captcha && !body.captcha_verify_param) return envelope(null, 1002, '请完成人机验证');
      state.phoneCodeRequests.push({ phone: body.phone, deviceId: deviceOf(req), captchaVerifyParam: body.captcha_verify_param ?? null });
      issueCode(`phone:${body.phone}`);
      return envelope({ resend_seconds: state.resendSeconds });
    },
    'POST /api/phone/login': ({ req, body }) => {
      if (!deviceOf(req)) return envelope(null, 400, 'missing device id');
      if (!takeCode(`phone:${body.phone}`, body.verify_code)) return envelope(null, 1003, '验证码错误或已过期');
      let account = state.accounts.get(body.phone);
      if (!account) {
        account = addAccount({ username: body.phone, email: '' });
        state.signups.push({ via: 'phone', promotion_code: body.promotion_code, channel_source: body.channel_source });
      }
      return envelope({ access_token: issueToken(account.id) });
    },
    'POST /api/users/auth/send-verification-code': ({ body }) => {
      if (!body.email) return envelope(null, 1001, '邮箱不能为空');
      if (accountByEmail(body.email)) return envelope(null, 1004, '邮箱已注册');
      issueCode(`register:${body.email}`);
      return envelope(null);
    },
    'POST /api/users/auth/register': ({ body }) => {
      if (!takeCode(`register:${body.email}`, body.verify_code)) return envelope(null, 1003, '验证码错误或已过期');
      const account = addAccount({ username: body.email, email: body.email, password: body.password });
      state.signups.push({ via: 'email', promotion_code: body.promotion_code, channel_source: body.channel_source });
      return envelope({ id: account.id });
    },
    'POST /api/users/auth/send-verification-code-password': ({ body }) => {
      if (!accountByEmail(body.email)) return envelope(null, 2001, '账号不存在');
      issueCode(`reset:${body.email}`);
      return envelope(null);
    },
    'POST /api/users/me/common_verify_code': ({ body }) => {
      if (body.type !== 'change_password' || state.codes.get(`reset:${body.email}`) !== String(body.verify_code ?? '')) {
        return envelope(null, 1003, '验证码错误或已过期');
      }
      return envelope(null);
    },
    'POST /api/users/auth/change-password': ({ body }) => {
      const account = accountByEmail(body.email);
      if (!account || !takeCode(`reset:${body.email}`, body.verify_code)) return envelope(null, 1003, '验证码错误或已过期');
      account.password = body.password;
      return envelope(null);
    },
    'GET /api/google/callback': ({ query }) => oauth('google', query),
    'GET /api/github/callback': ({ query }) => oauth('github', query),
    'GET /api/external/user/login-info-by-token': ({ query }) => {
      const id = state.handovers.get(query.get('token') ?? '');
      if (id === undefined) return envelope(null, 4001, 'invalid token');
      state.handovers.delete(query.get('token'));
      return envelope({ access_token: issueToken(id) });
    },
    'GET /api/users/me/info': ({ user }) => envelope({ id: user.id, username: user.username, email: user.email }),
    'POST /api/users/static/res/list': ({ user, body }) => {
      const soon = Date.now() + 7 * 86400_000;
      const all = (state.staticIps.get(user.id) ?? []).filter(
        (r) =>
          (Number(body.proxy_status) !== 2 || Date.parse(`${r.expire_time.replace(' ', 'T')}Z`) < soon) &&
          (!body.order_no || r.order_no.includes(body.order_no)) &&
          (!body.proxy_address || r.proxy_address.includes(body.proxy_address)) &&
          (!body.protocol || r.protocol.includes(body.protocol)) &&
          // Both ends are UTC times in the records' own format, so text order is time order.
          (!body.expire_start || r.expire_time >= body.expire_start) &&
          (!body.expire_end || r.expire_time <= body.expire_end),
      );
      const size = Math.max(1, Number(body.page_size) || 20);
      const page = Math.max(1, Number(body.page) || 1);
      return envelope({ records: all.slice((page - 1) * size, page * size), total: all.length });
    },
    'GET /api/users/wallet/info': ({ user }) => envelope({ balance: user.balance }),
    // Renewal: 10.00 per IP and 30 days.
    'POST /api/users/static/order/rebuy-price/v2': ({ user, body }) => {
      const ids = String(body.proxy_ids ?? '').split(',').filter(Boolean);
      const mine = state.staticIps.get(user.id) ?? [];
      if (!ids.length || !ids.every((id) => mine.some((r) => r.id === id))) return envelope(null, 3001, '专线不存在');
      const each = 1000 * (Number(body.period) / 30);
      return envelope({ total_price: each * ids.length, items: ids.map((id) => ({ proxy_id: id, price: each })), eligible_zorv_gift: false });
    },
    'POST /api/users/static/order/rebuy': ({ user, body }) => {
      const order = { id: `R${state.nextOrderId++}`, userId: user.id, status: 'pending', process_status: 'pending', amount: 0, items: body, renewal: true };
      state.orders.set(order.id, order);
      return envelope({ order_id: order.id, external_pay_url: `https://pay.example.test/checkout?order=${order.id}`, show_type: state.shop.showType });
    },
    'POST /api/users/static/auto-rebuy': ({ user, body }) => {
      const ip = ipOf(user, body.id);
      if (!ip) return envelope(null, 3001, '专线不存在');
      if (body.auto_rebuy !== 'active' && body.auto_rebuy !== 'inactive') return envelope(null, 3002, 'bad auto_rebuy');
      ip.auto_rebuy = body.auto_rebuy;
      return envelope(null);
    },
    'POST /api/users/static/remark': ({ user, body }) => {
      const ip = ipOf(user, body.id);
      if (!ip) return envelope(null, 3001, '专线不存在');
      ip.remark = String(body.remark ?? '');
      return envelope(null);
    },
    'POST /api/users/static/check': ({ user, body }) => {
      const ip = ipOf(user, body.id);
      if (!ip) return envelope(null, 3001, '专线不存在');
      const forced = state.lineChecks.get(ip.id);
      if (forced) return envelope(null, forced.code, forced.message);
      return envelope({ country: ip.country, ip: ip.proxy_address });
    },
    'POST /api/users/static/change': ({ user, body }) => {
      const ip = ipOf(user, body.id);
      if (!ip) return envelope(null, 3001, '专线不存在');
      ip.order_status = 'changing';
      return envelope(null);
    },
    // Upgrades: 0.50 per Mbps above the IP's own bandwidth.
    'POST /api/users/static/res/bandwidth/upgrade/price': ({ user, body }) => {
      const ip = ipOf(user, body.id);
      const speed = Number(body.bandwidth_speed);
      if (!ip || !(speed > ip.bandwidth_speed)) return envelope(null, 3003, '不可升级');
      return envelope((speed - ip.bandwidth_speed) * 50);
    },
    'POST /api/users/static/res/bandwidth/upgrade': ({ user, body }) => {
      const ip = ipOf(user, body.id);
      if (!ip) return envelope(null, 3001, '专线不存在');
      const order = { id: `U${state.nextOrderId++}`, userId: user.id, status: 'pending', process_status: 'pending', amount: 0, items: body, upgrade: ip };
      state.orders.set(order.id, order);
      return envelope({ order_id: order.id, external_pay_url: `https://pay.example.test/checkout?order=${order.id}`, show_type: state.shop.showType });
    },
    'POST /api/users/static/order/create/v2': ({ user, body }) => {
      if (state.shop.orderError) {
        const { code, message } = state.shop.orderError;
        state.shop.orderError = null;
        return envelope(null, code, message);
      }
      const order = { id: `A${state.nextOrderId++}`, userId: user.id, status: 'pending', process_status: 'pending', amount: Number(body.amount ?? 10), items: body };
      state.orders.set(order.id, order);
      return envelope({ order_id: order.id, amount: order.amount, external_pay_url: `https://pay.example.test/checkout?order=${order.id}`, show_type: state.shop.showType });
    },
    'GET /api/users/order/orders/:id': ({ user, params }) => {
      const order = state.orders.get(params.id);
      if (!order || order.userId !== user.id) return envelope(null, 404, 'order not found');
      return envelope({ order_id: order.id, status: order.status, process_status: order.process_status, amount: order.amount });
    },
    'GET /api/users/static/res/country/v2': () => envelope(state.shop.regions),
    'GET /api/users/static/bandwidth/price/list': () => envelope(state.shop.bandwidths),
    'GET /api/users/static/price/package': () => envelope(state.shop.packages),
    'GET /api/users/order/traffic-package-gift-activity': () => envelope(state.shop.activity),
    'GET /api/users/traffic/packages/current': () => envelope([]),
    'GET /api/users/static/current/flag': () => envelope({ ai_flag: 'has_not' }),
  };

  function oauth(source, query) {
    const key = `${source}:${query.get('code') ?? ''}`;
    const id = state.oauthCodes.get(key);
    if (id === undefined) return envelope(null, 1005, '授权已失效');
    state.oauthCodes.delete(key);
    return envelope({ access_token: issueToken(id), is_new_user: false });
  }

  function route(method, path) {
    const exact = api[`${method} ${path}`];
    if (exact) return { handler: exact, params: {} };
    const order = /^\/api\/users\/order\/orders\/([^/]+)$/.exec(path);
    if (order && method === 'GET') return { handler: api['GET /api/users/order/orders/:id'], params: { id: decodeURIComponent(order[1]) } };
    return null;
  }

  function json(res, status, body) {
    const text = JSON.stringify(body);
    res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(text) });
    res.end(text);
  }

  async function control(req, res, path, body) {
    switch (`${req.method} ${path}`) {
      case 'GET /__test/log':
        return json(res, 200, state.log);
      case 'POST /__test/reset':
        Object.assign(state, newState());
        return json(res, 200, { ok: true });
      case 'POST /__test/accounts': {
        const a = addAccount(body);
        return json(res, 200, { id: a.id, username: a.username, password: a.password });
      }
      case 'POST /__test/handover': {
        const token = randomBytes(16).toString('base64url');
        state.handovers.set(token, Number(body.userId));
        return json(res, 200, { token });
      }
      case 'POST /__test/static-ips':
        return json(res, 200, addStaticIp(Number(body.userId), body.fields));
      case 'POST /__test/delay':
        if (body.ms) state.delays.set(body.path, Number(body.ms));
        else state.delays.delete(body.path);
        return json(res, 200, { ok: true });
      case 'POST /__test/override':
        state.overrides.set(body.path, { status: body.status ?? 200, body: body.body });
        return json(res, 200, { ok: true });
      case 'POST /__test/pay': {
        const order = state.orders.get(String(body.orderId));
        if (!order) return json(res, 404, { ok: false });
        order.status = 'paid';
        order.process_status = body.status ?? 'completed';
        if (order.process_status === 'completed' && order.upgrade) order.upgrade.bandwidth_speed = Number(order.items.bandwidth_speed);
        else if (order.process_status === 'completed' && !order.renewal) addStaticIp(order.userId, body.fields);
        return json(res, 200, { ok: true });
      }
      case 'POST /__test/shop':
        Object.assign(state.shop, body);
        return json(res, 200, { ok: true });
      default:
        return json(res, 404, { ok: false });
    }
  }

  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://service.invalid');
    const path = url.pathname.length > 1 ? url.pathname.replace(/\/+$/, '') : url.pathname;
    let text;
    try {
      text = await readBody(req);
    } catch {
      return json(res, 413, envelope(null, 413, 'too large'));
    }
    const body = parseBody(req, text);
    if (path.startsWith('/__test/')) return control(req, res, path, body);

    state.log.push({ method: req.method, path, query: url.search, headers: loggedHeaders(req.headers) });
    const delay = state.delays.get(path);
    if (delay) await new Promise((r) => setTimeout(r, delay));
    const forced = state.overrides.get(path);
    if (forced) return json(res, forced.status, forced.body ?? envelope(null));
    const found = route(req.method, path);
    if (!found) return json(res, 404, envelope(null, 404, 'not found'));
    const user = userOf(req);
    if (!PUBLIC.has(path) && !user) return json(res, 200, envelope(null, 4000, '请重新登录'));
    return json(res, 200, found.handler({ req, body, query: url.searchParams, params: found.params, user }));
  });

  return {
    state,
    addAccount,
    addStaticIp,
    issueToken,
    /** The one-time code last issued for a purpose and address ("phone:…", "register:…", "reset:…"). */
    codeFor: (key) => state.codes.get(key),
    /** Listens on a free loopback port and answers the base URL. */
    listen(port = 0) {
      return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`)));
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// Run alone: `node tests/support/service/server.mjs [port]` prints the base URL and serves.
if (import.meta.url === `file://${process.argv[1]}`) {
  const service = createService();
  const base = await service.listen(Number(process.argv[2] ?? 0));
  console.log(`service listening ${base}`);
}
