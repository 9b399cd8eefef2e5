// Stands in for the shell and its native host behind the page's `desktopAPI`: answers the
// channels the page sends and forwards "app:httpRequest" to the stand-in service, as the real
// native host forwards it to the configured service origin.
import { request as httpRequest } from 'node:http';

export const DEFAULT_SETTINGS = {
  launchAtLogin: false,
  minimizeOnClose: true,
  connectionNotifications: false,
  proxyBypassList: 'localhost;127.*',
};

function initialProxyState() {
  return {
    userId: null,
    mode: 'application',
    status: 'idle',
    applications: [{ id: 'claude', name: 'Claude', executable: 'claude.exe', icon: 'claude', enabled: true }],
    target: null,
    relayPort: null,
    error: null,
    supported: true,
    restoreOnLogin: false,
    verification: 'command',
    revision: 0,
  };
}

export function createFakeHost({ serviceOrigin, serviceBase, appProtocol = 'quenlark', diagnosticsContext = null, credentials = null, proxy = {}, serviceDown = false }) {
  const calls = [];
  const pending = new Map(); // requestId -> abort
  const state = {
    settings: { ...DEFAULT_SETTINGS },
    pinned: false,
    updateFailure: null,
    locale: null,
    paymentWindows: new Map(),
    paymentWindowFailure: null,
    // Set by a test: the error text "app:openExternal" fails with.
    openExternalFailure: null,
    proxy: { ...initialProxyState(), ...proxy },
    // Set by a test: the error text the next connects fail with.
    connectFailure: null,
    // Revisions of the two update records.
    updates: { app: 0, engine: 0 },
    // Set by a test: the service cannot be reached, as the native host reports it.
    serviceDown,
    connects: [],
    tray: [],
    traffic: { download_bytes_total: 0, upload_bytes_total: 0, download_bytes_per_second: 0, upload_bytes_per_second: 0 },
    // The remembered sign-in as the native host keeps it; reading adds the last e-mail used.
    credentials,
    lastEmail: '',
    // Set by a test: the error texts that mode and application changes fail with.
    modeFailure: null,
    updateAppsFailure: null,
    // What "applications:scanAI" and "applications:pick" answer: a value, or { fail: text }, or
    // a function returning either (a promise holds the answer back).
    scan: { applications: [], incomplete: false },
    pick: null,
  };
  let emit = () => undefined;

  // The native host owns the proxy state: every change raises the revision and is pushed.
  function changeProxy(patch) {
    state.proxy = { ...state.proxy, ...patch, revision: state.proxy.revision + 1 };
    const copy = structuredClone(state.proxy);
    emit('appProxy:stateChanged', [copy]);
    return copy;
  }

  function connectProxy(input, operationId) {
    if (state.connectFailure) throw state.connectFailure;
    const proxy = input?.proxy;
    if (!proxy || !/^[^:]+:\d+$/.test(proxy.addr) || !proxy.user_name || !proxy.password || !/^[0-9a-f-]{36}$/.test(operationId)) {
      throw 'APP_PROXY_UPSTREAM_INVALID';
    }
    state.connects.push({ input, operationId });
    const answer = changeProxy({ status: 'connecting', target: input.target, error: null });
    // The engine comes up a moment later and says so with a pushed state.
    setTimeout(() => {
      if (state.proxy.status === 'connecting') changeProxy({ status: 'connected', connectedAt: Date.now(), relayPort: 17890 });
    }, 150);
    return answer;
  }

  function updateRecord(kind) {
    const common = { status: 'idle', revision: state.updates[kind], progress: { percent: 0, total: 0, transferred: 0 }, error: 'UPDATE_SOURCE_NOT_CONFIGURED' };
    return kind === 'app' ? { ...common, canInstall: false, info: {} } : { ...common, canApply: false, source: 'bundled' };
  }

  // Counts as if a program moved data while connected: 1.5 KB/s down, 600 B/s up.
  function trafficStats(userId) {
    if (userId !== state.proxy.userId) throw 'APP_PROXY_ACCOUNT_MISMATCH';
    const t = state.traffic;
    const on = state.proxy.status === 'connected';
    t.download_bytes_per_second = on ? 1500 : 0;
    t.upload_bytes_per_second = on ? 600 : 0;
    t.download_bytes_total += t.download_bytes_per_second;
    t.upload_bytes_total += t.upload_bytes_per_second;
    return { ...t };
  }

  async function scripted(answer) {
    const value = await (typeof answer === 'function' ? answer() : answer);
    if (value && typeof value === 'object' && 'fail' in value) throw value.fail;
    return structuredClone(value);
  }

  function forward(req) {
    if (state.serviceDown) return Promise.reject('NATIVE_HTTP_FAILED');
    const url = new URL(req.url);
    if (url.origin !== serviceOrigin) throw 'DESKTOP_API_ORIGIN_REJECTED';
    const target = new URL(url.pathname + url.search, serviceBase);
    return new Promise((resolve, reject) => {
      const out = httpRequest(target, { method: req.method, headers: req.headers, timeout: req.timeout }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          pending.delete(req.requestId);
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') });
        });
      });
      out.on('timeout', () => {
        out.destroy();
        reject('BUSINESS_API_TIMEOUT');
      });
      out.on('error', () => reject(pending.has(req.requestId) ? 'NATIVE_HTTP_FAILED' : 'HTTP_CANCELLED'));
      pending.set(req.requestId, () => {
        pending.delete(req.requestId);
        out.destroy();
      });
      if (req.body !== undefined) out.write(req.body);
      out.end();
    });
  }

  const channels = {
    'app:httpRequest': (req) => forward(req),
    'app:getLoginCredentials': () => (state.credentials ? { ...state.credentials, lastEmail: state.lastEmail } : null),
    'app:saveLoginCredentials': (record) => {
      state.credentials = { ...record };
      if (record.email) state.lastEmail = record.email;
      return null;
    },
    'app:cancelHttpRequest': (id) => {
      pending.get(id)?.();
      return null;
    },
    'settings:get': () => ({ ...state.settings }),
    'settings:update': (patch) => {
      if (state.updateFailure) throw state.updateFailure;
      Object.assign(state.settings, patch);
      return { ...state.settings };
    },
    'app:isWindowAlwaysOnTop': () => state.pinned,
    'app:toggleWindowAlwaysOnTop': () => (state.pinned = !state.pinned),
    'app:controlWindow': () => null,
    'app:getAppVersion': () => '1.2.3',
    'app:setLocale': (lang) => {
      state.locale = lang;
      return null;
    },
    'app:showCurrentWebviewWindow': () => null,
    'app:getAppProtocol': () => appProtocol,
    'app:openDiagnosticsWindow': () => {
      state.diagnosticsWindowOpens = (state.diagnosticsWindowOpens ?? 0) + 1;
      return null;
    },
    'app:getDiagnosticsContext': () => {
      if (!diagnosticsContext) throw 'DIAGNOSTICS_DISABLED';
      return diagnosticsContext;
    },
    'appProxy:getState': () => structuredClone(state.proxy),
    'appProxy:setAccount': (id) =>
      changeProxy(id === null ? { userId: null, status: 'idle', target: null, connectedAt: undefined } : { userId: id }),
    'appProxy:setMode': (mode) => {
      if (state.modeFailure) throw state.modeFailure;
      return changeProxy({ mode });
    },
    'appProxy:updateApps': (applications) => {
      if (state.updateAppsFailure) throw state.updateAppsFailure;
      return changeProxy({ applications });
    },
    'applications:scanAI': () => scripted(state.scan),
    'applications:pick': () => scripted(state.pick),
    'appProxy:connect': (input, operationId) => connectProxy(input, operationId),
    'appProxy:disconnect': () => {
      changeProxy({ status: 'disconnecting' });
      return changeProxy({ status: 'idle', target: null, connectedAt: undefined, relayPort: null });
    },
    'appProxy:diagnostic': () => null,
    'quenlarkEngine:getTrafficStats': (userId) => trafficStats(userId),
    'app:setTrayConnectEnabled': (...args) => {
      state.tray.push(args);
      return null;
    },
    'app:openExternal': () => {
      if (state.openExternalFailure) throw state.openExternalFailure;
      return null;
    },
    // As the native host answers while no update source is configured: checks stay "idle",
    // installs and applies are refused.
    'app:getUpdateState': () => updateRecord('app'),
    'app:checkForUpdates': () => {
      state.updates.app += 1;
      const record = updateRecord('app');
      emit('app:updateState', [record]);
      return record;
    },
    'app:quitAndInstall': () => {
      throw 'UPDATE_SOURCE_NOT_CONFIGURED';
    },
    'quenlarkEngine:getResourceState': () => updateRecord('engine'),
    'quenlarkEngine:checkForUpdates': () => {
      state.updates.engine += 1;
      const record = updateRecord('engine');
      emit('quenlarkEngine:resourceState', [record]);
      return record;
    },
    'quenlarkEngine:applyUpdate': () => {
      throw 'UPDATE_SOURCE_NOT_CONFIGURED';
    },
    'app:showLogDir': () => null,
    'app:applyFrontendUpdate': () => false,
    // Payment windows by order id, as the shell keeps one per order.
    'app:openPaymentWindow': (orderId, url) => {
      if (state.paymentWindowFailure) throw state.paymentWindowFailure;
      if (state.paymentWindows.has(orderId)) return 'focused';
      state.paymentWindows.set(orderId, url);
      return 'opened';
    },
    'app:closePaymentWindow': (orderId) => {
      state.paymentWindows.delete(orderId);
      return null;
    },
  };

  /** Answers one bridge call as { ok, value } or { ok: false, error } (the bridge rejects with the text). */
  async function handle(channel, args) {
    calls.push({ channel, args });
    const fn = channels[channel];
    if (!fn) return { ok: false, error: 'NATIVE_UNSUPPORTED' };
    try {
      return { ok: true, value: (await fn(...args)) ?? null };
    } catch (err) {
      return { ok: false, error: typeof err === 'string' ? err : String(err?.message ?? err) };
    }
  }

  return {
    calls,
    state,
    handle,
    channels: () => calls.map((c) => c.channel),
    /** Where pushed events go: the page's bridge. */
    attach(send) {
      emit = send;
    },
    emit: (event, payload) => emit(event, payload),
  };
}

/**
 * The page side: a frozen, non-writable `desktopAPI` defined before any page script, whose
 * `send` goes to the exposed host function and whose `on` takes events the test pushes.
 */
export function bridgeScript(runtime) {
  return `(() => {
    const listeners = new Map();
    const call = window.__quenlarkHostCall;
    Object.defineProperty(window, '__quenlarkEmit', {
      value: (event, payload) => {
        if (!Array.isArray(payload)) return;
        for (const cb of listeners.get(event) ?? []) cb(...payload);
      },
    });
    const api = Object.freeze({
      protocolVersion: 1,
      runtime: ${JSON.stringify(runtime)},
      send: (channel, ...args) =>
        call(channel, JSON.parse(JSON.stringify(args))).then((r) => (r.ok ? r.value : Promise.reject(r.error))),
      on: (event, cb) => {
        if (typeof cb !== 'function') throw new Error('DESKTOP_EVENT_UNAVAILABLE');
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(cb);
        const dispose = () => listeners.get(event).delete(cb);
        dispose.ready = Promise.resolve();
        return dispose;
      },
    });
    Object.defineProperty(window, 'desktopAPI', { value: api, writable: false, enumerable: false, configurable: false });
  })();`;
}
