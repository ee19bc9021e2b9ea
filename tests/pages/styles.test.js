'use strict';
// Design tokens, theme selection and the shared rules, read back from the rendered pages.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Harness, FONT_CSS } = require('./harness');

// [property, dark value, light value or null when the light variant keeps the dark one]
const TOKENS = [
  ['--bg', '#07090a', '#f1f0ea'],
  ['--bg-raised', '#0c0f10', '#f7f6f1'],
  ['--bg-sunken', '#050607', '#e8e7e0'],
  ['--surface', '#111516', '#ffffff'],
  ['--surface-2', '#171c1d', '#f3f2ec'],
  ['--surface-3', '#1f2526', '#e9e8e1'],
  ['--line', 'rgba(226, 232, 220, 0.08)', 'rgba(20, 24, 18, 0.09)'],
  ['--line-strong', 'rgba(226, 232, 220, 0.16)', 'rgba(20, 24, 18, 0.18)'],
  ['--ink', '#ecefe6', '#121510'],
  ['--ink-2', '#b4bab0', '#3c4239'],
  ['--ink-3', '#7b827a', '#6c7268'],
  ['--ink-4', '#4c524c', '#a3a89f'],
  ['--lichen', '#c6f36b', '#5e8f00'],
  ['--lichen-2', '#9fd448', '#4d7700'],
  ['--lichen-glow', 'rgba(198, 243, 107, 0.22)', 'rgba(94, 143, 0, 0.16)'],
  ['--lichen-ink', '#0b1200', '#ffffff'],
  ['--crust', '#ff8a3d', '#d4560b'],
  ['--crust-glow', 'rgba(255, 138, 61, 0.22)', null],
  ['--fog', '#8fb8c9', '#2f7591'],
  ['--spore', '#d7b8ff', '#7a4fc4'],
  ['--danger', '#ff5a4e', null],
  ['--warn', '#ffc94d', '#b07800'],
  ['--kind-code', '#c6f36b', '#5e8f00'],
  ['--kind-design', '#d7b8ff', '#7a4fc4'],
  ['--kind-call', '#ff8a3d', '#d4560b'],
  ['--kind-email', '#8fb8c9', '#2f7591'],
  ['--kind-errand', '#ffc94d', '#b07800'],
  ['--kind-admin', '#9aa39a', '#6c7268'],
  ['--kind-think', '#7fe0c4', '#11866a'],
  ['--font-display', '"Instrument Serif", "Times New Roman", serif', null],
  ['--font-sans', '"Geist", ui-sans-serif, system-ui, -apple-system, "Segoe UI", sans-serif', null],
  ['--font-mono', '"Geist Mono", ui-monospace, "SF Mono", "Cascadia Code", monospace', null],
  ['--text-xs', '0.75rem', null],
  ['--text-sm', '0.8125rem', null],
  ['--text-base', '0.9375rem', null],
  ['--text-md', '1.0625rem', null],
  ['--text-lg', '1.375rem', null],
  ['--text-xl', '2rem', null],
  ['--text-2xl', '3rem', null],
  ['--text-hero', 'clamp(3.25rem, 9vw, 8.5rem)', null],
  ['--tracking-tight', '-0.03em', null],
  ['--tracking-mono', '0.02em', null],
  ['--tracking-caps', '0.14em', null],
  ['--r-xs', '4px', null],
  ['--r-sm', '8px', null],
  ['--r-md', '12px', null],
  ['--r-lg', '18px', null],
  ['--r-xl', '28px', null],
  ['--r-pill', '999px', null],
  ...['4px', '8px', '12px', '16px', '24px', '32px', '48px', '64px', '96px', '144px'].map((v, i) => [`--s-${i + 1}`, v, null]),
  ['--gutter', '16px', null],
  ['--maxw', '1240px', null],
  ['--shadow-1', '0 1px 0 rgba(255,255,255,0.03) inset, 0 1px 2px rgba(0,0,0,0.4)', null],
  ['--shadow-2', '0 1px 0 rgba(255,255,255,0.04) inset, 0 12px 32px -12px rgba(0,0,0,0.7)', '0 12px 32px -16px rgba(30, 30, 20, 0.25)'],
  ['--ease-out', 'cubic-bezier(0.16, 1, 0.3, 1)', null],
  ['--ease-in-out', 'cubic-bezier(0.65, 0, 0.35, 1)', null],
  ['--ease-spring', 'cubic-bezier(0.34, 1.56, 0.64, 1)', null],
  ['--dur-1', '120ms', null],
  ['--dur-2', '220ms', null],
  ['--dur-3', '420ms', null],
  ['--dur-4', '800ms', null],
];

// Tokens that refer to others: their computed value follows the theme.
const DERIVED = {
  dark: {
    '--ok': '#c6f36b',
    '--ring': '0 0 0 2px #07090a, 0 0 0 4px #c6f36b',
    '--shadow-pop': '0 0 0 1px rgba(226, 232, 220, 0.16), 0 24px 64px -16px rgba(0,0,0,0.85)',
  },
  light: {
    '--ok': '#5e8f00',
    '--ring': '0 0 0 2px #f1f0ea, 0 0 0 4px #5e8f00',
    '--shadow-pop': '0 0 0 1px rgba(20, 24, 18, 0.18), 0 24px 64px -16px rgba(30, 30, 20, 0.3)',
  },
};

function expected(theme) {
  const out = { 'color-scheme': theme };
  for (const [name, dark, light] of TOKENS) out[name] = theme === 'light' && light !== null ? light : dark;
  return Object.assign(out, DERIVED[theme]);
}

function readTokens(page) {
  return page.evaluate((names) => {
    const cs = getComputedStyle(document.documentElement);
    const out = { 'color-scheme': cs.colorScheme };
    for (const n of names) out[n] = cs.getPropertyValue(n).trim();
    return out;
  }, [...TOKENS.map((t) => t[0]), '--ok', '--ring', '--shadow-pop']);
}

function style(page, selector, props) {
  return page.locator(selector).first().evaluate((el, ps) => {
    const cs = getComputedStyle(el);
    return Object.fromEntries(ps.map((k) => [k, cs.getPropertyValue(k)]));
  }, props);
}

const h = new Harness();

before(() => h.start());
after(() => h.stop());

describe('design tokens and shared styles', { timeout: 200000 }, () => {
  it('picks the dark or light values from the preference and data-theme', async () => {
    // Chromium reports no preference as light, so "no preference" cannot be told apart here.
    const cases = [
      // [reported preference, data-theme, theme]
      ['dark', null, 'dark'],
      ['light', null, 'light'],
      ['dark', 'light', 'light'],
      ['light', 'dark', 'dark'],
      ['light', 'sepia', 'light'],
    ];
    for (const [scheme, theme, want] of cases) {
      const p = await h.open('settings.html', { colorScheme: scheme, theme, auto: { get_settings: { ok: {} } } });
      try {
        assert.deepEqual(await readTokens(p.page), expected(want), `${scheme} / ${theme}`);
        const bg = want === 'dark' ? 'rgb(7, 9, 10)' : 'rgb(241, 240, 234)';
        assert.equal((await style(p.page, 'body', ['background-color']))['background-color'], bg);
      } finally {
        await p.close();
      }
    }
  });

  it('carries a grain texture that decodes as an image', async () => {
    const p = await h.open('capture.html');
    try {
      const size = await p.page.evaluate(() => {
        const v = getComputedStyle(document.documentElement).getPropertyValue('--grain').trim();
        const m = v.match(/^url\("(data:image\/svg\+xml;utf8,.*)"\)$/s);
        if (!m) return 'not a data URL: ' + v.slice(0, 60);
        return new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
          img.onerror = () => resolve('does not decode');
          img.src = m[1];
        });
      });
      assert.deepEqual(size, [160, 160]);
    } finally {
      await p.close();
    }
  });

  it('works with the font service unreachable, on the local faces of the stacks', async () => {
    for (const file of ['capture.html', 'settings.html']) {
      const p = await h.open(file, { fontServiceDown: true, auto: { get_settings: { ok: { version: '0.1.0' } }, parse_text: { ok: { parsed: { kind: 'code' } } } } });
      try {
        assert.deepEqual(p.external, [FONT_CSS]);
        assert.deepEqual(p.problems, []);
        const got = await p.page.evaluate(() => ({
          families: getComputedStyle(document.body).fontFamily,
          faces: document.fonts.size,
          // the style sheets and the script took effect
          bg: getComputedStyle(document.body).backgroundColor,
          ran: document.activeElement.id || document.getElementById('meta').textContent,
        }));
        assert.deepEqual(got, {
          families: 'Geist, ui-sans-serif, system-ui, -apple-system, "Segoe UI", sans-serif',
          faces: 0,
          bg: file === 'capture.html' ? 'rgb(12, 15, 16)' : 'rgb(7, 9, 10)',
          ran: file === 'capture.html' ? 'q' : 'Pellora desktop 0.1.0',
        });
      } finally {
        await p.close();
      }
    }
  });

  it('keeps the base of tokens.css where ui.css does not override it', async () => {
    const p = await h.open('capture.html', { auto: { parse_text: { ok: { parsed: { kind: 'code', estimate_min: 10 } } } } });
    try {
      assert.deepEqual(await style(p.page, 'body', ['font-weight', 'line-height', 'font-size', 'user-select', 'background-color']), {
        'font-weight': '400',
        'line-height': '23.25px',
        'font-size': '15px',
        'user-select': 'none',
        'background-color': 'rgb(12, 15, 16)',
      });
      await p.page.fill('#q', 'x');
      await p.tick(120);
      await p.flush();
      assert.equal((await style(p.page, '.foot kbd', ['font-family']))['font-family'].split(',')[0], '"Geist Mono"');
      assert.deepEqual(await style(p.page, '#q', ['user-select', 'caret-color', 'box-shadow']), {
        'user-select': 'text',
        'caret-color': 'rgb(198, 243, 107)',
        'box-shadow': 'none',
      });
    } finally {
      await p.close();
    }
  });

  it('spells user-select also with the prefix that WebKit reads', () => {
    // The program's web view is WebKit, which ignores the unprefixed property; Chromium reads both.
    const css = fs.readFileSync(path.resolve(__dirname, '../../ui-dist/ui.css'), 'utf8');
    const rules = css.split('}').filter((r) => /(^|[\s;{])user-select\s*:/.test(r));
    assert.ok(rules.length >= 3, 'rules that set user-select: ' + rules.length);
    for (const rule of rules) {
      const plain = rule.match(/(?:^|[\s;{])user-select\s*:\s*([^;]+);/)[1];
      const prefixed = (rule.match(/-webkit-user-select\s*:\s*([^;]+);/) || [])[1];
      assert.equal(prefixed, plain, rule.trim());
    }
  });

  it('colours kind chips by their token, with the lichen fallback, in both themes', async () => {
    for (const [scheme, colours] of [
      ['dark', { code: 'rgb(198, 243, 107)', call: 'rgb(255, 138, 61)', think: 'rgb(127, 224, 196)', gardening: 'rgb(198, 243, 107)', Call: 'rgb(198, 243, 107)' }],
      ['light', { code: 'rgb(94, 143, 0)', call: 'rgb(212, 86, 11)', think: 'rgb(17, 134, 106)', gardening: 'rgb(94, 143, 0)', Call: 'rgb(94, 143, 0)' }],
    ]) {
      const p = await h.open('capture.html', { colorScheme: scheme });
      try {
        for (const [kind, colour] of Object.entries(colours)) {
          await p.setAuto('parse_text', { ok: { parsed: { kind } } });
          await p.page.fill('#q', kind);
          await p.tick(120);
          await p.flush();
          assert.equal((await style(p.page, '.chip.kind', ['background-color']))['background-color'], colour, `${scheme} ${kind}`);
        }
      } finally {
        await p.close();
      }
    }
  });

  it('cuts a long title on one line and wraps between chips', async () => {
    const p = await h.open('capture.html');
    try {
      await p.setAuto('parse_text', {
        ok: {
          parsed: {
            title: 'call Odrin about the invoice '.repeat(6),
            project_hint: 'the long running client project',
            // wider than the window: it overflows rather than wrapping inside
            scheduled_for: 'next week after the review '.repeat(4),
            tags: ['alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta', 'eta', 'theta', 'iota'],
          },
        },
      });
      await p.page.fill('#q', 'long');
      await p.tick(120);
      await p.flush();
      const m = await p.page.evaluate(() => {
        const pv = document.getElementById('preview').getBoundingClientRect();
        const title = document.querySelector('#preview .title');
        const chips = Array.from(document.querySelectorAll('#preview .chip')).map((c) => c.getBoundingClientRect());
        const lineHeight = parseFloat(getComputedStyle(title).lineHeight);
        return {
          titleInside: title.getBoundingClientRect().right <= pv.right + 0.5,
          titleCut: title.scrollWidth > title.clientWidth,
          titleOneLine: title.getBoundingClientRect().height <= lineHeight + 1,
          ellipsis: getComputedStyle(title).textOverflow,
          chipsOneLine: chips.every((r) => Math.abs(r.height - chips[0].height) < 0.5),
          chipRows: new Set(chips.map((r) => Math.round(r.top))).size,
        };
      });
      assert.deepEqual(m, { titleInside: true, titleCut: true, titleOneLine: true, ellipsis: 'ellipsis', chipsOneLine: true, chipRows: 3 });
    } finally {
      await p.close();
    }
  });

  it('fades the toast in .12 s, in 1 ms under reduced motion, and never catches the pointer', async () => {
    for (const [motion, duration] of [['no-preference', '0.12s'], ['reduce', '0.001s']]) {
      const p = await h.open('capture.html', { reducedMotion: motion });
      try {
        const read = () => style(p.page, '#toast', ['transition-duration', 'pointer-events', 'opacity', 'position']);
        assert.deepEqual(await read(), { 'transition-duration': duration, 'pointer-events': 'none', opacity: '0', position: 'fixed' });
        await p.page.fill('#q', 'call Odrin');
        await p.page.keyboard.press('Enter');
        await p.resolve((await p.lastCall('quick_add')).id, { task: { title: 'call Odrin', status: 'todo' } });
        const shown = await read();
        assert.equal(shown['pointer-events'], 'none');
        assert.equal(shown['transition-duration'], duration);
        // The links under the shown toast still take clicks.
        await p.page.click('#open', { timeout: 15000 });
        assert.deepEqual((await p.calls()).slice(-2).map((c) => c.cmd), ['hide_capture', 'open_main']);
      } finally {
        await p.close();
      }
    }
  });

  it('hides a hidden row although its class sets a flex display', async () => {
    const p = await h.open('settings.html', { auto: { get_settings: { ok: { has_token: false } } } });
    try {
      assert.equal((await style(p.page, '#clear_row', ['display'])).display, 'none');
      assert.equal((await style(p.page, 'label.check', ['display'])).display, 'flex');
    } finally {
      await p.close();
    }
  });

  it('shows the lichen border on a focused field and the ring on a keyboard-focused button', async () => {
    const p = await h.open('settings.html', { viewport: { width: 540, height: 760 }, auto: { get_settings: { ok: { has_token: false } } } });
    try {
      await p.page.focus('#hotkey');
      assert.deepEqual(await style(p.page, '#hotkey', ['border-top-color', 'box-shadow']), {
        'border-top-color': 'rgb(198, 243, 107)',
        'box-shadow': 'rgba(198, 243, 107, 0.22) 0px 0px 0px 3px',
      });
      // Tab from the last checkbox reaches the submit button.
      await p.page.focus('#notifications');
      await p.page.keyboard.press('Tab');
      assert.deepEqual(await style(p.page, 'button[type=submit]', ['box-shadow']), {
        'box-shadow': 'rgb(7, 9, 10) 0px 0px 0px 2px, rgb(198, 243, 107) 0px 0px 0px 4px',
      });
    } finally {
      await p.close();
    }
  });
});

// The rules of both pages as the dark theme computes them: [selector, { property: value }].
const MONO = '"Geist Mono", ui-monospace, "SF Mono", "Cascadia Code", monospace';
const SANS = 'Geist, ui-sans-serif, system-ui, -apple-system, "Segoe UI", sans-serif';
const DISPLAY = '"Instrument Serif", "Times New Roman", serif';
const BORDER = (colour) => ({ 'border-top-width': '1px', 'border-top-style': 'solid', 'border-top-color': colour });
const LINE = 'rgba(226, 232, 220, 0.08)';
const LINE_STRONG = 'rgba(226, 232, 220, 0.16)';

const CAPTURE_RULES = [
  ['html', { '-webkit-text-size-adjust': '100%', 'text-rendering': 'optimizelegibility', 'margin-top': '0px', height: '176px' }],
  ['body', { overflow: 'hidden', 'background-color': 'rgb(12, 15, 16)', color: 'rgb(236, 239, 230)', 'font-family': SANS, '-webkit-font-smoothing': 'antialiased', 'margin-top': '0px', height: '176px' }],
  ['.cap', { height: '176px', display: 'flex', 'flex-direction': 'column', padding: '14px 16px 12px', 'row-gap': '10px', ...BORDER(LINE_STRONG), 'box-sizing': 'border-box' }],
  ['.cap-row', { display: 'flex', 'flex-direction': 'row', 'align-items': 'center', 'column-gap': '12px' }],
  ['.glyph', { width: '22px', height: '22px', flex: '0 0 auto' }],
  ['#q', { 'flex-grow': '1', 'background-color': 'rgba(0, 0, 0, 0)', 'border-top-style': 'none', 'outline-style': 'none', 'font-size': '20px', color: 'rgb(236, 239, 230)', 'caret-color': 'rgb(198, 243, 107)', 'user-select': 'text' }],
  ['.preview', { 'min-height': '26px', display: 'flex', 'flex-direction': 'row', 'flex-wrap': 'wrap', gap: '6px', 'align-items': 'center' }],
  ['.preview .title', { color: 'rgb(180, 186, 176)', 'margin-right': '4px', 'font-size': '13px', 'max-width': '100%', 'white-space': 'nowrap', overflow: 'hidden', 'text-overflow': 'ellipsis' }],
  ['.chip:not(.kind):not(.due):not(.prio)', { 'font-family': MONO, 'font-size': '12px', 'letter-spacing': '0.24px', padding: '2px 8px', 'border-radius': '999px', 'background-color': 'rgb(23, 28, 29)', color: 'rgb(180, 186, 176)', ...BORDER(LINE), 'white-space': 'nowrap' }],
  ['.chip.kind', { color: 'rgb(11, 18, 0)', 'background-color': 'rgb(198, 243, 107)', 'border-top-color': 'rgba(0, 0, 0, 0)' }],
  ['.chip.due', { color: 'rgb(255, 138, 61)' }],
  ['.chip.prio', { color: 'rgb(255, 201, 77)' }],
  ['.foot', { display: 'flex', 'flex-direction': 'row', 'justify-content': 'space-between', 'align-items': 'center', color: 'rgb(76, 82, 76)', 'font-size': '12px', 'font-family': MONO }],
  ['.foot kbd', { 'font-family': MONO, 'background-color': 'rgb(23, 28, 29)', ...BORDER(LINE), 'border-radius': '4px', padding: '0px 5px', color: 'rgb(123, 130, 122)' }],
  ['.foot a', { color: 'rgb(143, 184, 201)', cursor: 'pointer', 'text-decoration-line': 'none' }],
  ['.toast', { position: 'fixed', inset: '0px', display: 'flex', 'flex-direction': 'row', 'align-items': 'center', 'justify-content': 'center', 'column-gap': '10px', 'background-color': 'rgb(12, 15, 16)', color: 'rgb(198, 243, 107)', 'font-size': '17px', opacity: '0', 'pointer-events': 'none', transition: 'opacity 0.12s' }],
  ['.toast .sub', { color: 'rgb(123, 130, 122)', 'font-family': MONO, 'font-size': '12px' }],
  ['.err', { color: 'rgb(255, 90, 78)', 'font-size': '13px' }],
];

const SETTINGS_RULES = [
  ['body', { 'overflow-y': 'auto', 'background-color': 'rgb(7, 9, 10)', color: 'rgb(236, 239, 230)', 'font-family': SANS, 'font-size': '15px', 'font-weight': '400', 'line-height': '23.25px' }],
  ['.wrap', { 'max-width': '520px', margin: '0px 10px', padding: '28px 24px 40px' }],
  ['h1', { 'font-family': DISPLAY, 'font-weight': '400', 'font-size': '32px', margin: '0px 0px 4px', 'letter-spacing': '-0.96px', display: 'flex', 'flex-direction': 'row', 'align-items': 'center', 'column-gap': '12px' }],
  ['h1 svg', { width: '30px', height: '30px' }],
  ['.lead', { color: 'rgb(123, 130, 122)', margin: '0px 0px 24px', 'font-size': '13px' }],
  ['label.f', { display: 'block', margin: '0px 0px 18px' }],
  ['label.f > span', { display: 'block', 'font-size': '12px', 'text-transform': 'uppercase', 'letter-spacing': '1.68px', color: 'rgb(123, 130, 122)', 'margin-bottom': '6px' }],
  ['#server_url', { width: '472px', 'background-color': 'rgb(23, 28, 29)', ...BORDER(LINE_STRONG), 'border-radius': '8px', padding: '9px 11px', 'outline-style': 'none', 'user-select': 'text', 'font-family': MONO, 'letter-spacing': '0.3px', 'font-feature-settings': '"tnum", "zero"', color: 'rgb(236, 239, 230)', 'font-size': '15px' }],
  ['.hint', { display: 'block', color: 'rgb(76, 82, 76)', 'font-size': '12px', 'margin-top': '6px', 'line-height': '18px' }],
  ['.hint code', { 'font-family': MONO, color: 'rgb(123, 130, 122)' }],
  ['label.check', { display: 'flex', 'flex-direction': 'row', 'column-gap': '10px', 'align-items': 'center', margin: '0px 0px 12px', cursor: 'pointer', color: 'rgb(180, 186, 176)' }],
  ['.check input', { 'accent-color': 'rgb(198, 243, 107)', width: '16px', height: '16px' }],
  ['.actions', { display: 'flex', 'flex-direction': 'row', 'column-gap': '10px', 'margin-top': '24px', 'flex-wrap': 'wrap' }],
  ['#test', { 'border-radius': '8px', padding: '9px 16px', ...BORDER(LINE_STRONG), 'background-color': 'rgb(17, 21, 22)', cursor: 'pointer', 'font-family': SANS, 'font-size': '15px', color: 'rgb(236, 239, 230)' }],
  ['.btn.primary', { 'background-color': 'rgb(198, 243, 107)', color: 'rgb(11, 18, 0)', 'border-top-color': 'rgba(0, 0, 0, 0)', 'font-weight': '600' }],
  ['.msg', { 'margin-top': '16px', 'font-size': '13px', 'min-height': '15.6px' }],
  ['.meta', { 'margin-top': '28px', color: 'rgb(76, 82, 76)', 'font-size': '12px', 'font-family': MONO, 'word-break': 'break-all' }],
  // Classes of the base that neither page uses yet; the test adds one element of each.
  ['.display', { 'font-family': DISPLAY, 'font-weight': '400', 'letter-spacing': '-0.15px', 'line-height': '14.25px' }],
  ['.caps', { 'font-family': MONO, 'font-weight': '500', 'font-size': '12px', 'line-height': '12px', 'letter-spacing': '1.68px', 'text-transform': 'uppercase', color: 'rgb(123, 130, 122)' }],
  ['.btn.link', { 'background-color': 'rgba(0, 0, 0, 0)', 'border-top-color': 'rgba(0, 0, 0, 0)', color: 'rgb(123, 130, 122)' }],
];

async function checkRules(page, rules) {
  for (const [selector, want] of rules) {
    assert.deepEqual(await style(page, selector, Object.keys(want)), want, selector);
  }
}

describe('the rules of each page', { timeout: 200000 }, () => {
  it('styles the quick-capture page', async () => {
    const p = await h.open('capture.html', { auto: { parse_text: { ok: { parsed: { title: 't', kind: 'code', estimate_min: 5, priority: 1, due_at: 'x' } } } } });
    try {
      await p.page.fill('#q', 'x');
      await p.tick(120);
      await p.flush();
      await p.page.evaluate(() => {
        const e = document.createElement('span');
        e.className = 'err';
        e.textContent = 'e';
        document.getElementById('preview').appendChild(e);
      });
      await checkRules(p.page, CAPTURE_RULES);
      const extra = await p.page.evaluate(() => {
        const foot = document.querySelector('.foot').getBoundingClientRect();
        const cap = document.querySelector('.cap');
        return {
          placeholder: getComputedStyle(document.getElementById('q'), '::placeholder').color,
          // margin-top auto pins the footer to the bottom of the column (1px border, 12px padding).
          footGap: cap.getBoundingClientRect().bottom - foot.bottom,
        };
      });
      assert.deepEqual(extra, { placeholder: 'rgb(76, 82, 76)', footGap: 13 });
    } finally {
      await p.close();
    }
  });

  it('styles the settings page', async () => {
    const p = await h.open('settings.html', { viewport: { width: 540, height: 760 }, auto: { get_settings: { ok: { version: '0.1.0' } } } });
    try {
      await p.page.evaluate(() => {
        for (const cls of ['display', 'caps', 'btn link']) {
          const e = document.createElement('div');
          e.className = cls;
          e.textContent = 'x';
          document.body.appendChild(e);
        }
      });
      await checkRules(p.page, SETTINGS_RULES);
      const bg = (sel) => p.page.evaluate((s) => getComputedStyle(document.querySelector(s)).backgroundColor, sel);
      await p.page.hover('#test');
      assert.equal(await bg('#test'), 'rgb(23, 28, 29)');
      await p.page.hover('.btn.primary');
      assert.equal(await bg('.btn.primary'), 'rgb(159, 212, 72)');
      const selection = await p.page.evaluate(() => {
        const cs = getComputedStyle(document.querySelector('.lead'), '::selection');
        return [cs.backgroundColor, cs.color];
      });
      assert.deepEqual(selection, ['rgb(198, 243, 107)', 'rgb(11, 18, 0)']);
    } finally {
      await p.close();
    }
  });
});

describe('screenshots in the light variant', { timeout: 200000 }, () => {
  it('renders both pages with the light values', async () => {
    const s = await h.open('settings.html', {
      colorScheme: 'light',
      viewport: { width: 540, height: 760 },
      auto: {
        get_settings: {
          ok: { autostart: false, config_path: '/home/ada/.config/dev.pellora.desktop/config.json', default_server_url: 'https://app.pellora.example.com', has_token: true, hotkey: 'Ctrl+Alt+Space', hotkey_error: null, notifications: true, server_url: 'https://tasks.example.org', version: '0.1.0' },
        },
        test_connection: { ok: { config: {}, me: { actor: { name: 'Ada' } } } },
      },
    });
    try {
      await s.page.click('#test');
      await s.flush();
      await s.shot('settings-light', true);
    } finally {
      await s.close();
    }
    const c = await h.open('capture.html', { colorScheme: 'light' });
    try {
      await c.setAuto('parse_text', { ok: { parsed: { title: 'write the Q2 report', kind: 'think', estimate_min: 90, due_at: '2025-04-02T00:00:00', tags: ['work'], energy: 'high' } } });
      await c.page.fill('#q', 'write the Q2 report fri 1h30 #work ~high');
      await c.tick(120);
      await c.flush();
      await c.shot('capture-light');
    } finally {
      await c.close();
    }
  });
});
