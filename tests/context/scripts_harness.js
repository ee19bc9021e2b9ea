// Runs the five web-view scripts (files 0.js .. 4.js of the folder given as argument, in
// injection order) in fresh script contexts with a stub `window`, and checks what they define.
// Exits 0 when every check passes; prints each failure.
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const dir = process.argv[2];
const scripts = [0, 1, 2, 3, 4].map((i) => fs.readFileSync(path.join(dir, i + '.js'), 'utf8'));
const NAMESPACES = ['autostart', 'globalShortcut', 'notification', 'windowState'];
let failures = 0;

function check(cond, what) {
  if (!cond) {
    failures++;
    console.error('FAIL: ' + what);
  }
}

// A page: a context whose global object is also `window`, optionally with a transport.
function page(transport) {
  const sandbox = { setTimeout, console };
  sandbox.window = sandbox;
  if (transport) sandbox.webkit = { messageHandlers: { pellora: { postMessage: transport } } };
  return vm.createContext(sandbox);
}

function run(ctx, indices) {
  for (const i of indices) vm.runInContext(scripts[i], ctx, { filename: i + '.js' });
}

async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  return undefined;
}

async function main() {
  // Every script is one line ending in a line feed and parses.
  scripts.forEach((s, i) => {
    check(s.endsWith('\n') && s.indexOf('\n') === s.length - 1, 'script ' + i + ' is one line');
    try {
      new vm.Script(s);
    } catch (e) {
      check(false, 'script ' + i + ' parses: ' + e.message);
    }
  });

  // Without the bridge, the namespace scripts do nothing and throw nothing.
  {
    const ctx = page(null);
    try {
      run(ctx, [1, 2, 3, 4]);
    } catch (e) {
      check(false, 'namespace scripts without the bridge throw: ' + e.message);
    }
    check(ctx.__SHELL__ === undefined, 'no bridge object appears');
    check(Object.keys(ctx).sort().join() === 'console,setTimeout,window', 'nothing else is defined');
  }

  // With the bridge but no transport (a plain browser): invoke rejects with a clear text.
  {
    const ctx = page(null);
    run(ctx, [0, 1, 2, 3, 4]);
    const shell = ctx.__SHELL__;
    check(shell && typeof shell.core.invoke === 'function', 'core.invoke exists');
    check(shell && typeof shell.event.listen === 'function', 'event.listen exists');
    check(shell && typeof shell.event.unlisten === 'function', 'event.unlisten exists');
    const e = await rejection(shell.core.invoke('get_settings'));
    check(e === 'The Pellora desktop bridge is not available in this page',
      'invoke without transport rejects with a text, got ' + String(e));
    const l = await rejection(shell.event.listen('capture:open', () => {}));
    check(typeof l === 'string', 'listen without transport rejects with a text');

    for (const ns of NAMESPACES) {
      const d = Object.getOwnPropertyDescriptor(shell, ns);
      check(d !== undefined, ns + ' is defined');
      if (!d) continue;
      check(d.writable === false && d.configurable === false, ns + ' is not writable');
      const before = shell[ns];
      vm.runInContext('__SHELL__.' + ns + ' = 1;', ctx);
      check(shell[ns] === before, ns + ' keeps its value after an assignment');
      let threw = false;
      try {
        vm.runInContext('"use strict"; __SHELL__.' + ns + ' = 1;', ctx);
      } catch (err) {
        threw = true;
      }
      check(threw, 'strict assignment to ' + ns + ' throws');
    }
    check(typeof shell.autostart.isEnabled === 'function', 'autostart.isEnabled');
    check(typeof shell.globalShortcut.unregisterAll === 'function', 'globalShortcut.unregisterAll');
    check(typeof shell.notification.sendNotification === 'function', 'notification.sendNotification');
    check(shell.windowState.StateFlags.ALL === 63, 'windowState.StateFlags');
    const d = Object.getOwnPropertyDescriptor(ctx, '__SHELL__');
    check(d && d.writable === false && d.configurable === false, '__SHELL__ is read-only');
    // Running the scripts a second time changes nothing and throws nothing.
    try {
      run(ctx, [0, 1, 2, 3, 4]);
    } catch (err) {
      check(false, 'a second run throws: ' + err.message);
    }
    check(ctx.__SHELL__ === shell, 'a second run keeps the bridge object');
  }

  // With a transport: the message shapes and replies of the contract.
  {
    const sent = [];
    let answer = (msg) => ({ ok: true, value: null });
    const ctx = page((text) => {
      check(typeof text === 'string', 'the message is a JSON text');
      const msg = JSON.parse(text);
      sent.push(msg);
      const a = answer(msg);
      // An Error stands for the transport's own failure (its promise rejects).
      return a instanceof Error ? Promise.reject(a) : Promise.resolve(JSON.stringify(a));
    });
    run(ctx, [0, 1, 2, 3, 4]);
    const shell = ctx.__SHELL__;

    answer = () => ({ ok: true, value: { server_url: 'https://x.test', version: '0.1.0' } });
    const v = await shell.core.invoke('get_settings');
    check(v && v.version === '0.1.0', 'invoke resolves with the reply value');
    check(JSON.stringify(sent.pop()) === '{"cmd":"get_settings","args":{}}', 'call without args');

    answer = () => ({ ok: true });
    check((await shell.core.invoke('hide_capture')) === null, 'a reply without value gives null');

    answer = () => ({ ok: true, value: { parsed: { title: 'x' } } });
    await shell.core.invoke('parse_text', { text: 'call Odrin' });
    check(JSON.stringify(sent.pop()) === '{"cmd":"parse_text","args":{"text":"call Odrin"}}',
      'call with args');

    answer = (m) => ({ ok: false, error: 'Command ' + m.cmd + ' not allowed by ACL' });
    const refused = await rejection(shell.autostart.enable());
    check(refused === 'Command plugin:autostart|enable not allowed by ACL',
      'a refusal rejects with its text, got ' + String(refused));
    check(sent.pop().cmd === 'plugin:autostart|enable', 'autostart.enable sends its command');

    answer = () => 'not json';
    check(typeof (await rejection(shell.core.invoke('x'))) === 'string', 'a bad reply rejects');

    answer = () => new Error('The web view was closed');
    check((await rejection(shell.core.invoke('x'))) === 'The web view was closed',
      'a failed transport rejects with its message text');

    const cyclic = {};
    cyclic.self = cyclic;
    check(typeof (await rejection(shell.core.invoke('x', cyclic))) === 'string',
      'unsendable arguments reject with a text');

    // Events: listen, dispatch, unlisten.
    answer = (m) => ({ ok: true, value: m.args.handler === undefined ? null : m.args.handler });
    const seen = [];
    const stop = await shell.event.listen('capture:open', (e) => seen.push(e));
    const listen = sent.pop();
    check(listen.cmd === 'plugin:event|listen', 'listen sends plugin:event|listen');
    check(listen.args.event === 'capture:open' && listen.args.target.kind === 'Any' &&
      typeof listen.args.handler === 'number', 'listen arguments');
    const id = listen.args.handler;
    vm.runInContext('window.__SHELL_IPC__.dispatch({"event":"capture:open","id":' + id +
      ',"payload":null})', ctx);
    vm.runInContext('window.__SHELL_IPC__.dispatch({"event":"other","id":' + id + '})', ctx);
    vm.runInContext('window.__SHELL_IPC__.dispatch({"event":"capture:open","id":999})', ctx);
    check(seen.length === 1 && seen[0].event === 'capture:open' && seen[0].id === id &&
      seen[0].payload === null, 'dispatch reaches the one matching handler');
    await stop();
    const un = sent.pop();
    check(un.cmd === 'plugin:event|unlisten' && un.args.eventId === id &&
      un.args.event === 'capture:open', 'unlisten message');
    vm.runInContext('window.__SHELL_IPC__.dispatch({"event":"capture:open","id":' + id + '})', ctx);
    check(seen.length === 1, 'no call after unlisten');

    // once: the handler runs for the first event only, also when events arrive before the
    // listen call has been answered, and the listener is removed.
    answer = (m) => ({ ok: true, value: m.args.handler === undefined ? null : m.args.handler });
    const onceSeen = [];
    const oncePromise = shell.event.once('capture:open', (e) => onceSeen.push(e.payload));
    const onceId = sent.pop().args.handler;
    for (const n of [1, 2]) {
      vm.runInContext('window.__SHELL_IPC__.dispatch({"event":"capture:open","id":' + onceId +
        ',"payload":' + n + '})', ctx);
    }
    await oncePromise;
    vm.runInContext('window.__SHELL_IPC__.dispatch({"event":"capture:open","id":' + onceId +
      ',"payload":3})', ctx);
    check(onceSeen.length === 1 && onceSeen[0] === 1, 'once runs its handler for one event');
    const onceUn = sent.pop();
    check(onceUn && onceUn.cmd === 'plugin:event|unlisten' && onceUn.args.eventId === onceId,
      'once removes its listener');

    // A throwing handler does not stop the bridge.
    const after = [];
    await shell.event.listen('boom', () => { throw new Error('handler failed'); });
    const boomId = sent.pop().args.handler;
    await shell.event.listen('boom', () => after.push(1));
    const afterId = sent.pop().args.handler;
    const thrown = [];
    ctx.setTimeout = (f) => { try { f(); } catch (e) { thrown.push(e.message); } };
    vm.runInContext('window.__SHELL_IPC__.dispatch({"event":"boom","id":' + boomId + '})', ctx);
    vm.runInContext('window.__SHELL_IPC__.dispatch({"event":"boom","id":' + afterId + '})', ctx);
    check(after.length === 1, 'a throwing handler leaves the other listeners working');
    check(thrown.length === 1 && thrown[0] === 'handler failed',
      "a handler's error is reported, not swallowed");

    // A refused listen leaves no handler behind.
    answer = (m) => ({ ok: false, error: 'Command ' + m.cmd + ' not allowed by ACL' });
    const r = await rejection(shell.event.listen('capture:open', () => seen.push('late')));
    check(r === 'Command plugin:event|listen not allowed by ACL', 'refused listen rejects');
    const refusedId = sent.pop().args.handler;
    vm.runInContext('window.__SHELL_IPC__.dispatch({"event":"capture:open","id":' + refusedId + '})', ctx);
    check(seen.length === 1, 'a refused listener is never called');
  }

  if (failures > 0) {
    console.error(failures + ' check(s) failed');
    process.exit(1);
  }
  console.log('scripts: all checks passed');
}

main().catch((e) => {
  console.error('FAIL: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
