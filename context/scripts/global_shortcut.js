// `__SHELL__.globalShortcut`: global shortcuts, over the commands of the global-shortcut plugin.
// A registered handler is called with the payload of each "global-shortcut:pressed" event whose
// shortcut it registered.
(function () {
  var shell = typeof window === 'undefined' ? undefined : window.__SHELL__;
  if (!shell || Object.prototype.hasOwnProperty.call(shell, 'globalShortcut')) {
    return;
  }
  function call(cmd, args) {
    return shell.core.invoke('plugin:global-shortcut|' + cmd, args);
  }
  function list(shortcuts) {
    return Array.isArray(shortcuts) ? shortcuts.map(String) : [String(shortcuts)];
  }
  Object.defineProperty(shell, 'globalShortcut', {
    value: Object.freeze({
      isRegistered: function (shortcut) { return call('is_registered', { shortcut: String(shortcut) }); },
      register: function (shortcuts, handler) {
        var keys = list(shortcuts);
        return call('register', { shortcuts: keys }).then(function () {
          return shell.event.listen('global-shortcut:pressed', function (e) {
            if (typeof handler === 'function' && e.payload && keys.indexOf(e.payload.shortcut) >= 0) {
              handler(e.payload);
            }
          });
        });
      },
      unregister: function (shortcuts) { return call('unregister', { shortcuts: list(shortcuts) }); },
      unregisterAll: function () { return call('unregister_all'); }
    }),
    enumerable: true,
    writable: false,
    configurable: false
  });
})();
