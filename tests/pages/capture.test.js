'use strict';
// Behaviour of the quick-capture page against a stub shell, with a fake clock.

const { describe, it, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Harness, NOW, FONT_CSS } = require('./harness');

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const h = new Harness();
let p;

before(() => h.start());
after(() => h.stop());

function preview(page) {
  return page.evaluate(() =>
    Array.from(document.getElementById('preview').children).map((el) => {
      const item = { tag: el.tagName.toLowerCase(), cls: el.className, text: el.textContent };
      const chip = el.style.getPropertyValue('--chip-color');
      if (chip) item.chip = chip;
      return item;
    }),
  );
}

function texts(page) {
  return preview(page).then((items) => items.map((i) => i.text));
}

// Types into the input the way a user does and waits out the pause.
async function typeAndPause(text) {
  await p.page.fill('#q', text);
  await p.tick(120);
}

// Shows a parse response in the preview and returns what it rendered.
async function renderParsed(parsed, input) {
  await p.setAuto('parse_text', { ok: { parsed } });
  await p.page.fill('#q', input || 'x' + Math.random());
  await p.tick(120);
  await p.flush();
  return preview(p.page);
}

async function renderRejection(value, asError = false, input = undefined) {
  await p.setAuto('parse_text', { err: value, errorObject: asError });
  await p.page.fill('#q', input || 'x' + Math.random());
  await p.tick(120);
  await p.flush();
  return preview(p.page);
}

function state() {
  return p.page.evaluate(() => ({
    q: document.getElementById('q').value,
    preview: document.getElementById('preview').textContent,
    toast: document.getElementById('toast').className,
    main: document.getElementById('toast-main').textContent,
    sub: document.getElementById('toast-sub').textContent,
    mainColor: document.getElementById('toast-main').style.color,
  }));
}

describe('capture page', { timeout: 200000 }, () => {
  beforeEach(async () => {
    p = await h.open('capture.html');
  });
  afterEach(async () => {
    assert.deepEqual(p.problems, []);
    await p.close();
  });

  it('starts focused, listens for capture:open and links the font sheet', async () => {
    const start = await p.page.evaluate(() => ({
      focus: document.activeElement.id,
      listens: Object.keys(window.__stub.listeners),
      title: document.title,
      foot: Array.from(document.querySelectorAll('.foot > span')).map((el) => el.textContent),
      toast: document.getElementById('toast').textContent,
      inline: document.querySelectorAll('script:not([src])').length,
    }));
    assert.deepEqual(start, {
      focus: 'q',
      listens: ['capture:open'],
      title: 'Quick capture',
      foot: ['Enter add \u00a0 Esc close', 'open Pellora · settings'],
      toast: 'Added',
      inline: 0,
    });
    assert.deepEqual(p.external, [
      'https://fonts.googleapis.com/css2?family=Geist:wght@300..700&family=Geist+Mono:wght@400..600&family=Instrument+Serif&display=swap',
    ]);
    assert.deepEqual(await p.calls(), []);
  });

  it('is the document the window expects, element by element', async () => {
    assert.deepEqual(await p.outline(), {
      doctype: 'html',
      html: 'html lang=en',
      head: [
        'head',
        'meta charset=utf-8',
        'meta content=width=device-width, initial-scale=1 name=viewport',
        ['title', 'Quick capture'],
        'link href=https://fonts.googleapis.com rel=preconnect',
        'link crossorigin href=https://fonts.gstatic.com rel=preconnect',
        'link href=' + FONT_CSS + ' rel=stylesheet',
        'link href=ui.css rel=stylesheet',
      ],
      body: [
        'body class=capture',
        [
          'div class=cap',
          [
            'div class=cap-row',
            [
              'svg aria-hidden=true class=glyph viewBox=0 0 512 512',
              'circle cx=196 cy=290 fill=#c6f36b opacity=.92 r=122',
              'circle cx=330 cy=222 fill=#9fd448 opacity=.85 r=98',
              'circle cx=292 cy=362 fill=#ff8a3d r=64',
              'circle cx=196 cy=290 fill=#07090a opacity=.5 r=36',
            ],
            'input autocomplete=off autofocus id=q placeholder=call Odrin re invoice tmrw 15m !2 #clientx spellcheck=false',
          ],
          'div class=preview id=preview',
          [
            'div class=foot',
            ['span', ['kbd', 'Enter'], ' add \u00a0 ', ['kbd', 'Esc'], ' close'],
            ['span', ['a id=open', 'open Pellora'], ' \u00b7 ', ['a id=settings', 'settings']],
          ],
        ],
        ['div class=toast id=toast', ['span id=toast-main', 'Added'], 'span class=sub id=toast-sub'],
        'script src=capture.js',
      ],
    });
  });

  it('parses once per 120 ms pause in typing, with the trimmed text', async () => {
    for (const ch of '  call Odrin ') {
      await p.page.keyboard.type(ch);
      await p.tick(100);
    }
    assert.equal((await p.calls()).length, 0);
    await p.tick(19);
    assert.equal((await p.calls()).length, 0);
    await p.tick(1);
    const calls = await p.calls();
    assert.deepEqual(calls.map((c) => [c.cmd, c.json]), [['parse_text', '{"text":"call Odrin"}']]);
  });

  it('never shows a stale parse, a failed one included', async () => {
    await typeAndPause('call');
    await typeAndPause('call Odrin');
    const [first, second] = await p.calls('parse_text');
    await p.resolve(second.id, { parsed: { title: 'call Odrin' } });
    await p.resolve(first.id, { parsed: { title: 'call' } });
    assert.deepEqual(await texts(p.page), ['call Odrin']);

    // A newer reparse has started before the older outcome arrives: the older one is dropped.
    await typeAndPause('call Odrin 15m');
    await typeAndPause('call Odrin 15m !2');
    const [, , third, fourth] = await p.calls('parse_text');
    await p.reject(third.id, 'Server unreachable');
    assert.deepEqual(await texts(p.page), ['call Odrin']);
    await p.resolve(fourth.id, { parsed: { title: 'call Odrin', priority: 2 } });
    assert.deepEqual(await texts(p.page), ['call Odrin', '!2']);

    // Blank input empties the preview at once, sends nothing and still drops the parse under way.
    await typeAndPause('call Odrin 15m !2 #x');
    const fifth = await p.lastCall('parse_text');
    await typeAndPause('   ');
    assert.deepEqual(await texts(p.page), []);
    await p.resolve(fifth.id, { parsed: { title: 'late' } });
    assert.deepEqual(await texts(p.page), []);
    assert.equal((await p.calls('parse_text')).length, 5);
  });

  it('renders every chip in order, as plain text', async () => {
    const items = await renderParsed({
      title: '<b>call</b> Odrin',
      kind: 'call',
      estimate_min: 15,
      priority: 2,
      due_at: 'end of <i>month</i>',
      scheduled_for: '2025-04-02',
      project_hint: 'clientx',
      tags: ['finance', '<img src=x>'],
      energy: 'low',
    });
    assert.deepEqual(items, [
      { tag: 'span', cls: 'title', text: '<b>call</b> Odrin' },
      { tag: 'span', cls: 'chip kind', text: 'call', chip: 'var(--kind-call)' },
      { tag: 'span', cls: 'chip', text: '15m' },
      { tag: 'span', cls: 'chip prio', text: '!2' },
      { tag: 'span', cls: 'chip due', text: 'due end of <i>month</i>' },
      { tag: 'span', cls: 'chip', text: '^ 2025-04-02' },
      { tag: 'span', cls: 'chip', text: 'project clientx' },
      { tag: 'span', cls: 'chip', text: '#finance' },
      { tag: 'span', cls: 'chip', text: '#<img src=x>' },
      { tag: 'span', cls: 'chip', text: '~low' },
    ]);
    assert.equal(await p.page.locator('#preview b, #preview i, #preview img').count(), 0);

    await renderParsed(
      { title: 'call Odrin re invoice', kind: 'call', estimate_min: 15, priority: 2, due_at: '2025-03-31T09:00:00', project_hint: 'clientx', tags: ['clientx'] },
      'call Odrin re invoice tmrw 9am 15m !2 #clientx',
    );
    await p.shot('capture-chips');
  });

  it('leaves out what is not set', async () => {
    const cases = [
      [{ title: '', kind: '', estimate_min: 0, priority: 0, due_at: '', scheduled_for: null, project_hint: false, tags: null, energy: '' }, []],
      [{ title: 0, tags: [] }, []],
      [{ priority: -1 }, []],
      [{ priority: null }, []],
      [{}, []],
      [null, []],
    ];
    for (const [parsed, expected] of cases) {
      assert.deepEqual(await texts(await renderParsed(parsed).then(() => p.page)), expected, JSON.stringify(parsed));
    }
    // A response without `parsed` leaves the preview empty too.
    await p.setAuto('parse_text', { ok: { other: 1 } });
    await typeAndPause('something');
    await p.flush();
    assert.deepEqual(await texts(p.page), []);
  });

  it('writes estimates in hours and minutes', async () => {
    const cases = [[45, '45m'], [59, '59m'], [60, '1h'], [90, '1h30m'], [120, '2h'], [135, '2h15m']];
    for (const [minutes, text] of cases) {
      assert.deepEqual((await renderParsed({ estimate_min: minutes })).map((i) => i.text), [text], String(minutes));
    }
  });

  it('words due dates relative to today in local time', async () => {
    // Today is Sunday 30 March 2025 in Berlin, a 23-hour day (clocks go forward at 02:00).
    const cases = [
      ['2025-03-30T00:00:00', 'due today'],
      ['2025-03-30T00:00:30', 'due today'],
      ['2025-03-30T18:45:00', 'due today 06:45 PM'],
      ['2025-03-31T00:00:00', 'due tomorrow'],
      ['2025-03-31T15:05:00', 'due tomorrow 03:05 PM'],
      ['2025-03-30T22:30:00Z', 'due tomorrow 12:30 AM'],
      ['2025-04-01T00:00:00', 'due Tue'],
      ['2025-04-05T09:30:00', 'due Sat 09:30 AM'],
      ['2025-04-06T00:00:00', 'due Apr 6'],
      ['2025-03-29T18:00:00', 'due Mar 29 06:00 PM'],
      ['2024-12-25T00:00:00', 'due Dec 25'],
      ['next friday', 'due next friday'],
    ];
    for (const [dueAt, text] of cases) {
      assert.deepEqual((await renderParsed({ due_at: dueAt })).map((i) => i.text), [text], dueAt);
    }
  });

  it('draws a kind chip for a kind without a colour token, and keeps the kind out of the style', async () => {
    assert.deepEqual(await renderParsed({ kind: 'gardening' }), [
      { tag: 'span', cls: 'chip kind', text: 'gardening', chip: 'var(--kind-gardening)' },
    ]);
    const [hostile] = await renderParsed({ kind: 'code) url(https://example.invalid/x.png' });
    assert.equal(hostile.text, 'code) url(https://example.invalid/x.png');
    const bg = await p.page.locator('#preview .kind').evaluate((el) => getComputedStyle(el).backgroundImage);
    assert.equal(bg, 'none');
  });

  it('shows error texts and offers settings for token, settings and 401 errors', async () => {
    const cases = [
      // the client's own texts for a missing token and a rejected one
      ['No device token yet. Add one in Settings.', true],
      ['Token rejected (401) (http_error)', true],
      ['Open SETTINGS first', true],
      ['Unauthorized (401)', true],
      ['Device Token expired', true],
      ['Server could not connect: error sending request for url (https://tasks.example.org/api/v1/parse)', false],
      ['HTTP 500 Internal Server Error (http_error)', false],
    ];
    for (const [text, chip] of cases) {
      const items = await renderRejection(text);
      const expected = [{ tag: 'span', cls: 'err', text }];
      if (chip) expected.push({ tag: 'a', cls: 'chip', text: 'open settings' });
      assert.deepEqual(items, expected, text);
    }
    await renderRejection('Token rejected by the server (401)', false, 'call Odrin re invoice tmrw');
    await p.shot('capture-error');
    const chip = p.page.locator('#preview a.chip');
    assert.deepEqual(await chip.evaluate((a) => [a.hasAttribute('href'), a.style.cursor]), [false, 'pointer']);
    await chip.click();
    assert.deepEqual((await p.calls('open_settings')).length, 1);

    // Rejection values that are not texts, and an empty text.
    assert.deepEqual(await texts(await renderRejection('boom <b>x</b>', true).then(() => p.page)), ['boom <b>x</b>']);
    assert.deepEqual(await texts(await renderRejection({ message: 401 }).then(() => p.page)), ['401', 'open settings']);
    assert.deepEqual(await texts(await renderRejection(42).then(() => p.page)), ['42']);
    assert.deepEqual(await texts(await renderRejection('').then(() => p.page)), []);
  });

  it('renders an unreadable parse result like a rejection', async () => {
    await p.setAuto('parse_text', { ok: null });
    await typeAndPause('call Odrin');
    await p.flush();
    const items = await preview(p.page);
    assert.equal(items.length, 1);
    assert.equal(items[0].cls, 'err');
    assert.match(items[0].text, /null/);
  });

  it('adds once per Enter while busy, keeps the key after a failure and renews it after a success', async () => {
    await p.page.fill('#q', '  call Odrin tmrw  ');
    await p.page.keyboard.press('Enter');
    await p.page.keyboard.press('Enter');
    let adds = await p.calls('quick_add');
    assert.equal(adds.length, 1);
    const firstKey = adds[0].args.key;
    assert.match(firstKey, UUID_V4);
    assert.equal(adds[0].args.text, 'call Odrin tmrw');
    assert.deepEqual(Object.keys(adds[0].args), ['text', 'key']);

    await p.reject(adds[0].id, 'Request timed out');
    assert.deepEqual(await texts(p.page), ['Request timed out']);
    let s = await state();
    assert.equal(s.q, '  call Odrin tmrw  ');
    assert.equal(s.toast, 'toast');

    // Modifier keys are not looked at.
    await p.page.keyboard.press('Shift+Enter');
    adds = await p.calls('quick_add');
    assert.equal(adds.length, 2);
    assert.equal(adds[1].args.key, firstKey);

    // A result without a task object cannot be read: shown as an error, key kept.
    await p.resolve(adds[1].id, { ok: true });
    assert.equal((await preview(p.page))[0].cls, 'err');
    await p.page.keyboard.press('Enter');
    adds = await p.calls('quick_add');
    assert.equal(adds[2].args.key, firstKey);

    await p.resolve(adds[2].id, { task: { title: 'Call Odrin', status: 'todo' } });
    await p.page.fill('#q', 'write report');
    await p.page.keyboard.press('Enter');
    adds = await p.calls('quick_add');
    assert.equal(adds.length, 4);
    assert.match(adds[3].args.key, UUID_V4);
    assert.notEqual(adds[3].args.key, firstKey);
  });

  it('does nothing on Enter with blank text or during composition', async () => {
    await p.page.fill('#q', '   ');
    await p.page.keyboard.press('Enter');
    await p.page.fill('#q', 'ni hao');
    // WebKit ends a composition with an Enter of keyCode 229 and isComposing false.
    const prevented = await p.page.evaluate(() =>
      [{ isComposing: true }, { keyCode: 229 }].map((init) => {
        const e = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init });
        document.getElementById('q').dispatchEvent(e);
        return e.defaultPrevented;
      }),
    );
    assert.deepEqual(prevented, [false, false]);
    assert.deepEqual(await p.calls('quick_add'), []);
    // The same Enter outside a composition adds.
    await p.page.keyboard.press('Enter');
    assert.equal((await p.calls('quick_add')).length, 1);
  });

  it('keeps typing and parsing while an add is outstanding', async () => {
    await p.page.fill('#q', 'call Odrin');
    await p.page.keyboard.press('Enter');
    await p.page.keyboard.type(' tmrw');
    await p.tick(120);
    assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args.text]), [['quick_add', 'call Odrin'], ['parse_text', 'call Odrin tmrw']]);
  });

  it('shows the toast after an add, hides it and the window 900 ms later', async () => {
    await p.setAuto('parse_text', { ok: { parsed: { title: 'Call Odrin', kind: 'call' } } });
    await typeAndPause('call Odrin');
    await p.flush();
    await p.page.evaluate(() => { document.getElementById('toast-main').style.color = 'red'; });
    await p.page.keyboard.press('Enter');
    const add = await p.lastCall('quick_add');
    await p.resolve(add.id, { task: { title: 'Call <b>Odrin</b>', status: 'todo' } });
    assert.deepEqual(await state(), {
      q: '',
      preview: '',
      toast: 'toast show',
      main: '✓ Added',
      sub: 'Call <b>Odrin</b> · todo',
      mainColor: '',
    });
    await p.shot('capture-toast');
    // The busy flag is already clear: a new line can be added during the 900 ms.
    await p.page.fill('#q', 'next');
    await p.page.keyboard.press('Enter');
    assert.equal((await p.calls('quick_add')).length, 2);

    await p.tick(899);
    assert.equal((await state()).toast, 'toast show');
    assert.deepEqual(await p.calls('hide_capture'), []);
    await p.tick(1);
    assert.equal((await state()).toast, 'toast');
    assert.equal((await p.calls('hide_capture')).length, 1);
  });

  it('drops a parse of the added text that arrives after the add', async () => {
    await typeAndPause('call Odrin');
    const parse = await p.lastCall('parse_text');
    await p.page.keyboard.press('Enter');
    await p.resolve((await p.lastCall('quick_add')).id, { task: { title: 'Call Odrin', status: 'todo' } });
    await p.resolve(parse.id, { parsed: { title: 'call Odrin', kind: 'call' } });
    assert.deepEqual([(await state()).q, (await state()).preview], ['', '']);
    // Shown again with the input empty: nothing is parsed and the old chips do not come back.
    await p.tick(900);
    await p.emit('capture:open');
    assert.equal((await state()).preview, '');
    assert.equal((await p.calls('parse_text')).length, 1);
  });

  it('on capture:open hides the toast, selects the text and reparses it at once', async () => {
    await p.page.fill('#q', 'call Odrin');
    await p.page.keyboard.press('Enter');
    await p.resolve((await p.lastCall('quick_add')).id, { task: { title: 'Call Odrin', status: 'todo' } });
    assert.equal((await state()).toast, 'toast show');

    await p.page.evaluate(() => {
      const q = document.getElementById('q');
      q.value = '  email Mara  ';
      q.blur();
    });
    await p.emit('capture:open');
    const now = await p.page.evaluate(() => {
      const q = document.getElementById('q');
      return {
        toast: document.getElementById('toast').className,
        focus: document.activeElement.id,
        sel: [q.selectionStart, q.selectionEnd],
      };
    });
    assert.deepEqual(now, { toast: 'toast', focus: 'q', sel: [0, 14] });
    assert.deepEqual((await p.calls('parse_text')).map((c) => c.args.text), ['email Mara']);

    // Typing replaces the selected text.
    await p.page.keyboard.type('x');
    assert.equal(await p.page.inputValue('#q'), 'x');

    // Blank text: nothing is parsed.
    await p.page.fill('#q', ' ');
    await p.tick(120);
    await p.emit('capture:open');
    assert.equal((await p.calls('parse_text')).length, 1);
  });

  it('hides on Escape even while commands are outstanding; the links open the windows', async () => {
    await p.setAuto('hide_capture', { err: 'window not found' });
    await p.setAuto('open_main', { err: 'window not found' });
    await p.setAuto('open_settings', { err: 'window not found' });
    await typeAndPause('call Odrin');
    await p.page.keyboard.press('Enter');
    await p.page.keyboard.press('Escape');
    assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.hasArgs]), [
      ['parse_text', true],
      ['quick_add', true],
      ['hide_capture', false],
    ]);

    await p.page.click('#open');
    await p.page.click('#settings');
    await p.flush();
    assert.deepEqual((await p.calls()).slice(3).map((c) => c.cmd), ['hide_capture', 'open_main', 'open_settings']);
    // Rejections of the window commands are not shown.
    assert.deepEqual(await texts(p.page), []);
  });

  it('moves the focus back to the input when the window gains focus', async () => {
    await p.page.evaluate(() => {
      document.getElementById('q').blur();
      window.dispatchEvent(new FocusEvent('focus'));
    });
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'q');
  });
});

describe('capture page without crypto.randomUUID', { timeout: 200000 }, () => {
  it('keys adds with the time and a random number', async () => {
    const page = await h.open('capture.html', { noRandomUUID: true });
    try {
      p = page;
      await p.page.fill('#q', 'call Odrin');
      await p.page.keyboard.press('Enter');
      // The first key was made at start, before the clock was paused at NOW.
      const first = await p.lastCall('quick_add');
      const [, ms] = first.args.key.match(/^(\d+)0\.\d+$/) || [];
      assert.ok(ms >= NOW.getTime() - 60000 && ms <= NOW.getTime(), first.args.key);
      await p.reject(first.id, 'Request timed out');
      await p.page.keyboard.press('Enter');
      const second = await p.lastCall('quick_add');
      assert.equal(second.args.key, first.args.key);
      // A success renews the key from the time of that moment.
      await p.tick(5000);
      await p.resolve(second.id, { task: { title: 'Call Odrin', status: 'todo' } });
      await p.page.fill('#q', 'again');
      await p.page.keyboard.press('Enter');
      assert.match((await p.lastCall('quick_add')).args.key, new RegExp('^' + (NOW.getTime() + 5000) + '0\\.\\d+$'));
    } finally {
      await page.close();
    }
  });
});
