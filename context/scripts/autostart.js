// `__SHELL__.autostart`: start at sign-in, over the commands of the autostart plugin.
(function () {
  var shell = typeof window === 'undefined' ? undefined : window.__SHELL__;
  if (!shell || Object.prototype.hasOwnProperty.call(shell, 'autostart')) {
    return;
  }
  function call(cmd) {
    return shell.core.invoke('plugin:autostart|' + cmd);
  }
  Object.defineProperty(shell, 'autostart', {
    value: Object.freeze({
      enable: function () { return call('enable'); },
      disable: function () { return call('disable'); },
      isEnabled: function () { return call('is_enabled'); }
    }),
    enumerable: true,
    writable: false,
    configurable: false
  });
})();
