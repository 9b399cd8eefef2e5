// Renderer validation: injected beside the bridge into the main window of a renderer validation
// run only. It drives the real page through the bridge and reports what it saw on the
// validation channels, which the shell writes into measurement files. The build fills the
// tables between at-signs; the shell fills the process's token and the slowdown in.
(function () {
  'use strict';

  const TOKEN = '__QUENLARK_BRIDGE_TOKEN__';
  const PROTOCOL_VERSION = @protocolVersion@;
  const PAGE_ORIGINS = @pageOrigins@;
  const PATH_PREFIX = @pathPrefix@;
  const HANDLER = @handler@;
  const VALIDATION_EVENT = @validationEvent@;
  // The same fixtures as the native validation's.
  const FIXTURE_EMAIL = @fixtureEmail@;
  const SECOND_EMAIL = @fixtureSecondEmail@;
  const FIXTURE_PHONE = @fixturePhone@;
  const FIXTURE_PASSWORD = 'sample-demo-value-alpha';
  const ONE_TIME_CODE = 'skip-storage1';
  const REFUSED_PASSWORD = 'deny-this-x';
  const DEFERRED_PAGE = /\/(renew-table|checkout-option|export-xlsx)-[^/]+\.js$/;
  // Each check looks at the page once, at a fixed moment after "load": a page that is not
  // there by then fails. Only a test build on a loaded machine stretches the moments (1 here).
  const SLOWDOWN = __QUENLARK_VALIDATION_SLOWDOWN__;
  const EVENT_CHECK_MS = 1500 * SLOWDOWN;
  const WORKFLOW_CHECK_MS = 2500 * SLOWDOWN;

  if (window.top !== window) return;
  const location = window.location;
  const origin = location.protocol + '//' + location.host;
  if (!PAGE_ORIGINS.includes(origin) || !location.pathname.startsWith(PATH_PREFIX)) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[HANDLER];
  if (!handler || typeof handler.postMessage !== 'function') return;
  const post = handler.postMessage.bind(handler);

  // The host's own command call, past the page's `desktopAPI`.
  function command(channel, args) {
    let sent;
    try {
      sent = post({
        token: TOKEN,
        command: 'desktop_command',
        payload: { protocolVersion: PROTOCOL_VERSION, channel, args },
      });
    } catch (err) {
      return Promise.reject(err);
    }
    return Promise.resolve(sent).then((reply) => {
      const r = typeof reply === 'string' ? JSON.parse(reply) : reply;
      if (r && r.ok === true) return r.value === undefined ? null : r.value;
      throw new Error(r && typeof r.error === 'string' ? r.error : 'DESKTOP_BRIDGE_FAILED');
    });
  }

  const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const titlebar = () => document.querySelector('.varnel-titlebar') !== null;
  const form = () => document.querySelector('input') !== null;

  async function eventCheck() {
    await command('poc:rendererReady', [{ titlebar: titlebar(), form: form() }]);
    const api = window.desktopAPI;
    let received = 0;
    let cancelled = 0;
    const a = api.on(VALIDATION_EVENT, (value) => {
      if (value && value.sequence === 1) received += 1;
    });
    const b = api.on(VALIDATION_EVENT, () => {
      cancelled += 1;
    });
    b();
    await Promise.all([a.ready, b.ready]);
    await command('poc:emitValidationEvent', []);
    await delay(100);
    const receivedOnce = received === 1;
    a();
    await command('poc:emitValidationEvent', []);
    await delay(100);
    await command('poc:eventResult', [
      { receivedOnce, cancelBeforeReady: cancelled === 0, cancelAfterReady: received === 1 },
    ]);
  }

  function markStart(name) {
    const entry = performance.getEntriesByName(name)[0];
    return entry ? entry.startTime : null;
  }

  async function workflowCheck() {
    const api = window.desktopAPI;
    const report = { pageReady: titlebar() && form() };
    try {
      const before = await api.send('app:getLoginCredentials');
      report.restartRead =
        !!before &&
        before.method === 'phone' &&
        before.phone === FIXTURE_PHONE &&
        before.password === '' &&
        before.email === '' &&
        before.lastEmail === FIXTURE_EMAIL;

      await api.send('app:saveLoginCredentials', {
        method: 'email',
        email: ' ' + FIXTURE_EMAIL + ' ',
        password: FIXTURE_PASSWORD,
      });
      const email = await api.send('app:getLoginCredentials');
      report.emailRoundtrip =
        !!email && email.email === FIXTURE_EMAIL && email.password === FIXTURE_PASSWORD;

      const phoneRecord = {
        method: 'phone',
        email: SECOND_EMAIL,
        password: '',
        phone: FIXTURE_PHONE,
        otp: ONE_TIME_CODE,
      };
      await api.send('app:saveLoginCredentials', phoneRecord);
      const phone = await api.send('app:getLoginCredentials');
      report.phoneClearsPassword =
        !!phone &&
        phone.method === 'phone' &&
        phone.password === '' &&
        phone.phone === FIXTURE_PHONE &&
        phone.email === '' &&
        phone.lastEmail === FIXTURE_EMAIL &&
        !Object.prototype.hasOwnProperty.call(phone, 'otp');

      let refused = false;
      try {
        await api.send('app:saveLoginCredentials', { ...phoneRecord, password: REFUSED_PASSWORD });
      } catch {
        refused = true;
      }
      report.invalidRejected = refused;
      const after = await api.send('app:getLoginCredentials');
      report.invalidPreservesRecord = JSON.stringify(after) === JSON.stringify(phone);
    } catch {
      report.invalidRejected = false;
    }
    report.uiReadyMs = markStart('quenlark:ui-ready');
    report.firstRouteMs = markStart('quenlark:first-route');
    report.navigationProgressAbsent = document.getElementById('nprogress') === null;
    report.deferredPagesAbsent = !performance
      .getEntriesByType('resource')
      .some((r) => DEFERRED_PAGE.test(new URL(r.name, location.href).pathname));
    await api.send('poc:workflowResult', report);
  }

  window.addEventListener(
    'load',
    () => {
      delay(EVENT_CHECK_MS)
        .then(eventCheck)
        .catch(() => {});
      delay(WORKFLOW_CHECK_MS)
        .then(workflowCheck)
        .catch(() => {});
    },
    { once: true },
  );
})();
