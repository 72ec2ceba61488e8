// The crash-recovery sweep against the dev backend: which open sessions it closes, at which
// end, which block it completes, and when it sends nothing.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { openTracker, settle, value, startSeededBackend, proxy, signIn, WS, DEMO_USER } from './tracking.mjs';

let suite;
let dev;
let demo;
before(async () => { suite = await startSuite(); dev = await startSeededBackend(); demo = await dev.login(); });
after(async () => { await suite.close(); await dev.stop(); });
beforeEach(async () => { await dev.clearFaults(); });

let n = 0;
const uid = (p) => `${p}0000000-0000-4000-8000-${String(++n).padStart(12, '0')}`;

// An open session on the backend with its blocks: [started_at, duration_seconds, is_complete].
async function openSession(startedAt, blocks = []) {
  const id = uid('e');
  const s = await dev.api('POST', '/rest/v1/tracking_sessions', [{ id, workspace_id: WS.id, user_id: DEMO_USER,
    started_at: startedAt, ended_at: null, focus: '', project_id: null }], demo.access_token);
  assert.ok(s.status < 300, s.text);
  const ids = [];
  for (const [i, [at, dur, done]] of blocks.entries()) {
    const bid = uid('f');
    ids.push(bid);
    const row = { id: bid, workspace_id: WS.id, user_id: DEMO_USER, started_at: at, focus: '', project_id: null,
      is_manual: false, is_complete: done, session_id: id, seq: i, active_app: null, gaps: [], minutes: [] };
    if (dur !== undefined) row.duration_seconds = dur;
    const r = await dev.api('POST', '/rest/v1/activity_blocks', [row], demo.access_token);
    assert.ok(r.status < 300, r.text);
  }
  return { id, blocks: ids };
}

const sessionEnd = async (id) => (await dev.api('GET', '/rest/v1/tracking_sessions?select=ended_at&id=eq.' + id,
  undefined, demo.access_token)).json[0].ended_at;
const blockDone = async (id) => (await dev.api('GET', '/rest/v1/activity_blocks?select=is_complete&id=eq.' + id,
  undefined, demo.access_token)).json[0].is_complete;

// A signed-in page whose clock stands still at `at`; the sweep judges every session against it.
async function pageAt(at, gate) {
  const page = await openTracker(suite, { ws: null, pausedAt: Date.parse(at),
    backend: proxy(dev.url, (rec) => (page.gate ? page.gate(rec) : null)) });
  page.gate = gate || null;
  await signIn(page, await dev.login());
  return page;
}

const sweep = async (page) => { await run(page, 'sweepOrphanedSessions()'); await settle(page, 3); };
const patches = (page) => page.backendRequests.filter((r) => r.method === 'PATCH')
  .map((r) => [new URL(r.url).pathname, new URL(r.url).searchParams.get('id'), JSON.parse(r.body)]);

test('a session is closed once its last activity is exactly 11 minutes old, not 1 ms sooner', async () => {
  const s = await openSession('2026-01-05T11:50:00.000Z',
    [['2026-01-05T11:50:00.000Z', 600, false], ['2026-01-05T12:00:00.000Z', 125, false]]);
  const early = await pageAt('2026-01-05T12:13:04.999Z');
  await sweep(early);
  assert.equal(await sessionEnd(s.id), null);
  assert.deepEqual(patches(early).filter((p) => p[1] === 'eq.' + s.id || s.blocks.includes(p[1]?.slice(3))), []);

  const page = await pageAt('2026-01-05T12:13:05.000Z');
  await sweep(page);
  assert.equal(await sessionEnd(s.id), '2026-01-05T12:02:05.000Z');
  // Only the last block is completed; the earlier one stays as it was.
  assert.deepEqual([await blockDone(s.blocks[0]), await blockDone(s.blocks[1])], [false, true]);
  const mine = patches(page).filter((p) => p[1] === 'eq.' + s.id || p[1] === 'eq.' + s.blocks[1]);
  assert.deepEqual(mine, [
    ['/rest/v1/activity_blocks', 'eq.' + s.blocks[1], { is_complete: true }],
    ['/rest/v1/tracking_sessions', 'eq.' + s.id, { ended_at: '2026-01-05T12:02:05.000Z' }],
  ]);
  assert.ok(page.logs.includes(`log [recovery] closed orphaned session ${s.id} at 2026-01-05T12:02:05.000Z ✓`));
});

test('the end without blocks, with a zero duration, and with a last block already complete', async () => {
  const bare = await openSession('2026-01-06T08:00:00.000Z');
  const zero = await openSession('2026-01-06T08:00:00.000Z',
    [['2026-01-06T08:00:00.000Z', 600, false], ['2026-01-06T08:10:00.000Z', 0, false]]);
  const missing = await openSession('2026-01-06T08:00:00.000Z', [['2026-01-06T08:20:00.000Z', undefined, false]]);
  const complete = await openSession('2026-01-06T08:00:00.000Z', [['2026-01-06T08:40:00.000Z', 30, true]]);
  const page = await pageAt('2026-01-06T09:00:00.000Z');
  await sweep(page);
  assert.deepEqual([await sessionEnd(bare.id), await sessionEnd(zero.id), await sessionEnd(missing.id), await sessionEnd(complete.id)],
    ['2026-01-06T08:00:00.000Z', '2026-01-06T08:10:01.000Z', '2026-01-06T08:20:01.000Z', '2026-01-06T08:40:30.000Z']);
  const patchedBlocks = patches(page).filter((p) => p[0].endsWith('activity_blocks')).map((p) => p[1].slice(3));
  assert.ok(!patchedBlocks.includes(complete.blocks[0]));
  assert.ok(patchedBlocks.includes(zero.blocks[1]) && !patchedBlocks.includes(zero.blocks[0]));
  assert.equal(await blockDone(zero.blocks[0]), false);
});

test('the sweep sends nothing offline or signed out, and stops at a refused or unreachable read', async () => {
  const s = await openSession('2026-01-07T08:00:00.000Z');
  const at = '2026-01-07T10:00:00.000Z';

  const offline = await pageAt(at);
  await run(offline, 'online = false');
  await sweep(offline);
  await run(offline, 'online = true; session = null');
  await sweep(offline);
  assert.equal(offline.backendRequests.length, 0);

  await dev.fault({ prefix: '/rest/v1/tracking_sessions', method: 'GET', status: 500, count: 1 });
  const refused = await pageAt(at);
  await sweep(refused);
  assert.equal(patches(refused).length, 0);
  assert.ok(!refused.logs.some((l) => l.includes('[recovery]')), 'a refused list is left quietly');

  await dev.fault({ prefix: '/rest/v1/activity_blocks', method: 'GET', status: 500, count: 1 });
  const blocksRefused = await pageAt(at);
  await sweep(blocksRefused);
  assert.equal(patches(blocksRefused).length, 0);
  assert.equal(blocksRefused.backendRequests.filter((r) => r.url.includes('/activity_blocks')).length, 1,
    'no further session is looked at');

  const unreachable = await pageAt(at, () => 'abort');
  await sweep(unreachable);
  assert.ok(unreachable.logs.some((l) => l.startsWith('warning [recovery] sweep skipped:')));
  assert.equal(await sessionEnd(s.id), null);

  const later = await pageAt(at);
  await sweep(later);
  assert.equal(await sessionEnd(s.id), '2026-01-07T08:00:00.000Z');
});
