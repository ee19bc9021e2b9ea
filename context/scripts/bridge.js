// The bridge object `__SHELL__`, added to every web view before any page script runs.
// Folded onto one line at build time: whole-line comments only, and every statement ends in ";".
// The message contract with the native side is in context/bridge.md.
(function () {
  'use strict';
  if (typeof window === 'undefined' || window.__SHELL__) {
    return;
  }
  var HANDLER = 'pellora';
  var NO_TRANSPORT = 'The Pellora desktop bridge is not available in this page';

  function transport() {
    var w = window.webkit;
    var h = w && w.messageHandlers && w.messageHandlers[HANDLER];
    return h && typeof h.postMessage === 'function' ? h : null;
  }

  function errorText(e) {
    if (typeof e === 'string') {
      return e;
    }
    if (e !== null && typeof e === 'object' && 'message' in e) {
      return String(e.message);
    }
    return String(e);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var t = transport();
      if (!t) {
        reject(NO_TRANSPORT);
        return;
      }
      var message;
      try {
        message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject('The arguments of ' + String(cmd) + ' cannot be sent: ' + errorText(e));
        return;
      }
      var sent;
      try {
        sent = t.postMessage(message);
      } catch (e) {
        reject(errorText(e));
        return;
      }
      Promise.resolve(sent).then(function (reply) {
        var r;
        try {
          r = typeof reply === 'string' ? JSON.parse(reply) : reply;
        } catch (e) {
          r = null;
        }
        if (r !== null && typeof r === 'object' && r.ok === true) {
          resolve(r.value === undefined ? null : r.value);
        } else if (r !== null && typeof r === 'object' && r.ok === false) {
          reject(r.error);
        } else {
          reject('Invalid reply to ' + String(cmd));
        }
      }, function (e) {
        reject(errorText(e));
      });
    });
  }

  var listeners = Object.create(null);
  var nextListenerId = 1;

  function unlisten(event, id) {
    delete listeners[id];
    return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return Promise.reject('The handler of ' + String(event) + ' is not a function');
    }
    var id = nextListenerId++;
    listeners[id] = { event: String(event), handler: handler };
    return invoke('plugin:event|listen', {
      event: String(event),
      target: { kind: 'Any' },
      handler: id
    }).then(function () {
      return function () {
        return unlisten(event, id);
      };
    }, function (e) {
      delete listeners[id];
      throw e;
    });
  }

  function once(event, handler) {
    var stop = null;
    var done = false;
    return listen(event, function (e) {
      if (done) {
        return;
      }
      done = true;
      if (stop) {
        stop();
      }
      handler(e);
    }).then(function (u) {
      stop = u;
      if (done) {
        u();
      }
      return u;
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', {
      target: typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target,
      event: String(event),
      payload: payload === undefined ? null : payload
    });
  }

  function dispatch(message) {
    var m = typeof message === 'string' ? JSON.parse(message) : message;
    if (m === null || typeof m !== 'object') {
      return;
    }
    var l = listeners[m.id];
    if (!l || l.event !== m.event) {
      return;
    }
    try {
      l.handler({ event: m.event, id: m.id, payload: m.payload === undefined ? null : m.payload });
    } catch (e) {
      setTimeout(function () {
        throw e;
      }, 0);
    }
  }

  var shell = {};
  Object.defineProperty(shell, 'core', {
    value: Object.freeze({ invoke: invoke }),
    enumerable: true
  });
  Object.defineProperty(shell, 'event', {
    value: Object.freeze({ listen: listen, once: once, unlisten: unlisten, emit: emit, emitTo: emitTo }),
    enumerable: true
  });
  Object.defineProperty(window, '__SHELL_IPC__', {
    value: Object.freeze({ dispatch: dispatch })
  });
  Object.defineProperty(window, '__SHELL__', { value: shell, enumerable: true });
})();
