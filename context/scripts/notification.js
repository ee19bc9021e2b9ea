// `__SHELL__.notification`: desktop notifications, over the commands of the notification plugin.
(function () {
  var shell = typeof window === 'undefined' ? undefined : window.__SHELL__;
  if (!shell || Object.prototype.hasOwnProperty.call(shell, 'notification')) {
    return;
  }
  function call(cmd, args) {
    return shell.core.invoke('plugin:notification|' + cmd, args);
  }
  Object.defineProperty(shell, 'notification', {
    value: Object.freeze({
      isPermissionGranted: function () { return call('is_permission_granted'); },
      requestPermission: function () { return call('request_permission'); },
      sendNotification: function (options) {
        return call('notify', { options: typeof options === 'string' ? { title: options } : options });
      },
      pending: function () { return call('get_pending'); },
      cancel: function (ids) { return call('cancel', { notifications: ids }); },
      cancelAll: function () { return call('cancel_all'); },
      active: function () { return call('get_active'); },
      removeActive: function (list) { return call('remove_active', { notifications: list }); },
      removeAllActive: function () { return call('remove_all_active'); },
      createChannel: function (channel) { return call('create_channel', channel); },
      removeChannel: function (id) { return call('delete_channel', { id: id }); },
      channels: function () { return call('list_channels'); },
      registerActionTypes: function (types) { return call('register_action_types', { types: types }); },
      onAction: function (handler) { return shell.event.listen('notification:action', function (e) { handler(e.payload); }); }
    }),
    enumerable: true,
    writable: false,
    configurable: false
  });
})();
