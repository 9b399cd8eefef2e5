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
    (r) => report('policy', r.headers.get('Content-Security-Policy')),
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
    report('oauth2:google-callback', [query]);
  });
  api.on('app:paymentWindowClosed', (order) => {
    if (!String(order).startsWith('report-')) report('app:paymentWindowClosed', [order]);
  });
  api.on('app:updateState', (state) => report('app:updateState', [state]));
})();
