// The automatic sign-in at start while its token answer is held back, and whatever the member
// does meanwhile: a sign-in by hand (as the same or another member), a sign-out, typing into the
// form. A late answer is used only by the sign-in it belongs to, never saved once another
// sign-in or a sign-out has come, never sent under another member's name; the form says that the
// stored sign-in is being tried, and no screen that opens by itself takes the keys from a member
// who is typing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, until } from './harness.mjs';
import { settle } from './tracking.mjs';

const A = { id: 'u-a', email: 'a@example.test' };
const B = { id: 'u-b', email: 'b@example.test' };
const FAR = 4102444800;
const json = (status, body) => ({ status, json: body });

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// A scripted backend: the start-up token request (stored token "ref-a") is held until
// release(answer); the website signs B in; the consent lookups find no agreement.
function heldStart() {
  let release;
  const gate = new Promise((r) => { release = r; });
  const handler = async (rec) => {
    if (rec.url.includes('/auth/v1/token')) {
      const sent = JSON.parse(rec.body).refresh_token;
      if (sent === 'ref-a') return gate;
      return json(400, { error: 'invalid_grant' });
    }
    if (rec.url.endsWith('/api/desktop/login')) {
      return json(200, { ok: true, access_token: 'acc-b', refresh_token: 'ref-b', expires_at: FAR, user: B });
    }
    if (rec.url.includes('/rest/v1/consent_documents')) return json(200, [{ id: 'g', version: '3', content: '<p>x</p>', content_hash: 'h' }]);
    return json(200, []);
  };
  handler.release = release;
  return handler;
}
const goodAnswer = (user) => json(200, { access_token: 'acc-a2', refresh_token: 'ref-a2', expires_at: FAR, user });

const screen = (page) => run(page, `document.querySelector('.screen.on').id`);
const saved = (page) => page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'save_refresh_token').map((c) => c.args.token));
const tokenAnswered = (page) => until(() => page.backendRequests.some((r) => r.url.includes('/auth/v1/token') && r.answered));

async function openHeld(storage) {
  const backend = heldStart();
  const page = await suite.open({
    backend,
    bridge: { answers: { load_refresh_token: 'ref-a', save_refresh_token: null, clear_refresh_token: null } },
    storage: Object.assign({ corvane_device_id: 'cdev-1' }, storage),
  });
  await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'load_refresh_token'));
  await until(() => page.backendRequests.some((r) => r.url.includes('/auth/v1/token')));
  return { page, backend };
}

async function signInByHand(page) {
  if (await screen(page) !== 's-login') return;
  await page.fill('#tag', 'bea');
  await page.fill('#pw', 'secret');
  await page.click('#loginBtn');
  await page.waitForFunction(() => session && session.user.id === 'u-b' && !signInBusy);
}

// Sign-out waits up to 3 s for a last sync (one that needs the held refresh waits that long).
async function signOutNow(page) {
  await page.evaluate(() => { window.__out = signOut(); });
  await settle(page);
  await page.clock.runFor(3000);
  await page.waitForFunction(() => session === null && document.querySelector('.screen.on').id === 's-login');
}

test('a late start-up answer is used only by the sign-in it belongs to', async () => {
  const lastA = { corvane_last_user: JSON.stringify(A), 'corvane_consent_u-a_cdev-1': '3' };
  const consentB = { 'corvane_consent_u-b_cdev-1': '3' };
  // [name, storage, the steps while the answer is held (each after `at` ms of the page's clock),
  //  the member the answer names, who is signed in at the end (null: nobody), the tokens saved]
  const cases = [
    ['nobody touches the form; last user A: the offline start takes the late answer', lastA, [], A, 'u-a', ['ref-a2']],
    ['no last user: B signs in and out within 20 s', {}, [[13000, 'in'], [5000, 'out']], A, null, ['ref-b']],
    ['no last user: B signs in at 13 s and out at 28 s', {}, [[13000, 'in'], [15000, 'out']], A, null, ['ref-b']],
    ['last user A: B signs in and out within 20 s', lastA, [[13000, 'in'], [5000, 'out']], A, null, ['ref-b']],
    ['last user A, B agreed here: B signs in and out within 20 s', Object.assign({}, lastA, consentB), [[13000, 'in'], [5000, 'out']], A, null, ['ref-b']],
    ['last user A: B signs in within 20 s and stays', lastA, [[13000, 'in']], A, 'u-b', ['ref-b']],
    ['last user A: the offline start as A is signed out before the answer', lastA, [[21000, 'out']], A, null, []],
    ['last user A, but the stored token is B\'s: its tokens never serve A', lastA, [], B, 'u-a', []],
  ];
  for (const [name, storage, steps, named, endsAs, tokens] of cases) {
    const { page, backend } = await openHeld(storage);
    for (const [at, what] of steps) {
      await page.clock.runFor(at);
      await settle(page);
      if (what === 'in') await signInByHand(page);
      else await signOutNow(page);
    }
    await page.clock.runFor(25000);
    await settle(page);
    backend.release(goodAnswer(named));
    await tokenAnswered(page);
    await settle(page, 10);
    assert.equal(await run(page, 'session && session.user.id'), endsAs, name);
    assert.deepEqual(await saved(page), tokens, name + ': tokens saved');
    if (endsAs === null) assert.equal(await screen(page), 's-login', name);
    // The answer's tokens serve only the member it names.
    if (endsAs) assert.equal(await run(page, 'session.access_token') === 'acc-a2', endsAs === named.id, name);
    // No request went out for one member with another member's token.
    const owner = { 'Bearer acc-a2': named.id, 'Bearer acc-b': 'u-b' };
    const mixed = page.backendRequests.filter((r) => {
      const who = owner[r.headers.authorization];
      const m = /user_id=eq\.([\w-]+)/.exec(decodeURIComponent(r.url)) || /"user_id":"([\w-]+)"/.exec(r.body || '');
      return who && m && m[1] !== who;
    });
    assert.deepEqual(mixed.map((r) => r.url), [], name);
    await page.context().close();
  }
});

test('while the stored sign-in is tried: the form says so, typing keeps the keys, the password never stays behind', async () => {
  const lastA = { corvane_last_user: JSON.stringify(A), 'corvane_consent_u-a_cdev-1': '3' };
  // [name, storage, what the member does, the answer and when (ms after start), the screen at
  //  the end, where the keys are then]
  const cases = [
    ['nobody types: the answer at 12 s opens the screen', {}, null, [12000, goodAnswer(A)], 's-consent', 'screen'],
    ['typing when the answer comes: the page waits for the pause', {}, 'type', [12000, goodAnswer(A)], 's-consent', 'screen'],
    ['typing at the 20 s offline start: it waits for the pause too', lastA, 'type', [30000, goodAnswer(A)], 's-workspaces', 'screen'],
    ['the member signs in by hand before the answer: that sign-in stands', {}, 'submit', [12000, goodAnswer(A)], 's-consent', 'screen'],
    ['the stored token is refused: the form stays, with the typed password', {}, 'type', [12000, json(400, {})], 's-login', 'pw'],
  ];
  for (const [name, storage, act, [answerAt, answer], endScreen, keys] of cases) {
    const { page, backend } = await openHeld(storage);
    assert.equal(await run(page, `document.getElementById('loginNote').textContent`), 'Signing you in with your saved sign-in…', name);
    await page.clock.runFor(5000);
    if (act) {
      await page.click('#pw');
      await page.keyboard.type('hunter');
    }
    if (act === 'submit') {
      await page.fill('#tag', 'bea');
      await page.click('#loginBtn');
      await page.waitForFunction(() => session && session.user.id === 'u-b');
    }
    const offlineStart = answerAt > 20000;
    if (offlineStart) {
      // Still typing at the limit: the offline start holds the screen until the member pauses.
      await page.clock.runFor(15000 - 300);
      await page.keyboard.type('2');
      await page.clock.runFor(300);
      await settle(page, 10);
      assert.equal(await screen(page), 's-login', name + ': not while typing');
      assert.equal(await run(page, 'document.activeElement.id'), 'pw', name);
      await page.clock.runFor(2000);
      await page.waitForFunction((s) => document.querySelector('.screen.on').id === s, endScreen);
      assert.equal(await run(page, `document.getElementById('connText').textContent`) === 'Offline', false, name + ': slow is not offline');
    }
    backend.release(answer);
    await tokenAnswered(page);
    await settle(page, 10);
    if (act === 'type' && !offlineStart && endScreen !== 's-login') {
      assert.equal(await screen(page), 's-login', name + ': the screen waits while the member types');
      assert.equal(await run(page, 'document.activeElement.id'), 'pw', name);
      await page.clock.runFor(2000);
    }
    await page.waitForFunction((s) => document.querySelector('.screen.on').id === s, endScreen);
    await settle(page, 10);
    if (act === 'submit') assert.equal(await run(page, 'session.user.id'), 'u-b', name);
    if (keys === 'pw') assert.equal(await run(page, 'document.activeElement.id'), 'pw', name);
    else assert.notEqual(await run(page, 'document.activeElement.id'), 'pw', name);
    assert.equal(await run(page, `document.getElementById('pw').value`), endScreen === 's-login' ? 'hunter' : '', name + ': the password');
    assert.equal(await run(page, `document.getElementById('loginNote').textContent`), '', name + ': the note gone');
    await page.context().close();
  }
});
