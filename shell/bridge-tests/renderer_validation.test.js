// The renderer validation script beside the real bridge in a DOM. A fake host answers the
// validation channels as the shell's dispatcher does and keeps a remembered login as a native
// host does, so two page loads over one store stand for the two passes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { JSDOM } = require('jsdom');
const { TOKEN, EVENT_TOKEN, TABLES, PAGE, BRIDGE, VALIDATION } = require('./scripts.js');

const FIXTURE_EMAIL = TABLES.fixtureEmail;
const FIXTURE_PHONE = TABLES.fixturePhone;

// The native host's remembered login: the e-mail of the last e-mail record survives as
// "lastEmail"; a phone record has no password and keeps no e-mail or one-time code.
function loginStore() {
  let record = null;
  return {
    get: () => record,
    save(input) {
      const method = input.method || 'email';
      const email = String(input.email || '').trim();
      const lastEmail = method === 'email' ? email : record ? record.lastEmail : '';
      if (method === 'phone' && (input.password !== '' || !/^1[3-9]\d{9}$/.test(input.phone))) {
        throw new Error('INVALID_CREDENTIALS');
      }
      if (method === 'email' && (!email || !input.password)) throw new Error('INVALID_CREDENTIALS');
      record = {
        email: method === 'email' ? email : '',
        lastEmail,
        method,
        password: method === 'email' ? input.password : '',
        phone: method === 'phone' ? input.phone : '',
      };
    },
  };
}

// One page load with both scripts; resolves with what reached the validation channels once
// both final reports are in. `delays` collects the script's timer delays; `onTimer` sees each
// one fire, just before the script's callback runs.
function pass({
  store,
  body = '<header class="varnel-titlebar"></header><input>',
  resources = [],
  marks = {},
  bridge = BRIDGE,
  onTimer = () => {},
} = {}) {
  const dom = new JSDOM(`<!doctype html><html><body>${body}</body></html>`, {
    url: PAGE,
    runScripts: 'outside-only',
  });
  const { window } = dom;
  const reports = {};
  const delays = [];
  let done;
  const finished = new Promise((resolve) => (done = resolve));
  window.setTimeout = (fn, ms) => {
    delays.push(ms);
    setImmediate(() => {
      onTimer(ms, window);
      fn();
    });
    return 0;
  };
  window.performance.getEntriesByType = (type) =>
    type === 'resource' ? resources.map((name) => ({ name })) : [];
  window.performance.getEntriesByName = (name) =>
    name in marks ? [{ name, startTime: marks[name] }] : [];
  const emit = (event, payload) => window[TABLES.eventEntry](EVENT_TOKEN, event, payload);
  const answer = (payload) => {
    const { channel, args } = payload;
    switch (channel) {
      case 'poc:emitValidationEvent':
        emit(TABLES.validationEvent, [{ sequence: 1 }]);
        return null;
      case 'poc:rendererReady':
        reports[channel] = args[0];
        return null;
      case 'poc:eventResult':
      case 'poc:workflowResult':
        reports[channel] = args[0];
        if (reports['poc:eventResult'] && reports['poc:workflowResult']) done();
        return null;
      case 'app:getLoginCredentials':
        return store.get();
      case 'app:saveLoginCredentials':
        store.save(args[0]);
        return null;
      default:
        throw new Error('DESKTOP_COMMAND_UNAVAILABLE');
    }
  };
  window.webkit = {
    messageHandlers: {
      [TABLES.handler]: {
        postMessage(message) {
          assert.equal(message.token, TOKEN);
          try {
            const value = answer(JSON.parse(JSON.stringify(message.payload)));
            return Promise.resolve({ ok: true, value });
          } catch (e) {
            return Promise.resolve({ ok: false, error: e.message });
          }
        },
      },
    },
  };
  window.eval(bridge);
  window.eval(VALIDATION);
  window.dispatchEvent(new window.Event('load'));
  return finished.then(() => ({ reports, delays }));
}

test('two passes over one store report every check, the restart read only in the second', async () => {
  const store = loginStore();
  const first = await pass({ store });
  assert.deepEqual(first.delays.slice(0, 2).sort(), [1500, 2500]);
  assert.deepEqual(first.reports['poc:rendererReady'], { titlebar: true, form: true });
  assert.deepEqual(first.reports['poc:eventResult'], {
    receivedOnce: true,
    cancelBeforeReady: true,
    cancelAfterReady: true,
  });
  const want = {
    pageReady: true,
    restartRead: false,
    emailRoundtrip: true,
    phoneClearsPassword: true,
    invalidRejected: true,
    invalidPreservesRecord: true,
    uiReadyMs: null,
    firstRouteMs: null,
    navigationProgressAbsent: true,
    deferredPagesAbsent: true,
  };
  assert.deepEqual(first.reports['poc:workflowResult'], want);
  assert.deepEqual(store.get(), {
    email: '',
    lastEmail: FIXTURE_EMAIL,
    method: 'phone',
    password: '',
    phone: FIXTURE_PHONE,
  });

  const marks = { 'quenlark:ui-ready': 412.5, 'quenlark:first-route': 690 };
  const second = await pass({ store, marks });
  assert.deepEqual(second.reports['poc:workflowResult'], {
    ...want,
    restartRead: true,
    uiReadyMs: 412.5,
    firstRouteMs: 690,
  });
});

test('what the page shows and loads is reported as seen', async () => {
  const cases = [
    { body: '', resources: [], want: { pageReady: false, navigationProgressAbsent: true, deferredPagesAbsent: true } },
    {
      body: '<div class="varnel-titlebar"></div><input><div id="nprogress"></div>',
      resources: ['quenlark-app://localhost/quenlark/assets/renew-table-3f2a.js'],
      want: { pageReady: true, navigationProgressAbsent: false, deferredPagesAbsent: false },
    },
    {
      body: '<div class="varnel-titlebar"></div><input>',
      resources: [
        'quenlark-app://localhost/quenlark/assets/renew-table.js',
        'quenlark-app://localhost/quenlark/assets/export-xlsx-a/b.js',
        'quenlark-app://localhost/quenlark/assets/my-checkout-option-1.js',
      ],
      want: { pageReady: true, navigationProgressAbsent: true, deferredPagesAbsent: true },
    },
  ];
  for (const c of cases) {
    const { reports } = await pass({ store: loginStore(), body: c.body, resources: c.resources });
    const got = reports['poc:workflowResult'];
    for (const [key, value] of Object.entries(c.want)) {
      assert.equal(got[key], value, `${key} with ${JSON.stringify(c)}`);
    }
  }
});

// The checks look once, at their fixed moments after "load", and never wait for the page: a
// page that renders only later (when any later timer fires) is reported as not ready.
test('a page that renders after the fixed moments is reported as not ready', async () => {
  const render = (ms, window) => {
    if (ms === 1500 || ms === 2500) return;
    const doc = window.document;
    if (doc.querySelector('.varnel-titlebar')) return;
    doc.body.innerHTML = '<header class="varnel-titlebar"></header><input>';
  };
  const { reports, delays } = await pass({ store: loginStore(), body: '', onTimer: render });
  assert.deepEqual(reports['poc:rendererReady'], { titlebar: false, form: false });
  assert.equal(reports['poc:workflowResult'].pageReady, false);
  // The two moments after "load" and the two short waits after each emitted event, no more.
  assert.deepEqual([...delays].sort((a, b) => a - b), [100, 100, 1500, 2500]);
});

test('a disposer that does not cancel a subscription before it is ready is caught', async () => {
  // The same bridge, but a subscription disposed before ready stays listening.
  const broken = BRIDGE.replace('if (active) unlisten = fn;\n        else fn();', 'unlisten = fn;').replace(
    'if (active && isArray(payload))',
    'if (isArray(payload))',
  );
  assert.equal(broken.includes('else fn();') || broken.includes('if (active && isArray'), false);
  const { reports } = await pass({ store: loginStore(), bridge: broken });
  assert.equal(reports['poc:eventResult'].cancelBeforeReady, false);
  assert.equal(reports['poc:eventResult'].receivedOnce, true);
});
