'use strict';
// Shared fixture of the page tests: a static server for ui-dist on loopback, Debian's Chromium
// driven by playwright-core, the web-font hosts answered offline, and a stub __SHELL__ whose
// commands the tests settle by hand.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const UI_DIST = path.resolve(__dirname, '../../ui-dist');
const OUT = path.join(__dirname, 'out');

const FONT_CSS =
  'https://fonts.googleapis.com/css2?family=Geist:wght@300..700&family=Geist+Mono:wght@400..600&family=Instrument+Serif&display=swap';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// A strict policy: the pages must work with external scripts only and no inline styles in markup.
const CSP = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self' https://fonts.googleapis.com",
  'font-src https://fonts.gstatic.com',
  "img-src 'self' data:",
  "connect-src 'self'",
].join('; ');

function startServer() {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    const file = path.join(UI_DIST, name);
    if (name.includes('..') || !TYPES[path.extname(file)] || !fs.existsSync(file)) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'content-type': TYPES[path.extname(file)],
      'content-security-policy': CSP,
      'cache-control': 'no-store',
    });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        origin: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // launch() runs the browser on a fresh temporary profile of its own and removes it on close.
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    timeout: 60000,
  });
}

// Runs in the page before its own scripts. Commands listed in `auto` settle at once; every other
// call stays pending until the test settles it by its id.
function installStub(config) {
  const calls = [];
  const pending = new Map();
  const listeners = {};
  const stub = {
    calls,
    listeners,
    auto: config.auto || {},
    settle(id, ok, value) {
      const p = pending.get(id);
      if (!p) throw new Error('call ' + id + ' is not pending');
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    emit(name, payload) {
      (listeners[name] || []).forEach((h) => h({ event: name, id: 1, payload }));
    },
  };
  if (config.noRandomUUID) {
    Object.defineProperty(Crypto.prototype, 'randomUUID', { value: undefined });
  }
  window.__stub = stub;
  window.__SHELL__ = {
    core: {
      invoke(cmd, args) {
        const id = calls.length;
        calls.push({ id, cmd, hasArgs: args !== undefined, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), json: JSON.stringify(args) });
        return new Promise((resolve, reject) => {
          const a = stub.auto[cmd];
          if (a && 'ok' in a) resolve(JSON.parse(JSON.stringify(a.ok)));
          else if (a && 'err' in a) reject(a.errorObject ? new Error(a.err) : a.err);
          else pending.set(id, { resolve, reject });
        });
      },
    },
    event: {
      listen(name, handler) {
        (listeners[name] = listeners[name] || []).push(handler);
        return Promise.resolve(() => {});
      },
    },
  };
}

// Fixed "now" of every page: Sunday 30 March 2025, 12:00 in Berlin, the day the clocks go forward.
const NOW = new Date('2025-03-30T12:00:00+02:00');

class Harness {
  async start() {
    this.server = await startServer();
    this.browser = await launchBrowser();
    fs.mkdirSync(OUT, { recursive: true });
  }

  async stop() {
    if (this.browser) await this.browser.close();
    if (this.server) await this.server.close();
  }

  // Opens one page with the stub shell and a paused fake clock at NOW.
  async open(file, opts = {}) {
    const context = await this.browser.newContext({
      viewport: opts.viewport || { width: 640, height: 176 },
      locale: 'en-US',
      timezoneId: 'Europe/Berlin',
      colorScheme: opts.colorScheme === undefined ? 'dark' : opts.colorScheme,
      reducedMotion: opts.reducedMotion || 'no-preference',
    });
    const external = [];
    await context.route(/^https?:\/\//, (route) => {
      const url = route.request().url();
      if (url.startsWith(this.server.origin + '/')) return route.continue();
      external.push(url);
      if (url === FONT_CSS && !opts.fontServiceDown) {
        // Offline stand-in for the font service's sheet: no faces, so the stacks fall back to local ones.
        return route.fulfill({ status: 200, contentType: 'text/css', body: '/* fonts offline */' });
      }
      return route.abort('internetdisconnected');
    });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
    page.on('console', (m) => {
      // With the font service down, the browser's own report of the failed sheet is expected.
      const expected = opts.fontServiceDown && m.location().url === FONT_CSS;
      if (m.type() === 'error' && !expected) problems.push('console: ' + m.text());
    });
    await page.clock.install({ time: new Date(NOW.getTime() - 60000) });
    await page.addInitScript(installStub, { auto: opts.auto || {}, noRandomUUID: !!opts.noRandomUUID });
    await page.goto(this.server.origin + '/' + file, { waitUntil: 'load' });
    if (opts.theme) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), opts.theme);
    }
    await page.clock.pauseAt(NOW);
    return new PageHandle(context, page, external, problems);
  }
}

class PageHandle {
  constructor(context, page, external, problems) {
    this.context = context;
    this.page = page;
    this.external = external;
    this.problems = problems;
  }

  close() {
    return this.context.close();
  }

  calls(cmd) {
    return this.page.evaluate((c) => window.__stub.calls.filter((x) => !c || x.cmd === c), cmd || null);
  }

  async lastCall(cmd) {
    const list = await this.calls(cmd);
    return list[list.length - 1];
  }

  // Settles a pending call and lets the page's promise handlers run.
  async resolve(id, value) {
    await this.page.evaluate(([i, v]) => window.__stub.settle(i, true, v), [id, value]);
    await this.flush();
  }

  async reject(id, value, asError = false) {
    await this.page.evaluate(([i, v, e]) => window.__stub.settle(i, false, e ? new Error(v) : v), [id, value, asError]);
    await this.flush();
  }

  // Chooses how a command answers from now on: { ok: value }, { err: value } or null (stay pending).
  setAuto(cmd, how) {
    return this.page.evaluate(([c, h]) => {
      if (h) window.__stub.auto[c] = h;
      else delete window.__stub.auto[c];
    }, [cmd, how]);
  }

  async emit(name, payload) {
    await this.page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload === undefined ? null : payload]);
    await this.flush();
  }

  // Two round trips through the page's task queue: every settled promise chain has run by then.
  async flush() {
    await this.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
    await this.page.evaluate(() => 0);
  }

  // The document as nested arrays: an element is "tag attr=value …" (attributes sorted) followed by
  // its children, or that text alone when it has none; white-space-only text nodes are left out.
  outline() {
    return this.page.evaluate(() => {
      function walk(n) {
        if (n.nodeType === Node.TEXT_NODE) return n.data.trim() === '' ? null : n.data;
        const attrs = Array.from(n.attributes)
          .map((a) => (a.value === '' ? a.name : `${a.name}=${a.value}`))
          .sort();
        const out = [[n.tagName.toLowerCase(), ...attrs].join(' ')];
        for (const c of n.childNodes) {
          const w = walk(c);
          if (w !== null) out.push(w);
        }
        return out.length === 1 ? out[0] : out;
      }
      const d = document;
      return { doctype: d.doctype && d.doctype.name, html: walk(d.documentElement)[0], head: walk(d.head), body: walk(d.body) };
    });
  }

  tick(ms) {
    return this.page.clock.runFor(ms);
  }

  shot(name, fullPage = false) {
    return this.page.screenshot({ path: path.join(OUT, name + '.png'), animations: 'disabled', fullPage });
  }
}

module.exports = { Harness, FONT_CSS, NOW, OUT };
