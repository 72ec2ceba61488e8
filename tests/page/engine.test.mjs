// The tracker engine in the page: blocks, minutes and quarters from scripted input counters,
// wall-clock credit, slot changes, finalising, focus and the small formatters.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { openTracker, calls, setInput, settle, ready, value, WS, WS2 } from './tracking.mjs';

const S = Date.UTC(2026, 0, 5, 8, 2, 0);   // the Start moment of every session here
const MIN = 60000;
let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// A page with the spool open, the clock paused at S and a session started there.
async function started(opts = {}) {
  const page = await openTracker(suite, Object.assign({ pausedAt: S, storage: { corvane_spool_reset: 'v3' } }, opts));
  await ready(page);
  await settle(page);
  // The workspace screen shows the stored focus text in the field, as entering a workspace does.
  await run(page, `document.getElementById('focusIn').value = localStorage.getItem('corvane_focus_' + cur.id) || ''`);
  await run(page, 'startTracking()');
  await settle(page);
  let at = 0;
  page.runTo = async (ms) => { await page.clock.runFor(ms - at); at = ms; await settle(page); };
  page.at = () => at;
  return page;
}

const blocks = (page) => value(page, `JSON.parse(JSON.stringify(pendingBlocks.map((b) => ({
  seq: b.seq, started_at: b.started_at, tracked_secs: b.tracked_secs, minutes: b.minutes, active_app: b.active_app }))))`);

test('a 25-minute session makes blocks 0, 1 and 2 with their starts, minutes and quarters', async () => {
  const page = await started();
  await run(page, `window.__host.app = 'Code'`);
  // Block 0: input seen by the tick at 31 s (minute 0, quarter 2); pointer moves alone at 75 s.
  await page.runTo(30000);
  await setInput(page, { mouse: 2, key: 7, any: 12 });
  await page.runTo(31000);
  await page.runTo(74000);
  await setInput(page, { mouse: 2, key: 7, any: 20 });
  await page.runTo(75000);
  // Block 1: a counter that went back counts as no input; then input at 11:15 of the session.
  await page.runTo(11 * MIN);
  await setInput(page, { mouse: 1, key: 3, any: 4 });
  await page.runTo(11 * MIN + 1000);
  await page.runTo(11 * MIN + 14000);
  await setInput(page, { mouse: 6, key: 4, any: 9 });
  await page.runTo(11 * MIN + 15000);
  // Block 2: input counted in the minute and quarter of the tick's own moment (24:59 → minute 4, quarter 3).
  await page.runTo(24 * MIN + 58000);
  await setInput(page, { mouse: 16, key: 4, any: 10 });
  await page.runTo(24 * MIN + 59000);
  await page.runTo(25 * MIN);
  await run(page, 'stopTracking(true)');
  await settle(page);

  const got = await blocks(page);
  assert.deepEqual(got.map((b) => [b.seq, b.started_at]), [
    [0, '2026-01-05T08:02:00.000Z'], [1, '2026-01-05T08:12:00.000Z'], [2, '2026-01-05T08:22:00.000Z']]);
  // Ticks every second: each block holds the seconds of its own slot, the last one up to Stop.
  assert.deepEqual(got.map((b) => b.tracked_secs), [600, 600, 300]);
  const z = { m: 0, k: 0, q: [0, 0, 0, 0] };
  assert.deepEqual(got[0].minutes.slice(0, 3), [{ m: 2, k: 7, q: [0, 0, 1, 0] }, { m: 0, k: 0, q: [0, 1, 0, 0] }, z]);
  assert.deepEqual(got[1].minutes.slice(0, 2), [z, { m: 5, k: 1, q: [0, 1, 0, 0] }]);
  assert.deepEqual(got[2].minutes[4], { m: 10, k: 0, q: [0, 0, 0, 1] });
  assert.deepEqual(got[2].minutes.filter((m) => m.m || m.k || m.q.some(Boolean)).length, 1);
  assert.deepEqual(got.map((b) => b.active_app), ['Code', 'Code', 'Code']);
  // Each finished block went to the spool as it was finalised, each replacing its record in
  // progress (saved every live-push interval, 12 s apart, marked as such).
  const saves = (await calls(page, 'db_save_block')).map((c) => c.args.block);
  const saved = saves.filter((b) => b.is_complete !== false).map((b) => [b.seq, b.tracked_secs]);
  assert.deepEqual(saved, [[0, 600], [1, 600], [2, 300]]);
  const kept = saves.filter((b) => b.is_complete === false);
  assert.deepEqual(kept.filter((b) => b.seq === 0).map((b) => b.tracked_secs).slice(0, 3), [11, 23, 35]);
  for (const b of kept) assert.equal(b.local_id, saves.find((f) => f.seq === b.seq && f.is_complete !== false).local_id);
  assert.equal(await value(page, 'secs'), 0);
});

test('a tick credits the time elapsed on the monotonic clock, not the wall clock\'s, with its remainder carried', async () => {
  const page = await started();
  await page.runTo(5000);
  await run(page, 'clearInterval(timer); timer = null;');
  // [name, ticks as [monotonic ms, wall-clock ms] since the tick before, block seconds before,
  // expected block credit (the session's seconds grow alike)]
  const cases = [
    ['1,499 ms', [[1499, 1499]], 10, 1],
    ['1,500 ms', [[1500, 1500]], 10, 2],
    ['90 s of a stalled timer', [[90000, 90000]], 10, 90],
    ['90,001 ms: the process did not run', [[90001, 90001]], 10, 1],
    ['no time at all', [[0, 0]], 10, 0],
    ['1 s while the wall clock stepped 60 s forward', [[1000, 61000]], 10, 1],
    ['1 s while the wall clock stepped 59 s back', [[1000, -59000]], 10, 1],
    ['1 s while the machine slept 20 min unseen by the monotonic clock', [[1000, 1201000]], 10, 1],
    ['five ticks 1.4 s apart', [[1400, 1400], [1400, 1400], [1400, 1400], [1400, 1400], [1400, 1400]], 10, 7],
    ['ticks 0.6 s and 1.4 s apart', [[600, 600], [1400, 1400], [600, 600], [1400, 1400]], 10, 4],
    ['60 s into a block that has 5 s of room', [[60000, 60000]], 595, 5],
  ];
  for (const [name, ticks, have, want] of cases) {
    const got = await page.evaluate(async ([list, h]) => {
      currentBlock.tracked_secs = h;
      clockSkewMs = 0;
      creditCarryMs = 0;
      const s0 = secs;
      for (const [mono, wall] of list) {
        lastTickMono = performance.now() - mono;
        lastTickMs = Date.now() - wall;
        await engineTick();
      }
      return [currentBlock.tracked_secs - h, secs - s0];
    }, [ticks, have]);
    assert.deepEqual(got, [want, want], name);
  }
});

test('a full block holds 600 s however unevenly the ticks come', async () => {
  // [name, the spacing of the ticks in ms, repeated]: the session runs 1,250 s, both clocks moved
  // by the test inside the page.
  const cases = [
    ['every 1.4 s', [1400]],
    ['every 1,499 ms', [1499]],
    ['0.7 s and 1.3 s in turn', [700, 1300]],
    ['every 2.5 s', [2500]],
  ];
  for (const [name, spacing] of cases) {
    const page = await started();
    const got = await page.evaluate(async (list) => {
      clearInterval(timer); timer = null;
      let wall = Date.now();
      let mono = performance.now();
      Date.now = () => wall;
      monoNow = () => mono;
      let t = 0;
      for (let i = 0; t < 1250000; i++) {
        const d = list[i % list.length];
        wall += d; mono += d; t += d;
        await engineTick();
      }
      return { t, blocks: [...pendingBlocks, currentBlock].map((b) => b.tracked_secs), secs };
    }, spacing);
    assert.deepEqual(got.blocks, [600, 600, Math.round(got.t / 1000) - 1200], name);
    assert.equal(got.secs, Math.round(got.t / 1000), name);
    await page.context().close();
  }
});

test('ticks that come seconds apart credit every second, split at the block boundaries', async () => {
  // [tick period s, phase s]: after the first tick (at 1 s) the ticks come at phase + k × period
  // for an hour. Every block then holds its own seconds of the hour: 600 each, the last one up to
  // the last tick.
  const cases = [[60, 37], [89, 41], [30, 13], [90, 89]];
  for (const [period, phase] of cases) {
    const page = await started();
    await page.runTo(1000);
    await run(page, 'clearInterval(timer); timer = null');
    let last = 1;
    for (let t = phase; t < 3600; t += period) {
      if (t <= last) continue;
      await page.clock.runFor((t - last) * 1000);
      await page.evaluate(() => engineTick());
      last = t;
    }
    const got = await value(page, '[...pendingBlocks, currentBlock].map((b) => b.tracked_secs)');
    assert.deepEqual(got, [600, 600, 600, 600, 600, last - 3000], `every ${period} s at phase ${phase}`);
    assert.equal(await value(page, 'secs'), last, `every ${period} s at phase ${phase}: the session's seconds`);
    await page.context().close();
  }
});

test('one tick at a time, and input after 10 idle minutes hands over to the away question', async () => {
  const page = await started();
  await page.runTo(5000);
  await run(page, `clearInterval(timer); timer = null; window.__asked = [];
    askAway = (from, to) => { window.__asked.push([from, to]); return Promise.resolve(); }`);
  // A tick waiting for its input read makes the next one return at once, without credit.
  await run(page, `window.__bridge.held.poll_input = true; window.__t0 = currentBlock.tracked_secs;
    lastTickMono = performance.now() - 1000; lastTickMs = Date.now() - 1000; window.__p = engineTick(); 0`);
  assert.equal(await page.evaluate(async () => { await engineTick(); return engineBusy; }), true);
  await run(page, `window.__bridge.release('poll_input', { value: { mouse: 0, key: 0, any: 0 } })`);
  await run(page, 'window.__p');
  assert.equal(await value(page, 'currentBlock.tracked_secs - window.__t0'), 1);
  assert.equal(await value(page, 'engineBusy'), false);

  // [idle ms before this tick's input, away question already open, asked]
  const cases = [[600000, false, true], [599999, false, false], [700000, true, false]];
  let i = 0;
  for (const [idle, open, asked] of cases) {
    i++;
    const got = await page.evaluate(async ([ms, isOpen, k]) => {
      window.__asked = [];
      idleAsking = isOpen;
      const now = Date.now();
      lastActiveMs = now - ms;
      window.__host.input = { mouse: k, key: 0, any: k };
      await engineTick();
      idleAsking = false;
      return [window.__asked, lastActiveMs === now, now];
    }, [idle, open, i * 10]);
    assert.deepEqual(got[0], asked ? [[got[2] - idle, got[2]]] : [], `idle ${idle}, question open ${open}`);
    assert.equal(got[1], true, 'any input marks the moment active');
  }
});

test('after a sleep from minute 25 to 47 block 4 follows block 2', async () => {
  const page = await started();
  await page.runTo(25 * MIN);
  await setInput(page, { mouse: 1, key: 1, any: 1 });
  await page.clock.fastForward(22 * MIN);
  await settle(page);
  const got = await blocks(page);
  assert.deepEqual(got.map((b) => b.seq), [0, 1, 2]);
  const cb = await value(page, `({ seq: currentBlock.seq, started_at: currentBlock.started_at,
    tracked_secs: currentBlock.tracked_secs, m7: currentBlock.minutes[7] })`);
  assert.deepEqual(cb, { seq: 4, started_at: '2026-01-05T08:42:00.000Z', tracked_secs: 1,
    m7: { m: 1, k: 1, q: [1, 0, 0, 0] } });
  assert.equal(await value(page, 'recentBlocks.map((b) => b.seq).join()'), '0,1,2,4');
});

test('a stop before the first tick drops block 0 and keeps the session with its start and end', async () => {
  const page = await openTracker(suite, { pausedAt: S, storage: { corvane_spool_reset: 'v3' },
    bridge: { held: { poll_input: true } } });
  await ready(page);
  await run(page, 'startTracking()');
  await page.clock.runFor(3000);
  await run(page, 'stopTracking(true)');
  await run(page, `window.__bridge.release('poll_input', { value: { mouse: 0, key: 0, any: 0 } })`);
  await page.clock.runFor(5000);
  await settle(page);
  assert.equal(await value(page, 'pendingBlocks.length'), 0);
  assert.equal((await calls(page, 'db_save_block')).length, 0);
  assert.equal(await value(page, 'timer'), null, 'the tick timer never starts once the session stopped');
  const stored = JSON.parse(await value(page, `localStorage.getItem('corvane_sessions')`));
  assert.equal(stored.length, 1);
  assert.equal(stored[0].started_at, '2026-01-05T08:02:00.000Z');
  assert.equal(stored[0].ended_at, '2026-01-05T08:02:03.000Z');
  assert.equal(stored[0].dirty, true);
});

test('a block finalised with 60 s or more and no screenshot gets one before its spool write', async () => {
  for (const [held, shot] of [[59, false], [60, true]]) {
    const page = await started();
    await run(page, `captureScreenshot = (id) => { nativeInvoke('capture_screenshot', { blockId: id }).catch(() => {}); }`);
    await page.runTo(2000);
    await run(page, `currentBlock.shot_at_sec = 599; currentBlock.tracked_secs = ${held}; stopTracking(true)`);
    await settle(page);
    const seen = await value(page, `window.__bridge.calls.filter((c) => c.cmd === 'capture_screenshot' || c.cmd === 'db_save_block').map((c) => c.cmd)`);
    assert.deepEqual(seen, shot ? ['capture_screenshot', 'db_save_block'] : ['db_save_block'], `${held} s`);
    if (shot) {
      const id = await value(page, 'pendingBlocks[0].id');
      assert.deepEqual((await calls(page, 'capture_screenshot'))[0].args, { blockId: id });
    }
  }
});

test('the screenshot moment of a running block starts one capture', async () => {
  const page = await started();
  await run(page, `window.__shots = []; captureScreenshot = (id) => { window.__shots.push(id); }; currentBlock.shot_at_sec = 60`);
  await page.runTo(70000);
  assert.deepEqual(await value(page, 'window.__shots'), [await value(page, 'currentBlock.id')]);
  assert.equal(await value(page, 'currentBlock.shot_taken'), true);
});

test('an application sample counts for the block current when its answer arrives', async () => {
  const page = await started();
  await run(page, `window.__host.app = 'Term'`);
  await page.runTo(60000);
  assert.deepEqual(await value(page, 'Object.assign({}, currentBlock.apps)'), { Term: 4 }, 'samples at 1, 16, 31 and 46 s');
  await page.runTo(585000);
  await run(page, `window.__bridge.held.active_app = true`);
  await page.runTo(600500);   // the sample of 586 s waits; the slot changes at 600 s
  await run(page, `window.__bridge.release('active_app', { value: 'Editor' })`);
  await settle(page);
  assert.equal(await value(page, 'pendingBlocks[0].active_app'), 'Term');
  assert.equal(await value(page, `'Editor' in pendingBlocks[0].apps`), false);
  assert.equal(await value(page, 'currentBlock.apps.Editor'), 1);
});

test('block ids, the top application, fmt and ago', async () => {
  const page = await openTracker(suite, { pausedAt: S + 1000 });
  const sid = '3F2504E0-4F89-11D3-9A0C-0305E82C3301';
  const ids = await page.evaluate((s) => [0, 10, 1, 65537, 0xffff].map((n) => blockId(s, n))
    .concat([blockId(s.toLowerCase(), 1), blockId('x1767600000000abc', 2)]), sid);
  assert.deepEqual(ids, [
    '3f2504e0-4f89-11d3-9a0c-0305e82c0000',
    '3f2504e0-4f89-11d3-9a0c-0305e82c000a',
    '3f2504e0-4f89-11d3-9a0c-0305e82c0001',
    '3f2504e0-4f89-11d3-9a0c-0305e82c0001',
    '3f2504e0-4f89-11d3-9a0c-0305e82cffff',
    '3f2504e0-4f89-11d3-9a0c-0305e82c0001',
    // The fallback id: its hex digits, padded with zeros.
    '17676000-0000-0abc-0000-000000000002',
  ]);
  const tops = await page.evaluate(() => {
    const apps = (pairs) => { const o = Object.create(null); for (const [k, v] of pairs) o[k] = v; return o; };
    return [
      topApp({ apps: apps([['A', 3], ['B', 3]]) }),
      topApp({ apps: apps([['A', 3], ['B', 4]]) }),
      topApp({ apps: apps([['constructor', 2]]) }),
      topApp({ apps: apps([]), active_app: 'Saved' }),
      topApp({ active_app: 'Reloaded' }),
      topApp({ apps: apps([]), active_app: null }),
    ];
  });
  assert.deepEqual(tops, ['A', 'B', 'constructor', 'Saved', 'Reloaded', null]);
  const formats = await page.evaluate(() => [fmt(0), fmt(3725), fmt(360000), fmt(59.9),
    ago(Date.now() - 4000), ago(Date.now() - 5000), ago(Date.now() - 59000), ago(Date.now() - 60000),
    ago(Date.now() - 3600000), ago(Date.now() - 86400000), ago(Date.now() - 3 * 86400000)]);
  assert.deepEqual(formats, ['00:00:00', '01:02:05', '100:00:00', '00:00:59',
    'just now', '5 sec ago', '59 sec ago', '1 min ago', '1 hr ago', '1 days ago', '3 days ago']);
});

test('the focus text: trimmed, cut to 60, stored per workspace, unchanged text is quiet', async () => {
  const page = await started({ storage: { corvane_spool_reset: 'v3', ['corvane_focus_' + WS.id]: 'Old' } });
  assert.equal(await value(page, 'focus'), 'Old');
  const type = (t) => page.evaluate((x) => { document.getElementById('focusIn').value = x; saveFocus(); }, t);
  const toast = () => value(page, `document.getElementById('toast').classList.contains('on') ? document.getElementById('toast').textContent : ''`);

  await type('   Write the report  ');
  assert.equal(await value(page, 'focus'), 'Write the report');
  assert.equal(await value(page, 'sessionRow.focus'), 'Write the report');
  assert.equal(await value(page, `localStorage.getItem('corvane_focus_${WS.id}')`), 'Write the report');
  assert.equal(await toast(), 'Focus updated');
  await run(page, `document.getElementById('toast').classList.remove('on'); sessionRow.dirty = false`);
  await type('Write the report ');
  assert.equal(await toast(), '', 'the same text again changes nothing');
  assert.equal(await value(page, 'sessionRow.dirty'), false);

  await type('x'.repeat(70));
  assert.equal(await value(page, 'focus.length'), 60);

  // Another workspace on screen: its own text is stored, the running session is untouched.
  await run(page, `cur = ${JSON.stringify(WS2)}`);
  await type('Other work');
  assert.equal(await value(page, `localStorage.getItem('corvane_focus_${WS2.id}')`), 'Other work');
  assert.equal(await value(page, 'focus.length'), 60);
  assert.equal(await value(page, 'sessionRow.focus.length'), 60);

  // The focus goes into the block at its finalising.
  await run(page, `cur = ${JSON.stringify(WS)}`);
  await type('');
  assert.equal(await value(page, 'focus'), null);
  await page.runTo(3000);
  await run(page, 'stopTracking(true)');
  assert.equal(await value(page, 'pendingBlocks[0].focus'), '');
});

test('switching workspace asks first and starts anew only after the old stop has synced', async () => {
  const page = await started();
  await page.runTo(3000);
  const first = await value(page, 'sessionId');
  await run(page, `cur = ${JSON.stringify(WS2)}`);

  // Cancelled: the running session is untouched.
  await run(page, 'toggleTrack(); 0');
  assert.match(await value(page, `document.getElementById('askText').innerHTML`),
    /^You’re tracking in <b>Demo Studio<\/b> \(00:00:03\)\. Stop it and start tracking in <b>Northwind Labs<\/b>\?$/);
  await page.click('#askNo');
  await settle(page);
  assert.deepEqual(await value(page, '[running, sessionId, trackWs.id]'), [true, first, WS.id]);

  await run(page, `syncAll = () => new Promise((r) => { window.__syncDone = r; })`);
  await run(page, 'toggleTrack(); 0');
  await page.click('#askOk');
  await settle(page);
  assert.equal(await value(page, 'running'), false, 'waiting for the stop’s full sync');
  await run(page, 'window.__syncDone()');
  await settle(page);
  assert.equal(await value(page, 'running'), true);
  assert.equal(await value(page, 'trackWs.id'), WS2.id);
  assert.notEqual(await value(page, 'sessionId'), first);
  const rows = await value(page, 'pendingSessions.map((r) => [r.workspace_id, !!r.ended_at])');
  assert.deepEqual(rows, [[WS.id, true], [WS2.id, false]]);
});
