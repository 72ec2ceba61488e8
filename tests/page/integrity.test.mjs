// Tracked time keeps its shape whatever the wall clock does: a clock set back or forward while
// tracking never reopens a finished slot, never overwrites a completed row, and neither
// invents nor drops seconds beyond the credit rule; a screenshot deletion rewinds to the moment
// Delete was confirmed, not the moment the dialog opened.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { openTracker, settle, ready, value, signIn, DEMO_USER } from './tracking.mjs';

const S = Date.UTC(2026, 0, 5, 8, 0, 0);   // the Start moment of every session here
const SEC = 1000;
const MIN = 60 * SEC;
let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// A backend that accepts every upsert and keeps the block rows in the order they came.
function acceptingBackend(rows) {
  return (rec) => {
    const path = new URL(rec.url).pathname;
    if (rec.method === 'POST' && path === '/rest/v1/activity_blocks') {
      rows.push(...JSON.parse(rec.body));
      return { status: 201, body: '' };
    }
    if (rec.method === 'POST' && path === '/rest/v1/tracking_sessions') return { status: 201, body: '' };
    return { status: 200, json: [] };
  };
}

// A signed-in page with a session started at S; page.runFor(ms) moves the paused clock on.
async function tracking(opts = {}) {
  const rows = [];
  const page = await openTracker(suite, Object.assign({
    pausedAt: S - 5 * SEC, storage: { corvane_spool_reset: 'v3' }, backend: acceptingBackend(rows),
  }, opts));
  page.rows = rows;
  await ready(page);
  await signIn(page, { access_token: 'tok', refresh_token: 'ref', expires_at: S / 1000 + 30 * 86400, user: { id: DEMO_USER } });
  await page.clock.runFor(5 * SEC);
  await run(page, 'startTracking()');
  await page.waitForFunction('timer !== null', null, { polling: 20, timeout: 60000 });
  page.runFor = async (ms) => { await page.clock.runFor(ms); await settle(page); };
  return page;
}

test('clock steps while tracking: slots only move forward, rows are never overwritten, seconds are kept', async () => {
  // [name, session time of the step, step (ms)]; the session then runs 11 more minutes.
  const cases = [
    ['back 15 s inside a block', 5 * MIN, -15 * SEC],
    ['back 15 s just after a boundary', 10 * MIN + 5 * SEC, -15 * SEC],
    ['back 2 s right at a boundary', 10 * MIN, -2 * SEC],
    ['back exactly one block', 15 * MIN, -10 * MIN],
    ['back past the Start', 12 * MIN, -20 * MIN],
    ['forward 15 s inside a block', 3 * MIN, 15 * SEC],
    ['forward 30 s across a boundary', 9 * MIN + 45 * SEC, 30 * SEC],
    ['forward 30 min (as after a sleep)', 5 * MIN, 30 * MIN],
  ];
  const after = 11 * MIN;
  for (const [name, at, step] of cases) {
    const page = await tracking();
    await page.runFor(at);
    await page.clock.setSystemTime(await value(page, 'Date.now()') + step);
    await page.runFor(after);
    const secsBefore = await value(page, 'secs');
    await page.evaluate(() => stopTracking(true));
    await page.waitForFunction('pendingBlocks.length === 0 && !syncing && !sessSyncing', null, { polling: 20, timeout: 60000 });
    await settle(page);

    const blocks = await value(page, `recentBlocks.map((b) => ({ id: b.id, seq: b.seq, start: b.block_start_ms,
      started_at: b.started_at, secs: b.tracked_secs }))`);
    // Slots and starts only move forward; no block begins before the end of the one before it.
    for (let i = 1; i < blocks.length; i++) {
      const [p, b] = [blocks[i - 1], blocks[i]];
      assert.ok(b.seq > p.seq, `${name}: seq ${p.seq} then ${b.seq}`);
      assert.ok(b.start >= p.start + (p.secs - 1) * SEC, `${name}: block ${b.seq} starts inside block ${p.seq}`);
    }
    assert.ok(blocks[0].start >= S, name);
    assert.equal(new Set(blocks.map((b) => b.id)).size, blocks.length, `${name}: block ids repeat`);
    // Every credited second is in a block; the credit is one second per tick, plus the step
    // itself when it is a forward one short enough to pass for a slow tick.
    assert.equal(blocks.reduce((n, b) => n + b.secs, 0), secsBefore, `${name}: seconds lost`);
    const credited = (at + after) / SEC + (step > 0 && step <= 89 * SEC ? step / SEC : 0);
    assert.equal(secsBefore, credited, `${name}: seconds credited`);

    // Once a complete row of a start has gone, nothing else is sent for that start; the last
    // complete row of every block holds its seconds.
    const done = new Map();
    for (const r of page.rows) {
      const prev = done.get(r.started_at);
      if (prev) assert.deepEqual([r.is_complete, r.duration_seconds, r.id], [true, prev.duration_seconds, prev.id], `${name}: row of ${r.started_at} overwritten`);
      if (r.is_complete) done.set(r.started_at, r);
    }
    for (const b of blocks.filter((x) => x.secs > 0)) {
      assert.equal(done.get(b.started_at) && done.get(b.started_at).duration_seconds, b.secs, `${name}: block ${b.seq} on the backend`);
    }
    await page.context().close();
  }
});

test('a forward jump after a step back brings the time line back to the wall clock', async () => {
  const HOUR = 60 * MIN;
  // [name, step back, forward jump 3 minutes later, lead of the time line left after it]
  const cases = [
    ['back 1 h, then corrected', -HOUR, HOUR, 0],
    ['back 12 h, then corrected', -12 * HOUR, 12 * HOUR, 0],
    ['back 12 h, then a sleep of 2 h', -12 * HOUR, 2 * HOUR, 10 * HOUR],
    // A sleep is judged on the time the wall clock slept, not on what is left of it once the
    // time line has taken back its lead: 6 min of sleep after a 5 min step back are no work.
    ['back 5 min, then a sleep of 6 min', -5 * MIN, 6 * MIN, 0],
    ['back 5 min, then a sleep of 6 min 29 s', -5 * MIN, 6 * MIN + 29 * SEC, 0],
  ];
  for (const [name, back, jump, lead] of cases) {
    const page = await tracking();
    await page.runFor(5 * MIN);
    await page.clock.setSystemTime(await value(page, 'Date.now()') + back);
    await page.runFor(3 * MIN);
    await page.clock.setSystemTime(await value(page, 'Date.now()') + jump);
    await page.runFor(5 * MIN);
    assert.equal(await value(page, 'clockSkewMs'), lead, name);
    const now = await value(page, 'Date.now()');
    // Read in the same turn as the stop: the answer to the stop's sync may prune the record.
    const ended = await page.evaluate(() => { const rec = sessionRow; stopTracking(true); return rec.ended_at; });
    assert.equal(ended, new Date(now + lead).toISOString(), name);
    // One second per tick, the two steps' ticks included; no slot reopened.
    const blocks = await value(page, 'recentBlocks.map((b) => ({ id: b.id, start: b.block_start_ms, secs: b.tracked_secs }))');
    assert.equal(blocks.reduce((n, b) => n + b.secs, 0), 13 * 60, name);
    assert.equal(new Set(blocks.map((b) => b.id)).size, blocks.length, name);
    for (let i = 1; i < blocks.length; i++) assert.ok(blocks[i].start > blocks[i - 1].start, name);
    await page.context().close();
  }
});

test('a screenshot deletion rewinds to the moment Delete is confirmed', async () => {
  const page = await tracking({
    bridge: { answers: { device_info: { arch: 'x86_64', name: 'desk', os: 'linux' }, capture_screenshot: 'data:image/jpeg;base64,AAAA', shot_remove: null } },
  });
  await run(page, 'currentBlock.shot_at_sec = 100');
  await page.runFor(100 * SEC);
  await page.waitForFunction('lastShotAt !== null', null, { polling: 20, timeout: 60000 });
  await run(page, 'paintCurShot()');
  await page.runFor(60 * SEC);
  await run(page, 'void (window.__del = deleteLastShot())');
  await settle(page);
  assert.match(await value(page, `document.getElementById('askText').innerHTML`), /the last <b>1 min 0 s<\/b>/);
  // The member reads the dialog for 30 s while the engine keeps crediting.
  await page.runFor(30 * SEC);
  await run(page, `document.getElementById('askOk').click()`);
  await page.evaluate('window.__del');
  await settle(page);

  const b = await value(page, `({ tracked: currentBlock.tracked_secs, secs, gap: currentBlock.gap_ms, gaps: currentBlock.gaps,
    offset: blockOffset(currentBlock, Date.now()), toast: document.getElementById('toast').textContent })`);
  const shotAt = S + 100 * SEC;
  const confirmed = S + 190 * SEC;
  assert.deepEqual([b.tracked, b.secs], [100, 100]);
  assert.deepEqual(b.gaps, [{ from: new Date(shotAt).toISOString(), to: new Date(confirmed).toISOString() }]);
  assert.equal(b.gap, confirmed - shotAt);
  // The block's clock and its seconds agree again: nothing of the 30 s is left unaccounted.
  assert.equal(b.offset, 100 * SEC);
  assert.equal(b.toast, 'Screenshot deleted · rewound 1 min 30 s');
  await page.context().close();
});

test('among equally sampled applications the one counted first leads, whatever its name', async () => {
  // [first counted, counted second]: integer-like names must not jump the queue.
  const cases = [['Code', '2048'], ['2048', 'Code'], ['Term', '7']];
  for (const [first, second] of cases) {
    const page = await tracking();
    await run(page, `window.__host.app = ${JSON.stringify(first)}`);
    await page.runFor(5 * SEC);
    await run(page, `window.__host.app = ${JSON.stringify(second)}`);
    await page.runFor(15 * SEC);
    await run(page, 'window.__host.app = null');
    assert.deepEqual(await value(page, 'Object.assign({}, currentBlock.apps)'), { [first]: 1, [second]: 1 }, `${first} then ${second}`);
    assert.equal(await value(page, 'topApp(currentBlock)'), first, `${first} then ${second}`);
    await page.context().close();
  }
});
