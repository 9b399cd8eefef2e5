// The page bridge: injected at document start into the top frame of the shell's bridge
// windows. The build fills the tables between at-signs from the shell's C++ tables; the shell
// fills the process's tokens in when it injects the script.
(function () {
  'use strict';

  const TOKEN = '__QUENLARK_BRIDGE_TOKEN__';
  // Events carry a token of their own, so the one that admits commands never leaves the closure.
  const EVENT_TOKEN = '__QUENLARK_EVENT_TOKEN__';
  const PROTOCOL_VERSION = @protocolVersion@;
  const RUNTIME = @runtime@;
  const PAGE_ORIGINS = @pageOrigins@;
  const PATH_PREFIX = @pathPrefix@;
  const HANDLER = @handler@;
  const EVENT_ENTRY = @eventEntry@;
  const VALIDATION_EVENT = @validationEvent@;
  const RESTARTED_EVENT = @restartedEvent@;
  const desktopCommands = @desktopCommands@;
  const desktopEvents = @desktopEvents@;

  if (window.top !== window) return;
  const location = window.location;
  const origin = location.protocol + '//' + location.host;
  if (!PAGE_ORIGINS.includes(origin) || !location.pathname.startsWith(PATH_PREFIX)) return;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[HANDLER];
  if (!handler || typeof handler.postMessage !== 'function') return;
  // Taken now, before any page script runs, so the page cannot stand in for the host.
  const post = handler.postMessage.bind(handler);
  const isArray = Array.isArray;
  const logError = console.error.bind(console);

  // The host's command call: the reply is {ok, value} or {ok: false, error: "CODE"}, and a
  // failure rejects with the plain code string.
  function invoke(command, payload) {
    let sent;
    try {
      sent = post({ token: TOKEN, command, payload });
    } catch (err) {
      return Promise.reject(String((err && err.message) || err));
    }
    return Promise.resolve(sent).then((reply) => {
      const r = typeof reply === 'string' ? JSON.parse(reply) : reply;
      if (r && r.ok === true) return r.value === undefined ? null : r.value;
      throw r && typeof r.error === 'string' ? r.error : 'DESKTOP_BRIDGE_FAILED';
    });
  }

  // Event subscriptions. The host delivers each event through EVENT_ENTRY with the token.
  const listeners = new Map();
  function listen(event, fn) {
    return new Promise((resolve) => {
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      const entry = (payload) => fn(payload);
      set.add(entry);
      resolve(() => {
        set.delete(entry);
      });
    });
  }
  Object.defineProperty(window, EVENT_ENTRY, {
    value: function (token, event, payload) {
      if (token !== EVENT_TOKEN) return;
      const set = listeners.get(event);
      if (!set) return;
      for (const fn of Array.from(set)) {
        try {
          fn(payload);
        } catch (err) {
          logError(err);
        }
      }
    },
    writable: false,
    enumerable: false,
    configurable: false,
  });

  listen(RESTARTED_EVENT, () => window.location.reload()).catch(() =>
    logError('NATIVE_RESTART_SUBSCRIPTION_FAILED'),
  );

  const eventNames = new Set(Object.keys(desktopEvents).concat([VALIDATION_EVENT]));
  const commandNames = new Set(Object.keys(desktopCommands));

  function send(channel, ...args) {
    const validation = typeof channel === 'string' && channel.startsWith('poc:');
    if (!commandNames.has(channel) && !validation) {
      return Promise.reject(new Error('DESKTOP_COMMAND_UNAVAILABLE'));
    }
    return invoke('desktop_command', { protocolVersion: PROTOCOL_VERSION, channel, args });
  }

  function on(event, callback) {
    if (!eventNames.has(event) || typeof callback !== 'function') {
      throw new Error('DESKTOP_EVENT_UNAVAILABLE');
    }
    let active = true;
    let unlisten = null;
    const ready = listen(event, (payload) => {
      if (active && isArray(payload)) callback(...payload);
    });
    ready.then(
      (fn) => {
        if (active) unlisten = fn;
        else fn();
      },
      () => logError('DESKTOP_EVENT_SUBSCRIPTION_FAILED'),
    );
    const dispose = () => {
      if (!active) return;
      active = false;
      if (unlisten) {
        const fn = unlisten;
        unlisten = null;
        fn();
      }
    };
    dispose.ready = ready;
    return dispose;
  }

  Object.defineProperty(window, 'desktopAPI', {
    value: Object.freeze({ protocolVersion: PROTOCOL_VERSION, runtime: RUNTIME, send, on }),
    writable: false,
    enumerable: false,
    configurable: false,
  });

  // Dragging the window by the page's own title bar; a double click does not start a drag.
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.detail !== 1) return;
    const target = event.target;
    if (!(target instanceof Element)) return;
    if (!target.closest('.varnel-titlebar') || target.closest('button, .varnel-no-drag')) return;
    invoke('desktop_command', {
      protocolVersion: PROTOCOL_VERSION,
      channel: 'app:startDragging',
      args: [],
    }).catch(() => {});
  });
})();
