// What the page redraws while it runs: per-second painters leave unchanged text and the block
// strip's cells in place, and the pulses beat with the one-second tick that writes the texts:
// also while the window is unfocused, never while it is fully covered or minimised.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { openTracker, settle, ready, value, WS } from './tracking.mjs';
import { openWithWindowState, watch, mutations } from './window_state.mjs';

// 08:02:00.000 UTC: the workspace clocks change at 08:03:00.
const S = Date.UTC(2026, 0, 5, 8, 2, 0);
let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// The page keeps its CSS animations: no pulse may run on a timer of its own.
const open = (opts = {}) => openWithWindowState(suite, S, Object.assign({ animations: true }, opts));

test('the block strip keeps its ten cells while tracking: the `now` cell moves, it is not remade', async () => {
  const page = await open();
  await run(page, 'startTracking()');
  await page.runTo(1000);
  await run(page, `window.__cells = [...document.getElementById('bsCells').children];
    window.__now = document.querySelector('#bsCells > i.now');`);
  assert.equal(await value(page, `__cells.indexOf(__now)`), 0);
  assert.equal(await watch(page, ['#bsCells', '#bsInfo', '#nowBar']), 3);

  // Ticks inside minute 1: nothing in the strip (nor the hidden now-tracking bar) changes.
  for (let s = 2; s <= 8; s++) await page.runTo(s * 1000);
  assert.equal(await mutations(page), 0, 'a tick within the same minute rewrote the strip or the bar');
  assert.equal(await value(page, `document.querySelector('#bsCells > i.now') === __now`), true);

  // Into minute 2: the same ten elements, the first one done, the second one `now`.
  await page.runTo(61000);
  assert.equal(await value(page, `[...document.getElementById('bsCells').children].every((c, i) => c === __cells[i])`), true);
  assert.deepEqual(await value(page, `__cells.map((c) => c.className)`), ['idle', 'now', '', '', '', '', '', '', '', '']);
  assert.equal(await value(page, `document.getElementById('bsInfo').textContent`), 'Minute 2 of 10 · screenshot coming');

  // Stopped: ten plain cells again, still the same elements.
  await run(page, 'stopTracking(true)');
  await settle(page);
  assert.deepEqual(await value(page, `[...document.getElementById('bsCells').children].map((c, i) => c === __cells[i] && !c.hasAttribute('class'))`),
    Array(10).fill(true));
});

test('the clocks and the screenshot age are written only when their text changes', async () => {
  const page = await open({ ws: null });
  const other = { id: 'a0000000-0000-4000-8000-000000000009', name: 'Far Away', role: 'member', seat: true, timezone: 'UTC+05:30' };
  await run(page, `WS = ${JSON.stringify([Object.assign({ role: 'owner', seat: true, timezone: 'UTC' }, WS), other])};
    renderWs(); show('s-workspaces');`);
  await run(page, `cur = WS[0]; enterWs(WS[0]); tickClocks();`);
  // A screenshot 5 minutes old, shown while tracking, when the age is repainted every second.
  await run(page, `startTracking(); shotAt = Date.now() - 5 * 60000; paintAgo();`);
  await settle(page);
  const texts = () => value(page, `[document.getElementById('wsclock').textContent,
    ...[...document.querySelectorAll('.wsRowClock')].map((e) => e.textContent), document.getElementById('shotAgo').textContent]`);
  assert.deepEqual(await texts(), ['08:02', '08:02', '13:32', '5 min ago']);
  assert.equal(await watch(page, ['#wsclock', '.wsRowClock', '#shotAgo']), 4);

  await page.runTo(30000);  // 30 clock seconds, 30 ticks of each painter
  assert.equal(await mutations(page), 0, 'unchanged text was written again');

  await page.runTo(60000);  // 08:03 and six minutes: each text changes once
  assert.deepEqual(await texts(), ['08:03', '08:03', '13:33', '6 min ago']);
  assert.equal(await mutations(page), 4);
});

test('the pulses beat with the tick while the window can be seen, and stand still while covered or minimised', async () => {
  const page = await open();
  await page.report({ focused: true, obscured: false, minimized: false });
  // Every pulse present while tracking: the state dot and the `now` cell on the tracker screen;
  // on the list, the now-tracking bar's dot and the live chip; the connection dot while connecting.
  await run(page, `startTracking(); currentBlock.shot_at_sec = 599; WS = [${JSON.stringify(WS)}];
    session = { access_token: 'x', user: { id: 'u' } }; linked = null; online = true; paintConn();`);
  assert.equal(await value(page, `document.getElementById('connPill').className`), 'conn wait');
  await page.runTo(1000);
  // [element, pseudo-element, property, at rest, on the beat]
  const tracker = [
    ['#tkState', '::before', 'opacity', '1', '0.35'],
    ['#bsCells > i.now', null, 'opacity', '1', '0.6'],
    ['#connPill .dot', null, 'opacity', '1', '0.35'],
  ];
  const list = [
    ['#nowBar .dot', null, 'opacity', '1', '0.35'],
    ['#wsList .chip.live', '::before', 'box-shadow', 'none', 'rgba(31, 157, 99, 0.25) 0px 0px 0px 3px'],
    ['#connPill .dot', null, 'opacity', '1', '0.35'],
  ];
  const looks = (pulses) => page.evaluate((ps) => ps.map(([sel, pseudo, prop]) => {
    const el = document.querySelector(sel);
    return [getComputedStyle(el, pseudo)[prop], el.getAnimations({ subtree: true }).length];
  }), pulses);
  // Each tick turns every pulse to its other look; none runs an animation of its own.
  const beats = async (pulses, ticks, moving, at) => {
    let before = await looks(pulses);
    for (let i = 0; i < ticks; i++) {
      at += 1000;
      await page.runTo(at);
      const now = await looks(pulses);
      for (const [j, [sel, , , rest, beat]] of pulses.entries()) {
        assert.equal(now[j][1], 0, `${sel} runs an animation of its own`);
        assert.ok([rest, beat].includes(now[j][0]), `${sel}: ${now[j][0]}`);
        if (moving) assert.notEqual(now[j][0], before[j][0], `${sel} missed a beat`);
        else assert.equal(now[j][0], before[j][0], `${sel} beat out of view`);
      }
      before = now;
    }
    return at;
  };
  let at = 1000;
  // [what the shell reports, whether the pulses beat]
  const cases = [
    [{ focused: true, obscured: false, minimized: false }, true],
    [{ focused: false, obscured: false, minimized: false }, true],
    [{ focused: true, obscured: true, minimized: false }, false],
    [{ focused: false, obscured: false, minimized: true }, false],
    [{ focused: false, obscured: false, minimized: false }, true],
  ];
  for (const [state, moving] of cases) {
    await page.report(state);
    at = await beats(tracker, 3, moving, at);
  }
  await run(page, 'leaveTracker()');
  await settle(page);
  for (const [state, moving] of cases) {
    await page.report(state);
    at = await beats(list, 3, moving, at);
  }
  // Not tracking: the connection dot blinks with the clocks' tick.
  await run(page, 'stopTracking(true)');
  await settle(page);
  await page.report({ focused: false, obscured: false, minimized: false });
  await beats([['#connPill .dot', null, 'opacity', '1', '0.35']], 3, true, at);
});

// Runs in the page before its script: every timer callback is recorded as [when, its period].
function wakeRecorder() {
  window.__wakes = [];
  const wrap = (orig) => function (fn, ms, ...rest) {
    if (typeof fn !== 'function') return orig.call(this, fn, ms, ...rest);
    return orig.call(this, function (...a) { window.__wakes.push([Date.now(), Number(ms) || 0]); return fn.apply(this, a); }, ms, ...rest);
  };
  window.setTimeout = wrap(window.setTimeout);
  window.setInterval = wrap(window.setInterval);
}

test('the page wakes once a second while tracking, and not every second while nothing beats', async () => {
  const page = await open({ ws: null, init: wakeRecorder });
  const other = { id: 'a0000000-0000-4000-8000-000000000009', name: 'Far Away', role: 'member', seat: true, timezone: 'UTC+05:30' };
  await run(page, `WS = ${JSON.stringify([Object.assign({ role: 'owner', seat: true, timezone: 'UTC' }, WS), other])};
    renderWs(); show('s-workspaces'); shotAt = Date.now() - 30000; paintAgo();`);
  await settle(page);
  const clocks = () => value(page, `[...document.querySelectorAll('.wsRowClock')].map((e) => e.textContent).join(' ')`);
  // Wakes by timers of a second or less since the last look (the others run every 8 s or more).
  const everySecond = async () => value(page, `(() => { const n = __wakes.filter(([, ms]) => ms > 0 && ms <= 1000).length; __wakes.length = 0; return n; })()`);
  await everySecond();
  assert.equal(await clocks(), '08:02 13:32');

  // On the list, nothing pulsing: the clocks still turn at the minute, the age moves on.
  let at = 0;
  await page.runTo(at += 120000);
  assert.equal(await clocks(), '08:04 13:34');
  assert.equal(await value(page, `document.getElementById('shotAgo').textContent`), '2 min ago');
  // (The clock may take a short wait to land on a new minute.)
  assert.ok(await everySecond() <= 2, 'the page woke every second with nothing to beat');

  // Tracking: one wake a second paints the texts and the pulses.
  await run(page, `cur = WS[0]; enterWs(WS[0]); startTracking();`);
  await settle(page);
  await everySecond();
  await page.runTo(at += 60000);
  const n = await everySecond();
  assert.ok(n >= 59 && n <= 61, `${n} one-second wakes in a minute of tracking`);
  assert.equal(await value(page, `document.getElementById('wsclock').textContent`), '08:05');

  // Stopped: back to the minute.
  await run(page, 'stopTracking(true)');
  await settle(page);
  await everySecond();
  await page.runTo(at += 60000);
  assert.ok(await everySecond() <= 2, 'the clock kept waking every second after Stop');
  assert.equal(await clocks(), '08:06 13:36');
});

test('a repaint of the connection pill in the same state keeps its dot and its text node', async () => {
  const page = await open();
  await run(page, `session = { access_token: 'x', user: { id: 'u' } }; linked = null; online = true; paintConn();`);
  await run(page, `window.__dot = document.querySelector('#connPill .dot');`);
  assert.equal(await watch(page, ['#connPill']), 1);
  await run(page, 'paintConn(); paintConn();');
  assert.equal(await mutations(page), 0);
  assert.equal(await value(page, `document.querySelector('#connPill .dot') === __dot`), true, 'the dot was remade');
  await run(page, 'setLinked(false)');
  assert.deepEqual(await value(page, `[document.getElementById('connPill').className, document.getElementById('connText').textContent]`),
    ['conn bad', 'Can’t reach Corvane']);
});
