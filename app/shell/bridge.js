// Makes window.fernholdBridge from the shell's object on the web channel.
// Runs before the page's own scripts; calls made before the channel is up
// wait for it.
(function () {
  'use strict';
  if (window.fernholdBridge || typeof QWebChannel === 'undefined' || !window.qt) return;

  const pending = new Map();
  const listeners = new Map();
  let next = 1;

  const shell = new Promise(function (resolve) {
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
      const object = channel.objects.shell;
      object.answered.connect(function (id, ok, payload) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(payload);
        else call.reject(payload);
      });
      object.emitted.connect(function (event, payload) {
        for (const handler of listeners.get(event) || []) {
          try {
            handler(payload);
          } catch (e) {
            console.error(e);
          }
        }
      });
      resolve(object);
    });
  });

  function request(method, first, second) {
    return new Promise(function (resolve, reject) {
      const id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      shell.then(function (object) {
        if (second === undefined) object[method](id, first);
        else object[method](id, first, second);
      });
    });
  }

  const bridge = {
    invoke: function (name, args) {
      return request('call', String(name), String(args));
    },
    listen: function (event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
    },
    openDialog: function (options) {
      return request('openDialog', String(options));
    },
    saveDialog: function (options) {
      return request('saveDialog', String(options));
    },
  };
  Object.defineProperty(window, 'fernholdBridge', {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
  });
})();
