// Sign-in, the automatic sign-in at start (online, refused, offline) and sign-out, in Chromium
// against a scripted backend and against the dev backend.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, until, proxyTo, startDevserver, BACKEND, corsHeaders } from './harness.mjs';
import { settle } from './tracking.mjs';

const DEMO_PASSWORD = 'demo-pass-4821';
const CANT_REACH = 'Can’t reach Corvane. Check your internet connection and try again.';
const USER = { id: 'u-1', email: 'ada@example.test' };

// The dev backend with its demo data and a known password for the demo member.
async function startSeededDevserver() {
  const dev = await startDevserver(['--seed', '--quiet', '--demo-password', DEMO_PASSWORD]);
  if (!dev) throw new Error('dev backend missing: build the target corvane-devserver');
  return dev;
}

async function login(url, tag, password) {
  const res = await fetch(url + '/api/desktop/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ tag, password }),
  });
  return res.json();
}

const screenOn = (page) => run(page, `document.querySelector('.screen.on').id`);
const waitScreen = (page, id) => page.waitForFunction((s) => document.querySelector('.screen.on').id === s, id);
const bridgeCalls = (page, cmd) => page.evaluate((c) => window.__bridge.calls.filter((x) => x.cmd === c), cmd);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const json = (status, body) => ({ status, json: body });

// The dev backend behind the proxy, with the answer to the first token refresh held back: the
// backend completes that refresh (and rotates the token) at once, the page gets the answer only
// when the test calls release().
function heldRefreshProxy(url) {
  const pass = proxyTo(url);
  let release;
  const gate = new Promise((r) => { release = r; });
  const handler = async (rec, route) => {
    if (!rec.url.includes('/auth/v1/token') || handler.held) return pass(rec, route);
    handler.held = rec;
    const res = await route.fetch({ url: url + rec.url.slice(BACKEND.length), postData: route.request().postDataBuffer() });
    rec.status = res.status();
    await gate;
    // A page that gave up on the request makes this fail: nothing reaches it then.
    await route.fulfill({ response: res, headers: Object.assign({}, res.headers(), corsHeaders()) }).catch(() => {});
    return 'handled';
  };
  handler.release = release;
  return handler;
}

// The automatic sign-in runs once per page start: start-up calls it; this waits until it has
// asked the keychain for the stored token.
async function autoLogin(page) {
  await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'load_refresh_token'));
}

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

describe('sign-in form', () => {
  const cases = [
    { name: 'a tag of spaces only counts as empty', tag: '   ', pw: 'secret', err: 'Enter your tag and password.', sends: false },
    { name: 'an empty password', tag: 'ada', pw: '', err: 'Enter your tag and password.', sends: false },
    { name: 'refused with the answer\'s own text', tag: 'ada', pw: 'x', answer: json(200, { ok: false, error: 'Account locked.' }), err: 'Account locked.', sends: true },
    { name: 'a 2xx answer without ok', tag: 'ada', pw: 'x', answer: json(200, { access_token: 'a' }), err: 'Incorrect tag or password.', sends: true },
    { name: 'status 500 with an unreadable body', tag: 'ada', pw: 'x', answer: { status: 500, body: '<html>oops' }, err: 'Incorrect tag or password.', sends: true },
    { name: 'no network', tag: 'ada', pw: 'x', answer: 'abort', err: CANT_REACH, sends: true },
  ];
  // One page for these cases: each puts its backend answer in place and clears what the one
  // before left (the error line, the requests seen).
  let formPage;
  let answer;
  after(async () => { if (formPage) await formPage.context().close(); });
  for (const c of cases) {
    test(c.name, async () => {
      if (!formPage) formPage = await suite.open({ backend: (rec) => (rec.url.endsWith('/api/desktop/login') ? answer : 'abort') });
      const page = formPage;
      answer = c.answer;
      await run(page, `setLoginError(''); session = null`);
      page.backendRequests.length = 0;
      await page.fill('#tag', c.tag);
      await page.fill('#pw', c.pw);
      await page.click('#loginBtn');
      await page.waitForFunction((e) => document.getElementById('loginErr').textContent === e, c.err);
      assert.equal(await screenOn(page), 's-login');
      assert.equal(await run(page, 'session'), null);
      const logins = page.backendRequests.filter((r) => r.url.endsWith('/api/desktop/login'));
      assert.equal(logins.length, c.sends ? 1 : 0);
      assert.equal(await run(page, `document.getElementById('loginBtn').disabled`), false);
      assert.match(await text(page, 'loginBtn'), /Sign in/);
      assert.equal(await page.inputValue('#pw'), c.pw, 'a failed sign-in keeps the entered password');
      assert.deepEqual(await bridgeCalls(page, 'save_refresh_token'), []);
    });
  }

  test('the tag is trimmed, the password sent as typed, and no backend credentials go to the website', async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    const page = await suite.open({
      backend: async (rec) => (rec.url.endsWith('/api/desktop/login') ? (await held, json(401, { ok: false })) : 'abort'),
    });
    await page.fill('#tag', '  ada  ');
    await page.fill('#pw', ' pass word ');
    await page.press('#pw', 'Enter');
    await page.waitForFunction(() => document.getElementById('loginBtn').textContent === 'Checking…');
    assert.equal(await run(page, `document.getElementById('loginBtn').disabled`), true);
    // While the request runs the form cannot be sent again.
    await page.press('#pw', 'Enter');
    await run(page, 'signIn()');
    release();
    await page.waitForFunction(() => document.getElementById('loginErr').textContent !== '');
    const logins = page.backendRequests.filter((r) => r.url.endsWith('/api/desktop/login'));
    assert.equal(logins.length, 1);
    assert.deepEqual(JSON.parse(logins[0].body), { tag: 'ada', password: ' pass word ' });
    const headers = logins[0].headers;
    assert.equal(headers['content-type'], 'application/json');
    for (const h of ['authorization', 'apikey']) assert.equal(headers[h], undefined, h);
    assert.equal(await text(page, 'loginErr'), 'Incorrect tag or password.');
    await page.context().close();
  });
});

describe('a backend that never answers', () => {
  test('the sign-in form gives up after 20 s with the unreachable message, and can be sent again', async () => {
    let answer = 'hang';
    const page = await suite.open({ backend: (rec) => (rec.url.endsWith('/api/desktop/login') ? answer : 'abort') });
    await page.fill('#tag', 'ada');
    await page.fill('#pw', 'secret');
    await page.click('#loginBtn');
    await page.waitForFunction(() => document.getElementById('loginBtn').textContent === 'Checking…');
    await until(() => page.backendRequests.some((r) => r.url.endsWith('/api/desktop/login')));
    await page.clock.runFor(19000);
    assert.equal(await text(page, 'loginBtn'), 'Checking…');
    await page.clock.runFor(1000);
    await page.waitForFunction((e) => document.getElementById('loginErr').textContent === e, CANT_REACH);
    assert.equal(await run(page, `document.getElementById('loginBtn').disabled`), false);
    assert.match(await text(page, 'loginBtn'), /Sign in/);
    // The member tries again, and this time an answer comes.
    answer = json(200, { ok: false, error: 'Account locked.' });
    await page.click('#loginBtn');
    await page.waitForFunction(() => document.getElementById('loginErr').textContent === 'Account locked.');
    await page.context().close();
  });

  test('the automatic sign-in takes a token request without an answer for 20 s as an offline start', async () => {
    const page = await suite.open({
      backend: (rec) => (rec.url.includes('/auth/v1/token') ? 'hang' : 'abort'),
      bridge: { answers: { load_refresh_token: 'ref-1' } },
      storage: { corvane_last_user: JSON.stringify(USER), corvane_device_id: 'cdev-1', 'corvane_consent_u-1_cdev-1': '1.0' },
    });
    await autoLogin(page);
    await until(() => page.backendRequests.some((r) => r.url.includes('/auth/v1/token')));
    await page.clock.runFor(20000);
    await waitScreen(page, 's-workspaces');
    assert.equal(await run(page, 'session.access_token'), null);
    // Slow is not offline: the backend is there, its answer is late.
    assert.equal(await text(page, 'connText'), 'Can’t reach Corvane');
    await page.context().close();
  });
});

describe('against the dev backend', () => {
  let dev;
  before(async () => { dev = await startSeededDevserver(); });
  after(async () => { await dev.stop(); });

  const bridge = () => ({ answers: { save_refresh_token: null, clear_refresh_token: null, device_info: { name: 'desk', os: 'linux', arch: 'x86_64' } } });

  test('the demo member signs in with typed keys, is remembered, and the token is kept', async () => {
    const page = await suite.open({ backend: proxyTo(dev.url), bridge: bridge() });
    await page.click('#tag');
    await page.keyboard.type('demo');
    await page.click('#pw');
    await page.keyboard.type('wrong-password');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('loginErr').textContent === 'Incorrect tag or password.');
    assert.equal(await run(page, 'session'), null);

    await page.fill('#pw', '');
    await page.click('#pw');
    await page.keyboard.type(DEMO_PASSWORD);
    await page.click('#eyeBtn');           // shown in clear text while typing
    await page.click('#loginBtn');
    await waitScreen(page, 's-consent');   // a fresh backend holds no agreement yet
    assert.equal(await text(page, 'loginErr'), '');
    // The password leaves the form, hidden again, for whoever sits down next.
    assert.deepEqual(await page.evaluate(() => [document.getElementById('pw').value, document.getElementById('pw').type,
      document.getElementById('eyeBtn').getAttribute('aria-label')]), ['', 'password', 'Show password']);
    assert.match(await text(page, 'loginBtn'), /Sign in/);
    const sess = await run(page, 'session');
    assert.ok(sess.access_token && sess.refresh_token);
    assert.deepEqual(await bridgeCalls(page, 'save_refresh_token'), [{ cmd: 'save_refresh_token', args: { token: sess.refresh_token } }]);
    const last = JSON.parse(await run(page, `localStorage.getItem('corvane_last_user')`));
    assert.deepEqual(last, { id: sess.user.id, email: 'demo@corvane.test' });
    await page.context().close();
  });

  test('automatic sign-in trades the stored token and saves the rotated one; a refused token is cleared', async () => {
    const first = await login(dev.url, 'demo', DEMO_PASSWORD);
    assert.equal(first.ok, true);
    const b = bridge();
    b.answers.load_refresh_token = first.refresh_token;
    const page = await suite.open({ backend: proxyTo(dev.url), bridge: b });
    await autoLogin(page);
    await waitScreen(page, 's-consent');
    const saved = await bridgeCalls(page, 'save_refresh_token');
    assert.equal(saved.length, 1);
    assert.notEqual(saved[0].args.token, first.refresh_token);
    assert.equal(await run(page, 'session.refresh_token'), saved[0].args.token);
    assert.deepEqual(await bridgeCalls(page, 'clear_refresh_token'), []);
    await page.context().close();

    // The old token was rotated away: the next start is refused and forgets it.
    const again = await suite.open({ backend: proxyTo(dev.url), bridge: b });
    await autoLogin(again);
    await again.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'clear_refresh_token'));
    assert.equal(await screenOn(again), 's-login');
    assert.equal(await run(again, 'session'), null);
    assert.equal(await text(again, 'loginErr'), '');
    await again.context().close();
  });

  test('a token refresh answered after the 20 s limit: its tokens are taken and the spent token is never sent again', async () => {
    // [name, whether a member can start offline, the screen while the answer is held, the screen
    // once it has come]
    const cases = [
      ['a member to start offline with', true, 's-workspaces', 's-workspaces'],
      ['no member to start offline with', false, 's-login', 's-consent'],
    ];
    for (const [name, lastUser, waiting, landed] of cases) {
      const first = await login(dev.url, 'demo', DEMO_PASSWORD);
      const uid = first.user.id;
      const b = bridge();
      b.answers.load_refresh_token = first.refresh_token;
      const storage = lastUser ? { corvane_last_user: JSON.stringify({ id: uid, email: first.user.email }),
        corvane_device_id: 'cdev-1', [`corvane_consent_${uid}_cdev-1`]: '1' } : undefined;
      const backend = heldRefreshProxy(dev.url);
      const page = await suite.open({ backend, bridge: b, storage });
      const tokenRequests = () => page.backendRequests.filter((r) => r.url.includes('/auth/v1/token')).length;
      await autoLogin(page);
      // The backend has completed the refresh; its answer is on the way.
      await until(() => backend.held && backend.held.status);
      await page.clock.runFor(20000);
      await waitScreen(page, waiting);
      if (lastUser) assert.equal(await text(page, 'connText'), 'Can’t reach Corvane', name);
      // A minute of pings, token checks and syncs that all want a refresh meanwhile.
      for (let i = 0; i < 4; i++) { await page.clock.runFor(15000); await settle(page); }
      assert.equal(tokenRequests(), 1, name + ': the spent token is not sent while its refresh may still complete');

      backend.release();
      await waitScreen(page, landed);
      await page.waitForFunction(() => document.getElementById('connText').textContent === 'Connected');
      const saved = (await bridgeCalls(page, 'save_refresh_token')).map((c) => c.args.token);
      assert.equal(saved.length, 1, name);
      assert.notEqual(saved[0], first.refresh_token, name);
      assert.equal(await run(page, 'session.refresh_token'), saved[0], name);
      assert.equal(await run(page, 'needsReauth'), false, name);
      // The token taken is alive: the next refresh trades it.
      assert.equal(await run(page, 'refreshSession()'), 'ok', name);
      assert.equal(tokenRequests(), 2, name);
      await page.context().close();
    }
  });

  test('signing in after a sign-out that followed a dead sign-in shows the normal pill', async () => {
    const page = await suite.open({ backend: proxyTo(dev.url), bridge: bridge() });
    await page.fill('#tag', 'demo');
    await page.fill('#pw', DEMO_PASSWORD);
    await page.click('#loginBtn');
    await waitScreen(page, 's-consent');
    await run(page, 'handleDeadSession()');
    assert.equal(await text(page, 'connText'), 'Sign in again');
    await run(page, 'signOut()');
    await waitScreen(page, 's-login');
    assert.equal(await run(page, 'needsReauth'), false);
    assert.equal(await run(page, 'linked'), null);
    assert.equal(await run(page, 'activeGuide'), null);
    await page.fill('#pw', DEMO_PASSWORD);
    await page.click('#loginBtn');
    await waitScreen(page, 's-consent');
    await page.waitForFunction(() => document.getElementById('connText').textContent === 'Connected');
    await page.context().close();
  });
});

describe('automatic sign-in at start', () => {
  const tokenAnswer = { access_token: 'acc-2', refresh_token: 'ref-2', expires_at: 4102444800, user: USER };
  const cases = [
    { name: 'no stored token: no request, nothing shown', stored: null, requests: 0, cleared: false },
    { name: 'the keychain read fails', storedFails: 'keychain locked', requests: 0, cleared: false },
    { name: 'a token refused with 401 is removed', stored: 'ref-1', answer: json(401, { error: 'invalid_grant' }), requests: 1, cleared: true },
    { name: 'a token refused with 400 is removed', stored: 'ref-1', answer: json(400, {}), requests: 1, cleared: true },
    { name: 'a 503 keeps the token for the next start', stored: 'ref-1', answer: { status: 503, body: 'busy' }, requests: 1, cleared: false },
    { name: 'a 2xx answer without an access token keeps it', stored: 'ref-1', answer: json(200, { refresh_token: 'x' }), requests: 1, cleared: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const bridge = { answers: { clear_refresh_token: null, save_refresh_token: null } };
      if (c.storedFails) bridge.failures = { load_refresh_token: c.storedFails };
      else bridge.answers.load_refresh_token = c.stored;
      const page = await suite.open({ bridge, backend: (rec) => (rec.url.includes('/auth/v1/token') ? c.answer : 'abort') });
      await autoLogin(page);
      // Done once the token requests went out and a refused token was cleared.
      await until(() => page.backendRequests.filter((r) => r.url.includes('/auth/v1/token') && r.answered).length >= c.requests);
      if (c.cleared) await page.waitForFunction(() => window.__bridge.calls.some((x) => x.cmd === 'clear_refresh_token'));
      await settle(page);
      const tokenReqs = page.backendRequests.filter((r) => r.url.includes('/auth/v1/token'));
      assert.equal(tokenReqs.length, c.requests);
      if (c.requests) {
        assert.ok(tokenReqs[0].url.endsWith('/auth/v1/token?grant_type=refresh_token'));
        assert.deepEqual(JSON.parse(tokenReqs[0].body), { refresh_token: 'ref-1' });
        assert.equal(tokenReqs[0].headers.authorization, 'Bearer ' + tokenReqs[0].headers.apikey);
      }
      assert.equal((await bridgeCalls(page, 'clear_refresh_token')).length, c.cleared ? 1 : 0);
      assert.equal(await screenOn(page), 's-login');
      assert.equal(await run(page, 'session'), null);
      assert.equal(await text(page, 'loginErr'), '');
      await page.context().close();
    });
  }

  test('a good answer signs in and goes through the consent routing', async () => {
    const page = await suite.open({
      bridge: { answers: { load_refresh_token: 'ref-1', save_refresh_token: null } },
      backend: (rec) => {
        if (rec.url.includes('/auth/v1/token')) return json(200, tokenAnswer);
        if (rec.url.includes('/rest/v1/consent_documents')) return json(200, [{ id: 'g', version: '3', content: '<p>x</p>', content_hash: 'h' }]);
        if (rec.url.includes('/rest/v1/tracking_consents')) return json(200, []);
        return json(200, []);
      },
    });
    await autoLogin(page);
    await waitScreen(page, 's-consent');
    assert.equal(await run(page, 'session.access_token'), 'acc-2');
    assert.deepEqual((await bridgeCalls(page, 'save_refresh_token')).map((c) => c.args), [{ token: 'ref-2' }]);
    await page.context().close();
  });

  describe('offline start', () => {
    const lastUser = JSON.stringify(USER);
    const ws = [{ id: 'w1', name: 'Cached Studio', icon: '🎨', logo_url: null, role: 'owner', seat: true, timezone: 'UTC+02:00', week_start_day: 1 }];

    test('with a last user and an agreement recorded here: the cached list and the offline toast', async () => {
      const page = await suite.open({
        bridge: { answers: { load_refresh_token: 'ref-1' } },
        storage: {
          corvane_last_user: lastUser,
          corvane_device_id: 'cdev-1',
          'corvane_consent_u-1_cdev-1': '1.0',
          'corvane_ws_u-1': JSON.stringify(ws),
        },
      });
      await autoLogin(page);
      await waitScreen(page, 's-workspaces');
      await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Offline — your time'));
      assert.equal(await text(page, 'toast'), 'Offline — your time is saved on this computer and syncs later.');
      const sess = await run(page, 'session');
      assert.equal(sess.access_token, null);
      assert.equal(sess.refresh_token, 'ref-1');
      assert.deepEqual(sess.user, USER);
      assert.equal(await run(page, 'online'), false);
      assert.equal(await text(page, 'connText'), 'Offline');
      assert.match(await text(page, 'wsList'), /Cached Studio/);
      assert.deepEqual(await bridgeCalls(page, 'clear_refresh_token'), []);
      // No lookup of the agreement is possible, so none is tried, now or when a ping succeeds.
      assert.equal(page.backendRequests.filter((r) => r.url.includes('tracking_consents')).length, 0);
      await page.context().close();
    });

    test('the backend answering again: the link comes back by itself and what the start missed is loaded', async () => {
      let up = false;
      const rows = {
        '/rest/v1/profiles?select=id&limit=1': [{ id: 'u-1' }],
        '/rest/v1/profiles?id=eq.u-1': [{ tag: 'ada', name: 'Ada', family: 'Lovelace', color: null, photo_url: null }],
        '/rest/v1/workspaces?owner_id=eq.u-1': [{ id: 'w1', name: 'Fresh Studio', emoji: null, logo_url: null, timezone: null, week_start_day: 1 }],
        '/rest/v1/rpc/is_free_mode': false,
      };
      const page = await suite.open({
        bridge: { answers: { load_refresh_token: 'ref-1', save_refresh_token: null } },
        storage: {
          corvane_last_user: lastUser,
          corvane_device_id: 'cdev-1',
          'corvane_consent_u-1_cdev-1': '1.0',
          'corvane_ws_u-1': JSON.stringify(ws),
        },
        backend: (rec) => {
          if (!up) return 'abort';
          const path = rec.url.slice(rec.url.indexOf('/', 8));
          if (path.startsWith('/auth/v1/token')) return json(200, { access_token: 'acc-2', refresh_token: 'ref-2', expires_in: 3600, user: USER });
          const key = Object.keys(rows).find((k) => path.startsWith(k));
          return json(200, key ? rows[key] : []);
        },
      });
      await autoLogin(page);
      await waitScreen(page, 's-workspaces');
      assert.equal(await text(page, 'connText'), 'Offline');
      // The screen shows before the cached list is painted into it.
      await page.waitForFunction(() => /Cached Studio/.test(document.getElementById('wsList').textContent));
      // The start's requests have had their failures first: the next ping joins a token refresh
      // still in flight, and when that one fails only a later ping checks the link again.
      await until(() => page.backendRequests.every((r) => r.answered));
      await settle(page);
      // The backend answers again, with nothing waiting to sync: within the next ping's period
      // the pill, the greeting and the list come back without a click.
      up = true;
      await page.clock.runFor(15000);
      await page.waitForFunction(() => document.getElementById('connText').textContent === 'Connected');
      assert.equal(await run(page, 'online'), true);
      assert.equal(await run(page, `document.getElementById('offlineNote').style.display`), 'none');
      assert.equal(await run(page, 'session.access_token'), 'acc-2');
      await page.waitForFunction(() => document.getElementById('hello').textContent === 'Hi Ada');
      await page.waitForFunction(() => /Fresh Studio/.test(document.getElementById('wsList').textContent));
      assert.equal(page.backendRequests.filter((r) => r.url.includes('tracking_consents')).length, 0);
      await page.context().close();
    });

    test('with a last user but no agreement recorded here: the sign-in screen, the session kept in memory', async () => {
      const page = await suite.open({
        bridge: { answers: { load_refresh_token: 'ref-1' } },
        storage: { corvane_last_user: lastUser, corvane_device_id: 'cdev-1' },
      });
      await autoLogin(page);
      await page.waitForFunction(() => session !== null);
      await settle(page);
      assert.equal(await screenOn(page), 's-login');
      assert.equal(await run(page, 'session.user.id'), 'u-1');
      assert.equal(await run(page, 'session.access_token'), null);
      assert.deepEqual(await bridgeCalls(page, 'clear_refresh_token'), []);
      await page.context().close();
    });

    for (const [name, stored] of [['without a last user', null], ['with an unreadable last user', '{not json'], ['with a last user lacking an id', '{"email":"a@b"}']]) {
      test(name + ': the sign-in screen, the token kept', async () => {
        const storage = stored ? { corvane_last_user: stored } : undefined;
        const page = await suite.open({ bridge: { answers: { load_refresh_token: 'ref-1' } }, storage });
        await autoLogin(page);
        // The token request cannot reach the backend: the start ends there.
        await until(() => page.backendRequests.some((r) => r.url.includes('/auth/v1/token') && r.answered));
        await settle(page);
        assert.equal(await screenOn(page), 's-login');
        assert.equal(await run(page, 'session'), null);
        assert.deepEqual(await bridgeCalls(page, 'clear_refresh_token'), []);
        await page.context().close();
      });
    }
  });
});

describe('sign-out', () => {
  // A signed-in page on the workspace list, with the engine's pieces replaced by recorders.
  async function signedInPage(opts = {}) {
    const page = await suite.open({
      bridge: { answers: { clear_refresh_token: null }, failures: opts.clearFails ? { clear_refresh_token: 'keychain locked' } : {} },
      storage: { corvane_last_user: JSON.stringify(USER), 'corvane_consent_u-1_d': '1' },
    });
    await run(page, `
      window.__log = [];
      window.__asked = [];
      session = { access_token: 'acc', refresh_token: 'ref', expires_at: null, user: { id: 'u-1', email: 'a@b' } };
      activeGuide = { version: '1' };
      linked = true;
      show('s-workspaces');
      const realAsk = askModal;
      askModal = (title, html, ok, danger) => { window.__asked.push({ title, html, ok }); return realAsk(title, html, ok, danger); };
      window.__stop = null;
      stopTracking = (quiet) => { window.__log.push('stop:' + quiet); running = false;
        return new Promise((r) => { window.__stop = () => { window.__log.push('stop-sync-done'); r(); }; }); };
      syncAll = () => { window.__log.push('syncAll'); return ${opts.syncHangs ? 'new Promise(() => {})' : 'Promise.resolve()'}; };
      running = ${!!opts.running};
      trackWs = ${opts.running ? `{ id: 'w1', name: 'R&D <Lab>' }` : 'null'};
      pendingBlocks.length = 0;
      for (const b of ${JSON.stringify(opts.blocks || [])}) pendingBlocks.push(b);
    `);
    return page;
  }
  const signedOut = (page) => page.waitForFunction(() => document.querySelector('.screen.on').id === 's-login');
  const waiting = [{ local_id: 1, synced: false }, { local_id: 2, synced: true }, { local_id: 3, synced: false }, { local_id: 4, synced: false }];

  test('blocks waiting while tracking: one question naming them and the stop, then stop, wait for its sync, clear and show sign-in', async () => {
    const page = await signedInPage({ running: true, blocks: waiting });
    // The sign-in is dead (the blocks wait for it): signing out still stops tracking, and says so.
    await run(page, `needsReauth = true; toggleMenu(); signOut(); 0`);
    await page.waitForFunction(() => !document.getElementById('ask').hidden);
    assert.equal(await run(page, `document.getElementById('menu').hidden`), true);
    const asked = await run(page, 'window.__asked');
    assert.equal(asked.length, 1);
    assert.equal(asked[0].title, 'Sign out?');
    assert.equal(asked[0].ok, 'Stop and sign out');
    assert.equal(asked[0].html, '3 block(s) of your time haven’t uploaded yet. They stay safely on this computer and upload the next time you sign in here.' +
      ' Signing out also stops tracking in <b>R&amp;D &lt;Lab&gt;</b>.');
    await page.click('#askOk');
    await page.waitForFunction(() => window.__stop !== null);
    // Until the stop's own sync has ended, nothing is forgotten.
    await settle(page);
    assert.deepEqual(await run(page, 'window.__log'), ['stop:undefined']);
    assert.notEqual(await run(page, 'session'), null);
    await run(page, 'window.__stop()');
    await signedOut(page);
    assert.deepEqual(await run(page, 'window.__log'), ['stop:undefined', 'stop-sync-done', 'syncAll']);
    assert.equal((await run(page, 'window.__asked')).length, 1);
    assert.equal(await run(page, 'session'), null);
    assert.equal(await run(page, 'activeGuide'), null);
    assert.equal(await run(page, 'linked'), null);
    assert.equal((await bridgeCalls(page, 'clear_refresh_token')).length, 1);
    assert.equal(await run(page, `document.getElementById('connPill').hidden`), true);
    // What is stored on this computer stays.
    assert.equal(await run(page, `localStorage.getItem('corvane_last_user')`), JSON.stringify(USER));
    assert.equal(await run(page, `localStorage.getItem('corvane_consent_u-1_d')`), '1');
    assert.equal(await run(page, 'pendingBlocks.length'), 4);
    await page.context().close();
  });

  test('tracking with nothing waiting asks to stop, with the name escaped', async () => {
    const page = await signedInPage({ running: true });
    await run(page, 'signOut(); 0');
    await page.waitForFunction(() => !document.getElementById('ask').hidden);
    const asked = await run(page, 'window.__asked');
    assert.deepEqual(asked, [{ title: 'Sign out?', html: 'This stops tracking in <b>R&amp;D &lt;Lab&gt;</b>.', ok: 'Stop and sign out' }]);
    assert.equal(await text(page, 'askText'), 'This stops tracking in R&D <Lab>.');
    await page.click('#askOk');
    await page.waitForFunction(() => window.__stop !== null);
    await run(page, 'window.__stop()');
    await signedOut(page);
    await page.context().close();
  });

  for (const [name, opts] of [['waiting blocks', { blocks: waiting }], ['tracking', { running: true }]]) {
    test(`cancelling the question (${name}) changes nothing`, async () => {
      const page = await signedInPage(opts);
      await run(page, 'signOut(); 0');
      await page.waitForFunction(() => !document.getElementById('ask').hidden);
      // Not tracking, the question about waiting blocks says nothing of a stop.
      if (!opts.running) assert.equal((await run(page, 'window.__asked'))[0].ok, 'Sign out');
      await page.click('#askNo');
      await settle(page);
      assert.equal(await screenOn(page), 's-workspaces');
      assert.equal(await run(page, 'session.access_token'), 'acc');
      assert.equal(await run(page, 'running'), !!opts.running);
      assert.deepEqual(await run(page, 'window.__log'), []);
      assert.deepEqual(await bridgeCalls(page, 'clear_refresh_token'), []);
      await page.context().close();
    });
  }

  test('nothing waiting and nothing tracked: no question; a failing keychain does not stop the sign-out', async () => {
    const page = await signedInPage({ blocks: [{ local_id: 9, synced: true }], clearFails: true });
    await run(page, `setLoginError('old error'); signOut(); 0`);
    await signedOut(page);
    assert.deepEqual(await run(page, 'window.__asked'), []);
    assert.deepEqual(await run(page, 'window.__log'), ['syncAll']);
    assert.equal(await text(page, 'loginErr'), '');
    assert.equal(await run(page, 'session'), null);
    await page.context().close();
  });

  test('offline, a sync that never ends is waited for 3 seconds at most', async () => {
    const page = await signedInPage({ syncHangs: true });
    await run(page, 'signOut(); 0');
    await page.clock.runFor(2900);
    assert.equal(await screenOn(page), 's-workspaces');
    assert.notEqual(await run(page, 'session'), null);
    await page.clock.runFor(200);
    await signedOut(page);
    assert.equal(await run(page, 'session'), null);
    assert.equal(await run(page, `localStorage.getItem('corvane_last_user')`), JSON.stringify(USER));
    await page.context().close();
  });
});
