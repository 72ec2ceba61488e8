// The tracker screen fits the 384 x 600 window with everything it can show at once: the
// project picker (with a client line) and the offline note; nothing falls below the fold.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { settle } from './tracking.mjs';

const S = Date.UTC(2026, 0, 5, 9, 0, 0);
let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

test('the tracker screen fits 384 x 600 with the project picker and the offline note', async () => {
  // [project picker, offline note]
  const cases = [[false, false], [true, false], [false, true], [true, true]];
  for (const [picker, offline] of cases) {
    const name = `picker ${picker}, offline ${offline}`;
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
      online = ${!offline}; linked = true; paintConn();`);
    await settle(page);
    const m = await page.evaluate(() => {
      const scr = document.getElementById('s-tracker');
      const bottom = (sel) => document.querySelector(sel).getBoundingClientRect().bottom;
      return { over: scr.scrollHeight - scr.clientHeight, link: bottom('#s-tracker .web-link'), shot: bottom('#shotBox'),
        picker: !document.getElementById('projBox').hidden, note: getComputedStyle(document.getElementById('offlineNote')).display };
    });
    assert.deepEqual([m.picker, m.note !== 'none'], [picker, offline], name);
    assert.ok(m.over <= 0, `${name}: the screen scrolls by ${m.over} px`);
    assert.ok(m.link <= 600 && m.shot <= 600, `${name}: link bottom ${m.link}, screenshot box bottom ${m.shot}`);
    if (process.env.CORVANE_FIT_SHOTS) await page.screenshot({ path: `${process.env.CORVANE_FIT_SHOTS}/tracker-${picker}-${offline}.png` });
    await page.context().close();
  }
});
