// Quick-capture page: previews how the service reads the line and adds it as a task.
(function () {
  'use strict';

  var shell = window.__SHELL__;
  var q = document.getElementById('q');
  var preview = document.getElementById('preview');
  var toast = document.getElementById('toast');
  var toastMain = document.getElementById('toast-main');
  var toastSub = document.getElementById('toast-sub');

  var seq = 0;          // advanced by every reparse; only the latest one may render
  var pause = null;     // pending 120 ms timer of the next reparse
  var busy = false;     // a quick_add is outstanding
  var key = newKey();   // idempotency key, renewed only after a successful add

  function newKey() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') {
      return window.crypto.randomUUID();
    }
    return String(Date.now()) + String(Math.random());
  }

  // Calls a command as a promise, turning a synchronous throw into a rejection.
  function invoke(cmd, args) {
    try {
      return Promise.resolve(shell.core.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Window commands: neither awaited nor reported.
  function fire(cmd) {
    invoke(cmd).catch(function () {});
  }

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e !== null && typeof e === 'object' && 'message' in e) return String(e.message);
    return String(e);
  }

  function isSet(v) {
    return v !== undefined && v !== null && v !== false && v !== 0 && v !== '';
  }

  function span(cls, text) {
    var el = document.createElement('span');
    el.className = cls;
    el.textContent = text;
    preview.appendChild(el);
    return el;
  }

  function estimateText(m) {
    if (m < 60) return m + 'm';
    var h = Math.trunc(m / 60);
    var r = m % 60;
    return r === 0 ? h + 'h' : h + 'h' + r + 'm';
  }

  function dueWords(text) {
    var due = new Date(text);
    if (isNaN(due.getTime())) return String(text);
    var dueDay = new Date(due.getTime());
    dueDay.setHours(0, 0, 0, 0);
    var today = new Date();
    today.setHours(0, 0, 0, 0);
    // Rounded, so that 23- and 25-hour days at daylight-saving changes count as one.
    var days = Math.round((dueDay - today) / 86400000);
    var word;
    if (days === 0) word = 'today';
    else if (days === 1) word = 'tomorrow';
    else if (days >= 2 && days <= 6) word = due.toLocaleDateString(undefined, { weekday: 'short' });
    else word = due.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
    var time = '';
    if (due.getHours() !== 0 || due.getMinutes() !== 0) {
      time = ' ' + due.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
    }
    return word + time;
  }

  function renderError(text) {
    preview.replaceChildren();
    if (text === '') return;
    span('err', text);
    if (/token|settings|401/i.test(text)) {
      var link = document.createElement('a');
      link.className = 'chip';
      link.textContent = 'open settings';
      link.style.cursor = 'pointer';
      link.addEventListener('click', function () { fire('open_settings'); });
      preview.appendChild(link);
    }
  }

  function renderParsed(p) {
    preview.replaceChildren();
    if (p === null || typeof p !== 'object') return;
    if (isSet(p.title)) span('title', p.title);
    if (isSet(p.kind)) {
      var kind = span('chip kind', p.kind);
      // Escaped so that a kind can only ever name a token, never add to the value.
      kind.style.setProperty('--chip-color', 'var(--kind-' + CSS.escape(String(p.kind)) + ')');
    }
    if (isSet(p.estimate_min)) span('chip', estimateText(p.estimate_min));
    if (p.priority !== undefined && p.priority !== null && p.priority > 0) span('chip prio', '!' + p.priority);
    if (isSet(p.due_at)) span('chip due', 'due ' + dueWords(p.due_at));
    if (isSet(p.scheduled_for)) span('chip', '^ ' + p.scheduled_for);
    if (isSet(p.project_hint)) span('chip', 'project ' + p.project_hint);
    if (Array.isArray(p.tags)) {
      p.tags.forEach(function (tag) { span('chip', '#' + tag); });
    }
    if (isSet(p.energy)) span('chip', '~' + p.energy);
  }

  function reparse() {
    var text = q.value.trim();
    var mine = ++seq;
    if (text === '') {
      preview.replaceChildren();
      return;
    }
    invoke('parse_text', { text: text }).then(function (r) {
      if (mine === seq) renderParsed(r.parsed);
    }).catch(function (e) {
      if (mine === seq) renderError(errorText(e));
    });
  }

  function showToast(main, sub) {
    toastMain.textContent = main;
    toastMain.style.color = '';
    toastSub.textContent = sub;
    toast.classList.add('show');
  }

  function add() {
    var text = q.value.trim();
    if (text === '' || busy) return;
    busy = true;
    invoke('quick_add', { text: text, key: key }).then(function (r) {
      busy = false;
      var task = r.task;
      showToast('✓ Added', task.title + ' · ' + task.status);
      key = newKey();
      q.value = '';
      // A reparse of the now empty input clears the preview and drops any parse of the added
      // text still under way, so its chips cannot come back under the empty input.
      reparse();
      setTimeout(function () {
        toast.classList.remove('show');
        fire('hide_capture');
      }, 900);
    }, function (e) {
      busy = false;
      throw e;
    }).catch(function (e) {
      renderError(errorText(e));
    });
  }

  q.addEventListener('input', function () {
    clearTimeout(pause);
    pause = setTimeout(function () {
      pause = null;
      reparse();
    }, 120);
  });

  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      fire('hide_capture');
    } else if (e.key === 'Enter') {
      // WebKit reports the Enter that ends a composition with keyCode 229 and isComposing false.
      if (e.isComposing || e.keyCode === 229) return;
      e.preventDefault();
      add();
    }
  });

  document.getElementById('open').addEventListener('click', function () {
    fire('hide_capture');
    fire('open_main');
  });
  document.getElementById('settings').addEventListener('click', function () {
    fire('open_settings');
  });

  Promise.resolve(shell.event.listen('capture:open', function () {
    toast.classList.remove('show');
    q.focus();
    q.select();
    if (q.value.trim() !== '') reparse();
  })).catch(function () {});

  window.addEventListener('focus', function () { q.focus(); });

  q.focus();
})();
