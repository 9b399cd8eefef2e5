// A small page of our own that exercises the bridge until the real frontend is embedded.
(function () {
  const api = window.desktopAPI;
  const show = (id, text) => {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  };
  if (!api) return;
  show('bridge', api.runtime + ' v' + api.protocolVersion);
  const log = (name, args) => {
    const li = document.createElement('li');
    li.textContent = name + ' ' + JSON.stringify(args);
    document.getElementById('events').appendChild(li);
  };
  const events = ['appProxy:stateChanged', 'app:updateState', 'app:paymentWindowClosed',
    'app:trayConnectRequested', 'oauth2:google-callback', 'systemProxy:stateChanged'];
  for (const name of events) api.on(name, (...args) => log(name, args));
  if (document.getElementById('version')) {
    api.send('app:getAppVersion').then((v) => show('version', v), (e) => show('version', 'error ' + e));
  }
  api.send('app:getAppProtocol').then((v) => show('protocol', v), (e) => show('protocol', 'error ' + e));
  const close = document.getElementById('close');
  if (close) close.addEventListener('click', () => api.send('app:controlWindow', 'close'));
  api.send('app:showCurrentWebviewWindow').catch(() => {});
})();
