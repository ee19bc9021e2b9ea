// Settings page: loads the desktop settings, tests the connection and saves.
(function () {
  'use strict';

  var shell = window.__SHELL__;
  var $ = function (id) { return document.getElementById(id); };

  var form = $('form');
  var serverUrl = $('server_url');
  var defaultUrl = $('default_url');
  var token = $('token');
  var hotkey = $('hotkey');
  var autostart = $('autostart');
  var notifications = $('notifications');
  var clearRow = $('clear_row');
  var clearToken = $('clear_token');
  var msg = $('msg');
  var meta = $('meta');

  // The program's commands reject with a line of text; anything else is shown as its text form.
  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e !== null && typeof e === 'object' && 'message' in e) return String(e.message);
    return String(e);
  }

  // ok true: success, false: failure, absent: neutral.
  function status(text, ok) {
    msg.textContent = text;
    msg.className = ok === true ? 'msg ok' : ok === false ? 'msg bad' : 'msg';
  }

  function isText(v) { return typeof v === 'string' && v !== ''; }

  function load() {
    return shell.core.invoke('get_settings').then(function (s) {
      serverUrl.value = s.server_url;
      defaultUrl.textContent = s.default_server_url;
      hotkey.value = s.hotkey;
      autostart.checked = !!s.autostart;
      notifications.checked = !!s.notifications;
      if (s.has_token === true) {
        token.placeholder = '•••••••• saved — paste a new one to replace';
        clearRow.hidden = false;
      }
      if (isText(s.hotkey_error)) status(s.hotkey_error, false);
      meta.textContent = 'Pellora desktop ' + s.version +
        (isText(s.config_path) ? ' · ' + s.config_path : '');
    });
  }

  $('test').addEventListener('click', function () {
    status('Testing…');
    shell.core.invoke('test_connection', {
      serverUrl: serverUrl.value,
      token: token.value === '' ? null : token.value
    }).then(function (r) {
      if (r.me != null) {
        var actor = r.me.actor;
        var name = actor == null || actor.name == null ? '?' : actor.name;
        status('Connected. Token belongs to “' + name + '”.', true);
      } else {
        status('Server reachable. No token yet.', true);
      }
    }).catch(function (e) {
      status(errorText(e), false);
    });
  });

  // Runs only once the form's own validation has passed (the server URL is required).
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    status('Saving…');
    var settings = {
      server_url: serverUrl.value,
      hotkey: hotkey.value,
      notifications: notifications.checked,
      autostart: autostart.checked,
      token: token.value === '' ? null : token.value,
      clear_token: clearToken.checked
    };
    shell.core.invoke('save_settings', { settings: settings }).then(function (r) {
      token.value = '';
      if (r && isText(r.hotkey_error)) status('Saved, but: ' + r.hotkey_error, false);
      else status('Saved.', true);
      return load();
    }).catch(function (e) {
      status(errorText(e), false);
    });
  });

  load().catch(function (e) {
    status(errorText(e), false);
  });
})();
