// Page test harness: serves the page as the build assembled it, drives Debian's Chromium
// headless through playwright-core, injects the bridge double, fakes or proxies the backend,
// and starts the dev backend for real HTTP.
import { chromium } from 'playwright-core';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BUILD_DIR = path.resolve(process.env.CORVANE_BUILD_DIR || path.join(here, '../../build'));
export const WEB_DIR = path.join(BUILD_DIR, 'web');
export const DEVSERVER_EXE = path.join(BUILD_DIR, 'devserver', 'corvane-devserver');

// The build settings compiled into the page.
export const SETTINGS = (() => {
  const text = fs.readFileSync(path.join(WEB_DIR, 'settings.js'), 'utf8');
  const out = {};
  for (const m of text.matchAll(/const (\w+) = "([^"]*)";/g)) out[m[1]] = m[2];
  return out;
})();
export const BACKEND = SETTINGS.SUPABASE_URL;

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

function startStatic(dir) {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(dir, rel);
    if (!file.startsWith(dir + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404); res.end(); return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync', '--disable-quic'];

// One browser and one page server per test file.
export async function startSuite() {
  if (!fs.existsSync(path.join(WEB_DIR, 'main.js'))) {
    throw new Error(`the assembled page is missing in ${WEB_DIR}: build the target corvane_page first`);
  }
  const server = await startStatic(WEB_DIR);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    browser,
    open: (opts) => openPage(browser, base, opts),
    async close() {
      await browser.close();
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    },
  };
}

// The bridge double: the same global object as the shell's, with configurable answers and
// failures per command; every call is recorded in window.__bridge.
function bridgeDouble(cfg) {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const b = {
    answers: Object.assign({}, cfg.answers),
    failures: Object.assign({}, cfg.failures),
    held: {},            // cmd -> true: calls wait until release(cmd)
    waiting: [],
    calls: [],
    opened: [],
    shellCalls: [],
    windowCalls: [],
    release(cmd, how) {
      const keep = [];
      for (const w of this.waiting) {
        if (w.cmd !== cmd) { keep.push(w); continue; }
        if (how && 'fail' in how) w.reject(how.fail); else w.resolve(how && 'value' in how ? how.value : b.answers[cmd]);
      }
      this.waiting = keep;
      delete this.held[cmd];
    },
  };
  Object.assign(b.held, cfg.held);
  const invoke = (cmd, args) => {
    b.calls.push({ cmd, args: clone(args) });
    if (b.held[cmd]) return new Promise((resolve, reject) => b.waiting.push({ cmd, resolve, reject }));
    if (cmd in b.failures) return Promise.reject(b.failures[cmd]);
    if (cmd in b.answers) return Promise.resolve(clone(b.answers[cmd]));
    return Promise.reject('command ' + cmd + ' not found');
  };
  const win = {};
  for (const op of ['minimize', 'unminimize', 'show', 'setFocus', 'close', 'destroy', 'startDragging', 'setPosition']) {
    win[op] = (a) => { b.windowCalls.push({ op, args: clone(a) }); return Promise.resolve(); };
  }
  Object.assign(win, {
    label: 'main',
    outerSize: () => Promise.resolve({ width: 384, height: 600 }),
    outerPosition: () => Promise.resolve({ x: 0, y: 0 }),
    scaleFactor: () => Promise.resolve(1),
    currentMonitor: () => Promise.resolve({ name: 'screen', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 }),
    onCloseRequested: () => Promise.resolve(() => {}),
    onMoved: () => Promise.resolve(() => {}),
  });
  const shell = {
    invoke,
    shell(op, args) {
      b.shellCalls.push({ op, args: clone(args) });
      return cfg.shellFails ? Promise.reject(cfg.shellFails) : Promise.resolve(null);
    },
    app: {
      getVersion: () => (cfg.versionFails ? Promise.reject('no version') : Promise.resolve(cfg.version || '0.4.3')),
      getName: () => Promise.resolve('Corvane Tracker'),
      getIdentifier: () => Promise.resolve('com.corvane.tracker'),
    },
    window: { getCurrentWindow: () => win },
    updater: { check: () => Promise.reject('not allowed') },
  };
  if (!cfg.noOpener) {
    shell.opener = {
      openUrl(url) {
        b.opened.push(url);
        return cfg.openerThrows ? (() => { throw new Error('opener broke'); })() : Promise.resolve();
      },
    };
  }
  window.__bridge = b;
  window.__SHELL__ = shell;
}

function noAnimations() {
  const put = () => {
    const style = document.createElement('style');
    style.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
    document.head.appendChild(style);
  };
  if (document.head) { put(); return; }
  const watch = new MutationObserver(() => { if (document.head) { watch.disconnect(); put(); } });
  watch.observe(document, { childList: true, subtree: true });
}

// Opens the page in a fresh context. Options:
//   bridge: false (outside the shell) or the double's settings {answers, failures, held, ...}
//   pausedAt: an epoch ms value (or true for now): the fake clock installed and paused at that
//     moment before navigation, so the page sees exactly that time from its first line and time
//     moves only when the test moves it (runFor, fastForward, pauseAt). The default: paused at
//     the current second, as pausedAt: true.
//   clock: true or an epoch ms value: a fake clock that flows in real time from that moment
//     (only for behaviour that is itself real time); false: no fake clock at all
//   storage: local-storage entries set before the page's script runs
//   backend: a handler (req) -> {status, json|body} | 'abort' | 'hang' answering backend requests
//   before: async (page) => {} run before navigation
//   animations: true keeps the page's CSS animations and transitions (switched off otherwise)
// Returns the page; page.backendRequests lists {method, url, headers, body, answered} of backend
// requests (answered: true once the page has been handed the answer or the failure).
export async function openPage(browser, base, opts = {}) {
  const context = await browser.newContext({ viewport: { width: 384, height: 600 } });
  // Waits for conditions may take long on a busy machine; the limit only bounds a failure.
  context.setDefaultTimeout(60000);
  // CSS animations and transitions run on the compositor's real clock, outside the fake one: an
  // endless one (the connection dot, the tracking pulse) repaints every frame for as long as
  // the page is open and takes CPU from every other test. They are switched off (final styles
  // at once) unless a test asks for them (animations: true).
  if (!opts.animations) await context.addInitScript(noAnimations);
  // The fake clock also makes every event's timeStamp follow it; the page measures the time that
  // has really passed with one (a request's time limit waits for that too, so that timers run
  // ahead of the time give up no request still in flight), so the engine's own is kept here and
  // put back once the clock is in.
  await context.addInitScript(() => {
    Object.defineProperty(window, '__engineEventTimeStamp', { value: Object.getOwnPropertyDescriptor(Event.prototype, 'timeStamp') });
  });
  // No internet on the test machines: the font service fails at once (or hangs, if asked to).
  await context.route(/^https:\/\/fonts\.(googleapis|gstatic)\.com\//, (route) => (opts.fontsHang ? undefined : route.abort()));
  if (opts.storage) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  if (opts.bridge !== false) {
    await context.addInitScript(`(${bridgeDouble.toString()})(${JSON.stringify(opts.bridge || {})})`);
  }
  const page = await context.newPage();
  page.backendRequests = [];
  const handler = opts.backend || (() => 'abort');
  await page.route((url) => url.href.startsWith(BACKEND), async (route) => {
    const req = route.request();
    if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: corsHeaders() });
    const rec = { method: req.method(), url: req.url(), headers: await req.allHeaders(), body: req.postData() };
    page.backendRequests.push(rec);
    let out;
    try { out = await handler(rec, route); } catch (e) { console.error('backend double failed:', e); out = 'abort'; }
    // rec.answered: the answer (or the failure) has been handed to the page.
    if (out === 'handled') { rec.answered = true; return undefined; }
    if (out === 'hang') return undefined;
    // A page closed (or a route answered) meanwhile makes these throw; that is no test's concern.
    if (!out || out === 'abort') { await route.abort('connectionrefused').catch(() => {}); rec.answered = true; return undefined; }
    await route.fulfill({
      status: out.status || 200,
      headers: Object.assign({ 'content-type': 'application/json' }, corsHeaders(), out.headers),
      body: out.body !== undefined ? out.body : JSON.stringify(out.json === undefined ? {} : out.json),
    }).catch(() => {});
    rec.answered = true;
    return undefined;
  });
  if (opts.pausedAt || (opts.clock === undefined && opts.pausedAt === undefined)) {
    const at = !opts.pausedAt || opts.pausedAt === true ? Math.floor(Date.now() / 1000) * 1000 : opts.pausedAt;
    await page.clock.install({ time: at - 60_000 });
    await page.clock.pauseAt(at);
  } else if (opts.clock) {
    await page.clock.install({ time: opts.clock === true ? Date.now() : opts.clock });
  }
  await context.addInitScript(() => {
    if (window.__engineEventTimeStamp) Object.defineProperty(Event.prototype, 'timeStamp', window.__engineEventTimeStamp);
  });
  if (opts.before) await opts.before(page);
  await page.goto(base + '/index.html', { waitUntil: opts.fontsHang ? 'domcontentloaded' : 'load' });
  return page;
}

export function corsHeaders() {
  return {
    'access-control-allow-origin': '*',
    'access-control-allow-headers': '*',
    'access-control-allow-methods': 'GET,POST,PATCH,DELETE,OPTIONS',
    'access-control-expose-headers': '*',
  };
}

// Playwright's evaluate of a text runs it as a script in the page's global scope, where the
// page's top-level bindings (session, online, ...) live.
export function run(page, code) { return page.evaluate(code); }

// Starts `exe` with `args` and waits for its "listening on" line. A busy machine may take many
// seconds to start it; on a timeout, an early exit or any other failure the child is killed, so
// no process outlives the test file. Answers {url, child, stop()}.
export async function spawnListening(exe, args, what = 'dev backend', limitMs = 90000) {
  const child = spawn(exe, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let errText = '';
  child.stderr.on('data', (d) => { errText += d; });
  let stopping = false;
  const stop = async () => {
    stopping = true;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const hard = setTimeout(() => child.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(hard);
  };
  try {
    const url = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error(`${what} did not start within ${limitMs / 1000} s: ${errText}`)), limitMs);
      child.on('error', (e) => { clearTimeout(timer); reject(e); });
      child.stdout.on('data', (d) => {
        out += d;
        const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
        if (m) { clearTimeout(timer); resolve(m[1]); }
      });
      child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${what} exited (${code}): ${errText}`)); });
    });
    // Output nobody reads must not fill the pipe and stall the server.
    child.stdout.resume();
    // A server that ends on its own while the tests use it says so, with what it printed.
    child.on('exit', (code, signal) => {
      if (!stopping) process.stderr.write(`${what} ended while in use (${signal || code}): ${errText}\n`);
    });
    return { url, child, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The dev backend: started from the build folder with an in-memory store; null when absent.
export async function startDevserver(extra = []) {
  if (!fs.existsSync(DEVSERVER_EXE)) return null;
  const { url, stop } = await spawnListening(DEVSERVER_EXE, ['--port', '0', '--memory', '--test-knobs', ...extra]);
  return { url, stop };
}

// A backend handler that passes the page's backend requests on to the dev backend at `url`
// (the page's backend address is fixed at build time; the dev backend listens on a free port).
export function proxyTo(url) {
  return async (rec, route) => {
    const target = url + rec.url.slice(BACKEND.length);
    let res;
    try {
      const body = route.request().postDataBuffer();
      res = await route.fetch(body ? { url: target, postData: body } : { url: target });
    } catch (e) {
      rec.status = 'network';
      await route.abort('connectionreset');
      return 'handled';
    }
    await route.fulfill({ response: res, headers: Object.assign({}, res.headers(), corsHeaders()) });
    rec.status = res.status();
    return 'handled';
  };
}

// Runs `count(...pixels)` inside the page on the RGBA pixels of the given PNG pictures (Buffers,
// as Playwright's screenshots answer them), decoded by the browser; answers what it returns.
export function countPixels(page, pngs, count) {
  return page.evaluate(async ([b64s, src]) => {
    const pixels = async (b64) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + b64;
      await img.decode();
      const c = document.createElement('canvas');
      [c.width, c.height] = [img.width, img.height];
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return ctx.getImageData(0, 0, c.width, c.height).data;
    };
    const fn = (0, eval)('(' + src + ')');
    return fn(...(await Promise.all(b64s.map(pixels))));
  }, [pngs.map((b) => b.toString('base64')), count.toString()]);
}

// Waits until `check()` holds (polling), failing after `ms` (generous: a busy machine is slow,
// and the limit only bounds a failure).
export async function until(check, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + check.toString());
    await new Promise((r) => setTimeout(r, 20));
  }
}
