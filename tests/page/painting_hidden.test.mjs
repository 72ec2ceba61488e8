// While the shell reports the window fully covered or minimised, the texts that change every
// second are left alone (nobody sees them) while the engine keeps counting; the moment the
// window is reported in view again they are all right at once, before the clock moves on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { openTracker, settle, ready, value, calls, WS } from './tracking.mjs';
import { openWithWindowState, watch as watchAll, mutations } from './window_state.mjs';

// 08:02:00.000 UTC: the workspace clock turns to 08:03 during the first minute of tracking.
const S = Date.UTC(2026, 0, 5, 8, 2, 0);
let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const open = (opts = {}) => openWithWindowState(suite, S, opts);

// Counts DOM mutations under the given selectors from now on; every selector must find its element.
async function watch(page, selectors) {
  assert.equal(await watchAll(page, selectors), selectors.length, 'an element to watch is missing');
}

const VISIBLE = { focused: true, obscured: false, minimized: false };
const TRACKER_TEXTS = ['#elapsed', '#bsCells', '#bsInfo', '#wsclock', '#shotAgo'];
const trackerTexts = (page) => value(page, `({
  elapsed: document.getElementById('elapsed').textContent,
  cells: [...document.getElementById('bsCells').children].map((c) => c.className),
  info: document.getElementById('bsInfo').textContent,
  clock: document.getElementById('wsclock').textContent,
  ago: document.getElementById('shotAgo').textContent,
})`);
const cells = (now, done = []) => Array.from({ length: 10 }, (_, i) => (i === now ? 'now' : done[i] || ''));

test('the tracker screen: texts rest while out of view, are right at once when back, and the engine never stops', async (t) => {
  // [what the shell reports, whether the per-second texts are written meanwhile]
  const cases = [
    [{ focused: false, obscured: true, minimized: false }, false],
    [{ focused: true, obscured: true, minimized: false }, false],
    [{ focused: false, obscured: false, minimized: true }, false],
    [{ focused: false, obscured: false, minimized: false }, true],  // unfocused but in view
  ];
  for (const [state, written] of cases) {
    await t.test(JSON.stringify(state), async () => {
      const page = await open();
      await page.report(VISIBLE);
      await run(page, `tickClocks(); startTracking(); currentBlock.shot_at_sec = 599;
        shotAt = Date.now() - 50000; paintAgo();`);
      await page.runTo(1000);
      assert.deepEqual(await trackerTexts(page),
        { elapsed: '00:00:01', cells: cells(0), info: 'Minute 1 of 10 · screenshot coming', clock: '08:02', ago: '51 sec ago' });

      await page.report(state);
      await watch(page, TRACKER_TEXTS);
      const polls = (await calls(page, 'poll_input')).length;
      await page.runTo(76000);  // 75 more ticks: into minute 2, past 08:03, the age past 2 minutes
      if (written) assert.ok(await mutations(page) >= 75, 'a window in view missed per-second texts');
      else assert.equal(await mutations(page), 0, 'texts were written while out of view');

      // The engine counted every second and sampled input every tick all the same.
      assert.equal(await value(page, 'secs'), 76);
      assert.equal(await value(page, 'currentBlock.tracked_secs'), 76);
      assert.ok((await calls(page, 'poll_input')).length - polls >= 75, 'the engine paused');

      // Back in view: everything right before the clock moves again.
      await page.report(VISIBLE);
      assert.deepEqual(await trackerTexts(page),
        { elapsed: '00:01:16', cells: cells(1, ['idle']), info: 'Minute 2 of 10 · screenshot coming', clock: '08:03', ago: '2 min ago' });
      // And the texts follow the seconds again.
      await page.runTo(77000);
      assert.equal((await trackerTexts(page)).elapsed, '00:01:17');
    });
  }
});

test('the now-tracking bar rests while covered and shows the right time when back in view', async () => {
  const page = await open();
  await page.report(VISIBLE);
  await run(page, `startTracking(); currentBlock.shot_at_sec = 599; WS = [${JSON.stringify(WS)}]; leaveTracker();`);
  await page.runTo(1000);
  const bar = () => value(page, `[document.getElementById('nowBar').hidden, document.getElementById('nowTime').textContent]`);
  assert.deepEqual(await bar(), [false, '00:00:01']);

  await page.report({ focused: false, obscured: true, minimized: false });
  await watch(page, ['#nowBar']);
  await page.runTo(30000);
  assert.equal(await mutations(page), 0, 'the bar was written while covered');

  await page.report(VISIBLE);
  assert.deepEqual(await bar(), [false, '00:00:30']);
});

test('tracking stopped while out of view: the tracker screen shows it at once when back', async () => {
  const page = await open();
  await page.report(VISIBLE);
  await run(page, `startTracking(); currentBlock.shot_at_sec = 599;`);
  await page.runTo(5000);
  await page.report({ focused: false, obscured: false, minimized: true });
  await page.runTo(20000);
  await run(page, 'stopTracking(true)');
  await settle(page);
  await page.report(VISIBLE);
  assert.deepEqual(await value(page, `[document.getElementById('elapsed').textContent, document.getElementById('tkState').textContent,
    document.getElementById('nowBar').hidden]`), ['00:00:00', 'Stopped', true]);
});
