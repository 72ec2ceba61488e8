// Backend access over real HTTP: the page against the dev backend (token refresh with rotation,
// the link ping, error reports and the device headers as the server receives them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, startDevserver, proxyTo, run, until, SETTINGS, DEVSERVER_EXE } from './harness.mjs';

const PASSWORD = 'page-test-password';
const dev = await startDevserver(['--seed', '--quiet', '--demo-password', PASSWORD, '--anon-key', SETTINGS.SUPABASE_ANON_KEY]);
const skip = dev ? false : `dev backend not built (${DEVSERVER_EXE})`;

let suite;
before(async () => { if (dev) suite = await startSuite(); });
after(async () => { if (suite) await suite.close(); if (dev) await dev.stop(); });

async function call(method, path, body) {
  const res = await fetch(dev.url + path, {
    method,
    headers: { 'Content-Type': 'application/json', apikey: SETTINGS.SUPABASE_ANON_KEY },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, json: text ? JSON.parse(text) : null };
}

async function signedInPage(bridge = {}) {
  const login = await call('POST', '/api/desktop/login', { tag: 'demo', password: PASSWORD });
  assert.equal(login.status, 200, JSON.stringify(login.json));
  const page = await suite.open({
    backend: proxyTo(dev.url),
    bridge: Object.assign({ answers: { save_refresh_token: null, device_info: { arch: 'x86_64', name: 'Büro-PC', os: 'linux' } } }, bridge),
  });
  await page.clock.runFor(0);   // start-up asks for device_info one turn later
  await page.waitForFunction(() => DEVICE.os !== '');
  await page.evaluate((s) => {
    session = { access_token: s.access_token, refresh_token: s.refresh_token, expires_at: s.expires_at, user: s.user };
  }, login.json);
  await call('DELETE', '/__test/requests');
  await call('DELETE', '/__test/faults');
  return { page, login: login.json };
}

test('refresh against the server: rotation, the new token in use, the old one spent', { skip }, async () => {
  const { page, login } = await signedInPage();
  assert.equal(await run(page, 'refreshSession()'), 'ok');
  const s = await run(page, 'session');
  assert.notEqual(s.refresh_token, login.refresh_token);
  assert.ok(await run(page, 'tokenExpiryMs()') > Date.now());
  assert.deepEqual(await run(page, '__bridge.calls.filter((c) => c.cmd === "save_refresh_token").map((c) => c.args.token)'), [s.refresh_token]);
  await run(page, 'pingBackend()');
  assert.equal(await run(page, 'linked'), true);
  const log = (await call('GET', '/__test/requests')).json;
  const ping = log.find((r) => r.path === '/rest/v1/profiles');
  assert.equal(ping.headers.authorization, 'Bearer ' + s.access_token);
  assert.equal(ping.headers['x-corvane-device'], await run(page, 'DEVICE.id'));
  assert.equal(ping.headers['x-corvane-app'], 'tracker 0.4.3');
  // (the server's request log shows header values decoded)
  assert.equal(decodeURIComponent(ping.headers['x-corvane-device-name']), 'Büro-PC');
  assert.equal(ping.headers['x-corvane-os'], 'linux x86_64');

  // The token that was traded in no longer refreshes: the sign-in is dead.
  await run(page, `session.refresh_token = ${JSON.stringify(login.refresh_token)}`);
  assert.equal(await run(page, 'ensureFreshToken(99999)'), false);
  assert.equal(await run(page, 'needsReauth'), true);
  await page.context().close();
});

test('ping with an expired access token refreshes and repeats', { skip }, async () => {
  const { page } = await signedInPage();
  await call('POST', '/__test/tokens', { expire_now: true });
  await run(page, 'pingBackend()');
  assert.equal(await run(page, 'linked'), true);
  const paths = (await call('GET', '/__test/requests')).json.map((r) => r.path);
  assert.deepEqual(paths, ['/rest/v1/profiles', '/auth/v1/token', '/rest/v1/profiles']);
  await page.context().close();
});

test('passing server failures retry; a revoked refresh token is dead', { skip }, async () => {
  const { page } = await signedInPage();
  for (const status of [500, 429, 403]) {
    await call('POST', '/__test/faults', { prefix: '/auth/v1/token', status });
    assert.equal(await run(page, 'refreshSession()'), 'retry', String(status));
  }
  await call('POST', '/__test/faults', { prefix: '/auth/v1/token', drop: true });
  assert.equal(await run(page, 'refreshSession()'), 'retry', 'lost connection');
  assert.equal(await run(page, 'refreshSession()'), 'ok', 'the token survived the failures');
  await call('POST', '/__test/tokens', { revoke_refresh: true });
  assert.equal(await run(page, 'refreshSession()'), 'dead');
  await page.context().close();
});

test('error reports reach the server, signed in or not', { skip }, async () => {
  const { page, login } = await signedInPage();
  await run(page, 'rep("report while signed in", "at x")');
  await run(page, 'session = null; rep("report while signed out")');
  const reports = () => page.backendRequests.filter((r) => r.url.endsWith('/rest/v1/rpc/report_error'));
  await until(() => reports().length === 2 && reports().every((r) => r.status !== undefined));
  assert.deepEqual(reports().map((r) => JSON.parse(r.body).p_message), ['report while signed in', 'report while signed out']);
  for (const r of reports()) assert.ok(r.status >= 200 && r.status < 300, `accepted: ${r.status}`);
  const seenByServer = (await call('GET', '/__test/requests')).json.filter((r) => r.path === '/rest/v1/rpc/report_error');
  // The two reports travel side by side: the server may take either first.
  assert.deepEqual(seenByServer.map((r) => r.headers.authorization).sort(), ['Bearer ' + login.access_token, 'Bearer ' + SETTINGS.SUPABASE_ANON_KEY].sort());
  await page.context().close();
});
