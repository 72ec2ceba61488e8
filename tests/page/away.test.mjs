// Time away: which minutes an idle span covers, the question and its three answers, the
// removal in finished blocks and in the block in progress (memory, spool, screenshot store,
// backend), and the sharing of the one dialog with an open confirmation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { openTracker, calls, setInput, settle, ready, value } from './tracking.mjs';

const S = Date.UTC(2026, 0, 5, 8, 2, 0);
const MIN = 60000;
let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// The backend double: mark_away answers the screenshot objects of block ids listed in
// `shotPaths`; everything else is accepted.
function backendDouble(page) {
  return (rec) => {
    if (rec.url.includes('/rest/v1/rpc/mark_away')) {
      const body = JSON.parse(rec.body);
      return { json: { paths: (page.shotPaths || {})[body.p_block] || [] } };
    }
    return { status: 201, body: '' };
  };
}

// A page tracking since S with the clock paused. opts.signedIn puts a session in, online.
async function tracking(opts = {}) {
  let page;
  page = await openTracker(suite, { pausedAt: S, storage: { corvane_spool_reset: 'v3' },
    backend: (rec) => backendDouble(page)(rec),
    bridge: { answers: { shot_remove: null } } });
  await ready(page);
  await settle(page);
  if (opts.signedIn) {
    await run(page, `session = { access_token: 'at-1', refresh_token: 'rt-1', expires_at: ${Math.floor(S / 1000) + 3600},
      user: { id: 'd0000000-0000-4000-8000-000000000001' } }; online = true;`);
  }
  await run(page, 'startTracking()');
  // The start's session sync and live push end first: neither may touch what a test sets next.
  await page.waitForFunction('!sessSyncing && !syncing && livePushes.size === 0', null, { polling: 20, timeout: 60000 });
  await settle(page);
  // Live pushes are counted, not sent.
  await run(page, 'window.__live = 0; pushLiveBlock = () => { window.__live++; return Promise.resolve(); }');
  return page;
}

// Replaces the session's blocks: each entry {seq, tracked, gap?, x?: [minute indexes], dropped?,
// finished?}; finished blocks also go to the pending list, the last unfinished one is current.
async function blocks(page, specs) {
  await page.evaluate(([list, s]) => {
    recentBlocks = [];
    pendingBlocks = [];
    currentBlock = null;
    for (const sp of list) {
      const b = makeBlockRecord(s + sp.seq * 600000 + (sp.shift || 0), sp.seq);
      b.tracked_secs = sp.tracked;
      b.gap_ms = sp.gap || 0;
      b.minutes = b.minutes.map((m, i) => ({ m: i + 1, k: 1, q: [1, 0, 0, 0] }));
      for (const i of sp.x || []) b.minutes[i] = { m: 0, k: 0, q: [0, 0, 0, 0], x: true, a: true };
      if (sp.dropped) b.awayDropped = true;
      recentBlocks.push(b);
      if (sp.finished) pendingBlocks.push(b);
      else currentBlock = b;
    }
    secs = list.reduce((n, sp) => n + sp.tracked, 0);
  }, [specs, S]);
}

const slots = (page, from, to) => page.evaluate(([f, t]) => awaySlots(f, t).map((x) => [x.block.seq, x.i]), [from, to]);
const dialog = (page) => value(page, `({ hidden: document.getElementById('ask').hidden, title: document.getElementById('askTitle').textContent,
  text: document.getElementById('askText').innerHTML, stacked: document.querySelector('#ask .ask-foot').classList.contains('stack'),
  buttons: [...document.querySelectorAll('#ask .ask-foot button')].map((b) => [b.textContent, b.className]) })`);
const press = (page, label) => page.evaluate((l) => [...document.querySelectorAll('#ask .ask-foot button')].find((b) => b.textContent === l).click(), label);

test('the slots of an idle span: whole minutes inside it, reached by the block, not yet removed', async () => {
  const page = await tracking();
  await blocks(page, [
    { seq: 0, tracked: 600, finished: true, x: [2] },
    { seq: 1, tracked: 200, finished: true },
    { seq: 2, tracked: 600, finished: true, dropped: true },
    { seq: 3, tracked: 300, gap: 45000 },
  ]);
  const cases = [
    ['whole block 0 but its removed minute', S, S + 10 * MIN, [[0, 0], [0, 1], [0, 3], [0, 4], [0, 5], [0, 6], [0, 7], [0, 8], [0, 9]]],
    // A minute that starts 30 s before the span, or ends after it, is not a slot.
    ['partial minutes at both ends', S + 2 * MIN + 30000, S + 7 * MIN + 30000, [[0, 3], [0, 4], [0, 5], [0, 6]]],
    // 200 tracked seconds: minutes 0 to 4 (4 × 60 < 260), not 5 to 9.
    ['a block with 200 s', S + 10 * MIN, S + 20 * MIN, [[1, 0], [1, 1], [1, 2], [1, 3], [1, 4]]],
    ['a dropped block is not looked at', S + 20 * MIN, S + 30 * MIN, []],
    // The rewound time moves the minutes of block 3 by 45 s.
    ['minutes after a rewind', S + 30 * MIN, S + 33 * MIN + 45000, [[3, 0], [3, 1], [3, 2]]],
    ['across blocks, in time order', S + 8 * MIN, S + 12 * MIN, [[0, 8], [0, 9], [1, 0], [1, 1]]],
  ];
  for (const [name, from, to, want] of cases) assert.deepEqual(await slots(page, from, to), want, name);
  await page.context().close();
});

test('four qualifying minutes ask nothing; five bring the window forward with the question', async () => {
  const page = await tracking();
  await blocks(page, [{ seq: 0, tracked: 600 }]);
  await page.evaluate(`askAway(${S}, ${S + 4 * MIN + 59000})`);
  assert.equal((await dialog(page)).hidden, true);
  assert.deepEqual(await value(page, 'window.__bridge.windowCalls'), []);
  assert.equal(await value(page, 'idleAsking'), false);

  await run(page, `void (window.__q = askAway(${S}, ${S + 5 * MIN}))`);
  await settle(page);
  assert.deepEqual(await value(page, 'window.__bridge.windowCalls.map((c) => c.op)'), ['show', 'setFocus']);
  const d = await dialog(page);
  assert.equal(d.hidden, false);
  assert.equal(d.title, 'Welcome back — were you working?');
  const clock = (ms) => new Date(ms).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  assert.equal(d.text, 'No keyboard or mouse use from <b>' + await value(page, `(${clock.toString()})(${S})`) + '</b> to <b>' +
    await value(page, `(${clock.toString()})(${S + 5 * MIN})`) + '</b> (<b>5 min</b>). If you were reading, on a call or watching something for work, keep it. If you were away, remove it — it stops counting and shows as “away”. Nobody is notified.');
  assert.equal(d.stacked, true);
  assert.deepEqual(d.buttons, [['Keep it — I was working', 'btn dark'], ['Remove 5 min', 'btn ghost'], ['Remove 3 min (keep 2)', 'btn ghost']]);
  assert.equal(await value(page, 'idleAsking'), true);

  // Keep: nothing changes, and the dialog has its own buttons back.
  const kept = await value(page, 'JSON.stringify(currentBlock.minutes)');
  await press(page, 'Keep it — I was working');
  await page.evaluate('window.__q');
  assert.equal(await value(page, 'JSON.stringify(currentBlock.minutes)'), kept);
  const after = await dialog(page);
  assert.deepEqual([after.hidden, after.stacked, after.buttons], [true, false, [['Cancel', 'btn ghost'], ['OK', 'btn dark']]]);
  assert.equal(await value(page, 'idleAsking'), false);
  await page.context().close();
});

test('the half choice with seven minutes keeps the earlier three', async () => {
  const page = await tracking();
  await blocks(page, [{ seq: 0, tracked: 600, finished: true }, { seq: 1, tracked: 240 }]);
  await run(page, `void (window.__q = askAway(${S + 6 * MIN}, ${S + 13 * MIN + 20000}))`);
  await settle(page);
  assert.deepEqual((await dialog(page)).buttons.map((b) => b[0]), ['Keep it — I was working', 'Remove 7 min', 'Remove 4 min (keep 3)']);
  await press(page, 'Remove 4 min (keep 3)');
  await page.evaluate('window.__q');
  const marks = await value(page, 'recentBlocks.map((b) => b.minutes.map((m, i) => (m.x ? i : -1)).filter((i) => i >= 0))');
  // Slots: block 0 minutes 6 to 9, block 1 minutes 0 to 2; the later four are 9, 0, 1, 2.
  assert.deepEqual(marks, [[9], [0, 1, 2]]);
  assert.deepEqual(await value(page, 'recentBlocks.map((b) => b.tracked_secs)'), [540, 60]);
  assert.equal(await value(page, 'secs'), 840 - 240);
  assert.equal(await value(page, `document.getElementById('toast').textContent`), 'Removed 4 min as away');
  assert.equal(await value(page, 'idleAsking'), false);
  await page.context().close();
});

test('a removal in finished blocks drops the emptied ones and saves the others again', async () => {
  // [name, tracked seconds, minutes removed, seconds left, dropped]
  const cases = [
    ['150 s, all three minutes removed', 150, [0, 1, 2], 0, true],
    ['400 s, three minutes removed', 400, [0, 1, 2], 220, false],
    ['left with 30 s though a minute is unmarked', 90, [0], 30, true],
    ['two earlier marks still leave counted minutes', 600, [5, 6], 480, false],
  ];
  for (const [name, tracked, idx, left, dropped] of cases) {
    for (const online of [true, false]) {
      const page = await tracking({ signedIn: true });
      await blocks(page, [{ seq: 0, tracked, finished: true }, { seq: 1, tracked: 30 }]);
      await run(page, `online = ${online}`);
      page.shotPaths = { [await value(page, 'recentBlocks[0].id')]: ['p/image.jpg', 'p/thumb.jpg'] };
      const b0 = await value(page, '({ id: recentBlocks[0].id, local: recentBlocks[0].local_id })');
      page.backendRequests.length = 0;
      await page.evaluate((ix) => removeAway(ix.map((i) => ({ block: recentBlocks[0], i, st: 0 }))), idx);
      await settle(page);
      const got = await value(page, `({ tracked: recentBlocks[0].tracked_secs, dropped: !!recentBlocks[0].awayDropped,
        pending: pendingBlocks.length, secs, marks: recentBlocks[0].minutes.filter((m) => m.x && m.a && m.m === 0 && m.k === 0).length,
        synced: recentBlocks[0].synced })`);
      const label = `${name} (${online ? 'online' : 'offline'})`;
      assert.deepEqual([got.tracked, got.dropped, got.pending, got.marks, got.synced], [left, dropped, dropped ? 0 : 1, idx.length, false], label);
      assert.equal(got.secs, tracked + 30 - (tracked - left), label);
      const marked = (await calls(page, 'db_mark_synced')).map((c) => c.args.localIds);
      const removedShots = (await calls(page, 'shot_remove')).map((c) => c.args.blockId);
      const saved = (await calls(page, 'db_save_block')).map((c) => [c.args.block.local_id, c.args.block.tracked_secs, JSON.parse(c.args.block.minutes).filter((m) => m.x).length]);
      if (dropped) {
        assert.deepEqual([marked, removedShots, saved], [[[b0.local]], [b0.id], []], label);
      } else {
        assert.deepEqual([marked, removedShots, saved], [[], [], [[b0.local, left, idx.length]]], label);
      }
      // (The totals reload that ends every removal is not looked at here.)
      const sent = page.backendRequests.filter((r) => /mark_away|\/storage\//.test(r.url)).map((r) => [r.method, r.url.replace(/^https?:\/\/[^/]+/, ''), r.body && JSON.parse(r.body)]);
      if (online) {
        assert.deepEqual(sent, [
          ['POST', '/rest/v1/rpc/mark_away', { p_block: b0.id, p_idx: idx }],
          ['DELETE', '/storage/v1/object/screenshots', { prefixes: ['p/image.jpg', 'p/thumb.jpg'] }],
        ], label);
      } else {
        assert.deepEqual(sent, [], label);
      }
      await page.context().close();
    }
  }
});

test('a removal in the block in progress lowers its time at once and goes by a live push only', async () => {
  const page = await tracking({ signedIn: true });
  await blocks(page, [{ seq: 0, tracked: 600, finished: true }, { seq: 1, tracked: 420 }]);
  await run(page, 'secs = 300');   // the elapsed time never goes below zero
  page.backendRequests.length = 0;
  await page.evaluate(() => removeAway([
    { block: recentBlocks[0], i: 8, st: 0 }, { block: recentBlocks[0], i: 9, st: 0 },
    { block: currentBlock, i: 0, st: 0 }, { block: currentBlock, i: 1, st: 0 }, { block: currentBlock, i: 2, st: 0 }]));
  await settle(page);
  const got = await value(page, `({ tracked: currentBlock.tracked_secs, secs, elapsed: document.getElementById('elapsed').textContent,
    live: window.__live, marks: currentBlock.minutes.map((m) => (m.x ? 1 : 0)).join('') })`);
  assert.deepEqual(got, { tracked: 240, secs: 0, elapsed: '00:00:00', live: 1, marks: '1110000000' });
  // mark_away went for the finished block only; the current block was not saved nor its screenshot touched.
  const bodies = page.backendRequests.filter((r) => r.url.includes('mark_away')).map((r) => JSON.parse(r.body));
  assert.deepEqual(bodies, [{ p_block: await value(page, 'recentBlocks[0].id'), p_idx: [8, 9] }]);
  const saved = (await calls(page, 'db_save_block')).map((c) => c.args.block.seq);
  assert.deepEqual(saved, [0]);
  assert.deepEqual(await calls(page, 'shot_remove'), []);
  await page.context().close();
});

test('the engine asks at the first input after a long idle spell and the removal reaches every block', async () => {
  const page = await tracking();
  let at = 0;
  const runTo = async (ms) => { await page.clock.runFor(ms - at); at = ms; await settle(page); };
  await runTo(17 * MIN);
  assert.equal((await dialog(page)).hidden, true);   // never during the spell
  await setInput(page, { mouse: 1, key: 0, any: 3 });
  await runTo(17 * MIN + 1000);
  const d = await dialog(page);
  // From Start (the last active moment) to 17:01: block 0's ten minutes and block 1's first seven.
  assert.deepEqual(d.buttons.map((b) => b[0]), ['Keep it — I was working', 'Remove 17 min', 'Remove 9 min (keep 8)']);
  // The engine goes on while the question is open.
  await runTo(17 * MIN + 5000);
  await press(page, 'Remove 17 min');
  await page.waitForFunction('!idleAsking', null, { polling: 20, timeout: 60000 });
  const got = await value(page, `({ b0: [recentBlocks[0].tracked_secs, !!recentBlocks[0].awayDropped], pending: pendingBlocks.length,
    cur: [currentBlock.seq, currentBlock.tracked_secs, currentBlock.minutes.filter((m) => m.x).length], secs })`);
  // Block 0 held its whole slot, 600 s; block 1 the 425 s from 10:00 to 17:05.
  assert.deepEqual(got, { b0: [0, true], pending: 0, cur: [1, 425 - 420, 7], secs: 1025 - 600 - 420 });
  assert.equal((await calls(page, 'db_mark_synced')).length, 1);
  await page.context().close();
});

test('a question that comes while a confirmation is open gets its own answer, and so does the confirmation', async () => {
  const page = await tracking();
  await blocks(page, [{ seq: 0, tracked: 600 }]);
  await run(page, `void (window.__confirm = askModal('Sign out?', 'You are <b>tracking</b>.', 'Sign out', true))`);
  await run(page, `void (window.__q = askAway(${S}, ${S + 6 * MIN}))`);
  await settle(page);
  let d = await dialog(page);
  assert.equal(d.title, 'Welcome back — were you working?');
  // A confirmation asked meanwhile waits for the question.
  await run(page, `void (window.__later = askModal('Switch workspace?', 'x', 'Stop and start here'))`);
  await settle(page);
  assert.equal((await dialog(page)).title, 'Welcome back — were you working?');

  await press(page, 'Remove 6 min');
  await page.evaluate('window.__q');
  d = await dialog(page);
  // The newer confirmation now holds the dialog; the first one was displaced by it as Cancel.
  assert.equal(d.title, 'Switch workspace?');
  assert.equal(await page.evaluate('window.__confirm'), false);
  await run(page, `document.getElementById('askOk').click()`);
  assert.equal(await page.evaluate('window.__later'), true);
  assert.equal(await value(page, 'currentBlock.minutes.filter((m) => m.x).length'), 6);

  // Without a second confirmation, the first comes back whole after the question and still answers.
  await blocks(page, [{ seq: 0, tracked: 600 }]);
  await run(page, `void (window.__confirm = askModal('Sign out?', 'You are <b>tracking</b>.', 'Sign out', true))`);
  await run(page, `void (window.__q = askAway(${S}, ${S + 6 * MIN}))`);
  await settle(page);
  await press(page, 'Keep it — I was working');
  await page.evaluate('window.__q');
  d = await dialog(page);
  assert.deepEqual([d.hidden, d.title, d.text, d.stacked, d.buttons], [false, 'Sign out?', 'You are <b>tracking</b>.', false, [['Cancel', 'btn ghost'], ['Sign out', 'btn danger']]]);
  await run(page, `document.getElementById('askOk').click()`);
  assert.equal(await page.evaluate('window.__confirm'), true);
  assert.equal((await dialog(page)).hidden, true);
  await page.context().close();
});

test('from the keyboard: the question takes the focus on its box, no stray key answers it, Escape keeps the time, and the focus goes back', async () => {
  const page = await tracking();
  await blocks(page, [{ seq: 0, tracked: 600 }]);
  await page.focus('#startBtn');
  await run(page, `void (window.__confirm = askModal('Sign out?', 'You are <b>tracking</b>.', 'Sign out', true))`);
  await run(page, `void (window.__q = askAway(${S}, ${S + 6 * MIN}))`);
  await run(page, `window.__answered = false; window.__q.then(() => { window.__answered = true; }); 0`);
  await settle(page);
  const focus = () => value(page, 'document.activeElement.textContent');
  // The box has the focus (a screen reader reads its title and text); the keys of a member who
  // was typing elsewhere when the window came forward answer nothing.
  assert.deepEqual(await value(page, `(() => { const a = document.activeElement;
    return [a.className, a.getAttribute('role'), document.getElementById(a.getAttribute('aria-describedby')).id]; })()`),
  ['ask-card', 'dialog', 'askText']);
  for (const key of ['Space', 'Enter', 'a']) await page.keyboard.press(key);
  await settle(page);
  assert.equal(await value(page, 'window.__answered'), false);
  assert.equal((await dialog(page)).title, 'Welcome back — were you working?');
  // Tab goes on to the choices, and round them.
  const round = [];
  for (let i = 0; i < 4; i++) { await page.keyboard.press('Tab'); round.push(await focus()); }
  assert.deepEqual(round, ['Keep it — I was working', 'Remove 6 min', 'Remove 3 min (keep 3)', 'Keep it — I was working']);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate('window.__q'), undefined);
  assert.equal(await value(page, 'currentBlock.minutes.filter((m) => m.x).length'), 0, 'Escape removes nothing');
  // The confirmation underneath comes back with the focus on its Cancel, which Escape answers.
  assert.equal((await dialog(page)).title, 'Sign out?');
  assert.equal(await focus(), 'Cancel');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate('window.__confirm'), false);
  assert.equal((await dialog(page)).hidden, true);
  assert.equal(await value(page, 'document.activeElement.id'), 'startBtn');
  await page.context().close();
});

test('the question that comes by itself shows the focus on its box, whether the member last used the pointer or the keys', async () => {
  for (const last of ['pointer', 'keys']) {
    const page = await tracking();
    await blocks(page, [{ seq: 0, tracked: 600 }]);
    if (last === 'pointer') await page.click('#s-tracker .icon-btn');
    else await page.keyboard.press('Shift');
    await run(page, `void askAway(${S}, ${S + 6 * MIN})`);
    await settle(page);
    assert.deepEqual(await value(page, `(() => { const a = document.activeElement; const cs = getComputedStyle(a);
      return [a.className, cs.outlineStyle, parseFloat(cs.outlineWidth) >= 2]; })()`), ['ask-card', 'solid', true], last);
    await page.context().close();
  }
});
