// Shared fixture of the tracking tests: a page whose bridge double keeps an in-memory spool and
// answers poll_input and active_app from values the test sets, a seeded dev backend, and
// sign-in against it.
import fs from 'node:fs';
import { DEVSERVER_EXE, BACKEND, corsHeaders, run, spawnListening } from './harness.mjs';

// Runs in the page before its script: wraps the double's invoke for the spool and input commands.
function hostDouble(cfg) {
  const shell = window.__SHELL__;
  const inner = shell.invoke;
  const key = '__spool_rows';
  const load = () => {
    const t = sessionStorage.getItem(key);
    return t ? JSON.parse(t) : (cfg.spool || []);
  };
  const host = {
    rows: load(),
    input: { mouse: 0, key: 0, any: 0 },
    app: null,
    failSpool: cfg.failSpool || {},
    save() { sessionStorage.setItem(key, JSON.stringify(this.rows)); },
  };
  window.__host = host;
  shell.invoke = (cmd, args) => {
    const b = window.__bridge;
    const clone = (v) => JSON.parse(JSON.stringify(v === undefined ? null : v));
    if (b.held[cmd]) return inner(cmd, args);
    if (host.failSpool[cmd]) { b.calls.push({ cmd, args: clone(args) }); return Promise.reject(host.failSpool[cmd]); }
    switch (cmd) {
      case 'poll_input': b.calls.push({ cmd }); return Promise.resolve(clone(host.input));
      case 'active_app': b.calls.push({ cmd }); return Promise.resolve(host.app);
      case 'db_count_unsynced':
        b.calls.push({ cmd }); return Promise.resolve(host.rows.filter((r) => !r.synced).length);
      case 'db_load_unsynced':
        b.calls.push({ cmd }); return Promise.resolve(clone(host.rows.filter((r) => !r.synced)));
      case 'db_save_block': {
        b.calls.push({ cmd, args: clone(args) });
        host.rows = host.rows.filter((r) => r.local_id !== args.block.local_id).concat([clone(args.block)]);
        host.save();
        return Promise.resolve(null);
      }
      case 'db_mark_synced': {
        b.calls.push({ cmd, args: clone(args) });
        for (const r of host.rows) if (args.localIds.includes(r.local_id)) r.synced = true;
        host.save();
        return Promise.resolve(null);
      }
      default: return inner(cmd, args);
    }
  };
}

export const WS = { id: 'a0000000-0000-4000-8000-000000000001', name: 'Demo Studio' };
export const WS2 = { id: 'a0000000-0000-4000-8000-000000000002', name: 'Northwind Labs' };
export const DEMO_USER = 'd0000000-0000-4000-8000-000000000001';
export const OTHER_USER = 'd0000000-0000-4000-8000-000000000002';

// Opens the page with the host double. opts: pausedAt (epoch ms, the clock paused there before
// the page loads; the default pauses it at the current second) or clock (a flowing fake clock,
// as openPage takes it), spool (rows), failSpool,
// storage, backend, bridge (extra double settings), animations (keep CSS animations), ws (the
// workspace put on screen).
export async function openTracker(suite, opts = {}) {
  const page = await suite.open({
    clock: opts.clock,
    pausedAt: opts.pausedAt,
    animations: opts.animations,
    storage: opts.storage,
    backend: opts.backend,
    bridge: Object.assign({ answers: { device_info: { arch: 'x86_64', name: 'desk', os: 'linux' } } }, opts.bridge),
    before: async (p) => {
      // Listening from the first line of the page's script, start-up's console lines included.
      p.logs = [];
      p.on('console', (m) => p.logs.push(m.type() + ' ' + m.text()));
      p.on('pageerror', (e) => p.logs.push('pageerror ' + e.message));
      await p.addInitScript(`(${hostDouble.toString()})(${JSON.stringify({ spool: opts.spool, failSpool: opts.failSpool })})`);
      if (opts.before) await opts.before(p);
    },
  });
  if (opts.ws !== null) {
    await run(page, `cur = ${JSON.stringify(opts.ws || WS)}; show('s-tracker');`);
  }
  return page;
}

export const calls = (page, cmd) => page.evaluate((c) => window.__bridge.calls.filter((x) => x.cmd === c), cmd);
export const setInput = (page, v) => page.evaluate((x) => { window.__host.input = x; }, v);
export const value = (page, code) => page.evaluate(code);

// Lets the page's pending promises settle without moving the fake clock.
// The turns are taken inside the page in one call (the test's side keeps answering requests
// meanwhile).
export async function settle(page, rounds = 5) {
  await page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) {
      await new Promise((r) => { const ch = new MessageChannel(); ch.port1.onmessage = () => r(); ch.port2.postMessage(0); });
    }
  }, rounds);
}

// Waits until the page's start-up has opened the spool and reloaded what it holds.
export async function ready(page) {
  await page.waitForFunction('dbReady', null, { polling: 20, timeout: 60000 });
  await settle(page, 8);
}

// Waits until no session sync, block retry or live push is in flight (with real time for the
// network): a live push sets liveBlockId and the connection flag only once its answer is in.
export async function idle(page) {
  await settle(page, 3);
  await page.waitForFunction('!sessSyncing && !syncing && livePushes.size === 0', null, { polling: 20, timeout: 60000 });
  await settle(page, 3);
}

// Moves the paused clock on a second at a time, each time once no request is in flight, until
// `code` holds in the page: for what a timer sends only after a real answer came in (the
// catch-up after a session row is confirmed), which a fixed step of the clock may pass before.
export async function runUntil(page, code, maxMs = 5 * 60000) {
  for (let t = 0; ; t += 1000) {
    await idle(page);
    if (await page.evaluate(code)) return;
    if (t >= maxMs) throw new Error(`${code} did not hold within ${maxMs / 1000} s of the page's clock`);
    await page.clock.runFor(1000);
  }
}

// The dev backend with the demo data; both members' passwords known.
export async function startSeededBackend() {
  if (!fs.existsSync(DEVSERVER_EXE)) throw new Error('dev backend missing: build the target corvane-devserver');
  const { url, stop } = await spawnListening(DEVSERVER_EXE, ['--port', '0', '--memory', '--seed', '--test-knobs', '--quiet',
    '--demo-password', 'demo-pass-1', '--other-password', 'other-pass-1'], 'seeded dev backend');
  const api = async (method, path, body, token) => {
    const res = await fetch(url + path, {
      method,
      headers: Object.assign({ apikey: 'corvane-dev-publishable-key', 'Content-Type': 'application/json' },
        token ? { Authorization: 'Bearer ' + token } : {}),
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch (e) { json = null; }
    return { status: res.status, json, text };
  };
  return {
    url,
    api,
    async login(tag = 'demo', password = 'demo-pass-1') {
      const r = await api('POST', '/api/desktop/login', { tag, password });
      if (r.status !== 200) throw new Error('login failed: ' + r.text);
      return r.json;
    },
    fault: (rule) => api('POST', '/__test/faults', rule),
    clearFaults: () => api('DELETE', '/__test/faults'),
    async requests() { return (await api('GET', '/__test/requests')).json; },
    clearRequests: () => api('DELETE', '/__test/requests'),
    stop,
  };
}

// A backend handler passing the page's requests to the dev backend, with a switch per call:
// gate(rec) may answer 'abort' or {status} to fail a request before it reaches the backend, or
// a promise, to hold the request back until it settles.
export function proxy(url, gate) {
  return async (rec, route) => {
    const g = gate ? await gate(rec) : null;
    if (g === 'abort') return 'abort';
    if (g && g.status) return g;
    let res;
    try {
      res = await route.fetch({ url: url + rec.url.slice(BACKEND.length) });
    } catch (e) {
      return 'abort';
    }
    rec.status = res.status();
    await route.fulfill({ response: res, headers: Object.assign({}, res.headers(), corsHeaders()) });
    return 'handled';
  };
}

// Puts a signed-in session into the page (the shape the sign-in code keeps).
export async function signIn(page, s) {
  const kept = { access_token: s.access_token, refresh_token: s.refresh_token, expires_at: s.expires_at, user: s.user };
  await run(page, `session = ${JSON.stringify(kept)}; online = true; paintConn();`);
}
