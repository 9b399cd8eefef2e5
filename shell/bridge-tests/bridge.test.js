// The generated bridge script in a DOM, with a fake message handler standing in for the host.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { JSDOM, VirtualConsole } = require('jsdom');
const { TOKEN, EVENT_TOKEN, TABLES, PAGE, BRIDGE: SCRIPT } = require('./scripts.js');

// A page with the bridge injected at document start. `reply(message)` answers each post.
function load({ url = PAGE, reply = () => ({ ok: true, value: null }) } = {}) {
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('error', (e) => errors.push(String(e)));
  virtualConsole.on('jsdomError', (e) => errors.push(String(e.message)));
  const dom = new JSDOM('<!doctype html><html><body></body></html>', {
    url,
    runScripts: 'outside-only',
    virtualConsole,
  });
  const posted = [];
  dom.window.webkit = {
    messageHandlers: {
      [TABLES.handler]: {
        postMessage(message) {
          posted.push(JSON.parse(JSON.stringify(message)));
          return Promise.resolve(reply(message));
        },
      },
    },
  };
  dom.window.eval(SCRIPT);
  const emit = (event, payload, token = EVENT_TOKEN) =>
    dom.window[TABLES.eventEntry](token, event, payload);
  return { window: dom.window, posted, errors, emit };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('desktopAPI is frozen and cannot be replaced', () => {
  const { window } = load();
  const api = window.desktopAPI;
  assert.ok(Object.isFrozen(api));
  const desc = Object.getOwnPropertyDescriptor(window, 'desktopAPI');
  assert.equal(desc.writable, false);
  assert.equal(desc.enumerable, false);
  assert.equal(desc.configurable, false);
  window.eval('window.desktopAPI = 1; delete window.desktopAPI; desktopAPI.send = null;');
  assert.equal(window.desktopAPI, api);
  assert.equal(typeof api.send, 'function');
  assert.equal(api.protocolVersion, 1);
  assert.equal(api.runtime, TABLES.runtime);
});

test('send posts the request with the token and args as an array', async () => {
  const { window, posted } = load({ reply: () => ({ ok: true, value: '1.0.0' }) });
  assert.equal(await window.desktopAPI.send('app:getAppVersion'), '1.0.0');
  await window.desktopAPI.send('app:openPaymentWindow', 'A1', 'https://pay.example/');
  assert.deepEqual(posted, [
    {
      token: TOKEN,
      command: 'desktop_command',
      payload: { protocolVersion: 1, channel: 'app:getAppVersion', args: [] },
    },
    {
      token: TOKEN,
      command: 'desktop_command',
      payload: {
        protocolVersion: 1,
        channel: 'app:openPaymentWindow',
        args: ['A1', 'https://pay.example/'],
      },
    },
  ]);
});

test('an unknown channel rejects without reaching the host; poc: channels pass', async () => {
  const { window, posted } = load();
  for (const channel of ['app:nope', 'poc', '', undefined]) {
    await assert.rejects(window.desktopAPI.send(channel), (err) => {
      assert.equal(err.message, 'DESKTOP_COMMAND_UNAVAILABLE');
      return true;
    });
  }
  assert.equal(posted.length, 0);
  await window.desktopAPI.send('poc:anything', 1);
  assert.equal(posted.length, 1);
  assert.equal(posted[0].payload.channel, 'poc:anything');
});

test('a host error rejects with the plain code string', async () => {
  const { window } = load({ reply: () => JSON.stringify({ ok: false, error: 'INVALID_ORDER' }) });
  await assert.rejects(window.desktopAPI.send('app:closePaymentWindow'), (err) => {
    assert.equal(err, 'INVALID_ORDER');
    return true;
  });
});

test('on accepts exactly the page events', () => {
  const { window } = load();
  const api = window.desktopAPI;
  assert.throws(() => api.on('native:restarted', () => {}), /DESKTOP_EVENT_UNAVAILABLE/);
  assert.throws(() => api.on('app:nope', () => {}), /DESKTOP_EVENT_UNAVAILABLE/);
  assert.throws(() => api.on('app:updateState', 'not a function'), /DESKTOP_EVENT_UNAVAILABLE/);
  assert.equal(typeof api.on('poc:validation-event', () => {}), 'function');
});

test('array payloads are spread into the callback, others dropped', async () => {
  const { window, emit } = load();
  const calls = [];
  const dispose = window.desktopAPI.on('app:paymentWindowClosed', (...args) => calls.push(args));
  await dispose.ready;
  emit('app:paymentWindowClosed', ['A1', 2]);
  emit('app:paymentWindowClosed', { orderId: 'A1' });
  emit('app:paymentWindowClosed', 'A1');
  emit('app:paymentWindowClosed', ['forged'], 'wrong-token');
  emit('app:paymentWindowClosed', ['forged'], TOKEN);
  emit('app:updateState', ['other event']);
  assert.deepEqual(calls, [['A1', 2]]);
});

test('a disposer called before ready unlistens once, and only its own listener', async () => {
  const { window, emit } = load();
  const mine = [];
  const other = [];
  const dispose = window.desktopAPI.on('appProxy:stateChanged', (s) => mine.push(s));
  const keep = window.desktopAPI.on('appProxy:stateChanged', (s) => other.push(s));
  dispose();
  dispose();
  const unlisten = await dispose.ready;
  assert.equal(typeof unlisten, 'function');
  await keep.ready;
  await settle();
  emit('appProxy:stateChanged', [{ revision: 1 }]);
  assert.deepEqual(mine, []);
  assert.equal(other.length, 1);
  keep();
  emit('appProxy:stateChanged', [{ revision: 2 }]);
  assert.equal(other.length, 1);
});

test('native:restarted reloads the page', () => {
  const { errors, emit } = load();
  emit('native:restarted', null);
  assert.ok(
    errors.some((e) => /navigation/i.test(e)),
    'expected a reload attempt, got: ' + errors.join('; '),
  );
});

test('pages outside the shell origins or path get no bridge', () => {
  for (const url of [
    'http://127.0.0.1:5187/other/',
    'http://127.0.0.1:5188/quenlark/',
    'https://pay.example/quenlark/',
    'http://localhost:5187/quenlark/',
  ]) {
    const { window } = load({ url });
    assert.equal(window.desktopAPI, undefined, url);
    assert.equal(window[TABLES.eventEntry], undefined, url);
  }
  for (const origin of TABLES.pageOrigins) {
    const { window } = load({ url: origin + '/quenlark/x.html' });
    assert.equal(typeof window.desktopAPI, 'object', origin);
  }
});

test('the title bar starts a drag on a single primary press only', () => {
  const { window, posted } = load();
  window.document.body.innerHTML =
    '<div class="varnel-titlebar"><span id="title">T</span><button id="b"><i id="icon"></i></button>' +
    '<div class="varnel-no-drag"><span id="nodrag"></span></div></div><p id="outside"></p>';
  const press = (id, init) =>
    window.document
      .getElementById(id)
      .dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true, ...init }));
  press('title', { button: 0, detail: 1 });
  press('title', { button: 0, detail: 2 });
  press('title', { button: 2, detail: 1 });
  press('icon', { button: 0, detail: 1 });
  press('nodrag', { button: 0, detail: 1 });
  press('outside', { button: 0, detail: 1 });
  assert.deepEqual(
    posted.map((m) => m.payload),
    [{ protocolVersion: 1, channel: 'app:startDragging', args: [] }],
  );
});

test('the script tables are the C++ tables, in order', async () => {
  const objectLiteral = (name) => {
    const match = SCRIPT.match(new RegExp('const ' + name + ' = (\\{[^;]*\\});'));
    assert.ok(match, name + ' not found in the script');
    return JSON.parse(match[1]);
  };
  assert.deepEqual(Object.keys(objectLiteral('desktopCommands')), Object.keys(TABLES.desktopCommands));
  assert.deepEqual(Object.keys(objectLiteral('desktopEvents')), Object.keys(TABLES.desktopEvents));
  assert.equal(Object.keys(TABLES.desktopCommands).length, 70);
  assert.equal(Object.keys(TABLES.desktopEvents).length, 8);

  const { window, posted } = load();
  for (const channel of Object.keys(TABLES.desktopCommands)) {
    await window.desktopAPI.send(channel);
  }
  assert.deepEqual(
    posted.map((m) => m.payload.channel),
    Object.keys(TABLES.desktopCommands),
  );
  for (const event of Object.keys(TABLES.desktopEvents)) {
    assert.equal(typeof window.desktopAPI.on(event, () => {}), 'function', event);
  }
});

test('the page requires the runtime word the bridge publishes', () => {
  const page = fs.readFileSync(
    require('node:path').join(__dirname, '..', 'frontend', 'src', 'desktop', 'bridge.ts'),
    'utf8',
  );
  const m = page.match(/export const DESKTOP_RUNTIME = '([^']*)'/);
  assert.ok(m, 'the page declares DESKTOP_RUNTIME');
  assert.equal(m[1], TABLES.runtime);
});
