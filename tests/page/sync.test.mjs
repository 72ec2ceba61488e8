// Block and session sync against the dev backend: what is sent, in which shape, what is
// retired, and what waits for the retry when the backend refuses or cannot be reached.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, until } from './harness.mjs';
import { openTracker, calls, settle, idle, runUntil, ready, value, startSeededBackend, proxy, signIn, WS, DEMO_USER, OTHER_USER } from './tracking.mjs';

let suite;
let dev;
let demo;
before(async () => { suite = await startSuite(); dev = await startSeededBackend(); demo = await dev.login(); });
after(async () => { await suite.close(); await dev.stop(); });
beforeEach(async () => { await dev.clearFaults(); });

// A page signed in as the demo member, its backend requests passing to the dev backend
// unless gate(rec) turns them away.
async function signedIn(opts = {}) {
  const page = await openTracker(suite, Object.assign({ storage: { corvane_spool_reset: 'v3' },
    backend: proxy(dev.url, (rec) => (page.gate ? page.gate(rec) : null)) }, opts));
  await ready(page);
  await signIn(page, await dev.login());
  return page;
}

const sessionRec = (id, over) => Object.assign({ id, workspace_id: WS.id, user_id: DEMO_USER,
  started_at: '2026-01-05T08:00:00.000Z', ended_at: null, focus: '', project_id: null, synced: false, dirty: true }, over);

let n = 0;
// A finished block; the same key (workspace and start) is what the backend's upsert matches on.
function blockRec(over) {
  n++;
  return Object.assign({ local_id: 'L' + n, synced: false, block_start_ms: 0, seq: 0, session_id: null, tracked_secs: 300,
    shot_at_sec: 0, gap_ms: 0, gaps: [], shot_taken: true, id: '00000000-0000-4000-8000-' + String(n).padStart(12, '0'),
    workspace_id: WS.id, user_id: DEMO_USER, started_at: new Date(Date.UTC(2026, 0, 5, 9, 0) + n * 600000).toISOString(),
    focus: 'f', project_id: null, active_app: 'Code', is_manual: false, activity_pct: 0, mouse_pct: 0, keyboard_pct: 0,
    minutes: [{ m: 1, k: 2, q: [1, 0, 0, 0] }] }, over);
}

// Holds the page's next POST to `table` at the backend door until release(); `reached` settles
// once it is there.
function holdNext(page, table) {
  let reached;
  let release;
  const out = { reached: new Promise((r) => { reached = r; }), release: () => release(null) };
  const gate = new Promise((r) => { release = r; });
  page.gate = (rec) => {
    if (rec.method !== 'POST' || !rec.url.includes('/rest/v1/' + table)) return null;
    page.gate = null;
    reached();
    return gate;
  };
  return out;
}

const posts = (page, table) => page.backendRequests.filter((r) => r.method === 'POST' && r.url.includes('/rest/v1/' + table));
const bodyOf = (r) => JSON.parse(r.body);
async function backendBlocks(filter) {
  return (await dev.api('GET', '/rest/v1/activity_blocks?select=*&' + filter, undefined, demo.access_token)).json;
}

test('the retry sends ready blocks once per workspace and start, and retires what it must', async () => {
  const page = await signedIn();
  const sid = 'c0000000-0000-4000-8000-00000000aaa1';
  const late = 'c0000000-0000-4000-8000-00000000aaa2';
  const start1 = '2026-01-05T11:00:00.000Z';
  const start2 = '2026-01-05T11:10:00.000Z';
  const blocks = {
    noWs: blockRec({ workspace_id: null }),
    other: blockRec({ user_id: OTHER_USER }),
    waiting: blockRec({ session_id: late }),
    loose: blockRec({ session_id: null, user_id: null }),
    eqA: blockRec({ session_id: sid, started_at: start1, tracked_secs: 300, focus: 'first' }),
    eqB: blockRec({ session_id: sid, started_at: start1, tracked_secs: 300, focus: 'second' }),
    bigA: blockRec({ session_id: sid, started_at: start2, tracked_secs: 280, focus: 'bigger' }),
    bigB: blockRec({ session_id: sid, started_at: start2, tracked_secs: 120, focus: 'smaller' }),
  };
  blocks.eqB.id = blocks.eqA.id;
  blocks.bigB.id = blocks.bigA.id;
  await page.evaluate(([list, s1, s2]) => {
    pendingSessions = [s1, s2];
    pendingBlocks = list;
  }, [Object.values(blocks), sessionRec(sid, { synced: true, dirty: false, ended_at: '2026-01-05T12:00:00.000Z' }),
    sessionRec(late)]);
  // The first session exists on the backend already; the second is only known here.
  assert.equal((await dev.api('POST', '/rest/v1/tracking_sessions?on_conflict=id', [Object.assign(sessionRec(sid),
    { synced: undefined, dirty: undefined })], demo.access_token)).status < 300, true);

  await run(page, 'syncPending()');
  await idle(page);
  const sent = posts(page, 'activity_blocks').map(bodyOf);
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].map((r) => r.focus), ['f', 'second', 'bigger']);
  assert.deepEqual(Object.keys(sent[0][0]), ['id', 'workspace_id', 'user_id', 'started_at', 'focus', 'project_id', 'is_manual',
    'duration_seconds', 'is_complete', 'session_id', 'seq', 'active_app', 'gaps', 'minutes']);
  assert.deepEqual([sent[0][0].user_id, sent[0][0].session_id, sent[0][0].is_complete, sent[0][0].minutes],
    [DEMO_USER, null, true, [{ m: 1, k: 2, q: [1, 0, 0, 0] }]]);
  const marks = (await calls(page, 'db_mark_synced')).map((c) => c.args.localIds);
  assert.deepEqual(marks, [[blocks.noWs.local_id],
    [blocks.loose.local_id, blocks.eqA.local_id, blocks.eqB.local_id, blocks.bigA.local_id, blocks.bigB.local_id]]);
  assert.deepEqual(await value(page, 'pendingBlocks.map((b) => b.focus + "|" + b.user_id)'),
    ['f|' + OTHER_USER, 'f|' + DEMO_USER]);
  const stored = await backendBlocks('session_id=eq.' + sid + '&order=started_at.asc');
  assert.deepEqual(stored.map((r) => [r.focus, r.duration_seconds, r.is_complete]), [['second', 300, true], ['bigger', 280, true]]);
  assert.ok(page.logs.includes('log [sync] sent 3 block(s) to Supabase ✓'));

  // The waiting block goes once its session record has been accepted; the other member's never.
  await run(page, 'syncSessions()');
  await idle(page);
  await run(page, 'syncPending()');
  await idle(page);
  assert.deepEqual(await value(page, 'pendingBlocks.map((b) => b.user_id)'), [OTHER_USER]);
  assert.equal((await backendBlocks('session_id=eq.' + late)).length, 1);
  assert.ok(!posts(page, 'activity_blocks').some((r) => bodyOf(r).some((x) => x.id === blocks.other.id)));
});

test('session sync: payload, clean unless changed in flight, prune, and refusals', async () => {
  const page = await signedIn();
  const a = 'c0000000-0000-4000-8000-00000000bbb1';
  const b = 'c0000000-0000-4000-8000-00000000bbb2';
  const c = 'c0000000-0000-4000-8000-00000000bbb3';
  await page.evaluate((recs) => { pendingSessions = recs; }, [
    sessionRec(a, { ended_at: '2026-01-05T09:00:00.000Z', focus: null, user_id: null }),
    sessionRec(b),
    sessionRec(c, { user_id: OTHER_USER }),
  ]);

  // Unreachable (503): offline, nothing marked.
  await dev.fault({ prefix: '/rest/v1/tracking_sessions', method: 'POST', status: 503, count: 1 });
  await run(page, 'syncSessions()');
  await idle(page);
  assert.equal(await value(page, 'online'), false);
  assert.deepEqual(await value(page, 'pendingSessions.map((r) => [r.synced, r.dirty])'), [[false, true], [false, true], [false, true]]);
  assert.ok(page.logs.some((l) => l.startsWith('warning [sync] session sync failed 503 — will retry. ')));

  // Accepted while the second record changes in flight: it stays dirty and is sent again.
  const held = holdNext(page, 'tracking_sessions');
  const pending = page.evaluate(() => syncSessions());
  await held.reached;
  await run(page, `pendingSessions[1].ended_at = '2026-01-05T10:00:00.000Z'; pendingSessions[1].dirty = true;`);
  held.release();
  await pending;
  await settle(page, 5);
  const sent = bodyOf(posts(page, 'tracking_sessions').at(-1));
  assert.deepEqual(sent.map((r) => r.id), [a, b], 'another member’s record is not sent');
  assert.deepEqual(sent[0], { id: a, workspace_id: WS.id, user_id: DEMO_USER, started_at: '2026-01-05T08:00:00.000Z',
    ended_at: '2026-01-05T09:00:00.000Z', focus: '', project_id: null });
  assert.equal(await value(page, 'online'), true);
  // The ended, clean record is pruned; the changed one stays, dirty.
  assert.deepEqual(await value(page, 'pendingSessions.map((r) => [r.id, r.synced, r.dirty])'), [[b, true, true], [c, false, true]]);
  assert.ok(page.logs.includes('log [sync] sent 2 session(s) ✓'));

  await run(page, 'syncSessions()');
  await idle(page);
  const row = (await dev.api('GET', '/rest/v1/tracking_sessions?select=ended_at&id=eq.' + b, undefined, demo.access_token)).json;
  assert.equal(row[0].ended_at, '2026-01-05T10:00:00.000Z');
  assert.deepEqual(await value(page, 'pendingSessions.map((r) => r.id)'), [c]);
});

test('stop during the start’s session upsert: the end is kept dirty and sent by the next sync', async () => {
  const page = await signedIn();
  const held = holdNext(page, 'tracking_sessions');
  await run(page, 'startTracking()');
  await held.reached;
  const sid = await value(page, 'sessionId');
  await run(page, 'stopTracking(true)');
  held.release();
  await idle(page);
  const rec = await value(page, `pendingSessions.find((r) => r.id === '${sid}')`);
  assert.ok(rec, 'not pruned');
  assert.equal(rec.synced, true);
  assert.equal(rec.dirty, true);
  assert.ok(rec.ended_at);
  await run(page, 'syncAll()');
  await idle(page);
  const row = (await dev.api('GET', '/rest/v1/tracking_sessions?select=ended_at&id=eq.' + sid, undefined, demo.access_token)).json;
  assert.equal(row[0].ended_at, rec.ended_at);
  assert.equal(await value(page, `pendingSessions.some((r) => r.id === '${sid}')`), false);
});

test('a block finished while its session row is still on the way waits for that row, then goes up once', async () => {
  const page = await signedIn();
  const held = holdNext(page, 'tracking_sessions');
  await run(page, 'startTracking()');
  await held.reached;
  const sid = await value(page, 'sessionId');
  // A few seconds of tracking, the session's first upsert still held at the backend's door.
  for (let i = 0; i < 5; i++) { await page.clock.runFor(1000); await settle(page); }
  // The finalising push is over (whatever it did) before the session row's answer comes.
  await run(page, `const fin = finalizeBlockToDb;
    finalizeBlockToDb = (b) => { window.__finalised = fin(b); return window.__finalised; };
    stopTracking(true)`);
  await page.evaluate(() => window.__finalised.catch(() => {}));
  await settle(page);
  const block = await value(page, `pendingBlocks.find((b) => b.session_id === '${sid}')`);
  assert.ok(block && block.tracked_secs > 0, 'the finished block waits');
  assert.equal(posts(page, 'activity_blocks').length, 0, 'no block row before its session row is confirmed');

  held.release();
  await runUntil(page, `pendingBlocks.length === 0 || pendingBlocks.some((b) => heldBack('block', b.id))`, 60000);
  assert.equal(await value(page, `localStorage.getItem('corvane_refused') || '{}'`), '{}');
  assert.deepEqual(page.backendRequests.filter((r) => r.url.includes('/rpc/report_error')), []);
  assert.ok(!page.logs.some((l) => l.includes('refused')), page.logs.filter((l) => l.includes('refused')).join('\n'));
  assert.equal(await value(page, 'pendingBlocks.length'), 0);

  const sess = (await dev.api('GET', '/rest/v1/tracking_sessions?select=id,ended_at&id=eq.' + sid, undefined, demo.access_token)).json;
  assert.equal(sess.length, 1);
  assert.ok(sess[0].ended_at, 'the end went up too');
  const rows = await backendBlocks('select=id,duration_seconds,is_complete&session_id=eq.' + sid);
  assert.deepEqual(rows.map((r) => [r.id, r.duration_seconds, r.is_complete]), [[block.id, block.tracked_secs, true]]);
  assert.deepEqual(posts(page, 'activity_blocks').map((r) => [bodyOf(r)[0].is_complete, r.status < 300]), [[true, true]],
    'the complete row went once, accepted');
});

test('the finalising push: refresh and repeat on 401, hand-over to the retry when refused or offline', async () => {
  const page = await signedIn();
  const sid = 'c0000000-0000-4000-8000-00000000ccc1';
  await page.evaluate((s) => { pendingSessions = [s]; }, sessionRec(sid));
  const mk = (over) => page.evaluate((b) => { pendingBlocks.push(b); window.__b = b; }, blockRec(Object.assign({ session_id: sid }, over)));

  // 401, a refresh, the same row again with the new token: confirmed, marked, and the session went first.
  await mk({ tracked_secs: 0 });
  await dev.fault({ prefix: '/rest/v1/activity_blocks', method: 'POST', status: 401, count: 1 });
  const before1 = page.backendRequests.length;
  await run(page, 'finalizeBlockToDb(window.__b)');
  await idle(page);
  const seen = page.backendRequests.slice(before1).map((r) => r.method + ' ' + new URL(r.url).pathname)
    .filter((r) => !r.includes('/rpc/'));
  assert.deepEqual(seen, ['POST /rest/v1/tracking_sessions', 'POST /rest/v1/activity_blocks', 'POST /auth/v1/token',
    'POST /rest/v1/activity_blocks']);
  const [first, second] = posts(page, 'activity_blocks').slice(-2);
  assert.equal(first.body, second.body);
  assert.deepEqual([bodyOf(second)[0].duration_seconds, bodyOf(second)[0].is_complete], [1, true], 'clamped to at least 1');
  assert.equal(await value(page, 'pendingBlocks.length'), 0);
  assert.ok(page.logs.includes('log [done] block seq 0 → complete ✓'));

  // Refused with 500: kept, the retry is started (and refused too), the connection flag untouched.
  await mk({});
  await dev.fault({ prefix: '/rest/v1/activity_blocks', method: 'POST', status: 500, count: 2 });
  await run(page, 'finalizeBlockToDb(window.__b)');
  await until(() => page.logs.some((l) => l.startsWith('warning [sync] failed 500 — will retry. ')));
  await idle(page);
  assert.equal(await value(page, 'pendingBlocks.length'), 1);
  assert.equal(await value(page, 'online'), true);
  assert.ok(page.logs.some((l) => l.startsWith('warning [done] block seq 0 failed 500 — handing to retry. ')));
  assert.ok(page.logs.some((l) => l.startsWith('warning [sync] failed 500 — will retry. ')));
  await run(page, 'syncPending()');
  await idle(page);
  assert.equal(await value(page, 'pendingBlocks.length'), 0);

  // Offline: no finalising push; the retry finds the backend unreachable; later it sends the block.
  await mk({});
  page.gate = () => 'abort';
  await run(page, 'online = false; finalizeBlockToDb(window.__b)');
  await idle(page);
  assert.equal(await value(page, 'pendingBlocks.length'), 1);
  assert.equal(await value(page, 'online'), false);
  page.gate = null;
  await run(page, 'syncPending()');
  await idle(page);
  assert.equal(await value(page, 'pendingBlocks.length'), 0);
  assert.equal(await value(page, 'online'), true);
  assert.equal((await backendBlocks('session_id=eq.' + sid)).length, 3);
});

test('the live push: waits for the session row, sends the block in progress as incomplete', async () => {
  const page = await signedIn();
  await run(page, `document.getElementById('focusIn').value = 'Live work'; startTracking()`);
  await until(() => posts(page, 'activity_blocks').length >= 1);
  await idle(page);
  const live = posts(page, 'activity_blocks').map(bodyOf);
  assert.equal(live.length, 1, 'the start sends the session, then the block in progress');
  assert.ok(posts(page, 'tracking_sessions').length >= 1);
  assert.deepEqual([live[0][0].duration_seconds, live[0][0].is_complete, live[0][0].focus, live[0][0].seq],
    [1, false, 'Live work', 0]);
  assert.equal(await value(page, 'liveBlockId'), await value(page, 'currentBlock.id'));

  // Offline: no live push at all.
  await run(page, 'online = false');
  const count = page.backendRequests.length;
  await run(page, 'pushLiveBlock()');
  await settle(page, 5);
  assert.equal(page.backendRequests.length, count);
  await run(page, 'online = true; stopTracking(true)');
  await idle(page);
});

test('a full sync with nothing waiting sends nothing but a refresh of a token about to expire', async () => {
  const page = await signedIn();
  await run(page, `pendingSessions = [${JSON.stringify(sessionRec('x', { synced: true, dirty: false }))}]; pendingBlocks = []`);
  const count = page.backendRequests.length;
  await run(page, 'syncAll()');
  await idle(page);
  assert.equal(page.backendRequests.length, count);
  await run(page, 'session.expires_at = Math.floor(Date.now() / 1000) + 20');
  await run(page, 'syncAll()');
  await until(() => page.backendRequests.length > count);
  await idle(page);
  assert.deepEqual(page.backendRequests.slice(count).map((r) => new URL(r.url).pathname), ['/auth/v1/token']);
});

test('the timers and connection events: catch-up while a block waits, full sync every minute', async () => {
  // The clock stands still from the page's first line: the timers count from its load.
  const page = await signedIn();
  await run(page, `window.__n = { sessions: 0, pending: 0, all: 0 };
    syncSessions = async () => { window.__n.sessions++; };
    syncPending = async () => { window.__n.pending++; };
    syncAll = async () => { window.__n.all++; };
    pendingBlocks = [${JSON.stringify(blockRec({ user_id: OTHER_USER }))}];`);
  const counts = () => value(page, 'Object.assign({}, window.__n)');
  await page.clock.runFor(16000);
  await settle(page);
  assert.deepEqual(await counts(), { sessions: 2, pending: 2, all: 0 }, 'a waiting block keeps the catch-up firing');
  await page.clock.runFor(44000);
  await settle(page);
  assert.deepEqual(await counts(), { sessions: 7, pending: 7, all: 1 });
  await run(page, 'window.dispatchEvent(new Event("offline"))');
  assert.equal(await value(page, 'online'), false);
  await run(page, 'window.dispatchEvent(new Event("online"))');
  assert.equal(await value(page, 'online'), true);
  assert.equal((await counts()).all, 2);
  // Nothing waits, or nobody is signed in: the timers send nothing.
  await run(page, 'pendingBlocks[0].synced = true');
  await page.clock.runFor(16000);
  await run(page, 'session = null');
  await page.clock.runFor(120000);
  await settle(page);
  assert.deepEqual(await counts(), { sessions: 7, pending: 7, all: 2 });
});

test('an answer to a request sent before the engine’s connection event says nothing about the connection now', async () => {
  const page = await signedIn();
  const post = (table) => (rec) => rec.method === 'POST' && rec.url.includes('/rest/v1/' + table);
  const isPing = (rec) => rec.method === 'GET' && rec.url.includes('/rest/v1/profiles');
  const s = () => sessionRec('c0000000-0000-4000-8000-' + String(++n).padStart(12, '0'));
  // prep puts something to send in place; start sends it (one request, held at the door until
  // the engine's event has come); again: the same once more after the event, which counts.
  const senders = {
    ping: { match: isPing, start: 'pingBackend()', again: true },
    sessions: { match: post('tracking_sessions'), prep: (p) => p.evaluate((r) => { pendingSessions = [r]; }, s()),
      start: 'syncSessions()', again: true },
    retry: { match: post('activity_blocks'), prep: (p) => p.evaluate((b) => { pendingBlocks = [b]; }, blockRec()),
      start: 'syncPending()', again: true },
    final: { match: post('activity_blocks'), prep: (p) => p.evaluate((b) => { pendingBlocks = [b]; window.__b = b; }, blockRec()),
      start: 'finalizeBlockToDb(window.__b)' },
    live: { match: post('activity_blocks'), start: 'pushLiveBlock()' },
  };
  const cases = [
    // Answered 2xx after the engine said "offline": the page stays offline.
    ...['ping', 'sessions', 'retry', 'final', 'live'].map((k) => ({ k, event: 'offline', answer: null, online: false })),
    // Failed after the engine said "online": the page stays online (the ping that the event
    // sends is turned away here, so that only the held request could say otherwise).
    ...['sessions', 'retry'].map((k) => ({ k, event: 'online', answer: 'abort', online: true })),
  ];
  for (const c of cases) {
    const name = `${c.k}, ${c.event}`;
    const sender = senders[c.k];
    if (c.k === 'live') {
      await run(page, 'startTracking()');
      await until(() => posts(page, 'activity_blocks').length >= 1);
      await idle(page);
    }
    await run(page, 'setOnline(true)');
    if (sender.prep) await sender.prep(page);
    let reached;
    let release;
    const at = new Promise((r) => { reached = r; });
    const gate = new Promise((r) => { release = r; });
    page.gate = (rec) => {
      if (sender.match(rec)) { page.gate = (r) => (isPing(r) ? 'abort' : null); reached(); return gate; }
      return null;
    };
    const pending = page.evaluate(sender.start);
    await at;
    await run(page, `window.dispatchEvent(new Event('${c.event}'))`);
    release(c.answer);
    await pending;
    await idle(page);
    assert.equal(await value(page, 'online'), c.online, name);
    page.gate = null;
    if (sender.again) {
      if (sender.prep) await sender.prep(page);
      await run(page, sender.start);
      await idle(page);
      assert.equal(await value(page, 'online'), true, name + ': a request sent after the event counts');
    }
    if (c.k === 'live') {
      await run(page, 'setOnline(true); stopTracking(true)');
      await idle(page);
    }
  }
});
