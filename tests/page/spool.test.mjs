// The page-side spool: the session list in local storage, the spool rows the page writes,
// the reload with the rebuilding of session records, and the one-time reset.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { openTracker, calls, settle, ready, value } from './tracking.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const DONE = { corvane_spool_reset: 'v3' };

// A spool row as the host answers it.
function row(over) {
  return Object.assign({
    local_id: 'L' + Math.random().toString(16).slice(2), id: '11111111-2222-3333-4444-555555550000',
    workspace_id: 'w1', user_id: 'u1', started_at: '2026-01-05T10:20:00.000Z', focus: '', active_app: null,
    is_manual: false, activity_pct: 0, mouse_pct: 0, keyboard_pct: 0,
    minutes: '[{"m":1,"k":2,"q":[1,0,0,0]}]', tracked_secs: 600, synced: false, session_id: 's1', seq: 2,
    gaps: '[]', project_id: null,
  }, over);
}

test('the session list keeps its last 50 records in storage and reads bad storage as empty', async () => {
  const page = await openTracker(suite, { ws: null });
  const kept = await page.evaluate(() => {
    pendingSessions = [];
    for (let i = 1; i <= 51; i++) pendingSessions.push({ id: 's' + i, workspace_id: 'w', synced: false, dirty: true });
    savePendingSessions();
    const stored = JSON.parse(localStorage.getItem('corvane_sessions'));
    return [pendingSessions.length, stored.length, stored[0].id, stored[49].id];
  });
  assert.deepEqual(kept, [51, 50, 's2', 's51']);
  for (const text of ['null', 'not json {', '{"a":1}', null]) {
    const got = await page.evaluate((t) => {
      if (t === null) localStorage.removeItem('corvane_sessions'); else localStorage.setItem('corvane_sessions', t);
      pendingSessions = [{ id: 'stale' }];
      loadPendingSessions();
      return pendingSessions;
    }, text);
    assert.deepEqual(got, [], String(text));
  }
});

test('blocks reach the spool only once it has answered, as the 18-field row built at the call', async () => {
  // The spool not answered yet, and a spool that failed: nothing is sent.
  const held = await openTracker(suite, { ws: null, storage: DONE, bridge: { held: { db_count_unsynced: true } } });
  await run(held, `dbSaveBlock({ local_id: 'a', id: 'b', started_at: 'x', tracked_secs: 1 })`);
  await settle(held);
  assert.equal((await calls(held, 'db_save_block')).length, 0);
  const failed = await openTracker(suite, { ws: null, storage: DONE, failSpool: { db_count_unsynced: 'spool.json: bad' } });
  await settle(failed);
  await run(failed, `dbSaveBlock({ local_id: 'a', id: 'b', started_at: 'x', tracked_secs: 1 })`);
  await settle(failed);
  assert.equal(await value(failed, 'dbReady'), false);
  assert.equal((await calls(failed, 'db_save_block')).length, 0);
  assert.ok(failed.logs.some((l) => l.startsWith('warning [db] local spool unavailable (not in app, or error):')));

  const page = await openTracker(suite, { ws: null, storage: DONE });
  await ready(page);
  assert.ok(page.logs.includes('log [db] local spool ready — 0 unsynced block(s) on disk.'));
  await run(page, `session = { access_token: 't', user: { id: 'me' } };
    window.__b = { local_id: 'L1', id: 'I1', workspace_id: '', user_id: '', started_at: '2026-01-05T10:20:00.000Z',
      focus: null, active_app: '', is_manual: 0, activity_pct: 40, mouse_pct: 7, keyboard_pct: 9,
      tracked_secs: 347, synced: false, session_id: 'S', seq: 2, project_id: 'P',
      gaps: [{ from: '2026-01-05T10:21:00.000Z', to: '2026-01-05T10:22:00.000Z' }] };
    dbSaveBlock(window.__b); window.__b.tracked_secs = 400; window.__b.focus = 'later';
    dbSaveBlock({ local_id: 'L2', id: 'I2', user_id: 'them', started_at: 'x', focus: 'F', minutes: [{ m: 1, k: 0, q: [1, 0, 0, 0] }] });`);
  await settle(page);
  const sent = (await calls(page, 'db_save_block')).map((c) => c.args.block);
  assert.deepEqual(sent[0], {
    local_id: 'L1', id: 'I1', workspace_id: null, user_id: 'me', started_at: '2026-01-05T10:20:00.000Z', focus: '',
    active_app: null, is_manual: false, activity_pct: 0, mouse_pct: 0, keyboard_pct: 0, minutes: '[]',
    tracked_secs: 347, synced: false, session_id: 'S', seq: 2,
    gaps: '[{"from":"2026-01-05T10:21:00.000Z","to":"2026-01-05T10:22:00.000Z"}]', project_id: 'P',
  });
  assert.deepEqual(Object.keys(sent[0]), ['local_id', 'id', 'workspace_id', 'user_id', 'started_at', 'focus', 'active_app',
    'is_manual', 'activity_pct', 'mouse_pct', 'keyboard_pct', 'minutes', 'tracked_secs', 'synced', 'session_id', 'seq', 'gaps', 'project_id']);
  assert.deepEqual([sent[1].user_id, sent[1].minutes, sent[1].tracked_secs, sent[1].seq, sent[1].gaps],
    ['them', '[{"m":1,"k":0,"q":[1,0,0,0]}]', 0, 0, '[]']);
});

test('reloaded blocks rebuild the session records the page no longer knows', async () => {
  const cases = [
    { name: 'start from the lowest slot, end from the latest credit',
      rows: [row({ seq: 2, started_at: '2026-01-05T10:20:00.000Z', tracked_secs: 600 }),
        row({ seq: 3, started_at: '2026-01-05T10:30:00.000Z', tracked_secs: 125 })],
      want: [{ id: 's1', workspace_id: 'w1', user_id: 'u1', started_at: '2026-01-05T10:00:00.000Z',
        ended_at: '2026-01-05T10:32:05.000Z', focus: '', project_id: null, synced: false, dirty: true }] },
    { name: 'a block with 0 seconds ends 1 s after its start',
      rows: [row({ seq: 0, started_at: '2026-01-05T10:00:00.000Z', tracked_secs: 0 })],
      want: [{ id: 's1', workspace_id: 'w1', user_id: 'u1', started_at: '2026-01-05T10:00:00.000Z',
        ended_at: '2026-01-05T10:00:01.000Z', focus: '', project_id: null, synced: false, dirty: true }] },
    { name: 'no workspace, or no session id: nothing rebuilt',
      rows: [row({ workspace_id: null }), row({ session_id: null })], want: [] },
    { name: 'the last non-empty focus wins; the project comes from the blocks',
      rows: [row({ focus: 'A' }), row({ focus: '' }), row({ focus: 'B', project_id: 'p9' })],
      pick: (r) => [r.focus, r.project_id], want: [['B', 'p9']] },
    { name: 'an empty focus never replaces one',
      rows: [row({ focus: 'A' }), row({ focus: '' }), row({ focus: '' })], pick: (r) => r.focus, want: ['A'] },
    { name: 'a known session is left as it is',
      known: [{ id: 's1', workspace_id: 'w1', started_at: 'kept', ended_at: null, focus: 'mine', synced: true, dirty: false }],
      rows: [row({})],
      want: [{ id: 's1', workspace_id: 'w1', started_at: 'kept', ended_at: null, focus: 'mine', synced: true, dirty: false }] },
    { name: 'sessions in order of first appearance',
      rows: [row({ session_id: 'b' }), row({ session_id: 'a' }), row({ session_id: 'b' })], pick: (r) => r.id, want: ['b', 'a'] },
  ];
  for (const c of cases) {
    const storage = Object.assign({}, DONE, c.known ? { corvane_sessions: JSON.stringify(c.known) } : {});
    const page = await openTracker(suite, { ws: null, storage, spool: c.rows });
    await ready(page);
    let got = await value(page, 'pendingSessions');
    if (c.pick) got = got.map(c.pick);
    assert.deepEqual(got, c.want, c.name);
    assert.equal(await value(page, 'pendingBlocks.length'), c.rows.length, c.name);
    if (!c.known && c.want.length) {
      assert.deepEqual(JSON.parse(await value(page, `localStorage.getItem('corvane_sessions')`)).length, c.want.length);
    }
    await page.context().close();
  }
});

test('a reloaded row becomes a pending block; minutes of another shape become ten empty ones, alone', async () => {
  const ten = Array.from({ length: 10 }, (_, i) => ({ m: i, k: 1, q: [0, 1, 0, 0] }));
  ten[4] = { m: 0, k: 0, q: [0, 0, 0, 0], x: true, a: true };
  const good = row({ local_id: 'G', minutes: JSON.stringify(ten), gaps: 'not json', focus: 'F', active_app: 'Code' });
  const empty = Array.from({ length: 10 }, () => ({ m: 0, k: 0, q: [0, 0, 0, 0] }));
  // [minutes as stored]: each of these gives ten empty minutes and keeps the block's seconds.
  const other = ['', '[{', '[]', JSON.stringify(ten.slice(0, 9)), JSON.stringify(ten.concat([ten[0]])),
    JSON.stringify(ten.map((m, i) => (i === 3 ? Object.assign({}, m, { m: -1 }) : m))),
    JSON.stringify(ten.map((m, i) => (i === 3 ? Object.assign({}, m, { q: [0, 2, 0, 0] }) : m)))];
  const rows = [good].concat(other.map((minutes, i) => row({ local_id: 'M' + i, minutes, tracked_secs: 100 + i })));
  const page = await openTracker(suite, { ws: null, storage: DONE, spool: rows });
  await ready(page);
  const b = await value(page, 'pendingBlocks[0]');
  assert.deepEqual(b, {
    local_id: 'G', synced: false, block_start_ms: Date.parse('2026-01-05T10:20:00.000Z'), seq: 2, session_id: 's1',
    tracked_secs: 600, shot_at_sec: 0, gaps: [], shot_taken: true, id: good.id, workspace_id: 'w1', user_id: 'u1',
    started_at: '2026-01-05T10:20:00.000Z', focus: 'F', project_id: null, active_app: 'Code', is_manual: false,
    activity_pct: 0, mouse_pct: 0, keyboard_pct: 0, minutes: ten,
  });
  const mended = await value(page, 'pendingBlocks.slice(1).map((b) => [b.local_id, b.tracked_secs, b.minutes])');
  assert.deepEqual(mended, other.map((_, i) => ['M' + i, 100 + i, empty]));
  assert.ok(page.logs.includes('log [db] reloaded ' + rows.length + ' unsynced block(s) from disk.'));
  // Each mended row is saved mended; the sound one is left as it was.
  const saved = (await calls(page, 'db_save_block')).map((c) => [c.args.block.local_id, c.args.block.minutes, c.args.block.tracked_secs]);
  assert.deepEqual(saved, other.map((_, i) => ['M' + i, JSON.stringify(empty), 100 + i]));
});

test('a reloaded row is judged against its session alone: set aside, mended or kept', async () => {
  const NOW = Date.UTC(2026, 0, 5, 12, 0, 0);
  const at = (ms) => new Date(ms).toISOString();
  const known = [{ id: 'sk', workspace_id: 'w1', user_id: 'u1', started_at: at(NOW - 3600e3), ended_at: at(NOW - 60e3), focus: '', synced: true, dirty: false }];
  // [local id, the row, what becomes of it: its seconds once reloaded, or null when it stays on
  // disk unsent]
  const cases = [
    ['sound', row({ started_at: at(NOW - 3600e3), seq: 0, session_id: 'sk', tracked_secs: 600 }), 600],
    ['no member', row({ user_id: null }), null],
    ['before its slot', row({ session_id: 'sk', seq: 2, started_at: at(NOW - 3600e3 + 5 * 60e3) }), null],
    ['after now', row({ started_at: at(NOW + 3600e3) }), null],
    ['start not a time', row({ started_at: 'soon' }), null],
    ['more than since its start', row({ started_at: at(NOW - 100e3), tracked_secs: 500 }), 101],
  ];
  const rows = cases.map(([id, r]) => Object.assign(r, { local_id: id }));
  const page = await openTracker(suite, { ws: null, pausedAt: NOW, spool: rows,
    storage: Object.assign({}, DONE, { corvane_sessions: JSON.stringify(known) }) });
  await ready(page);
  const got = await value(page, 'pendingBlocks.map((b) => [b.local_id, b.tracked_secs])');
  assert.deepEqual(got, cases.filter((c) => c[2] !== null).map((c) => [c[0], c[2]]));
  // What is set aside stays unsynced on disk and is said in the log.
  assert.equal((await calls(page, 'db_mark_synced')).length, 0);
  for (const [id] of cases.filter((c) => c[2] === null)) {
    assert.ok(page.logs.some((l) => l.startsWith('warning [db] block ' + id + ' ')), id);
  }
});

test('the first start on a computer retires what the spool and the session list held', async () => {
  const old = [row({ local_id: 'A' }), row({ local_id: 'B', session_id: 's2' })];
  const page = await openTracker(suite, { ws: null, spool: old,
    storage: { corvane_sessions: JSON.stringify([{ id: 's0', workspace_id: 'w1', synced: false, dirty: true }]) } });
  await ready(page);
  assert.deepEqual((await calls(page, 'db_mark_synced')).map((c) => c.args.localIds), [['A', 'B']]);
  assert.deepEqual(await value(page, '[pendingBlocks.length, pendingSessions.length]'), [0, 0]);
  assert.equal(await value(page, `localStorage.getItem('corvane_sessions')`), '[]');
  assert.equal(await value(page, `localStorage.getItem('corvane_spool_reset')`), 'v3');
  assert.ok(page.logs.includes('log [db] one-time spool reset done (2 old block(s) cleared).'));

  // The next start finds the marker: nothing is reset.
  const again = await openTracker(suite, { ws: null, spool: [row({ local_id: 'C' })], storage: DONE });
  await ready(again);
  assert.equal((await calls(again, 'db_mark_synced')).length, 0);
  assert.equal(await value(again, 'pendingBlocks.length'), 1);

  // An empty spool: no mark is sent, the marker is set all the same.
  const empty = await openTracker(suite, { ws: null });
  await ready(empty);
  assert.equal((await calls(empty, 'db_mark_synced')).length, 0);
  assert.equal(await value(empty, `localStorage.getItem('corvane_spool_reset')`), 'v3');
});

test('the reset keeps the session started before the spool answered', async () => {
  const page = await openTracker(suite, { spool: [row({ local_id: 'A' })], bridge: { held: { db_count_unsynced: true } },
    storage: { corvane_sessions: JSON.stringify([{ id: 's0', workspace_id: 'w1', synced: false, dirty: true }]) } });
  await run(page, 'startTracking()');
  const sid = await value(page, 'sessionId');
  await run(page, `window.__bridge.release('db_count_unsynced', { value: 1 })`);
  await settle(page, 10);
  assert.deepEqual(await value(page, 'pendingSessions.map((r) => r.id)'), [sid]);
  assert.deepEqual(JSON.parse(await value(page, `localStorage.getItem('corvane_sessions')`)).map((r) => r.id), [sid]);
  assert.deepEqual((await calls(page, 'db_mark_synced')).map((c) => c.args.localIds), [['A']]);
});
