// The tracker screen fits the 384 x 600 window with everything it can show at once: the
// project picker (with a client line), the offline note and the now-tracking bar; nothing falls
// below the fold or under the bar, and the note never moves Start/Stop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { settle } from './tracking.mjs';

const S = Date.UTC(2026, 0, 5, 9, 0, 0);
let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// The screen as measured: how far it overflows, the bottoms of the web link and the screenshot
// box, the Start button's place, the now-tracking bar's top (null while hidden) and what shows.
const measure = (page) => page.evaluate(() => {
  const scr = document.getElementById('s-tracker');
  const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
  const bar = document.getElementById('nowBar');
  return { over: scr.scrollHeight - scr.clientHeight, link: rect('#s-tracker .web-link').bottom, shot: rect('#shotBox').bottom,
    start: rect('#startBtn').toJSON(), bar: bar.hidden ? null : rect('#nowBar').top,
    picker: !document.getElementById('projBox').hidden, note: getComputedStyle(document.getElementById('offlineNote')).display !== 'none' };
});

test('the tracker screen fits 384 x 600 with the project picker, the offline note and the now-tracking bar', async () => {
  // [project picker, another workspace tracked (the now-tracking bar shows)]
  const cases = [[false, false], [true, false], [false, true], [true, true]];
  for (const [picker, elsewhere] of cases) {
    const page = await suite.open({ pausedAt: S, backend: () => ({ status: 200, json: [] }) });
    // Entering starts the totals and project loads; both end before the screen is set up, so
    // a late answer can't repaint over it.
    await run(page, `session = { access_token: 'tok', user: { id: 'u1' } };
      (() => {
        const loads = [];
        const [totals, projects] = [loadTotals, loadProjects];
        loadTotals = (...a) => { const p = totals(...a); loads.push(p); return p; };
        loadProjects = (...a) => { const p = projects(...a); loads.push(p); return p; };
        enterWs({ id: 'w1', name: 'Northwind Labs', icon: '🧪', role: 'member', seat: true, timezone: 'UTC', week_start_day: 1 });
        [loadTotals, loadProjects] = [totals, projects];
        return Promise.allSettled(loads);
      })()`);
    await settle(page);
    await run(page, `PROJECTS = ${picker ? `[{ id: 'p1', name: 'Website relaunch', client: 'Acme Corporation', color: '#4F7CFF' }]` : '[]'};
      localStorage.setItem(projKey('w1'), ${picker ? "'p1'" : "''"}); paintProjects();
      ${elsewhere ? "running = true; secs = 65; trackWs = { id: 'w2', name: 'Acme Research' };" : ''}
      online = true; linked = true; paintConn(); paintNowBar();`);
    await settle(page);
    const seen = [];
    // Online, offline, and online again: the note comes and goes.
    for (const offline of [false, true, false]) {
      const name = `picker ${picker}, elsewhere ${elsewhere}, offline ${offline}`;
      await run(page, `online = ${!offline}; paintConn()`);
      await settle(page);
      const m = await measure(page);
      assert.deepEqual([m.picker, m.note, m.bar !== null], [picker, offline, elsewhere], name);
      assert.ok(m.over <= 0, `${name}: the screen scrolls by ${m.over} px`);
      assert.ok(m.link <= 600 && m.shot <= 600, `${name}: link bottom ${m.link}, screenshot box bottom ${m.shot}`);
      if (elsewhere) assert.ok(m.shot <= m.bar, `${name}: the now-tracking bar (top ${m.bar}) covers the screenshot box (bottom ${m.shot})`);
      seen.push(m.start);
      if (process.env.CORVANE_FIT_SHOTS) await page.screenshot({ path: `${process.env.CORVANE_FIT_SHOTS}/tracker-${picker}-${elsewhere}-${offline}.png` });
    }
    // The note coming or going never moves Start/Stop under the pointer.
    assert.deepEqual(seen[1], seen[0], `picker ${picker}, elsewhere ${elsewhere}: Start moves when the offline note shows`);
    assert.deepEqual(seen[2], seen[0], `picker ${picker}, elsewhere ${elsewhere}: Start moves when the offline note goes`);
    await page.context().close();
  }
});
