'use strict';
// Behaviour of the settings page against a stub shell.

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Harness, FONT_CSS } = require('./harness');

const SAVED_PLACEHOLDER = '•••••••• saved — paste a new one to replace';
const PREFIX_ERROR = 'Device tokens start with plr_ (create one in the web app under Settings → Tokens)';

const SETTINGS = {
  autostart: true,
  config_path: '/home/ada/.config/dev.pellora.desktop/config.json',
  default_server_url: 'https://app.pellora.example.com',
  has_token: false,
  hotkey: 'Ctrl+Alt+Space',
  hotkey_error: null,
  notifications: false,
  server_url: 'https://tasks.example.org',
  version: '0.1.0',
};

const h = new Harness();
let p;

before(() => h.start());
after(() => h.stop());

function open(settings, extra = {}) {
  const auto = { get_settings: { ok: { ...SETTINGS, ...settings } }, ...extra };
  return h.open('settings.html', { viewport: { width: 540, height: 760 }, auto });
}

function form() {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      server_url: $('server_url').value,
      default_url: $('default_url').textContent,
      token: $('token').value,
      placeholder: $('token').placeholder,
      hotkey: $('hotkey').value,
      autostart: $('autostart').checked,
      notifications: $('notifications').checked,
      clear_row: !$('clear_row').hidden && getComputedStyle($('clear_row')).display !== 'none',
      clear_token: $('clear_token').checked,
      msg: [$('msg').textContent, $('msg').className],
      meta: $('meta').textContent,
    };
  });
}

function status() {
  return p.page.evaluate(() => [document.getElementById('msg').textContent, document.getElementById('msg').className]);
}

describe('settings page', { timeout: 200000 }, () => {
  afterEach(async () => {
    assert.deepEqual(p.problems, []);
    await p.close();
  });

  it('loads the form once at start', async () => {
    p = await open({});
    const calls = await p.calls();
    assert.deepEqual(calls.map((c) => [c.cmd, c.hasArgs]), [['get_settings', false]]);
    assert.deepEqual(await form(), {
      server_url: 'https://tasks.example.org',
      default_url: 'https://app.pellora.example.com',
      token: '',
      placeholder: 'plr_…',
      hotkey: 'Ctrl+Alt+Space',
      autostart: true,
      notifications: false,
      clear_row: false,
      clear_token: false,
      msg: ['', 'msg'],
      meta: 'Pellora desktop 0.1.0 · /home/ada/.config/dev.pellora.desktop/config.json',
    });
    const doc = await p.page.evaluate(() => ({
      title: document.title,
      h1: document.querySelector('h1').textContent,
      hint: document.getElementById('token_hint').textContent,
      checks: Array.from(document.querySelectorAll('label.check')).map((l) => l.textContent),
      buttons: Array.from(document.querySelectorAll('button')).map((b) => [b.type, b.textContent]),
      inline: document.querySelectorAll('script:not([src])').length,
    }));
    assert.deepEqual(doc, {
      title: 'Pellora settings',
      h1: ' Pellora',
      hint:
        'Used by the tray, quick capture and notifications. Create one in the web app under Settings → Tokens (name it e.g. “Desktop”), then paste it here. Stored in the desktop keyring (Secret Service).',
      checks: [
        ' Start Pellora when I sign in (in the tray)',
        ' Notify me when an agent asks a question or suggests a change',
        ' Remove the saved device token',
      ],
      buttons: [['submit', 'Save & open Pellora'], ['button', 'Test connection']],
      inline: 0,
    });
  });

  it('is the document the window expects, element by element', async () => {
    // get_settings stays pending, so nothing has been filled in yet.
    p = await h.open('settings.html', { viewport: { width: 540, height: 760 } });
    const logo = [
      'svg aria-hidden=true class=glyph viewBox=0 0 512 512',
      'circle cx=196 cy=290 fill=#c6f36b opacity=.92 r=122',
      'circle cx=330 cy=222 fill=#9fd448 opacity=.85 r=98',
      'circle cx=292 cy=362 fill=#ff8a3d r=64',
      'circle cx=196 cy=290 fill=#07090a opacity=.5 r=36',
    ];
    assert.deepEqual(await p.outline(), {
      doctype: 'html',
      html: 'html lang=en',
      head: [
        'head',
        'meta charset=utf-8',
        'meta content=width=device-width, initial-scale=1 name=viewport',
        ['title', 'Pellora settings'],
        'link href=https://fonts.googleapis.com rel=preconnect',
        'link crossorigin href=https://fonts.gstatic.com rel=preconnect',
        'link href=' + FONT_CSS + ' rel=stylesheet',
        'link href=ui.css rel=stylesheet',
      ],
      body: [
        'body class=settings',
        [
          'form autocomplete=off class=wrap id=form',
          ['h1', logo, ' Pellora'],
          ['p class=lead', 'Desktop settings. The main window loads your Pellora server; you sign in there like in a browser.'],
          [
            'label class=f',
            ['span', 'Server URL'],
            'input class=in mono id=server_url required spellcheck=false type=text',
            ['small class=hint', 'Default: ', 'code id=default_url'],
          ],
          [
            'label class=f',
            ['span', 'Device token'],
            'input class=in mono id=token placeholder=plr_\u2026 spellcheck=false type=password',
            [
              'small class=hint id=token_hint',
              'Used by the tray, quick capture and notifications. Create one in the web app under Settings \u2192 Tokens (name it e.g. \u201cDesktop\u201d), then paste it here. Stored in the desktop keyring (Secret Service).',
            ],
          ],
          [
            'label class=f',
            ['span', 'Quick-capture hotkey'],
            'input class=in mono id=hotkey placeholder=Ctrl+Alt+Space spellcheck=false type=text',
            ['small class=hint', 'Format like ', ['code', 'Ctrl+Alt+Space'], ', ', ['code', 'Ctrl+Shift+K'], ', ', ['code', 'Alt+F1'], '.'],
          ],
          ['label class=check', 'input id=autostart type=checkbox', ' Start Pellora when I sign in (in the tray)'],
          ['label class=check', 'input id=notifications type=checkbox', ' Notify me when an agent asks a question or suggests a change'],
          ['label class=check hidden id=clear_row', 'input id=clear_token type=checkbox', ' Remove the saved device token'],
          [
            'div class=actions',
            ['button class=btn primary type=submit', 'Save & open Pellora'],
            ['button class=btn id=test type=button', 'Test connection'],
          ],
          'div class=msg id=msg',
          'div class=meta id=meta',
        ],
        'script src=settings.js',
      ],
    });
    // Offline, only the font sheet is asked for, and nothing from it breaks the page.
    assert.deepEqual(p.external, [FONT_CSS]);
  });

  it('shows a stored token as a placeholder with the remove row, and the hotkey error', async () => {
    p = await open({ has_token: true, hotkey_error: 'HotKey already registered: <b>Ctrl+Alt+Space</b>', config_path: null });
    const f = await form();
    assert.equal(f.token, '');
    assert.equal(f.placeholder, SAVED_PLACEHOLDER);
    assert.equal(f.clear_row, true);
    assert.deepEqual(f.msg, ['HotKey already registered: <b>Ctrl+Alt+Space</b>', 'msg bad']);
    assert.equal(f.meta, 'Pellora desktop 0.1.0');
    await p.shot('settings-loaded', true);
  });

  it('shows a failed start load and keeps the controls as they were', async () => {
    p = await open(null, { get_settings: { err: 'settings unavailable' } });
    const f = await form();
    assert.deepEqual(f.msg, ['settings unavailable', 'msg bad']);
    assert.deepEqual([f.server_url, f.hotkey, f.autostart, f.meta, f.placeholder], ['', '', false, '', 'plr_…']);
  });

  it('tests the connection and words each outcome', async () => {
    p = await open({});
    const cases = [
      [{ config: {}, me: { actor: { name: 'Ada <Lovelace>' } } }, ['Connected. Token belongs to “Ada <Lovelace>”.', 'msg ok']],
      [{ config: {}, me: { actor: { name: null } } }, ['Connected. Token belongs to “?”.', 'msg ok']],
      [{ config: {}, me: { actor: null } }, ['Connected. Token belongs to “?”.', 'msg ok']],
      [{ config: {}, me: {} }, ['Connected. Token belongs to “?”.', 'msg ok']],
      [{ config: {}, me: { actor: { name: '' } } }, ['Connected. Token belongs to “”.', 'msg ok']],
      [{ config: {}, me: null }, ['Server reachable. No token yet.', 'msg ok']],
    ];
    for (const [result, expected] of cases) {
      await p.page.click('#test');
      assert.deepEqual(await status(), ['Testing…', 'msg']);
      const call = await p.lastCall('test_connection');
      assert.equal(call.json, '{"serverUrl":"https://tasks.example.org","token":null}');
      await p.resolve(call.id, result);
      assert.deepEqual(await status(), expected, JSON.stringify(result));
    }

    await p.page.fill('#server_url', ' tasks.example.org ');
    await p.page.fill('#token', ' plr_abc ');
    await p.page.click('#test');
    const call = await p.lastCall('test_connection');
    assert.deepEqual(call.args, { serverUrl: ' tasks.example.org ', token: ' plr_abc ' });
    await p.reject(call.id, 'Invalid server URL: <i>relative URL without a base</i>');
    assert.deepEqual(await status(), ['Invalid server URL: <i>relative URL without a base</i>', 'msg bad']);
    await p.page.click('#test');
    await p.reject((await p.lastCall('test_connection')).id, 'Could not reach the server', true);
    assert.deepEqual(await status(), ['Could not reach the server', 'msg bad']);
    // A test stores nothing and does not reload the form.
    assert.equal((await p.calls('get_settings')).length, 1);
    assert.equal((await form()).token, ' plr_abc ');
  });

  it('saves the form as typed, then reloads it', async () => {
    p = await open({});
    await p.page.fill('#server_url', ' tasks.example.org/ ');
    await p.page.fill('#token', ' plr_new ');
    await p.page.fill('#hotkey', '');
    await p.page.uncheck('#autostart');
    await p.page.check('#notifications');
    await p.page.click('button[type=submit]');
    assert.deepEqual(await status(), ['Saving…', 'msg']);
    const save = await p.lastCall('save_settings');
    assert.equal(
      save.json,
      '{"settings":{"server_url":" tasks.example.org/ ","hotkey":"","notifications":true,"autostart":false,"token":" plr_new ","clear_token":false}}',
    );

    await p.setAuto('get_settings', { ok: { ...SETTINGS, server_url: 'https://tasks.example.org', hotkey: '', has_token: true } });
    await p.resolve(save.id, { hotkey_error: null, ok: true });
    const f = await form();
    assert.deepEqual(f.msg, ['Saved.', 'msg ok']);
    assert.equal(f.token, '');
    assert.equal(f.placeholder, SAVED_PLACEHOLDER);
    assert.equal(f.clear_row, true);
    assert.equal((await p.calls('get_settings')).length, 2);

    // Enter in a text input submits too; an empty token goes as null.
    await p.page.focus('#hotkey');
    await p.page.keyboard.press('Enter');
    assert.equal(JSON.parse((await p.lastCall('save_settings')).json).settings.token, null);
  });

  it('reports a hotkey that cannot be registered, first after "Saved, but: ", then bare', async () => {
    p = await open({});
    await p.setAuto('get_settings', null);
    await p.page.click('button[type=submit]');
    const save = await p.lastCall('save_settings');
    await p.resolve(save.id, { hotkey_error: 'HotKey already registered: Ctrl+Alt+Space', ok: true });
    assert.deepEqual(await status(), ['Saved, but: HotKey already registered: Ctrl+Alt+Space', 'msg bad']);
    const reload = await p.lastCall('get_settings');
    await p.resolve(reload.id, { ...SETTINGS, hotkey_error: 'HotKey already registered: Ctrl+Alt+Space' });
    assert.deepEqual(await status(), ['HotKey already registered: Ctrl+Alt+Space', 'msg bad']);
  });

  it('shows a rejected save, keeps the typed token and does not reload', async () => {
    p = await open({ has_token: true });
    await p.page.fill('#token', 'PLR_wrong');
    await p.page.click('button[type=submit]');
    await p.reject((await p.lastCall('save_settings')).id, PREFIX_ERROR);
    const f = await form();
    assert.deepEqual(f.msg, [PREFIX_ERROR, 'msg bad']);
    assert.equal(f.token, 'PLR_wrong');
    assert.equal((await p.calls('get_settings')).length, 1);
    await p.shot('settings-save-failed', true);
  });

  it('shows a failed reload after a save', async () => {
    p = await open({});
    await p.setAuto('get_settings', { err: 'reload failed' });
    await p.page.click('button[type=submit]');
    await p.resolve((await p.lastCall('save_settings')).id, { hotkey_error: null, ok: true });
    assert.deepEqual(await status(), ['reload failed', 'msg bad']);
  });

  it('keeps the placeholder and the ticked remove row after the token is removed', async () => {
    p = await open({ has_token: true });
    await p.page.check('#clear_token');
    await p.page.click('button[type=submit]');
    const save = await p.lastCall('save_settings');
    assert.equal(save.args.settings.clear_token, true);
    assert.equal(save.args.settings.token, null);
    await p.setAuto('get_settings', { ok: { ...SETTINGS, has_token: false } });
    await p.resolve(save.id, { hotkey_error: null, ok: true });
    const f = await form();
    assert.deepEqual([f.placeholder, f.clear_row, f.clear_token, f.msg], [SAVED_PLACEHOLDER, true, true, ['Saved.', 'msg ok']]);
  });

  it('lets a test and a save overlap; the one that ends last sets the status', async () => {
    p = await open({});
    await p.setAuto('get_settings', null);
    await p.page.click('#test');
    await p.page.click('button[type=submit]');
    assert.deepEqual(await status(), ['Saving…', 'msg']);
    const [test, save] = [await p.lastCall('test_connection'), await p.lastCall('save_settings')];
    await p.resolve(save.id, { hotkey_error: null, ok: true });
    assert.deepEqual(await status(), ['Saved.', 'msg ok']);
    await p.reject(test.id, 'Server timed out: error sending request for url (https://tasks.example.org/api/config)');
    assert.deepEqual(await status(), ['Server timed out: error sending request for url (https://tasks.example.org/api/config)', 'msg bad']);
  });

  it('scrolls to its buttons and status line in a window shorter than the page', async () => {
    const error = 'HotKey already registered: Ctrl+Alt+Space';
    // The window's minimum size, and the size it is given on a small screen.
    for (const viewport of [{ width: 440, height: 520 }, { width: 540, height: 600 }]) {
      p = await h.open('settings.html', { viewport, auto: { get_settings: { ok: { ...SETTINGS, hotkey_error: error } } } });
      await p.flush();
      const seen = () =>
        p.page.evaluate(() => {
          const inView = (el) => {
            const r = el.getBoundingClientRect();
            return r.top >= 0 && r.bottom <= innerHeight;
          };
          return {
            taller: document.scrollingElement.scrollHeight > innerHeight,
            save: inView(document.querySelector('button[type=submit]')),
            test: inView(document.getElementById('test')),
            msg: inView(document.getElementById('msg')),
          };
        });
      assert.deepEqual(await seen(), { taller: true, save: false, test: false, msg: false }, JSON.stringify(viewport));
      // The mouse wheel over the form, as a user scrolls.
      await p.page.mouse.move(200, 200);
      await p.page.mouse.wheel(0, 2000);
      let now = await seen();
      for (let i = 0; i < 100 && !now.msg; i++) {
        await new Promise((r) => setTimeout(r, 50));
        now = await seen();
      }
      assert.deepEqual(now, { taller: true, save: true, test: true, msg: true }, JSON.stringify(viewport));
      assert.deepEqual(await status(), [error, 'msg bad']);
      await p.shot(`settings-short-${viewport.width}x${viewport.height}`);
      if (viewport.width === 440) {
        assert.deepEqual(p.problems, []);
        await p.close();
      }
    }
  });

  it('sends nothing with an empty server URL', async () => {
    p = await open({ hotkey_error: 'HotKey already registered: Ctrl+Alt+Space' });
    await p.page.fill('#server_url', '');
    await p.page.click('button[type=submit]');
    await p.page.focus('#hotkey');
    await p.page.keyboard.press('Enter');
    await p.flush();
    assert.deepEqual(await p.calls('save_settings'), []);
    assert.deepEqual(await status(), ['HotKey already registered: Ctrl+Alt+Space', 'msg bad']);
  });
});
