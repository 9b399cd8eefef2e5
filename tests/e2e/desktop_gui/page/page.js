// The gui test's page. It learns the test server's port from a deep link
// ("quenlark://oauth2-callback?port=N") and from then on reports what it saw by opening payment
// windows on http://127.0.0.1:N/report?..., which the server logs (the page's policy lets it
// reach nothing else on loopback).
(function () {
  'use strict';
  const api = window.desktopAPI;
  const log = (text) => {
    const li = document.createElement('li');
    li.textContent = text;
    document.getElementById('log').appendChild(li);
  };
  if (!api) return;
  document.getElementById('bridge').textContent = api.runtime + ' v' + api.protocolVersion;
  // Something in the webview's storage, as the real page keeps its session token there.
  localStorage.setItem('guitest-session', 'stand-in token');

  let port = null;
  let reports = 0;
  const pending = [];
  function report(kind, value) {
    log(kind + ' ' + JSON.stringify(value));
    pending.push([kind, value]);
    flush();
  }
  function flush() {
    if (!port) return;
    while (pending.length) {
      const [kind, value] = pending.shift();
      const q = 'kind=' + encodeURIComponent(kind) + '&value=' + encodeURIComponent(JSON.stringify(value));
      reports += 1;
      api.send('app:openPaymentWindow', 'report-' + reports, 'http://127.0.0.1:' + port + '/report?' + q)
        .catch((e) => log('report failed ' + e));
    }
  }

  api.send('app:getAppVersion').then((v) => report('version', v), (e) => report('version-error', String(e)));
  fetch('/quenlark/index.html').then(
    (r) => {
      report('policy', r.headers.get('Content-Security-Policy'));
      report('cache', r.headers.get('Cache-Control'));
    },
    (e) => report('policy-error', String(e)),
  );

  // Deep links double as the test's commands: "port=N" gives the server, "pay=ORDER" opens a
  // payment window on it; any other query is reported as received.
  api.on('oauth2:google-callback', (query) => {
    let m = /^port=(\d+)$/.exec(query);
    if (m) {
      port = m[1];
      flush();
      return;
    }
    m = /^pay=(\w+)$/.exec(query);
    if (m && port) {
      api.send('app:openPaymentWindow', m[1], 'http://127.0.0.1:' + port + '/pay/' + m[1]).then(
        (v) => report('openPaymentWindow', v),
        (e) => report('openPaymentWindow-error', String(e)),
      );
      return;
    }
    // "leave=1": try to leave for a loopback page and to open one in a new window; both must be
    // refused, after which the page is still here to say so.
    if (query === 'leave=1' && port) {
      window.open('http://127.0.0.1:' + port + '/popup', '_blank');
      location.href = 'http://127.0.0.1:' + port + '/away';
      api.send('app:getAppVersion').then(() => report('stayed', true));
      return;
    }
    // "native=1": a relayed call that the native host answers, and one that makes it push an
    // event line first. "quit=1": the host pushes "native:quit", which ends the shell.
    if (query === 'native=1') {
      api.send('getOsInfo', 'hello').then(
        (v) => report('getOsInfo', v),
        (e) => report('getOsInfo-error', String(e)),
      );
      const event = { protocolVersion: 1, eventName: 'appProxy:stateChanged', args: [{ status: 'connected', rev: 7 }] };
      const connected = {
        protocolVersion: 1,
        eventName: 'appProxy:stateChanged',
        args: [{ status: 'connected', revision: 3, target: { label: 'gui test' } }],
      };
      api.send('quenlarkEngine:getStatus', { fakeLines: [JSON.stringify(event), JSON.stringify(connected)] }).catch(
        (e) => report('getStatus-error', String(e)),
      );
      return;
    }
    // "pin=1": the pin toggled three times and every combination of tray flags, which must
    // never look like a click on the tray's connect item; ends with the item enabled.
    if (query === 'pin=1') {
      (async () => {
        const onTop = [];
        for (let i = 0; i < 3; i++) onTop.push(await api.send('app:toggleWindowAlwaysOnTop'));
        for (let n = 0; n < 8; n++) {
          await api.send('app:setTrayConnectEnabled', !!(n & 1), !!(n & 2), !!(n & 4));
        }
        await api.send('app:setTrayConnectEnabled', true, false, false);
        // Goes through the UI thread after the flags, so any event they caused is in by now.
        await api.send('app:isWindowAlwaysOnTop');
        report('pinAndFlags', { onTop, requests: trayRequests });
      })().catch((e) => report('pinAndFlags-error', String(e)));
      return;
    }
    // "hang=1": a request the host never answers, and "native:quit" while it waits.
    if (query === 'hang=1') {
      api.send('getOsInfo', {
        fakeLines: [JSON.stringify({ protocolVersion: 1, eventName: 'native:quit' })],
        fakeSilent: true,
      });
      return;
    }
    // "mute=1": from now on the host never answers "native:shutdown".
    if (query === 'mute=1') {
      api.send('getOsInfo', { fakeMute: ['native:shutdown'] }).then(
        () => report('muted', true),
        (e) => report('muted-error', String(e)),
      );
      return;
    }
    if (query === 'quit=1') {
      api.send('settings:get', { fakeLines: [JSON.stringify({ protocolVersion: 1, eventName: 'native:quit' })] });
      return;
    }
    report('oauth2:google-callback', [query]);
  });
  let trayRequests = 0;
  api.on('app:trayConnectRequested', () => {
    trayRequests += 1;
    report('app:trayConnectRequested', trayRequests);
  });
  api.on('appProxy:stateChanged', (state) => {
    report('appProxy:stateChanged', [state]);
    // The tray took this state before the page got it; a check mark it set is no click.
    if (state && state.revision !== undefined) report('trayRequestsAfterState', trayRequests);
  });
  api.on('app:paymentWindowClosed', (order) => {
    if (!String(order).startsWith('report-')) report('app:paymentWindowClosed', [order]);
  });
  api.on('app:updateState', (state) => report('app:updateState', [state]));
})();
