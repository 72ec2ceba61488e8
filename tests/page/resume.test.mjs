// The block in progress on disk, and carrying on after the page's process ended: a page that the
// shell loads again after a crash resumes the running session (same session, block, focus),
// crediting the seconds in between by the tick's own rules; a launch of the program sends the
// block in progress as a finished block and leaves the session to the crash-recovery sweep. A
// chain of crashes loses no time, an open time-away question comes back after the resume, and
// a damaged record is dropped rather than used.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { openTracker, settle, ready, idle, runUntil, value, setInput, startSeededBackend, proxy, signIn, WS, DEMO_USER } from './tracking.mjs';

const SEC = 1000;
const MIN = 60 * SEC;
const DAY = 24 * 60 * MIN;
let suite;
let dev;
before(async () => { suite = await startSuite(); dev = await startSeededBackend(); });
after(async () => { await suite.close(); await dev.stop(); });

// A page tracking in the demo workspace since `start`, with the focus text "Report"; `gate` may
// fail backend requests (see proxy). page.runFor(ms) moves the paused clock on, second by second.
async function tracking(start, gate) {
  const page = await openTracker(suite, {
    pausedAt: start,
    storage: { corvane_spool_reset: 'v3', ['corvane_focus_' + WS.id]: 'Report' },
    backend: proxy(dev.url, gate),
  });
  await ready(page);
  await signIn(page, await dev.login());
  await run(page, `document.getElementById('focusIn').value = 'Report'; startTracking()`);
  await page.waitForFunction('timer !== null', null, { polling: 20, timeout: 60000 });
  page.runFor = async (ms) => {
    for (let t = 0; t < ms; t += SEC) { await page.clock.runFor(Math.min(SEC, ms - t)); await settle(page, 2); }
    await settle(page);
  };
  return page;
}

// The page's process ends and a page comes up again: loaded again by the shell after a crash
// (`afterCrash`) or by a launch of the program. Local storage and the spool stay; the new page
// signs in and reaches the workspace list, as the automatic sign-in does.
async function reload(page, afterCrash, downMs) {
  await page.goto(new URL(afterCrash ? 'index.html?after=crash' : 'index.html', page.url()).href);
  await page.clock.runFor(downMs);
  await ready(page);
  await signIn(page, await dev.login());
  await page.evaluate(() => goWorkspaces());
  await settle(page);
}

const spoolRows = (page) => value(page, 'window.__host.rows');
const member = async (path) => (await dev.api('GET', '/rest/v1/' + path, undefined, (await dev.login()).access_token)).json;

test('a page loaded again after a crash carries on with the session, its block and its focus', async () => {
  const S = Date.UTC(2026, 2, 2, 9, 0, 0);
  const page = await tracking(S);
  await setInput(page, { mouse: 3, key: 2, any: 5 });
  await page.runFor(290 * SEC);
  const was = await value(page, `({ sid: sessionId, local: currentBlock.local_id, id: currentBlock.id })`);
  // On disk: the block in progress as of the last live-push interval (288 s), marked as such.
  const row = (await spoolRows(page)).find((r) => r.local_id === was.local);
  assert.deepEqual([row.is_complete, row.focus, row.session_id], [false, 'Report', was.sid]);
  assert.ok(row.tracked_secs >= 290 - 12, `${row.tracked_secs} s on disk`);

  await reload(page, true, 5 * SEC);
  const now = await value(page, `({ running, sid: sessionId, local: currentBlock && currentBlock.local_id, ws: trackWs && trackWs.id,
    focus, screen: document.querySelector('.screen.on').id, pending: pendingBlocks.length })`);
  assert.deepEqual(now, { running: true, sid: was.sid, local: was.local, ws: WS.id, focus: 'Report', screen: 's-tracker', pending: 0 });
  // The first tick credits the seconds since the last tick on disk; from then on every second.
  await page.runFor(30 * SEC);
  assert.deepEqual(await value(page, '[currentBlock.tracked_secs, secs]'), [325, 325]);
  assert.equal(await value(page, `document.getElementById('elapsed').textContent`), '00:05:25');

  // One session on the backend, ended at Stop, holding one complete block with all its seconds;
  // on disk the finished block replaced the one in progress.
  await page.evaluate(() => stopTracking(true));
  await idle(page);
  const sessions = await member(`tracking_sessions?select=id,ended_at&started_at=gte.${new Date(S - DAY).toISOString()}&started_at=lt.${new Date(S + DAY).toISOString()}`);
  assert.deepEqual(sessions, [{ id: was.sid, ended_at: new Date(S + 325 * SEC).toISOString() }]);
  const blocks = await member(`activity_blocks?select=id,duration_seconds,is_complete&session_id=eq.${was.sid}`);
  assert.deepEqual(blocks, [{ id: was.id, duration_seconds: 325, is_complete: true }]);
  const rows = (await spoolRows(page)).filter((r) => r.local_id === was.local);
  assert.equal(rows.length, 1);
  assert.equal(rows[0].is_complete, undefined);
  assert.equal(await value(page, `localStorage.getItem('corvane_running')`), null);
  await page.context().close();
});

test('offline, the block in progress is kept on disk; after a launch it goes up finished and the sweep ends its session', async () => {
  const S = Date.UTC(2026, 2, 3, 9, 0, 0);
  let down = true;
  const page = await tracking(S, () => (down ? 'abort' : null));
  await page.runFor(290 * SEC);
  const was = await value(page, `({ sid: sessionId, local: currentBlock.local_id, id: currentBlock.id })`);
  const saved = (await spoolRows(page)).filter((r) => r.local_id === was.local);
  assert.deepEqual(saved.map((r) => r.is_complete), [false]);
  const kept = saved[0].tracked_secs;
  assert.ok(kept >= 290 - 12, `${kept} s on disk`);

  // The program is killed and launched again: no resume, the block waits as a finished one.
  down = false;
  await reload(page, false, 60 * SEC);
  assert.equal(await value(page, 'running'), false);
  assert.equal(await value(page, `localStorage.getItem('corvane_running')`), null);
  await runUntil(page, 'pendingBlocks.length === 0');
  const blocks = await member(`activity_blocks?select=id,duration_seconds,is_complete&session_id=eq.${was.sid}`);
  assert.deepEqual(blocks, [{ id: was.id, duration_seconds: kept, is_complete: true }]);
  // Eleven minutes after its last saved second the sweep ends the session there.
  await page.clock.runFor(11 * MIN);
  await page.evaluate(() => sweepOrphanedSessions());
  const [s] = await member(`tracking_sessions?select=ended_at&id=eq.${was.sid}`);
  assert.equal(s.ended_at, new Date(S + kept * SEC).toISOString());
  await page.context().close();
});

test('blocks left in progress: only the running session’s is resumed, the others go up finished or are retired', async () => {
  const S = Date.UTC(2026, 2, 4, 9, 0, 0);
  const other = 'e0000000-0000-4000-8000-00000000e000';
  const rowOf = (local, sid, seq, secs, inProgress) => Object.assign({ local_id: local, id: sid.slice(0, 32) + String(seq).padStart(4, '0'),
    workspace_id: WS.id, user_id: DEMO_USER, started_at: new Date(S - 3 * 60 * MIN + seq * 10 * MIN).toISOString(), focus: '',
    active_app: null, is_manual: false, activity_pct: 0, mouse_pct: 0, keyboard_pct: 0, minutes: '[]', tracked_secs: secs,
    synced: false, session_id: sid, seq, gaps: '[]', project_id: null }, inProgress ? { is_complete: false } : {});
  const page = await tracking(S);
  await page.runFor(30 * SEC);
  const sid = await value(page, 'sessionId');
  // Before the crash, rows of an earlier run's session that ended unseen: one in progress with
  // seconds, one emptied by time away.
  await page.evaluate((rows) => { window.__host.rows.unshift(...rows); window.__host.save(); },
    [rowOf('old-1', other, 1, 120, true), rowOf('old-2', other, 2, 0, true)]);
  const local = await value(page, 'currentBlock.local_id');
  await reload(page, true, 2 * SEC);
  assert.deepEqual(await value(page, '[sessionId, currentBlock.local_id]'), [sid, local]);
  const marks = await value(page, `window.__bridge.calls.filter((c) => c.cmd === 'db_mark_synced').map((c) => c.args.localIds)`);
  assert.deepEqual(marks[0], ['old-2']);
  // The catch-up sends it once its rebuilt session is on the backend.
  await runUntil(page, 'pendingBlocks.length === 0');
  const blocks = await member(`activity_blocks?select=seq,duration_seconds,is_complete&session_id=eq.${other}`);
  assert.deepEqual(blocks, [{ seq: 1, duration_seconds: 120, is_complete: true }]);
  await page.context().close();
});

test('a chain of crashes loses no tracked time, however long the chain lasts', async () => {
  // [name, seconds tracked before the first crash, crashes, seconds each resumed page lives
  // before the next crash, seconds each reload takes]
  const cases = [
    ['10 crashes, each right after the resume', 30, 10, 0, 15],
    ['9 crashes, each resumed page alive 11 s', 30, 9, 11, 7],
    ['3 crashes, the first before the first save', 5, 3, 0, 15],
  ];
  for (const [i, [name, first, crashes, alive, down]] of cases.entries()) {
    const S = Date.UTC(2026, 2, 10 + 3 * i, 9, 0, 0);
    const page = await tracking(S);
    await page.runFor(first * SEC);
    const sid = await value(page, 'sessionId');
    for (let k = 0; k < crashes; k++) {
      await reload(page, true, down * SEC);
      assert.equal(await value(page, 'sessionId'), sid, `${name}: crash ${k + 1}`);
      await page.runFor(alive * SEC);
    }
    await page.runFor(30 * SEC);
    // Every second from Start to now is credited, the reloads included.
    const wall = (await value(page, 'Date.now()') - S) / SEC;
    assert.deepEqual(await value(page, '[secs, currentBlock.tracked_secs]'), [wall, wall], name);
    await page.evaluate(() => stopTracking(true));
    await idle(page);
    const sessions = await member(`tracking_sessions?select=id,ended_at&started_at=gte.${new Date(S - DAY).toISOString()}&started_at=lt.${new Date(S + DAY).toISOString()}`);
    assert.deepEqual(sessions, [{ id: sid, ended_at: new Date(S + wall * SEC).toISOString() }], name);
    const blocks = await member(`activity_blocks?select=duration_seconds,is_complete&session_id=eq.${sid}`);
    assert.deepEqual(blocks, [{ duration_seconds: wall, is_complete: true }], name);
    await page.context().close();
  }
});

test('a crash at any point of a resume and its two saves counts every second once', async () => {
  // The resumed page's first tick credits the gap since the last tick on disk, then saves twice:
  // to the spool (the block in progress; at a slot change first the block it finished) and the
  // running record to local storage. The spool's writes land in order, the record's apart from
  // them: a crash may leave any number of the one with any number of the other. [name, seconds
  // tracked before the first crash; the page comes back 10 s later]
  const cases = [['inside a block', 100], ['across a block boundary', 595]];
  for (const [c, [name, first]] of cases.entries()) {
    const S = Date.UTC(2026, 2, 25 + c, 9, 0, 0);
    const page = await tracking(S);
    await page.runFor(first * SEC);
    const sid = await value(page, 'sessionId');
    const before = await value(page, `({ rows: window.__host.rows, run: localStorage.getItem('corvane_running') })`);
    await page.addInitScript(() => {
      window.__runWrites = [];
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        if (this === localStorage && k === 'corvane_running') window.__runWrites.push(String(v));
        return set.call(this, k, v);
      };
    });
    await reload(page, true, 10 * SEC);
    await idle(page);
    const T1 = await value(page, 'Date.now()');
    const wrote = await value(page, `({ spool: window.__bridge.calls.filter((x) => x.cmd === 'db_save_block' || x.cmd === 'db_mark_synced'),
      run: window.__runWrites, sessions: localStorage.getItem('corvane_sessions') })`);
    assert.ok(wrote.spool.length >= 1 && wrote.run.length >= 2, `${name}: the resume saved`);
    for (let i = 0; i <= wrote.spool.length; i++) {
      for (let j = 0; j <= wrote.run.length; j++) {
        const at = `${name}: ${i} of ${wrote.spool.length} spool writes and ${j} of ${wrote.run.length} record writes landed`;
        let rows = JSON.parse(JSON.stringify(before.rows));
        for (const w of wrote.spool.slice(0, i)) {
          if (w.cmd === 'db_save_block') rows = rows.filter((r) => r.local_id !== w.args.block.local_id).concat([w.args.block]);
          else for (const r of rows) if (w.args.localIds.includes(r.local_id)) r.synced = true;
        }
        await page.clock.setSystemTime(T1);
        await page.evaluate(([r, rec, sessions]) => {
          sessionStorage.setItem('__spool_rows', JSON.stringify(r));
          localStorage.setItem('corvane_running', rec);
          localStorage.setItem('corvane_sessions', sessions);
        }, [rows, j === 0 ? before.run : wrote.run[j - 1], wrote.sessions]);
        await reload(page, true, 10 * SEC);
        assert.equal(await value(page, 'sessionId'), sid, at);
        await page.runFor(5 * SEC);
        const wall = (await value(page, 'Date.now()') - S) / SEC;
        assert.equal(await value(page, 'secs'), wall, `${at}: the elapsed time`);
        await page.evaluate(() => stopTracking(true));
        await settle(page);
        const held = await value(page, `window.__host.rows.filter((r) => r.session_id === ${JSON.stringify(sid)})
          .reduce((n, r) => n + r.tracked_secs, 0)`);
        assert.equal(held, wall, at);
        await idle(page);
      }
    }
    await page.context().close();
  }
});

test('the time-away question open at a crash is asked again after the resume, over the same minutes', async () => {
  const S = Date.UTC(2026, 2, 20, 9, 0, 0);
  const page = await tracking(S);
  // The session row's real answer first: a block finished while the row's first upsert is still
  // in flight goes up without waiting for it, and the backend refuses a block of a session it
  // doesn't know yet (held back for an hour).
  await page.waitForFunction('sessionRow.synced', null, { polling: 20, timeout: 60000 });
  // No input for 14 minutes: block 0 is finished and confirmed by the backend (so no longer in
  // the spool) before the member comes back.
  await page.clock.runFor(10 * MIN + 5 * SEC);
  await settle(page);
  await page.waitForFunction('pendingBlocks.length === 0 && currentBlock.seq === 1', null, { polling: 20, timeout: 60000 });
  await page.clock.runFor(4 * MIN - 5 * SEC);
  await settle(page);
  await setInput(page, { mouse: 1, key: 1, any: 2 });
  await page.runFor(SEC);
  const question = `(() => { const ask = document.getElementById('ask');
    return !ask.hidden && document.getElementById('askTitle').textContent === 'Welcome back — were you working?'
      ? { text: document.getElementById('askText').innerHTML,
          buttons: [...ask.querySelectorAll('.ask-foot button')].map((b) => b.textContent) } : null; })()`;
  await page.waitForFunction(question, null, { polling: 20, timeout: 60000 });
  const asked = await value(page, question);
  assert.match(asked.text, /<b>14 min<\/b>/);
  const sid = await value(page, 'sessionId');

  await reload(page, true, 5 * SEC);
  assert.equal(await value(page, 'sessionId'), sid);
  await page.waitForFunction(question, null, { polling: 20, timeout: 60000 });
  assert.deepEqual(await value(page, question), asked);

  // Removing all 14 minutes reaches the confirmed block on the backend and the block in progress.
  const before = await value(page, 'currentBlock.tracked_secs');
  await page.evaluate(() => [...document.querySelectorAll('#ask .ask-foot button')].find((b) => b.textContent === 'Remove 14 min').click());
  await page.waitForFunction(`document.getElementById('toast').textContent === 'Removed 14 min as away'`, null, { polling: 20, timeout: 60000 });
  assert.equal(await value(page, 'currentBlock.tracked_secs'), before - 4 * 60);
  assert.equal(await value(page, `JSON.parse(localStorage.getItem('corvane_running')).away`), null);
  await page.evaluate(() => stopTracking(true));
  await idle(page);
  const blocks = await member(`activity_blocks?select=seq,duration_seconds,minutes&session_id=eq.${sid}&order=seq.asc`);
  assert.deepEqual(blocks.map((b) => [b.seq, b.duration_seconds]), [[0, 0], [1, before - 4 * 60]]);
  assert.deepEqual(blocks.map((b) => b.minutes.filter((m) => m.x).length), [10, 4]);
  await page.context().close();
});

test('a damaged running record or block on disk is not used as it stands', async () => {
  // [name, loaded again after a crash, the damage (in the page, `run`: the running record,
  // `row`: the block in progress on disk), the seconds its block goes up with (null: those it
  // held on disk)]
  const cases = [
    ['the last tick 1e12 ms ahead', true, 'run.tick_ms += 1e12', null],
    ['the Start 1e15 ms before the epoch', true, 'run.start_ms = -1e15', null],
    ['no member', true, 'delete run.user_id', null],
    // No more than the 30 s since its start when the page comes up (and the tick's one).
    ['1e9 s in the block on disk', false, 'row.tracked_secs = 1e9', 31],
  ];
  for (const [i, [name, afterCrash, damage, secs]] of cases.entries()) {
    const S = Date.UTC(2026, 2, 21 + i, 9, 0, 0);
    const page = await tracking(S);
    // On disk: the block in progress and the record as of the last push.
    await page.runFor(30 * SEC);
    const was = await value(page, '({ sid: sessionId, id: currentBlock.id })');
    const kept = (await spoolRows(page)).find((r) => r.id === was.id).tracked_secs;
    await run(page, `(() => {
      const run = JSON.parse(localStorage.getItem('corvane_running'));
      const row = window.__host.rows.find((r) => r.session_id === sessionId);
      ${damage};
      localStorage.setItem('corvane_running', JSON.stringify(run));
      window.__host.save();
    })()`);
    // The record is dropped: no session runs, and the block goes up as a finished one.
    await reload(page, afterCrash, 5 * SEC);
    assert.deepEqual(await value(page, `[running, localStorage.getItem('corvane_running')]`), [false, null], name);
    await runUntil(page, 'pendingBlocks.length === 0');
    const blocks = await member(`activity_blocks?select=id,duration_seconds,is_complete&session_id=eq.${was.sid}`);
    assert.deepEqual(blocks, [{ id: was.id, duration_seconds: secs === null ? kept : secs, is_complete: true }], name);
    await page.context().close();
  }
});
