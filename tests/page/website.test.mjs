// Requests to the website's desktop API (sign-in, consent) carry only their own Content-Type:
// none of the device headers, no key and no bearer, also in a build where the website and the
// backend share one address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, until } from './harness.mjs';

const S = Date.UTC(2026, 0, 5, 9, 0, 0);
let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

async function sent(page, match) {
  await until(() => page.backendRequests.some(match));
  return page.backendRequests.find(match);
}

test('sign-in and consent requests carry Content-Type only; backend requests keep the device headers', async () => {
  const page = await suite.open({
    pausedAt: S,
    bridge: { answers: { device_info: { arch: 'x86_64', name: 'desk', os: 'linux' } } },
    backend: (rec) => (rec.url.includes('/api/desktop/') ? { status: 200, json: { ok: false, error: 'Not now.' } } : { status: 200, json: [] }),
  });
  // The device record asks the host for its name on a 0 ms timer.
  await page.clock.runFor(1);
  await page.waitForFunction('DEVICE.name === "desk"', null, { polling: 20, timeout: 60000 });
  const cases = [
    ['/api/desktop/login', `document.getElementById('tag').value = 'demo'; document.getElementById('pw').value = 'pw'; void signIn()`],
    ['/api/desktop/consent', `session = { access_token: 'tok', user: { id: 'u1' } }; activeGuide = { version: '1', content_hash: 'h' }; void afterConsent()`],
  ];
  for (const [path, act] of cases) {
    await run(page, act);
    const req = await sent(page, (r) => r.url.endsWith(path));
    const extra = Object.keys(req.headers).filter((k) => k.startsWith('x-corvane') || ['apikey', 'authorization', 'prefer'].includes(k));
    assert.deepEqual(extra, [], path);
    assert.equal(req.headers['content-type'], 'application/json', path);
  }
  await run(page, `void fetch(SUPABASE_URL + '/rest/v1/profiles?select=id', { headers: backendHeaders(false) })`);
  const rest = await sent(page, (r) => r.url.includes('/rest/v1/profiles'));
  assert.equal(rest.headers['x-corvane-device-name'], 'desk');
  await page.context().close();
});
