// The crash sweep after a crash on this computer: the session it closes ends where the blocks
// this computer still holds end, even when those blocks reach the backend only after the sweep
// has looked (a failed first upload) or the spool answers after the sweep has started.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './harness.mjs';
import { openTracker, settle, ready, value, runUntil, startSeededBackend, proxy, signIn, WS, DEMO_USER } from './tracking.mjs';

const MIN = 60000;
const DAY = 24 * 60 * MIN;
let suite;
let dev;
let demo;
before(async () => { suite = await startSuite(); dev = await startSeededBackend(); demo = await dev.login(); });
after(async () => { await suite.close(); await dev.stop(); });
beforeEach(async () => { await dev.clearFaults(); });

const iso = (ms) => new Date(ms).toISOString();

// The spool row of one finished block of the crashed session started at t0.
function spoolBlock(sid, t0, seq, secs) {
  return { local_id: `L-${sid.slice(0, 8)}-${seq}`, id: 'b' + sid.slice(1, 32) + String(seq).padStart(4, '0'), workspace_id: WS.id,
    user_id: DEMO_USER, started_at: iso(t0 + seq * 10 * MIN), focus: '', active_app: 'Code', is_manual: false,
    activity_pct: 0, mouse_pct: 0, keyboard_pct: 0, minutes: '[]', tracked_secs: secs, synced: false, session_id: sid,
    seq, gaps: '[]', project_id: null };
}

test('the sweep closes a crashed session at the end of the blocks this computer still holds', async () => {
  const cases = [
    { name: 'the first upload of the held blocks fails', failFirstUpload: true },
    { name: 'the spool answers after the sweep has started', holdSpool: true },
  ];
  let k = 0;
  for (const c of cases) {
    k++;
    const sid = `c000000${k}-0000-4000-8000-00000000c000`;
    const T0 = Date.UTC(2026, 0, 5, 8, 0, 0) + k * DAY;   // the crashed session's Start
    // On the backend: the session still open, with its first block (08:00 to 08:10).
    const first = spoolBlock(sid, T0, 0, 600);
    assert.ok((await dev.api('POST', '/rest/v1/tracking_sessions?on_conflict=id', [{ id: sid, workspace_id: WS.id,
      user_id: DEMO_USER, started_at: iso(T0), ended_at: null, focus: '', project_id: null }], demo.access_token)).status < 300);
    assert.ok((await dev.api('POST', '/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at', [{ id: first.id,
      workspace_id: WS.id, user_id: DEMO_USER, started_at: first.started_at, duration_seconds: 600, is_complete: true,
      session_id: sid, seq: 0 }], demo.access_token)).status < 300);
    // Here: the record as the crashed run left it (confirmed, no end) and three finished blocks
    // in the spool, the last ending at 08:35.
    const rec = { id: sid, workspace_id: WS.id, user_id: DEMO_USER, started_at: iso(T0), ended_at: null, focus: '',
      project_id: null, synced: true, dirty: false };
    const page = await openTracker(suite, {
      pausedAt: T0 + 60 * MIN,
      storage: { corvane_spool_reset: 'v3', corvane_sessions: JSON.stringify([rec]) },
      spool: [spoolBlock(sid, T0, 1, 600), spoolBlock(sid, T0, 2, 600), spoolBlock(sid, T0, 3, 300)],
      bridge: c.holdSpool ? { held: { db_load_unsynced: true } } : undefined,
      backend: proxy(dev.url),
    });
    await ready(page);
    await signIn(page, await dev.login());
    if (c.failFirstUpload) await dev.fault({ prefix: '/rest/v1/activity_blocks', method: 'POST', status: 503, count: 1 });

    // As the workspace list does after sign-in: the sweep, and right after it the full sync.
    await page.evaluate(() => { window.__sweep = sweepOrphanedSessions(); syncAll(); });
    if (c.holdSpool) {
      await page.waitForFunction(`window.__bridge.waiting.some((w) => w.cmd === 'db_load_unsynced')`, null, { polling: 20, timeout: 60000 });
      await settle(page);
      await page.evaluate(() => window.__bridge.release('db_load_unsynced', { value: window.__host.rows.filter((r) => !r.synced) }));
    }
    await page.evaluate(() => window.__sweep);
    // The catch-up sends what is still waiting.
    await runUntil(page, 'pendingBlocks.length === 0', 60000);
    assert.equal(await value(page, 'pendingBlocks.length'), 0, c.name);
    const row = (await dev.api('GET', `/rest/v1/tracking_sessions?select=ended_at&id=eq.${sid}`, undefined, demo.access_token)).json;
    assert.equal(row[0].ended_at, iso(T0 + 35 * MIN), c.name);
    const blocks = (await dev.api('GET', `/rest/v1/activity_blocks?select=seq&session_id=eq.${sid}&order=seq.asc`, undefined, demo.access_token)).json;
    assert.deepEqual(blocks.map((b) => b.seq), [0, 1, 2, 3], c.name);
    await page.context().close();
  }
});

test('a session of this computer whose last activity lies well ahead of the clock is closed now, never before its start; another computer\'s is left open', async () => {
  // Stamps made here on a time line that kept a step back of the clock, or by a clock that ran
  // fast, lie ahead of it. [name, its start and the end of its last block (ms from the sweep's
  // now), whether this computer holds its record, its end after the sweep (ms from now; null:
  // left open)]: a few minutes ahead may be a session still running on a computer whose clock is
  // a little fast, and another computer's session ahead of this clock may be that computer's
  // clock running fast while it tracks: both are left open. A session that starts after now ends
  // at the end of its activity, not before its own start.
  const H = 60 * MIN;
  const cases = [
    ['recorded here, started before now, last block 12 h ahead', -40 * MIN, 12 * H, true, 0],
    ['recorded here, started 15 min ahead by a fast clock', 15 * MIN, 18 * MIN, true, 18 * MIN],
    ['recorded here, started 12 h ahead', 12 * H - 20 * MIN, 12 * H, true, 12 * H],
    ['recorded here, 5 min ahead', -15 * MIN, 5 * MIN, true, null],
    ['another computer, 15 min ahead', -5 * MIN, 15 * MIN, false, null],
    ['another computer, 12 h ahead', 12 * H - 20 * MIN, 12 * H, false, null],
  ];
  let k = 0;
  for (const [name, start, end, here, ended] of cases) {
    k++;
    const sid = `f000000${k}-0000-4000-8000-00000000f000`;
    const NOW = Date.UTC(2026, 1, 2, 9, 0, 0) + k * DAY;
    const secs = Math.min(600, (end - start) / 1000);
    const blockStart = NOW + end - secs * 1000;
    const started = iso(NOW + start);
    assert.ok((await dev.api('POST', '/rest/v1/tracking_sessions?on_conflict=id', [{ id: sid, workspace_id: WS.id,
      user_id: DEMO_USER, started_at: started, ended_at: null, focus: '', project_id: null }], demo.access_token)).status < 300);
    assert.ok((await dev.api('POST', '/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at', [{
      id: `f000000${k}-0000-4000-8000-00000000f001`, workspace_id: WS.id, user_id: DEMO_USER, started_at: iso(blockStart),
      duration_seconds: secs, is_complete: false, session_id: sid, seq: Math.round((blockStart - NOW - start) / (10 * MIN)) }],
    demo.access_token)).status < 300);
    // This computer's record of its session, as a run that ended without its Stop left it.
    const rec = { id: sid, workspace_id: WS.id, user_id: DEMO_USER, started_at: started, ended_at: null, focus: '',
      project_id: null, synced: true, dirty: false };
    const storage = { corvane_spool_reset: 'v3' };
    if (here) storage.corvane_sessions = JSON.stringify([rec]);
    const page = await openTracker(suite, { pausedAt: NOW, storage, backend: proxy(dev.url) });
    await ready(page);
    await signIn(page, await dev.login());
    await page.evaluate(() => sweepOrphanedSessions());
    const [row] = (await dev.api('GET', `/rest/v1/tracking_sessions?select=ended_at&id=eq.${sid}`, undefined, demo.access_token)).json;
    assert.equal(row.ended_at, ended === null ? null : iso(NOW + ended), name);
    const [b] = (await dev.api('GET', `/rest/v1/activity_blocks?select=is_complete&session_id=eq.${sid}`, undefined, demo.access_token)).json;
    assert.equal(b.is_complete, ended !== null, name);
    await page.context().close();
  }
});
