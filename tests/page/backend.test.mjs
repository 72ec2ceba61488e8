// Backend access: settings, the native bridge, the device record and request wrapper, the
// error reporter, token upkeep and the connection state, against a faked backend.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, until, SETTINGS, BACKEND } from './harness.mjs';
import { settle } from './tracking.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const T0 = Date.UTC(2026, 5, 1, 12, 0, 0);
const REFRESH_PATH = '/auth/v1/token?grant_type=refresh_token';
const PING_PATH = '/rest/v1/profiles?select=id&limit=1';
const REPORT_PATH = '/rest/v1/rpc/report_error';

const sent = (page, p) => page.backendRequests.filter((r) => r.url === BACKEND + p);
const signIn = (page, fields = {}) => page.evaluate((f) => {
  // eslint-disable-next-line no-undef
  session = Object.assign({ access_token: 'at-1', refresh_token: 'rt-1', expires_at: null, user: { id: 'u-1', email: 'a@b.c' } }, f);
}, fields);

// A backend that answers the refresh with `refresh` (or a function of the call count), the
// ping with `ping`, and everything else with 200 {}.
function backend({ refresh = { status: 200, json: { access_token: 'at-2', refresh_token: 'rt-2', expires_in: 3600 } }, ping = { status: 200, json: [] } } = {}) {
  let refreshes = 0;
  let pings = 0;
  return (req) => {
    if (req.url === BACKEND + REFRESH_PATH) { refreshes += 1; return typeof refresh === 'function' ? refresh(refreshes, req) : refresh; }
    if (req.url === BACKEND + PING_PATH) { pings += 1; return typeof ping === 'function' ? ping(pings, req) : ping; }
    return { status: 200, json: {} };
  };
}

async function openAt(opts = {}) {
  return suite.open(Object.assign({ pausedAt: T0 + 1000 }, opts));
}

// One page for all rows of a table: page.row(handler) puts the row's backend in place and resets
// what a row leaves behind (sign-in, connection state, recorded calls and requests).
async function tablePage(opts = {}) {
  let handler = () => 'abort';
  const page = await openAt(Object.assign({}, opts, { backend: (rec, route) => handler(rec, route) }));
  page.row = async (rowBackend) => {
    handler = rowBackend;
    await page.evaluate(() => {
      session = null; needsReauth = false; refreshInFlight = null; setOnline(true); setLinked(null);
      __bridge.calls.length = 0;
    });
    page.backendRequests.length = 0;
  };
  return page;
}

// ---------------------------------------------------------------------------------------------

test('outside the shell: settings, version lines and nativeInvoke', async () => {
  const page = await suite.open({ bridge: false });
  assert.equal(await run(page, 'IS_PACKAGED'), false);
  assert.equal(await run(page, 'API_BASE'), SETTINGS.API_BASE_DEV);
  assert.equal(await page.textContent('#verLogin'), 'Corvane Tracker 0.4.3');
  assert.equal(await page.textContent('#verWs'), 'Corvane Tracker 0.4.3');
  const err = await run(page, 'nativeInvoke("device_info").then(() => "answered", (e) => e.message)');
  assert.equal(err, 'not in app');
  assert.equal(await run(page, 'DEVICE.name + "|" + DEVICE.os'), '|');
  await page.context().close();
});

test('inside the shell: the version comes from the shell, host errors pass through as text', async () => {
  const cases = [
    { bridge: { version: '1.2.3' }, line: 'Corvane Tracker 1.2.3' },
    { bridge: { versionFails: true }, line: 'Corvane Tracker 0.4.3' },
  ];
  for (const c of cases) {
    const page = await suite.open({ bridge: c.bridge });
    await page.waitForFunction((l) => document.getElementById('verWs').textContent === l, c.line);
    assert.equal(await page.textContent('#verLogin'), c.line);
    await page.context().close();
  }
  const page = await suite.open({ bridge: { failures: { load_refresh_token: 'keyring locked' }, answers: { db_count_unsynced: 3 } } });
  assert.equal(await run(page, 'nativeInvoke("load_refresh_token").catch((e) => "rejected: " + e)'), 'rejected: keyring locked');
  assert.equal(await run(page, 'nativeInvoke("db_count_unsynced")'), 3);
  // Start-up opens the spool with the same command; every call goes out with an empty object.
  const calls = await run(page, '__bridge.calls.filter((c) => c.cmd === "db_count_unsynced")');
  assert.ok(calls.length >= 1);
  for (const c of calls) assert.deepEqual(c, { cmd: 'db_count_unsynced', args: {} });
  await page.context().close();
});

test('device id: kept when stored, made and stored when missing or empty, "" when storage is unreadable', async () => {
  const cases = [
    { name: 'stored', storage: { corvane_device: 'dev-7' }, expect: (id) => id === 'dev-7' },
    { name: 'empty', storage: { corvane_device: '' }, expect: (id) => /^[0-9a-f-]{36}$/.test(id) },
    { name: 'missing', storage: {}, expect: (id) => /^[0-9a-f-]{36}$/.test(id) },
    { name: 'unreadable', broken: true, expect: (id) => id === '' },
  ];
  for (const c of cases) {
    const page = await suite.open({
      storage: c.storage,
      before: c.broken ? (p) => p.addInitScript(() => { Storage.prototype.getItem = () => { throw new Error('denied'); }; }) : undefined,
      backend: backend(),
    });
    const id = await run(page, 'DEVICE.id');
    assert.ok(c.expect(id), `${c.name}: ${id}`);
    if (!c.broken) assert.equal(await run(page, 'localStorage.getItem("corvane_device")'), id, c.name);
    await run(page, `fetch(SUPABASE_URL + "/rest/v1/x").then((r) => r.status)`);
    assert.equal(page.backendRequests.at(-1).headers['x-corvane-device'], id, c.name);
    await page.context().close();
  }
});

test('device headers: only on backend requests, over the caller\'s own, name cut to 80 code units', async () => {
  // 79 letters and then an emoji: the 80th code unit is the first half of a surrogate pair.
  const longName = 'k'.repeat(79) + '😀' + 'tail';
  const page = await suite.open({
    bridge: { answers: { device_info: { arch: 'x86_64', name: longName, os: 'linux' } } },
    backend: backend(),
    before: (p) => p.route('http://website.invalid/**', (r) => r.fulfill({ status: 200, body: '{}', headers: { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*' } })),
  });
  await page.clock.runFor(0);   // start-up asks for device_info one turn later
  await page.waitForFunction(() => DEVICE.os !== '');
  const other = [];
  page.on('request', (r) => { if (r.url().startsWith('http://website.invalid')) other.push(r.headers()); });
  await run(page, `Promise.all([
    fetch(SUPABASE_URL + "/rest/v1/a", { headers: { "x-corvane-device": "forged", "X-Own": "1" } }),
    fetch(new Request(SUPABASE_URL + "/rest/v1/b", { headers: { "X-Own": "2" } })),
    fetch("http://website.invalid/api/desktop/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" }),
  ])`);
  const [a, b] = page.backendRequests;
  for (const [req, own] of [[a, '1'], [b, '2']]) {
    assert.equal(req.headers['x-corvane-device'], await run(page, 'DEVICE.id'));
    assert.equal(req.headers['x-corvane-app'], 'tracker 0.4.3');
    assert.equal(req.headers['x-corvane-os'], 'linux x86_64');
    assert.equal(req.headers['x-own'], own);
    assert.equal(decodeURIComponent(req.headers['x-corvane-device-name']), 'k'.repeat(79));
  }
  assert.equal(other.length, 1);
  assert.deepEqual(Object.keys(other[0]).filter((k) => k.startsWith('x-corvane')), []);

  const exact = await run(page, `cutName(${JSON.stringify('é'.repeat(100))})`);
  assert.equal(exact.length, 80);
  await page.context().close();
});

test('device headers before device_info answers, and when it fails', async () => {
  const held = await suite.open({ bridge: { held: { device_info: true }, answers: { device_info: { arch: 'x86_64', name: 'desk', os: 'linux' } } }, backend: backend() });
  await run(held, 'fetch(SUPABASE_URL + "/rest/v1/early")');
  await held.clock.runFor(0);   // start-up asks for device_info one turn later
  await held.waitForFunction(() => __bridge.waiting.some((w) => w.cmd === 'device_info'));
  await run(held, '__bridge.release("device_info")');
  await held.waitForFunction(() => DEVICE.name === 'desk');
  await run(held, 'fetch(SUPABASE_URL + "/rest/v1/late")');
  const names = (r) => Object.keys(r.headers).filter((k) => k.startsWith('x-corvane')).sort();
  assert.deepEqual(names(held.backendRequests[0]), ['x-corvane-app', 'x-corvane-device']);
  assert.deepEqual(names(held.backendRequests[1]), ['x-corvane-app', 'x-corvane-device', 'x-corvane-device-name', 'x-corvane-os']);
  await held.context().close();

  const failing = await suite.open({ bridge: { failures: { device_info: 'no' } }, backend: backend() });
  await failing.clock.runFor(0);
  await failing.waitForFunction(() => __bridge.calls.some((c) => c.cmd === 'device_info'));
  await run(failing, 'fetch(SUPABASE_URL + "/rest/v1/x")');
  assert.deepEqual(names(failing.backendRequests[0]), ['x-corvane-app', 'x-corvane-device']);
  await failing.context().close();
});

test('error reporter: body, bearer, the 21-message limit and the quiet messages', async () => {
  const page = await suite.open({ backend: backend() });
  await run(page, `rep("x".repeat(600), "s".repeat(5000))`);
  await signIn(page);
  await run(page, `rep("with a session", null)`);
  await until(() => sent(page, REPORT_PATH).length === 2);
  let reports = sent(page, REPORT_PATH);
  assert.equal(reports.length, 2);
  const first = JSON.parse(reports[0].body);
  const platform = await run(page, 'navigator.platform');
  assert.deepEqual(first, {
    p_source: 'tracker', p_message: 'x'.repeat(500), p_stack: 's'.repeat(4000), p_url: 's-login', p_app: 'tracker 0.4.3 ' + platform,
  });
  assert.equal(reports[0].headers.authorization, 'Bearer ' + SETTINGS.SUPABASE_ANON_KEY);
  assert.equal(reports[0].headers.apikey, SETTINGS.SUPABASE_ANON_KEY);
  assert.equal(reports[0].headers['content-type'], 'application/json');
  assert.equal(reports[1].headers.authorization, 'Bearer at-1');
  assert.equal(JSON.parse(reports[1].body).p_stack, '');

  // Two texts are used up; a quiet one and a repeat follow, then 30 more distinct texts. The
  // page counts the reports it starts, so the test knows when the backend has seen them all.
  await run(page, `(() => {
    const inner = window.fetch;
    window.__reportsStarted = 2;
    window.fetch = (u, o) => { if (String(u).endsWith('/rpc/report_error')) window.__reportsStarted += 1; return inner(u, o); };
  })()`);
  await run(page, `rep("TypeError: failed to FETCH"); rep("with a session"); rep(""); rep(undefined);
    for (let i = 0; i < 30; i++) rep("m" + i)`);
  const started = await run(page, '__reportsStarted');
  await until(() => sent(page, REPORT_PATH).length === started);
  assert.equal(started, 20);
  reports = sent(page, REPORT_PATH).map((r) => JSON.parse(r.body).p_message);
  assert.equal(await run(page, 'seen.size'), 21);
  assert.deepEqual(reports.slice(2), Array.from({ length: 18 }, (_, i) => 'm' + i));
  await page.context().close();
});

test('error reporter hooks: uncaught errors and unhandled rejections', async () => {
  const page = await suite.open({ pausedAt: T0, backend: backend() });
  // The uncaught error is thrown by a task of its own (the fake clock would catch a timer's).
  await run(page, `(() => { const ch = new MessageChannel(); ch.port1.onmessage = () => { throw new Error("kaboom"); }; ch.port2.postMessage(0); })();
    Promise.reject("plain text reason"); Promise.reject(new RangeError("bad range")); Promise.reject(42); 0`);
  await until(() => sent(page, REPORT_PATH).length >= 4);
  const bodies = sent(page, REPORT_PATH).map((r) => JSON.parse(r.body));
  const byMsg = Object.fromEntries(bodies.map((b) => [b.p_message, b]));
  assert.ok(Object.keys(byMsg).some((m) => m.includes('kaboom')), JSON.stringify(Object.keys(byMsg)));
  assert.ok(bodies.find((b) => b.p_message.includes('kaboom')).p_stack.includes('kaboom'));
  assert.ok(byMsg['plain text reason']);
  assert.match(byMsg['bad range'].p_stack, /RangeError/);
  assert.ok(byMsg['42']);
  assert.equal(await run(page, 'window.corvaneReportError === rep'), true);
  await page.context().close();
});

// ---- tokens ---------------------------------------------------------------------------------

test('tokenExpiryMs reads seconds, milliseconds and the refresh-time expiry', async () => {
  const page = await suite.open({});
  const now = T0;
  const cases = [
    [null, 0],
    [{ expires_at: now / 1000 }, now],
    [{ expires_at: String(now / 1000) }, now],
    [{ expires_at: now }, now],                               // above 10^12: milliseconds
    [{ expires_at: 1e12 }, 1e15],                             // exactly 10^12 is still seconds
    [{ expires_at: 0, _expires_at_ms: now + 5 }, now + 5],
    [{ expires_at: null, _expires_at_ms: now + 7 }, now + 7],
    [{ expires_at: null }, 0],
  ];
  for (const [s, want] of cases) {
    const got = await page.evaluate((v) => { session = v; return tokenExpiryMs(); }, s);
    assert.equal(got, want, JSON.stringify(s));
  }
  await page.context().close();
});

test('ensureFreshToken: margins, missing expiry and the offline start', async () => {
  const nowSec = (T0 + 1000) / 1000;
  const cases = [
    { name: '120 s left, watchdog margin', s: { expires_at: nowSec + 120 }, margin: 120, refreshes: 1, result: true },
    { name: '121 s left, watchdog margin', s: { expires_at: nowSec + 121 }, margin: 120, refreshes: 0, result: true },
    { name: 'default margin is 120', s: { expires_at: nowSec + 100 }, margin: null, refreshes: 1, result: true },
    { name: '31 s left, sync margin', s: { expires_at: nowSec + 31 }, margin: 30, refreshes: 0, result: true },
    { name: 'milliseconds expiry', s: { expires_at: (nowSec + 60) * 1000 }, margin: 120, refreshes: 1, result: true },
    { name: 'expired long ago', s: { expires_at: nowSec - 3600 }, margin: 30, refreshes: 1, result: true },
    { name: 'no expiry known', s: { expires_at: null }, margin: 120, refreshes: 0, result: true },
    { name: 'offline start', s: { access_token: null, expires_at: nowSec + 9999 }, margin: 30, refreshes: 1, result: true },
    { name: 'refresh refused', s: { expires_at: nowSec + 10 }, margin: 120, refreshes: 1, result: false, refresh: { status: 500, json: {} } },
  ];
  const page = await tablePage();
  for (const c of cases) {
    await page.row(backend(c.refresh ? { refresh: c.refresh } : {}));
    await signIn(page, c.s);
    const got = await page.evaluate((m) => ensureFreshToken(m), c.margin);
    assert.equal(got, c.result, c.name);
    assert.equal(sent(page, REFRESH_PATH).length, c.refreshes, c.name);
  }
  await page.row(backend());
  assert.equal(await run(page, 'ensureFreshToken(120)'), false);
  assert.equal(page.backendRequests.length, 0);
  await page.context().close();
});

test('refreshSession outcomes by answer', async () => {
  const cases = [
    { name: '200 with tokens', refresh: { status: 200, json: { access_token: 'at-2', refresh_token: 'rt-2', expires_in: 3600 } }, out: 'ok' },
    { name: '200 without access token', refresh: { status: 200, json: { refresh_token: 'rt-2' } }, out: 'retry' },
    { name: '200 unreadable body', refresh: { status: 200, body: 'not json' }, out: 'retry' },
    { name: '400', refresh: { status: 400, json: { error: 'invalid_grant' } }, out: 'dead' },
    { name: '401', refresh: { status: 401, json: {} }, out: 'dead' },
    { name: '403', refresh: { status: 403, json: {} }, out: 'retry' },
    { name: '429', refresh: { status: 429, json: {} }, out: 'retry' },
    { name: '500', refresh: { status: 500, json: {} }, out: 'retry' },
    { name: 'network failure', refresh: 'abort', out: 'retry' },
  ];
  const page = await tablePage({ bridge: { answers: { save_refresh_token: null } } });
  for (const c of cases) {
    await page.row(backend({ refresh: c.refresh }));
    await signIn(page);
    assert.equal(await run(page, 'refreshSession()'), c.out, c.name);
    const req = sent(page, REFRESH_PATH)[0];
    assert.equal(JSON.parse(req.body).refresh_token, 'rt-1', c.name);
    assert.equal(req.headers.authorization, 'Bearer ' + SETTINGS.SUPABASE_ANON_KEY, c.name);
    assert.equal(req.headers['content-type'], 'application/json', c.name);
    const s = await run(page, 'session');
    const saves = await run(page, '__bridge.calls.filter((c) => c.cmd === "save_refresh_token").map((c) => c.args)');
    if (c.out === 'ok') {
      assert.equal(s.access_token, 'at-2');
      assert.equal(s.refresh_token, 'rt-2');
      assert.deepEqual(saves, [{ token: 'rt-2' }]);
    } else {
      assert.equal(s.access_token, 'at-1', c.name);
      assert.equal(s.refresh_token, 'rt-1', c.name);
      assert.deepEqual(saves, [], c.name);
    }
    assert.equal(await run(page, 'refreshInFlight'), null);
  }
  await page.context().close();
});

test('a successful refresh: rotation, expiry, user and needsReauth', async () => {
  const page = await openAt({
    backend: backend({ refresh: { status: 200, json: { access_token: 'at-2', expires_in: 3600, expires_at: 123, user: { id: 'other' } } } }),
    bridge: { answers: { save_refresh_token: null } },
  });
  await signIn(page, { user: { email: 'no-id@x' } });
  await run(page, 'needsReauth = true');
  assert.equal(await run(page, 'refreshSession()'), 'ok');
  const s = await run(page, 'session');
  assert.equal(s.refresh_token, 'rt-1', 'an answer without refresh_token keeps the one used');
  assert.equal(s._expires_at_ms, T0 + 1000 + 3600 * 1000);
  assert.equal(s.expires_at, 123);
  assert.deepEqual(s.user, { id: 'other' }, 'a session user without id takes the answer\'s');
  assert.equal(await run(page, 'needsReauth'), false);
  assert.deepEqual(await run(page, '__bridge.calls.filter((c) => c.cmd === "save_refresh_token").map((c) => c.args)'), [{ token: 'rt-1' }]);

  // Tokens that name another member than the session's own are never taken for it.
  await run(page, 'session.user = { id: "u-1" }');
  assert.equal(await run(page, 'refreshSession()'), 'dead');
  assert.deepEqual(await run(page, 'session.user'), { id: 'u-1' }, 'a session user with id stays');
  assert.equal(await run(page, 'session.access_token'), 'at-2', 'the tokens of the first answer stay');
  await page.context().close();
});

test('refresh token from the keychain when the session holds none', async () => {
  const cases = [
    { name: 'stored token', bridge: { answers: { load_refresh_token: 'kc-1', save_refresh_token: null } }, out: 'ok', requests: 1 },
    { name: 'nothing stored', bridge: { answers: { load_refresh_token: null } }, out: 'dead', requests: 0 },
    { name: 'keychain fails', bridge: { failures: { load_refresh_token: 'locked' } }, out: 'dead', requests: 0 },
  ];
  for (const c of cases) {
    const page = await suite.open({ bridge: c.bridge, backend: backend() });
    // Start-up's own sign-in from the keychain runs first; only the refresh after it counts.
    await run(page, 'tryAutoLogin()');
    const before = sent(page, REFRESH_PATH).length;
    await signIn(page, { refresh_token: '' });
    assert.equal(await run(page, 'refreshSession()'), c.out, c.name);
    const reqs = sent(page, REFRESH_PATH).slice(before);
    assert.equal(reqs.length, c.requests, c.name);
    if (reqs.length) assert.equal(JSON.parse(reqs[0].body).refresh_token, 'kc-1');
    await page.context().close();
  }
});

test('three callers share one refresh and its outcome', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const page = await suite.open({
    backend: backend({ refresh: async () => { await gate; return { status: 200, json: { access_token: 'at-2', refresh_token: 'rt-2' } }; } }),
    bridge: { answers: { save_refresh_token: null } },
  });
  await signIn(page, { access_token: null });
  await run(page, `window.outcomes = Promise.all([refreshSession(), ensureFreshToken(30), refreshSession()]); 0`);
  await until(() => sent(page, REFRESH_PATH).length === 1);
  release();
  assert.deepEqual(await run(page, 'window.outcomes'), ['ok', true, 'ok']);
  assert.equal(sent(page, REFRESH_PATH).length, 1);
  // A later refresh is a new request, with the rotated token.
  assert.equal(await run(page, 'refreshSession()'), 'ok');
  const reqs = sent(page, REFRESH_PATH);
  assert.equal(reqs.length, 2);
  assert.equal(JSON.parse(reqs[1].body).refresh_token, 'rt-2');
  await page.context().close();
});

test('a request refused after another one renewed the token repeats without a refresh of its own', async () => {
  // The slow request goes out with at-1 and is answered 401 only after the fast one was
  // refused, refreshed (at-2) and repeated: the slow one repeats with at-2 straight away.
  const rows = [
    { name: 'refresh-and-repeat', slow: `sendWithRefresh(() => fetch(SUPABASE_URL + '/rest/v1/slow', { method: 'POST', headers: backendHeaders(true), body: '{}' })).then((r) => r.status)` },
    { name: 'block upserts', slow: `upsertOnce((p) => fetch(SUPABASE_URL + '/rest/v1/slow', { method: 'POST', headers: backendHeaders(true), body: JSON.stringify(p) }), [{}], {}).then((o) => o.status)` },
  ];
  const page = await tablePage({ bridge: { answers: { save_refresh_token: null } } });
  for (const c of rows) {
    let release;
    const gate = new Promise((r) => { release = r; });
    await page.row(async (req) => {
      if (req.url === BACKEND + REFRESH_PATH) return { status: 200, json: { access_token: 'at-2', refresh_token: 'rt-2' } };
      if (req.url === BACKEND + '/rest/v1/slow' && req.headers.authorization === 'Bearer at-1') await gate;
      return req.headers.authorization === 'Bearer at-2' ? { status: 200, json: {} } : { status: 401, json: {} };
    });
    await signIn(page);
    await run(page, `window.slow = ${c.slow}; 0`);
    await until(() => sent(page, '/rest/v1/slow').length === 1);
    const fast = await page.evaluate(() => sendWithRefresh(() => fetch(SUPABASE_URL + '/rest/v1/fast', { method: 'POST', headers: backendHeaders(true), body: '{}' })).then((r) => r.status));
    assert.equal(fast, 200, c.name);
    release();
    assert.equal(await run(page, 'window.slow'), 200, c.name);
    assert.equal(sent(page, REFRESH_PATH).length, 1, c.name);
    assert.deepEqual(sent(page, '/rest/v1/slow').map((r) => r.headers.authorization), ['Bearer at-1', 'Bearer at-2'], c.name);
  }
  await page.context().close();
});

test('a sign-out during a refresh is not undone', async () => {
  for (const answer of [{ status: 200, json: { access_token: 'at-2', refresh_token: 'rt-2' } }, { status: 401, json: {} }]) {
    let release;
    const gate = new Promise((r) => { release = r; });
    const page = await suite.open({
      backend: backend({ refresh: async () => { await gate; return answer; } }),
      bridge: { answers: { save_refresh_token: null } },
    });
    await signIn(page, { access_token: null });
    await run(page, 'window.out = ensureFreshToken(30); 0');
    await page.waitForFunction(() => refreshInFlight !== null);
    await until(() => sent(page, REFRESH_PATH).length === 1);
    await run(page, 'session = null; needsReauth = false; setLinked(null)');
    release();
    assert.equal(await run(page, 'window.out'), false);
    assert.equal(await run(page, 'session'), null);
    assert.equal(await run(page, 'needsReauth'), false, 'no dead sign-in after a sign-out');
    assert.equal(await run(page, 'linked'), null);
    assert.equal(await run(page, '__bridge.calls.filter((c) => c.cmd === "save_refresh_token").length'), 0);
    assert.equal(await page.textContent('#toast'), '');
    await page.context().close();
  }
});

test('a dead sign-in: one toast and one refresh per loss, whoever meets it; a new sign-in starts over', async () => {
  // The refresh token is refused, and so is every backend request with the old access token.
  const page = await openAt({
    backend: (req) => {
      if (req.url === BACKEND + REFRESH_PATH) return { status: 401, json: {} };
      if (req.url === BACKEND + REPORT_PATH) return { status: 200, json: {} };
      return { status: 401, json: { message: 'JWT expired' } };
    },
  });
  await signIn(page, { expires_at: (T0 + 1000) / 1000 + 10 });
  await run(page, `setLinked(true);
    window.__toasts = [];
    window.__showToast = showToast;
    showToast = (m) => { __toasts.push(m); __showToast(m); };
    pendingSessions = [{ id: 's-1', workspace_id: 'w-1', user_id: 'u-1', started_at: new Date().toISOString(), ended_at: null, synced: false, dirty: true }];
    0`);
  assert.equal(await run(page, 'ensureFreshToken(120)'), false);
  assert.equal(await run(page, 'needsReauth'), true);
  assert.equal(await run(page, 'linked'), false);
  assert.equal(await page.textContent('#toast'), 'Sign-in expired — your time is still saved on this computer.');
  assert.equal(await page.textContent('#connText'), 'Sign in again');
  // A minute and more of pings, watchdog runs and syncs that all meet the dead sign-in, a ping
  // period at a time: each ping reaches the backend before its time limit could pass.
  for (let i = 1; i <= 4; i++) {
    await page.clock.runFor(15000);
    await until(() => sent(page, PING_PATH).length >= i);
  }
  await page.clock.runFor(5000);
  await until(() => sent(page, '/rest/v1/tracking_sessions?on_conflict=id').length >= 1);
  assert.equal(sent(page, REFRESH_PATH).length, 1, 'no refresh with a refused refresh token');
  assert.deepEqual(await run(page, '__toasts'), ['Sign-in expired — your time is still saved on this computer.']);
  assert.equal(await page.textContent('#connText'), 'Sign in again');
  // A new sign-in brings a new refresh token: its loss is told again.
  await run(page, `session = { access_token: null, refresh_token: 'rt-9', expires_at: null, user: { id: 'u-1' } }; needsReauth = false; 0`);
  assert.equal(await run(page, 'ensureFreshToken(120)'), false);
  assert.equal(sent(page, REFRESH_PATH).length, 2);
  assert.equal((await run(page, '__toasts')).length, 2);
  await page.context().close();
});

test('token watchdog refreshes within 120 s of expiry, every 30 s', async () => {
  const page = await openAt({ backend: backend({ refresh: { status: 200, json: { access_token: 'at-2', expires_in: 3600 } } }), bridge: { answers: { save_refresh_token: null } } });
  await signIn(page, { expires_at: (T0 + 1000) / 1000 + 175 });
  await page.clock.runFor(29000);    // first watchdog run at 30 s: 145+ s left
  await page.clock.runFor(2000);
  assert.equal(sent(page, REFRESH_PATH).length, 0);
  await page.clock.runFor(30000);    // second run at 60 s: under 120 s left
  await until(async () => (await run(page, 'session.access_token')) === 'at-2');
  assert.equal(sent(page, REFRESH_PATH).length, 1);
  await page.clock.runFor(60000);    // fresh token: nothing more
  assert.equal(sent(page, REFRESH_PATH).length, 1);
  await page.context().close();
});

// ---- connection state -----------------------------------------------------------------------

test('connection pill: hidden while signed out, first matching state wins, offline note', async () => {
  const page = await suite.open({});
  await run(page, 'paintConn()');
  assert.equal(await page.isHidden('#connPill'), true);
  await signIn(page);
  const cases = [
    // online, needsReauth, linked -> class, text, note shown
    [false, true, false, 'bad', 'Offline', 'No internet — tracking keeps running and syncs when you reconnect.', true],
    [true, true, false, 'bad', 'Sign in again', 'Your sign-in expired. Time is still saved on this computer — sign out and in again to resume syncing.', true],
    [true, true, true, 'bad', 'Sign in again', null, false],
    [true, false, false, 'bad', 'Can’t reach Corvane', 'Your time is saved here and syncs when the connection returns.', true],
    [true, false, null, 'wait', 'Connecting…', 'Checking the connection to Corvane…', false],
    [true, false, true, '', 'Connected', 'Connected to Corvane — your time syncs as you work.', false],
    [false, false, true, 'bad', 'Offline', null, true],
  ];
  for (const [on, reauth, link, cls, text, tip, note] of cases) {
    const got = await page.evaluate(([o, r, l]) => {
      needsReauth = r; setOnline(o); setLinked(l);
      const pill = document.getElementById('connPill');
      return { hidden: pill.hidden, cls: [...pill.classList].filter((c) => c !== 'conn').join(' '), text: document.getElementById('connText').textContent, tip: pill.title, note: document.getElementById('offlineNote').style.display };
    }, [on, reauth, link]);
    const label = JSON.stringify([on, reauth, link]);
    assert.equal(got.hidden, false, label);
    assert.equal(got.cls, cls, label);
    assert.equal(got.text, text, label);
    if (tip) assert.equal(got.tip, tip, label);
    assert.equal(got.note, note ? 'flex' : 'none', label);
  }
  await run(page, 'session = null; paintConn()');
  assert.equal(await page.isHidden('#connPill'), true);
  await page.context().close();
});

test('pingBackend: statuses, the refresh-and-repeat rule and network failure', async () => {
  const ok = { status: 200, json: [] };
  const cases = [
    { name: '200', ping: ok, linked: true, pings: 1, refreshes: 0 },
    { name: '500', ping: { status: 500, json: {} }, linked: false, pings: 1, refreshes: 0 },
    { name: 'network', ping: 'abort', linked: false, pings: 1, refreshes: 0 },
    { name: '401, refresh retry', ping: { status: 401, json: {} }, refresh: { status: 503, json: {} }, linked: false, pings: 1, refreshes: 1 },
    { name: '403, refresh ok, repeat 200', ping: (n) => (n === 1 ? { status: 403, json: {} } : ok), linked: true, pings: 2, refreshes: 1, bearer: 'Bearer at-2' },
    { name: '401, refresh ok, repeat 401', ping: { status: 401, json: {} }, linked: false, pings: 2, refreshes: 1 },
    { name: '401, refresh dead', ping: { status: 401, json: {} }, refresh: { status: 400, json: {} }, linked: false, pings: 1, refreshes: 1, dead: true },
  ];
  const page = await tablePage({ bridge: { answers: { save_refresh_token: null } } });
  for (const c of cases) {
    await page.row(backend({ ping: c.ping, refresh: c.refresh }));
    await signIn(page);
    await run(page, 'pingBackend()');
    assert.equal(await run(page, 'linked'), c.linked, c.name);
    const pings = sent(page, PING_PATH);
    assert.equal(pings.length, c.pings, c.name);
    assert.equal(sent(page, REFRESH_PATH).length, c.refreshes, c.name);
    assert.equal(pings[0].headers.authorization, 'Bearer at-1', c.name);
    assert.equal(pings[0].headers.apikey, SETTINGS.SUPABASE_ANON_KEY, c.name);
    if (c.bearer) assert.equal(pings[1].headers.authorization, c.bearer, c.name);
    assert.equal(await run(page, 'needsReauth'), !!c.dead, c.name);
  }
  await page.context().close();
});

test('pingBackend without a sign-in, on a timer and on the online event', async () => {
  const page = await suite.open({ pausedAt: T0, backend: backend() });
  await run(page, 'setLinked(true); pingBackend()');
  assert.equal(await run(page, 'linked'), null);
  assert.equal(page.backendRequests.length, 0);
  // After an offline start the ping first gets a token, then checks the link with it.
  await signIn(page, { access_token: null });
  await run(page, 'setOnline(false); pingBackend()');
  assert.equal(await run(page, 'linked'), true);
  assert.equal(await run(page, 'online'), true, 'the backend answered: online again');
  assert.equal(sent(page, REFRESH_PATH).length, 1);
  assert.equal(sent(page, PING_PATH)[0].headers.authorization, 'Bearer at-2');
  page.backendRequests.length = 0;

  await signIn(page);
  await page.clock.runFor(15000);
  await page.waitForFunction(() => linked === true);
  assert.equal(sent(page, PING_PATH).length, 1);
  await run(page, 'window.dispatchEvent(new Event("online"))');
  await until(() => sent(page, PING_PATH).length === 2);
  await page.context().close();
});

test('a ping answered after a sign-out leaves the link unknown', async () => {
  const page = await tablePage({ bridge: { answers: { clear_refresh_token: null } } });
  for (const [name, answer] of [['200', { status: 200, json: [] }], ['network', 'abort']]) {
    let release;
    const held = new Promise((r) => { release = r; });
    await page.row((req) => (req.url === BACKEND + PING_PATH ? held.then(() => answer) : { status: 200, json: [] }));
    await signIn(page);
    const pinging = page.evaluate(() => pingBackend());
    await until(() => sent(page, PING_PATH).length === 1);
    await run(page, 'signOut()');
    release();
    await pinging;
    assert.equal(await run(page, 'linked'), null, name);
  }
  await page.context().close();
});

test('the refresh-and-repeat rule for uploads leaves a dead sign-in to others', async () => {
  const cases = [
    { name: 'dead, uploads', onDead: false, refresh: { status: 401, json: {} }, status: 401, reauth: false, sends: 1 },
    { name: 'dead, posts', onDead: true, refresh: { status: 401, json: {} }, status: 401, reauth: true, sends: 1 },
    { name: 'ok repeats once', onDead: false, refresh: undefined, status: 200, reauth: false, sends: 2 },
  ];
  const page = await tablePage({ bridge: { answers: { save_refresh_token: null } } });
  for (const c of cases) {
    let n = 0;
    await page.row((req) => {
      if (req.url === BACKEND + REFRESH_PATH) return c.refresh || { status: 200, json: { access_token: 'at-2' } };
      n += 1;
      return req.headers.authorization === 'Bearer at-2' ? { status: 200, json: {} } : { status: 401, json: {} };
    });
    await signIn(page);
    const got = await page.evaluate((d) => sendWithRefresh(() => fetch(SUPABASE_URL + '/storage/v1/object/x', { method: 'POST', headers: backendHeaders(true), body: '{}' }), d).then((r) => r.status), c.onDead);
    assert.equal(got, c.status, c.name);
    assert.equal(n, c.sends, c.name);
    assert.equal(await run(page, 'needsReauth'), c.reauth, c.name);
  }
  await page.context().close();
});

// Moves the paused clock on `n` seconds, one at a time, letting the page run between them (as a
// running page does; a limit counts only seconds in which the page ran).
async function runSeconds(page, n) {
  for (let i = 0; i < n; i++) { await page.clock.runFor(1000); await settle(page, 2); }
}

test('a backend request that gets no answer ends at its time limit and counts as failed; an upload gets time for its size', async () => {
  // [name, the request started in the page, the time (s) it is still waited for, the time by
  //  which it has failed (a minute, the ping 15 s; a body adds its size at 2 kB/s), what then shows]
  const cases = [
    ['the link ping', 'pingBackend()', 14, 15, { linked: false, pill: 'Can’t reach Corvane' }],
    ['a session upsert', `(pendingSessions = [{ id: 's-1', workspace_id: 'w-1', user_id: 'u-1', started_at: '2026-06-01T11:00:00.000Z', ended_at: null, focus: '', project_id: null, synced: false, dirty: true }], syncSessions())`, 59, 61, { online: false, pill: 'Offline' }],
    ['an upload of 300 kB', `fetch(SUPABASE_URL + '/storage/v1/object/screenshots/x.jpg', { method: 'POST', headers: backendHeaders(false), body: new Uint8Array(300000) })`, 200, 207, {}],
  ];
  const page = await tablePage({ bridge: { answers: {} } });
  for (const [name, start, waited, failed, then] of cases) {
    await page.row((rec) => (rec.url.startsWith(BACKEND + '/auth/') ? 'abort' : 'hang'));
    // The time that really passed follows the test's clock here, as these requests never answer.
    await run(page, 'elapsedNow = () => performance.now(); 0');
    await signIn(page, { expires_at: Math.floor(T0 / 1000) + 86400 });
    await run(page, `window.out = 'pending'; Promise.resolve(${start}).then(() => { window.out = 'ended'; }, () => { window.out = 'failed'; }); 0`);
    await until(() => page.backendRequests.length >= 1);
    await runSeconds(page, waited);
    assert.equal(await run(page, 'window.out'), 'pending', name + ': still waited for');
    await runSeconds(page, failed - waited);
    await page.waitForFunction(() => window.out !== 'pending');
    if (then.linked !== undefined) assert.equal(await run(page, 'linked'), then.linked, name);
    if (then.online !== undefined) assert.equal(await run(page, 'online'), then.online, name);
    if (then.pill) assert.equal(await page.textContent('#connText'), then.pill, name);
    if (name.includes('upload')) assert.equal(await run(page, 'window.out'), 'failed', name);
    // Nothing stays stuck: the session sync can run again.
    if (name.includes('session')) assert.equal(await run(page, 'sessSyncing'), false, name);
  }
  await page.context().close();
});

test('a token request without an answer: never sent twice, never shown as connected, a way out, and a late answer still taken', async () => {
  // [name, what happens while the refresh is held, the pill then, the refresh's outcome at the end]
  const cases = [
    ['the answer comes after 2 minutes and a half', null, 'Sign in again', 'ok'],
    ['the member signs out and in again meanwhile', 'again', 'Connected', 'retry'],
    ['the answer never comes', 'never', 'Sign in again', null],
  ];
  for (const [name, meanwhile, pillAfter, outcome] of cases) {
    let release;
    const gate = new Promise((r) => { release = r; });
    const page = await openAt({
      backend: backend({ refresh: async (n) => { if (n === 1) await gate; return { status: 200, json: { access_token: 'at-' + (n + 1), refresh_token: 'rt-' + (n + 1), expires_in: 3600 } }; } }),
      bridge: { answers: { save_refresh_token: null } },
    });
    // Signed in with an expired token: the next ping meets a refresh that hangs.
    await signIn(page, { expires_at: Math.floor(T0 / 1000) - 60 });
    await run(page, 'setLinked(true); window.out = "pending"; refreshSession().then((o) => { window.out = o; }); 0');
    await until(() => sent(page, REFRESH_PATH).length === 1);
    await page.clock.runFor(14000);
    assert.equal(await page.textContent('#connText'), 'Connected', name + ': within a ping period');
    await page.clock.runFor(1000);
    assert.equal(await page.textContent('#connText'), 'Can’t reach Corvane', name + ': past a ping period');
    // Two minutes of pings, watchdog checks and syncs: the token is not sent again.
    for (let i = 0; i < 8; i++) { await page.clock.runFor(15000); await settle(page); }
    assert.equal(sent(page, REFRESH_PATH).length, 1, name);
    assert.equal(await page.textContent('#connText'), 'Sign in again', name + ': the way out is told');
    if (meanwhile === 'again') {
      await run(page, `session = null; needsReauth = false; setLinked(null); newSignInEpoch();
        newSignInEpoch(); session = { access_token: 'at-hand', refresh_token: 'rt-hand', expires_at: null, user: { id: 'u-1' } }; needsReauth = false; pingBackend()`);
      await page.waitForFunction(() => document.getElementById('connText').textContent === 'Connected');
    }
    if (meanwhile !== 'never') release();
    if (outcome) await page.waitForFunction((o) => window.out === o, outcome);
    await settle(page);
    if (meanwhile !== 'again') await run(page, 'pingBackend()');
    await settle(page);
    assert.equal(await page.textContent('#connText'), outcome === 'ok' ? 'Connected' : pillAfter, name);
    if (meanwhile === 'again') assert.equal(await run(page, 'session.access_token'), 'at-hand', name + ': the late answer is not the new sign-in\'s');
    await page.context().close();
  }
});
