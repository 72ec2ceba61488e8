// Damaged local records: what the page finds on disk or in local storage after a crash or at a
// launch may have been changed under it. A damaged record is mended where the mend is certain
// and otherwise set aside, alone: it never stamps absurd times on the backend, never credits
// more seconds than have passed, never holds back the sound rows beside it, never stops the
// timer, and a row whose owner is unknown is never credited to whoever is signed in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { openTracker, settle, ready, idle, runUntil, value, startSeededBackend, proxy, signIn, WS } from './tracking.mjs';

const SEC = 1000;
const MIN = 60 * SEC;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;
let suite;
let dev;
let login;
before(async () => { suite = await startSuite(); dev = await startSeededBackend(); login = await dev.login(); });
after(async () => { await suite.close(); await dev.stop(); });

// Moves the paused clock on, then lets the page's work settle.
async function seconds(page, n) {
  await page.clock.runFor(n * SEC);
  await settle(page);
}

async function waitFor(cond, ms = 60000) {
  for (const end = Date.now() + ms; !cond();) {
    if (Date.now() > end) throw new Error('waited in vain for ' + cond);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Finished blocks of another session, which started two hours before the tracked one, may be
// written into the spool beside the damaged row; each case has an id of its own for it.
const otherId = (i) => 'b0000000-0000-4000-8000-0000000b04' + String(i).padStart(2, '0');

test('damaged records on disk are mended or set aside, one row at a time', async () => {
  // [name, loaded again after a crash (else a launch), the damage (in the page: `run` the running
  // record, `row` the block in progress on disk, `extra(tag, over)` adds a finished row of the
  // other session), the clock's step during the reload, whether the session carries on, and for
  // the other session: the seconds of its blocks on the backend and the rows left on disk]
  const cases = [
    ['a lead of 1e15 ms, its last tick and input inside it', true,
      'run.skew_ms += 1e15; run.tick_ms += 1e15; run.active_ms += 1e15', 0, false],
    ['a lead of 3 days, its last tick and input inside it', true,
      'run.skew_ms += 3 * 864e5; run.tick_ms += 3 * 864e5; run.active_ms += 3 * 864e5', 0, false],
    ['minutes {} in the block in progress', true, `row.minutes = '{}'`, 0, true],
    ['minutes of ten nulls', true, 'row.minutes = JSON.stringify(Array(10).fill(null))', 0, true],
    ['minutes nested 200,000 deep', true, `row.minutes = '['.repeat(200000) + ']'.repeat(200000)`, 0, true],
    ['minutes of 3 entries', true, 'row.minutes = JSON.stringify(JSON.parse(row.minutes).slice(0, 3))', 0, true],
    ['a row whose minutes are not JSON and one that cannot be read, beside a sound one', false,
      `extra('sound', { seq: 0, tracked_secs: 300 }); extra('bad', { seq: 1, tracked_secs: 120, minutes: '[{' });
       extra('unreadable', { seq: 2, started_at: 'yesterday' })`, 0, false, [[120, 300], ['unreadable']]],
    ['the block in progress moved to 2099', true, `row.started_at = '2099-01-01T00:00:00.000Z'`, 0, true],
    ['the block in progress moved to 1971', true, `row.started_at = '1971-01-01T00:00:00.000Z'`, 0, true],
    ['1e9 s in the block in progress, after a crash', true, 'row.tracked_secs = 1e9', 0, true],
    ['1e9 s in the block in progress, at a launch', false, 'row.tracked_secs = 1e9', 0, false],
    ['a finished row without a member', false, `extra('nobody', { seq: 0, tracked_secs: 300, user_id: null })`, 0, false,
      [[], ['nobody']]],
    ['the clock set back 1 h during the reload', true, '', -HOUR, true],
  ];
  for (const [i, [name, afterCrash, damage, step, carriesOn, others]] of cases.entries()) {
    const S = Date.UTC(2026, 5, 1 + 2 * i, 9, 0, 0);
    const OTHER = otherId(i);
    const asked = [];
    const page = await openTracker(suite, {
      pausedAt: S,
      storage: { corvane_spool_reset: 'v3', ['corvane_focus_' + WS.id]: 'Report' },
      backend: proxy(dev.url, (rec) => { asked.push(rec); return null; }),
    });
    const member = async (path) => (await dev.api('GET', '/rest/v1/' + path, undefined, login.access_token)).json;
    await ready(page);
    await signIn(page, login);
    await run(page, 'startTracking()');
    await page.waitForFunction('timer !== null', null, { polling: 20, timeout: 10000 });
    // Into the block's fourth minute; on disk the block in progress and the running record as
    // of the last live-push interval.
    await seconds(page, 200);
    const was = await value(page, '({ sid: sessionId, id: currentBlock.id, local: currentBlock.local_id })');
    await run(page, `(() => {
      const run = JSON.parse(localStorage.getItem('corvane_running'));
      const rows = window.__host.rows;
      const row = rows.find((r) => r.session_id === sessionId && r.is_complete === false);
      const extra = (tag, over) => {
        const r = Object.assign({}, row, { local_id: tag, id: blockId('${OTHER}', over.seq), session_id: '${OTHER}',
          started_at: new Date(${S - 2 * HOUR} + over.seq * BLOCK_MS).toISOString(), tracked_secs: 60 }, over);
        delete r.is_complete;
        rows.push(r);
      };
      ${damage};
      localStorage.setItem('corvane_running', JSON.stringify(run));
      window.__host.save();
    })()`);

    // The page's process ends; a page comes up again 5 s later (the clock maybe stepped meanwhile),
    // signs in and reaches the workspace list.
    if (step) await page.clock.setSystemTime(await value(page, 'Date.now()') + step);
    await page.goto(new URL(afterCrash ? 'index.html?after=crash' : 'index.html', page.url()).href);
    await page.clock.runFor(5 * SEC);
    await ready(page);
    await signIn(page, login);
    await page.evaluate(() => goWorkspaces());
    await settle(page);

    assert.deepEqual(await value(page, '[running, sessionId]'), carriesOn ? [true, was.sid] : [false, null], name);
    if (carriesOn) {
      // The sweep of open sessions has had its answer and passed over the resumed one.
      await waitFor(() => asked.some((r) => r.status && r.url.includes('ended_at=is.null')));
      // The member's seconds keep growing, a second a second.
      await settle(page);
      const at = await value(page, 'secs');
      await seconds(page, 30);
      assert.equal(await value(page, 'secs') - at, 30, `${name}: seconds after the resume`);
      await page.evaluate(() => stopTracking(true));
    }
    await runUntil(page, 'pendingBlocks.length === 0');
    await idle(page);
    // The page's time line now: the wall clock, or ahead of it when the clock was set back.
    const now = await value(page, 'Date.now() + clockSkewMs');

    // Nothing on the backend before its session's start or far after it; no block holds more
    // than the seconds since its start; every block has its ten minutes.
    const starts = { [was.sid]: S, [OTHER]: S - 2 * HOUR };
    for (const sid of [was.sid, OTHER]) {
      const sessions = await member(`tracking_sessions?select=started_at,ended_at&id=eq.${sid}`);
      const blocks = await member(`activity_blocks?select=id,started_at,duration_seconds,is_complete,minutes&session_id=eq.${sid}`);
      for (const s of sessions) {
        assert.equal(Date.parse(s.started_at), starts[sid], `${name}: session start`);
        if (s.ended_at) assert.ok(Date.parse(s.ended_at) >= starts[sid] && Date.parse(s.ended_at) <= now, `${name}: session end ${s.ended_at}`);
      }
      for (const b of blocks) {
        const t = Date.parse(b.started_at);
        assert.ok(t >= starts[sid] && t < starts[sid] + DAY, `${name}: block start ${b.started_at}`);
        assert.ok(b.duration_seconds <= Math.ceil((now - t) / SEC) + 1, `${name}: ${b.duration_seconds} s in a block of ${(now - t) / SEC} s`);
        assert.equal(b.is_complete, true, `${name}: block complete`);
        assert.equal(b.minutes.length, 10, `${name}: minutes`);
      }
      if (sid === was.sid) {
        // The session's block went up complete, with the seconds the page holds for it.
        const mine = blocks.find((b) => b.id === was.id);
        assert.ok(mine, `${name}: the tracked block on the backend`);
        if (carriesOn) {
          assert.equal(mine.duration_seconds, await value(page, `recentBlocks.find((b) => b.id === ${JSON.stringify(was.id)}).tracked_secs`), name);
        }
      } else {
        // Of the other session the sound rows went up; the unreadable row and the row without a
        // member stay unsynced on disk, and nothing of the latter is on the backend.
        const kept = await value(page, `window.__host.rows.filter((r) => !r.synced && r.session_id === '${OTHER}').map((r) => r.local_id)`);
        const up = blocks.map((b) => b.duration_seconds).sort((a, b) => a - b);
        assert.deepEqual([up, kept], others || [[], []], name);
        if (others && !others[0].length) assert.deepEqual(sessions, [], name);
      }
    }
    await page.context().close();
  }
});
