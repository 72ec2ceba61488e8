// What the page redraws while it runs: per-second painters leave unchanged text and the block
// strip's cells in place (a remade `now` cell restarts its pulse), and the pulses stand still
// while the shell reports the window unfocused, fully covered or minimised.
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

// The pulses themselves are under test: the page keeps its CSS animations.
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
  const anim = await value(page, `__now.getAnimations().map((a) => a.animationName)`);
  assert.deepEqual(anim, ['dip']);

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

test('the pulses advance in steps and stand still while the window is unfocused, covered or minimised', async () => {
  const page = await open();
  // Every pulsing element present: tracking card on, a `now` cell, the now-tracking bar's dot,
  // a live chip and the connection pill while connecting.
  await run(page, `paintTrackState('on');
    document.querySelector('#bsCells > i').className = 'now';
    document.getElementById('nowBar').hidden = false;
    const chip = document.createElement('span'); chip.className = 'chip live'; chip.textContent = 'Tracking';
    document.getElementById('wsList').appendChild(chip);
    document.getElementById('connPill').hidden = false; document.getElementById('connPill').classList.add('wait');
    show('s-tracker');`);
  // [element, pseudo-element, keyframes, duration]
  const pulses = [
    ['#tkState', '::before', 'pulse', '1.3s'],
    ['#bsCells > i.now', null, 'dip', '1.6s'],
    ['#nowBar .dot', null, 'pulse', '1.3s'],
    ['#wsList .chip.live', '::before', 'ring', '1.4s'],
    ['#connPill .dot', null, 'blink', '1.2s'],
  ];
  const styles = () => page.evaluate((list) => list.map(([sel, pseudo]) => {
    const st = getComputedStyle(document.querySelector(sel), pseudo);
    return [st.animationName, st.animationDuration, st.animationTimingFunction, st.animationPlayState];
  }), pulses);
  for (const [i, [name, duration, timing]] of (await styles()).entries()) {
    assert.deepEqual([name, duration], [pulses[i][2], pulses[i][3]], pulses[i][0]);
    assert.match(timing, /^steps\([1-4](, (jump-)?end)?\)$/, pulses[i][0]);
  }

  // [what the shell reports, root classes, play state of every pulse]
  const cases = [
    [{ focused: true, obscured: false, minimized: false }, [], 'running'],
    [{ focused: false, obscured: false, minimized: false }, ['win-unfocused'], 'paused'],
    [{ focused: true, obscured: true, minimized: false }, ['win-obscured'], 'paused'],
    [{ focused: false, obscured: true, minimized: false }, ['win-unfocused', 'win-obscured'], 'paused'],
    [{ focused: false, obscured: false, minimized: true }, ['win-unfocused', 'win-minimized'], 'paused'],
    [{ focused: true, obscured: false, minimized: false }, [], 'running'],
  ];
  for (const [state, classes, play] of cases) {
    await run(page, `__shellEmit('window-state', ${JSON.stringify(state)})`);
    const root = await value(page, `[...document.documentElement.classList].filter((c) => c.startsWith('win-')).sort()`);
    assert.deepEqual(root, [...classes].sort(), JSON.stringify(state));
    assert.deepEqual((await styles()).map((s) => s[3]), Array(pulses.length).fill(play), JSON.stringify(state));
  }
  // A report without a usable state leaves the pulses running.
  await run(page, `__shellEmit('window-state', null)`);
  assert.deepEqual((await styles()).map((s) => s[3]), Array(pulses.length).fill('running'));
});

test('a repaint of the connection pill in the same state keeps its blink and its text node', async () => {
  const page = await open();
  await run(page, `session = { access_token: 'x', user: { id: 'u' } }; linked = null; online = true; paintConn();`);
  await run(page, `window.__dot = document.querySelector('#connPill .dot'); window.__blink = __dot.getAnimations()[0];`);
  assert.equal(await value(page, '__blink && __blink.animationName'), 'blink');
  assert.equal(await watch(page, ['#connPill']), 1);
  await run(page, 'paintConn(); paintConn();');
  assert.equal(await mutations(page), 0);
  assert.equal(await value(page, `__dot.getAnimations()[0] === __blink`), true, 'the blink was restarted');
  await run(page, 'setLinked(false)');
  assert.deepEqual(await value(page, `[document.getElementById('connPill').className, document.getElementById('connText').textContent]`),
    ['conn bad', 'Can’t reach Corvane']);
});
