// Soak: an 8-hour session under the fake clock against the dev backend, which is unreachable
// for hours at a time and otherwise answers 500 at random. Afterwards the backend must hold
// each block exactly once, complete, with its minutes, and the session with its end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { openTracker, settle, idle, ready, value, startSeededBackend, proxy, signIn, WS } from './tracking.mjs';

const HOUR = 3600000;
const MIN = 60000;
let suite;
let dev;
before(async () => { suite = await startSuite(); dev = await startSeededBackend(); });
after(async () => { await suite.close(); await dev.stop(); });

// A small seeded generator, so a failing run can be repeated.
function prng(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 4294967296; };
}

test('an 8-hour session survives outages and random 500s: every block once, complete, with its minutes', async () => {
  // The page's clock runs 8.5 hours behind the real one, so the dev backend's tokens stay valid
  // in the page's eyes for the whole session.
  const t0 = Date.now() - 8.5 * HOUR;
  const random = prng(20261216);
  // [from, to] in page time since t0 when the backend cannot be reached.
  const outages = [[1 * HOUR, 3 * HOUR], [4.5 * HOUR, 6 * HOUR], [7.5 * HOUR, 7.7 * HOUR]];
  let pageTime = 0;
  let healthy = false;
  let failures = 0;
  const gate = (rec) => {
    if (healthy) return null;
    if (outages.some(([a, b]) => pageTime >= a && pageTime < b)) { failures++; return 'abort'; }
    if (rec.url.includes('/rest/v1/') && random() < 0.25) { failures++; return { status: 500, json: { message: 'injected' } }; }
    return null;
  };
  const page = await openTracker(suite, { pausedAt: t0, storage: { corvane_spool_reset: 'v3' },
    backend: proxy(dev.url, gate) });
  await ready(page);
  await signIn(page, await dev.login());
  // Steady input: every poll sees 1 click, 2 key presses and 3 input events more.
  await run(page, `(() => { let n = 0; Object.defineProperty(window.__host, 'input', { configurable: true,
    get() { n++; return { mouse: n, key: 2 * n, any: 3 * n }; }, set() {} }); window.__host.app = 'Editor'; })()`);
  await run(page, 'startTracking()');
  await settle(page);
  const sid = await value(page, 'sessionId');

  // Up to the last second before 8 hours: 48 blocks, the last with 599 s, the others full.
  const end = 8 * HOUR - 1000;
  for (pageTime = 0; pageTime < end;) {
    const step = Math.min(MIN, end - pageTime);
    await page.clock.runFor(step);
    pageTime += step;
    await settle(page, 2);
  }
  const stopped = await page.evaluate(() => { stopTracking(true); return sessionStoppedAt; });
  assert.ok(failures > 100, `the backend failed ${failures} requests`);

  // The backend is back for good: let the timers retry until nothing waits.
  healthy = true;
  await run(page, 'window.dispatchEvent(new Event("online"))');
  for (let i = 0; i < 60; i++) {
    await page.clock.runFor(8000);
    await idle(page);   // the syncs the timers started have had their answers
    const left = await value(page, 'pendingBlocks.length + pendingSessions.filter((r) => !r.synced || r.dirty).length + (sessSyncing || syncing ? 1 : 0)');
    if (left === 0) break;
  }
  assert.equal(await value(page, 'pendingBlocks.length'), 0, 'every block confirmed');
  // The record is confirmed with its end. Whether it is still held depends on the order the
  // timers sent things in: the upsert that confirms it prunes it once no block waits for it.
  const held = await value(page, 'pendingSessions.map((r) => [r.synced, r.dirty, !!r.ended_at])');
  assert.ok(held.length <= 1 && held.every(([synced, dirty, ended]) => synced && !dirty && ended), JSON.stringify(held));

  const token = (await dev.login()).access_token;
  const rows = (await dev.api('GET', '/rest/v1/activity_blocks?select=*&order=started_at.asc&session_id=eq.' + sid, undefined, token)).json;
  const spooled = await value(page, 'window.__host.rows');
  assert.equal(spooled.length, 48);
  assert.ok(spooled.every((r) => r.synced), 'every spool row marked synced');
  assert.equal(rows.length, 48);
  assert.deepEqual(rows.map((r) => r.seq), [...Array(48).keys()]);
  assert.equal(new Set(rows.map((r) => r.id)).size, 48);
  const bySeq = new Map(spooled.map((r) => [r.seq, r]));
  for (const r of rows) {
    const mine = bySeq.get(r.seq);
    assert.equal(r.is_complete, true, `block ${r.seq} complete`);
    assert.equal(r.id, mine.id);
    assert.equal(r.started_at, mine.started_at);
    assert.equal(r.duration_seconds, mine.tracked_secs, `block ${r.seq} duration`);
    assert.deepEqual(r.minutes, JSON.parse(mine.minutes), `block ${r.seq} minutes`);
    assert.equal(r.active_app, 'Editor');
  }
  assert.equal(rows[47].duration_seconds, 599);
  assert.ok(rows.slice(0, 47).every((r) => r.duration_seconds === 600));
  assert.ok(rows.every((r) => r.minutes.every((m) => m.m > 0 && m.k === 2 * m.m && m.q.every((q) => q === 1))));
  const sess = (await dev.api('GET', '/rest/v1/tracking_sessions?select=*&id=eq.' + sid, undefined, token)).json;
  assert.equal(sess.length, 1);
  assert.equal(sess[0].ended_at, stopped);
});
