// Tracked time keeps its shape whatever the wall clock does: a clock set back or forward while
// tracking never reopens a finished slot, never overwrites a completed row, and neither invents
// nor drops a second (elapsed time is measured on the monotonic clock); a screenshot deletion
// rewinds to the moment Delete was confirmed, not the moment the dialog opened.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { openTracker, settle, ready, value, setInput, signIn, DEMO_USER } from './tracking.mjs';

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

// Both clocks moved by the test inside the page, with a tick every second: page.runFor(ms) moves
// both on; page.step(ms) moves the wall clock alone (a clock step, or a suspend that the
// monotonic clock does not count); page.sleep(ms) moves both without a tick in between (the
// process did not run), then ticks.
async function driven(page) {
  await run(page, `clearInterval(timer); timer = null;
    window.__wall = Date.now(); window.__mono = performance.now();
    Date.now = () => window.__wall; monoNow = () => window.__mono;`);
  page.runFor = async (ms) => {
    await page.evaluate(async (n) => {
      for (let t = 0; t < n; t += 1000) { window.__wall += 1000; window.__mono += 1000; await engineTick(); }
    }, ms);
    await settle(page);
  };
  page.step = (ms) => page.evaluate((n) => { window.__wall += n; }, ms);
  page.sleep = async (ms) => {
    await page.evaluate(async (n) => { window.__wall += n; window.__mono += n; await engineTick(); }, ms);
    await settle(page);
  };
  return page;
}

// Plays `events` ([kind, ms]: run, step or sleep) on a driven page, stops, and answers the
// session's blocks, its seconds before the Stop and the credit expected: every second run, and
// one for each sleep.
async function play(page, events) {
  let want = 0;
  for (const [kind, ms] of events) {
    await { run: page.runFor, step: page.step, sleep: page.sleep }[kind](ms);
    want += kind === 'run' ? ms / SEC : kind === 'sleep' ? 1 : 0;
  }
  const held = await value(page, 'secs');
  // The end is read in the same turn as the Stop: the answer to the Stop's sync may prune the record.
  const ended = await page.evaluate(() => { const rec = sessionRow; stopTracking(true); return rec.ended_at; });
  await page.waitForFunction('pendingBlocks.length === 0 && !syncing && !sessSyncing', null, { polling: 20, timeout: 60000 });
  await settle(page);
  const blocks = await value(page, `recentBlocks.map((b) => ({ id: b.id, seq: b.seq, start: b.block_start_ms,
    started_at: b.started_at, secs: b.tracked_secs }))`);
  return { blocks, held, want, ended };
}

test('clock steps while tracking: slots only move forward, rows are never overwritten, no second is added or lost', async () => {
  // [name, session time of the step, step (ms)]; the session then runs 3 more minutes.
  const cases = [];
  for (const step of [10, 60, 89, 91, 600].map((n) => n * SEC)) {
    cases.push([`forward ${step / SEC} s inside a block`, 4 * MIN, step]);
    cases.push([`back ${step / SEC} s inside a block`, 4 * MIN, -step]);
    cases.push([`forward ${step / SEC} s across a boundary`, 9 * MIN + 55 * SEC, step]);
    cases.push([`back ${step / SEC} s across a boundary`, 10 * MIN + 5 * SEC, -step]);
  }
  cases.push(['back 2 s right at a boundary', 10 * MIN, -2 * SEC],
    ['back exactly one block', 15 * MIN, -10 * MIN],
    ['back past the Start', 12 * MIN, -20 * MIN],
    ['forward 30 min (a sleep the monotonic clock did not count)', 5 * MIN, 30 * MIN]);
  for (const [name, at, step] of cases) {
    const page = await driven(await tracking());
    const { blocks, held, want } = await play(page, [['run', at], ['step', step], ['run', 3 * MIN]]);
    // Slots and starts only move forward; no block begins before the end of the one before it.
    for (let i = 1; i < blocks.length; i++) {
      const [p, b] = [blocks[i - 1], blocks[i]];
      assert.ok(b.seq > p.seq, `${name}: seq ${p.seq} then ${b.seq}`);
      assert.ok(b.start >= p.start + p.secs * SEC, `${name}: block ${b.seq} starts inside block ${p.seq}`);
    }
    assert.ok(blocks[0].start >= S, name);
    assert.equal(new Set(blocks.map((b) => b.id)).size, blocks.length, `${name}: block ids repeat`);
    // Every second that passed is credited, once, and is in a block; the step itself is none.
    assert.equal(blocks.reduce((n, b) => n + b.secs, 0), held, `${name}: seconds lost`);
    assert.equal(held, want, `${name}: seconds credited`);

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

test('steps set right again, sleeps after steps and steps after sleeps: the time line comes back, the seconds stay', async () => {
  const HOUR = 60 * MIN;
  const R = ['run', MIN];
  // [name, events after 5 minutes of tracking (a minute between each), the lead of the time line
  // over the wall clock left at the end]
  const cases = [
    ['back 1 h, then corrected', [['step', -HOUR], ['run', 3 * MIN], ['step', HOUR]], 0],
    ['back 12 h, then corrected', [['step', -12 * HOUR], ['run', 3 * MIN], ['step', 12 * HOUR]], 0],
    ['back 60 s, then right again', [['step', -60 * SEC], R, ['step', 60 * SEC]], 0],
    ['back 80 s and right again, three times', [['step', -80 * SEC], R, ['step', 80 * SEC], R,
      ['step', -80 * SEC], R, ['step', 80 * SEC], R, ['step', -80 * SEC], R, ['step', 80 * SEC]], 0],
    // A step forward cannot be told from time that passed unseen (a suspend): the time line
    // keeps it, and the step back that follows becomes a lead.
    ['forward 60 s, then back 60 s', [['step', 60 * SEC], R, ['step', -60 * SEC]], 60 * SEC],
    ['back 12 h, then 2 h unseen by the monotonic clock', [['step', -12 * HOUR], ['run', 3 * MIN], ['step', 2 * HOUR]], 10 * HOUR],
    ['back 5 min, then 6 min unseen', [['step', -5 * MIN], ['run', 3 * MIN], ['step', 6 * MIN]], 0],
    ['back 60 s, then a sleep of 5 min', [['step', -60 * SEC], R, ['sleep', 5 * MIN]], 60 * SEC],
    ['forward 60 s, then a sleep of 5 min', [['step', 60 * SEC], R, ['sleep', 5 * MIN]], 0],
    ['a sleep of 5 min, then back 60 s', [['sleep', 5 * MIN], R, ['step', -60 * SEC]], 60 * SEC],
    ['a sleep of 5 min, then forward 60 s', [['sleep', 5 * MIN], R, ['step', 60 * SEC]], 0],
    ['a sleep of 91 s, then forward 89 s', [['sleep', 91 * SEC], R, ['step', 89 * SEC]], 0],
  ];
  for (const [name, events, lead] of cases) {
    const page = await driven(await tracking());
    const { blocks, held, want, ended } = await play(page, [['run', 5 * MIN], ...events, ['run', 5 * MIN]]);
    const now = await value(page, 'Date.now()');
    assert.equal(held, want, `${name}: seconds credited`);
    assert.equal(blocks.reduce((n, b) => n + b.secs, 0), want, `${name}: seconds in the blocks`);
    assert.equal(new Set(blocks.map((b) => b.id)).size, blocks.length, name);
    for (let i = 1; i < blocks.length; i++) assert.ok(blocks[i].start >= blocks[i - 1].start + blocks[i - 1].secs * SEC, name);
    assert.equal(await value(page, 'clockSkewMs'), lead, `${name}: the lead left`);
    assert.equal(ended, new Date(now + lead).toISOString(), `${name}: the end`);
    await page.context().close();
  }
});

test('steps of the clock around the time-away question remove what it offered, and no more', async () => {
  // The member works for a minute, is away 12 minutes, comes back (the question), and answers
  // after a minute; the clock steps in the idle spell or while the question is open. [name,
  // step in the idle spell (ms), step while the question is open (ms)]
  const cases = [['no step', 0, 0], ['back 60 s while idle', -60 * SEC, 0], ['back 600 s while idle', -600 * SEC, 0]];
  for (const n of [10, 60, 89, 91, 600]) cases.push([`forward ${n} s while asked`, 0, n * SEC], [`back ${n} s while asked`, 0, -n * SEC]);
  const question = `(() => { const ask = document.getElementById('ask');
    return !ask.hidden && document.getElementById('askTitle').textContent === 'Welcome back — were you working?'
      ? [...ask.querySelectorAll('.ask-foot button')].map((b) => b.textContent)[1] : null; })()`;
  let offered = null;
  for (const [name, idleStep, askedStep] of cases) {
    const page = await driven(await tracking());
    await page.runFor(59 * SEC);
    await setInput(page, { mouse: 1, key: 1, any: 1 });
    await page.runFor(SEC);
    await page.runFor(6 * MIN);
    if (idleStep) await page.step(idleStep);
    await page.runFor(6 * MIN);
    await setInput(page, { mouse: 2, key: 2, any: 2 });
    await page.runFor(SEC);
    await page.waitForFunction(question, null, { polling: 20, timeout: 20000 });
    const remove = await value(page, question);
    offered = offered || remove;
    assert.equal(remove, offered, `${name}: the minutes offered`);
    if (askedStep) await page.step(askedStep);
    await page.runFor(MIN);
    await page.evaluate((label) => [...document.querySelectorAll('#ask .ask-foot button')].find((b) => b.textContent === label).click(), remove);
    await page.waitForFunction(`document.getElementById('toast').textContent.startsWith('Removed ')`, null, { polling: 20, timeout: 20000 });
    await page.runFor(MIN);
    const minutes = Number(remove.match(/\d+/)[0]);
    const want = (13 * MIN + 2 * MIN + SEC) / SEC - 60 * minutes;
    assert.equal(await value(page, 'secs'), want, name);
    assert.equal(await value(page, 'recentBlocks.reduce((n, b) => n + b.tracked_secs, 0)'), want, name);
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
