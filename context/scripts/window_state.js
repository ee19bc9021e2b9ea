// `__SHELL__.windowState`: saved window geometry, over the commands of the window-state plugin.
// Without a label, a command acts on the calling window.
(function () {
  var shell = typeof window === 'undefined' ? undefined : window.__SHELL__;
  if (!shell || Object.prototype.hasOwnProperty.call(shell, 'windowState')) {
    return;
  }
  function call(cmd, args) {
    return shell.core.invoke('plugin:window-state|' + cmd, args);
  }
  var StateFlags = Object.freeze({
    SIZE: 1, POSITION: 2, MAXIMIZED: 4, VISIBLE: 8, DECORATIONS: 16, FULLSCREEN: 32, ALL: 63
  });
  function flagsOf(flags) {
    return flags === undefined ? StateFlags.ALL : flags;
  }
  Object.defineProperty(shell, 'windowState', {
    value: Object.freeze({
      StateFlags: StateFlags,
      filename: function () { return call('filename'); },
      restoreState: function (label, flags) { return call('restore_state', { label: String(label), flags: flagsOf(flags) }); },
      restoreStateCurrent: function (flags) { return call('restore_state', { label: null, flags: flagsOf(flags) }); },
      saveWindowState: function (flags) { return call('save_window_state', { flags: flagsOf(flags) }); }
    }),
    enumerable: true,
    writable: false,
    configurable: false
  });
})();
