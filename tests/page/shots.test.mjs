// Screenshots in the page: the capture and its toasts, delete-and-rewind, the refusal on a
// finished block, and the upload flush against the dev backend (hold-back, expiry, existing
// row, token refresh, and a deletion that comes while the flush is sending the same screenshot).
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, until, SETTINGS } from './harness.mjs';
import { openTracker, calls, setInput, settle, ready, value, startSeededBackend, proxy, signIn, WS } from './tracking.mjs';

const S = Date.UTC(2026, 0, 5, 8, 2, 0);   // the Start moment of every session here
const MIN = 60000;
const DAY = 24 * 3600 * 1000;
const IMAGE = 'IMAGE-BYTES';
const THUMB = 'THUMB-BYTES';

let suite;
let dev;
let demo;
before(async () => { suite = await startSuite(); dev = await startSeededBackend(); demo = await dev.login(); });
after(async () => { await suite.close(); await dev.stop(); });
beforeEach(async () => { await dev.clearFaults(); });

// The host's screenshot store, in the page: one folder per block id with the capture moment,
// the image and the thumbnail.
function shotStoreDouble(cfg) {
  const shell = window.__SHELL__;
  const inner = shell.invoke;
  const store = { folders: {}, captureFails: null };
  window.__shots = store;
  shell.invoke = (cmd, args) => {
    const b = window.__bridge;
    const rec = () => b.calls.push({ cmd, args: JSON.parse(JSON.stringify(args || {})) });
    switch (cmd) {
      case 'capture_screenshot':
        rec();
        if (store.captureFails) return Promise.reject(store.captureFails);
        store.folders[args.blockId] = { captured_at: args.capturedAt, image: btoa(cfg.image), thumb: btoa(cfg.thumb) };
        return Promise.resolve('data:image/jpeg;base64,' + btoa(cfg.thumb));
      case 'shots_pending':
        rec();
        return Promise.resolve(Object.entries(store.folders)
          .map(([id, f]) => ({ block_id: id, captured_at: f.captured_at }))
          .sort((x, y) => (x.captured_at < y.captured_at ? -1 : 1)));
      case 'shot_read': {
        rec();
        const f = store.folders[args.blockId];
        return f ? Promise.resolve(f[args.kind]) : Promise.reject('no screenshot for this block');
      }
      case 'shot_remove':
        rec();
        delete store.folders[args.blockId];
        return Promise.resolve(null);
      default: return inner(cmd, args);
    }
  };
}

// A page with a session started at S (clock paused there), optionally signed in as the demo
// member against the dev backend. page.gate(rec) may refuse a request; page.hold(rec) may
// return a promise that keeps the request from reaching the backend until it settles.
async function started(opts = {}) {
  let page;
  const pass = proxy(dev.url, (rec) => (page.gate ? page.gate(rec) : null));
  page = await openTracker(suite, {
    pausedAt: S,
    storage: { corvane_spool_reset: 'v3' },
    backend: async (rec, route) => {
      const wait = page.hold ? page.hold(rec) : null;
      if (wait) await wait;
      return pass(rec, route);
    },
    before: (p) => p.addInitScript(`(${shotStoreDouble.toString()})(${JSON.stringify({ image: IMAGE, thumb: THUMB })})`),
  });
  page.gate = opts.gate || null;
  await ready(page);
  await settle(page);
  if (opts.signedIn) await signIn(page, await dev.login());
  await run(page, 'startTracking()');
  await settle(page);
  let at = 0;
  page.runTo = async (ms) => {
    if (ms <= at) return;
    await page.clock.runFor(ms - at);
    at = ms;
    await settle(page);
  };
  return page;
}

const toast = (page) => value(page, `document.getElementById('toast').classList.contains('on') ? document.getElementById('toast').textContent : ''`);
const dialog = (page) => value(page, `({ hidden: document.getElementById('ask').hidden, title: document.getElementById('askTitle').textContent,
  text: document.getElementById('askText').innerHTML, ok: document.getElementById('askOk').textContent,
  okCls: document.getElementById('askOk').className })`);
const click = (page, id) => run(page, `document.getElementById('${id}').click()`);
const shotReqs = (page) => page.backendRequests.filter((r) => r.url.includes('/storage/v1/object/screenshots') || r.url.includes('/rest/v1/screenshots'));
const flushDone = (page) => page.waitForFunction('!flushingShots', null, { polling: 20, timeout: 60000 });

async function backendShot(id) {
  demo = await dev.login();
  const rows = (await dev.api('GET', '/rest/v1/screenshots?select=block_id,image_path,thumb_path,captured_at&block_id=eq.' + id, undefined, demo.access_token)).json;
  const obj = async (name) => {
    const r = await dev.api('GET', '/storage/v1/object/authenticated/screenshots/' + id + '/' + name, undefined, demo.access_token);
    return r.status === 200 ? r.text : null;
  };
  return { rows, image: await obj('image.jpg'), thumb: await obj('thumb.jpg') };
}

// ---- capture ----------------------------------------------------------------------------

test('a capture shows, remembers and announces the screenshot; a refused one says why only when it is about permission', async () => {
  const cases = [
    { fail: null, toast: 'Screenshot taken · you can delete it below', shown: true },
    { fail: 'screen capture is not allowed', toast: 'Screenshots are blocked. Allow screen recording for Corvane Tracker in your system settings.' },
    { fail: 'Permission DENIED by the desktop portal', toast: 'Screenshots are blocked. Allow screen recording for Corvane Tracker in your system settings.' },
    { fail: 'could not write the image: disk full', toast: '' },
  ];
  for (const c of cases) {
    const page = await started();
    await page.evaluate((f) => { window.__shots.captureFails = f; }, c.fail);
    await run(page, 'currentBlock.shot_at_sec = 90');
    await page.runTo(90000);
    assert.equal((await calls(page, 'capture_screenshot')).length, 1, String(c.fail));
    assert.equal(await toast(page), c.toast, String(c.fail));
    const got = await value(page, `({ last: lastShotBlockId, img: document.querySelector('#shotImg img') && document.querySelector('#shotImg img').alt,
      big: !!document.querySelector('#shotOverlay .shotbig img'), del: document.getElementById('shotDel').hidden,
      off: document.getElementById('shotDel').classList.contains('off'), ago: document.getElementById('shotAgo').textContent,
      kept: localStorage.getItem('corvane_lastshot__' + cur.id), id: currentBlock.id })`);
    if (c.shown) {
      assert.equal(got.last, got.id);
      assert.deepEqual([got.img, got.big, got.del, got.off, got.ago], ['Last screenshot', true, false, false, 'just now']);
      assert.deepEqual(JSON.parse(got.kept), { thumb: 'data:image/jpeg;base64,' + Buffer.from(THUMB).toString('base64'), at: S + 90000, blockId: got.id });
    } else {
      assert.deepEqual([got.last, got.img, got.del, got.kept], [null, null, true, null], String(c.fail));
      // No second attempt for that block.
      await page.runTo(200000);
      assert.equal((await calls(page, 'capture_screenshot')).length, 1);
    }
    await page.context().close();
  }
});

test('the toast of a capture says where the screenshot can be deleted: below only while its block records and its screen shows', async () => {
  const BELOW = 'Screenshot taken · you can delete it below';
  const WEB = 'Screenshot taken · you can see or delete it in My Activity on the web';
  // [where the member is when the capture comes, what happens before it at 85 s, its toast]
  const cases = [
    ['the tracked workspace', '', BELOW],
    ['the workspace list', 'leaveTracker()', 'Screenshot taken · open Demo Studio to see or delete it'],
    ['another workspace', `enterWs({ id: 'w-other', name: 'Other', role: 'member', seat: true })`, 'Screenshot taken · open Demo Studio to see or delete it'],
    ['Stop: the capture of the ended block', 'stopTracking()', WEB],
    ['Stop and sign out: the sign-in screen', `stopTracking(true); show('s-login')`, WEB],
  ];
  for (const [where, before, want] of cases) {
    const page = await started();
    await run(page, 'currentBlock.shot_at_sec = 90');
    await page.runTo(85000);
    await run(page, `${before}; 0`);
    await settle(page);
    // At its moment, or at once for the block that Stop ended.
    if ((await calls(page, 'capture_screenshot')).length === 0) await page.runTo(91000);
    assert.equal((await calls(page, 'capture_screenshot')).length, 1, where);
    assert.equal(await toast(page), want, where);
    await page.context().close();
  }
});

test('the remembered screenshot outlives Stop and belongs to one member and workspace', async () => {
  const page = await started();
  await run(page, 'currentBlock.shot_at_sec = 70');
  await page.runTo(75000);
  await run(page, 'stopTracking(true)');
  await settle(page);
  await page.runTo(75000 + 3 * MIN);
  // Back on the same workspace after Stop: the remembered one, 3 minutes old, not deletable.
  await run(page, 'paintCurShot(); paintAgo()');
  assert.deepEqual(await value(page, `[!!document.querySelector('#shotImg img'), document.getElementById('shotAgo').textContent,
    document.getElementById('shotDel').classList.contains('off'), document.getElementById('shotDel').title]`),
  [true, '3 min ago', true, 'Its block is complete — delete it in My Activity on the web']);
  // Another workspace has none; a page whose stored value is unreadable shows none either.
  await run(page, `cur = { id: 'other-ws', name: 'Other' }; paintCurShot(); paintAgo()`);
  assert.deepEqual(await value(page, `[!!document.querySelector('#shotImg img'), document.getElementById('shotImg').textContent,
    document.getElementById('shotAgo').textContent, document.getElementById('shotDel').hidden]`),
  [false, 'One screenshot at a random moment in each block', '—', true]);
  await run(page, `localStorage.setItem('corvane_lastshot__other-ws', '{not json'); paintCurShot()`);
  assert.equal(await value(page, 'shownShot'), null);
  // The big view opens only with a screenshot shown; a click inside its card leaves it open.
  await run(page, `cur = ${JSON.stringify(WS)}; paintCurShot(); openShot()`);
  assert.equal(await value(page, `document.getElementById('shotOverlay').classList.contains('on')`), true);
  assert.equal(await value(page, `document.getElementById('shotBigAgo').textContent`), 'Captured 3 min ago');
  await run(page, `document.querySelector('#shotOverlay .shotbig').click()`);
  assert.equal(await value(page, `document.getElementById('shotOverlay').classList.contains('on')`), true);
  await run(page, `document.getElementById('shotOverlay').click()`);
  assert.equal(await value(page, `document.getElementById('shotOverlay').classList.contains('on')`), false);
  await page.context().close();
});

// ---- delete and rewind ------------------------------------------------------------------

test('delete-and-rewind takes the block back to the capture moment', async () => {
  const cases = [
    { name: '4 min 10 s', shot: 100, del: 350, words: '4 min 10' },
    { name: '42 s', shot: 300, del: 342, words: '42' },
    { name: '3 min 30 s deleted 2 min later', shot: 210, del: 330, words: '2 min 0', minutes: true },
    { name: 'rewound to 575', shot: 575, del: 585, words: '10', next: 590 },
    { name: 'rewound to 595', shot: 595, del: 598, words: '3', next: 590, atOnce: true },
  ];
  for (const c of cases) {
    const page = await started();
    await run(page, `currentBlock.shot_at_sec = ${c.shot}`);
    if (c.minutes) {
      // Input in minute 3 (before the capture) and in minutes 4 and 5 (after it).
      await page.runTo(199000);
      await setInput(page, { mouse: 2, key: 3, any: 5 });
      await page.runTo(250000);
      await setInput(page, { mouse: 4, key: 6, any: 9 });
      await page.runTo(310000);
      await setInput(page, { mouse: 5, key: 7, any: 11 });
    }
    await page.runTo(c.shot * 1000);
    assert.equal(await value(page, 'lastShotBlockId === currentBlock.id'), true, c.name);
    await page.runTo(c.del * 1000);
    const before = await value(page, '({ secs, tracked: currentBlock.tracked_secs, m3: currentBlock.minutes[3] })');
    assert.equal(before.secs, c.del, c.name);

    await run(page, 'void (window.__del = deleteLastShot())');
    await settle(page);
    const d = await dialog(page);
    assert.equal(d.title, 'Delete this screenshot?', c.name);
    assert.equal(d.ok, 'Delete and rewind');
    assert.match(d.okCls, /danger/);
    assert.ok(d.text.startsWith('Corvane goes back to the moment it was taken: the last <b>' + c.words + ' s</b> are removed'), d.text);
    await click(page, 'askOk');
    await page.evaluate('window.__del');
    await settle(page);

    const b = await value(page, `({ tracked: currentBlock.tracked_secs, gap: currentBlock.gap_ms, gaps: currentBlock.gaps, shift: shiftMs, secs,
      shotAt: currentBlock.shot_at_sec, taken: currentBlock.shot_taken, minutes: currentBlock.minutes, elapsed: document.getElementById('elapsed').textContent,
      last: lastShotBlockId, kept: localStorage.getItem('corvane_lastshot__' + cur.id), toast: document.getElementById('toast').textContent })`);
    const removed = (c.del - c.shot) * 1000;
    assert.equal(b.tracked, c.shot, c.name);
    assert.deepEqual([b.gap, b.shift, b.secs], [removed, removed, c.shot], c.name);
    assert.deepEqual(b.gaps, [{ from: new Date(S + c.shot * 1000).toISOString(), to: new Date(S + c.del * 1000).toISOString() }]);
    assert.equal(b.elapsed, new Date(c.shot * 1000).toISOString().slice(11, 19));
    assert.deepEqual([b.last, b.kept], [null, null]);
    assert.equal(b.toast, 'Screenshot deleted · rewound ' + c.words + ' s');
    assert.deepEqual((await calls(page, 'shot_remove')).map((x) => x.args.blockId), [await value(page, 'currentBlock.id')]);
    if (c.next) assert.equal(b.shotAt, c.next, c.name);
    else assert.ok(b.shotAt >= c.shot + 30 && b.shotAt <= 589, `${c.name}: new moment ${b.shotAt}`);
    if (c.minutes) {
      assert.deepEqual(b.minutes[3], before.m3);
      assert.deepEqual(b.minutes[3], { m: 2, k: 3, q: [0, 1, 0, 0] });
      for (let i = 4; i < 10; i++) assert.deepEqual(b.minutes[i], { m: 0, k: 0, q: [0, 0, 0, 0] }, 'minute ' + i);
    }
    // The block goes on from the capture moment: its offset and its time agree again.
    const next = await value(page, 'Math.floor(blockOffset(currentBlock, Date.now()) / 1000)');
    assert.equal(next, c.shot);
    await page.runTo(c.del * 1000 + 1000);
    assert.equal((await calls(page, 'capture_screenshot')).length, c.atOnce ? 2 : 1, c.name);
    await page.context().close();
  }
});

test('Delete on a screenshot whose block has ended refuses and changes nothing', async () => {
  const page = await started();
  await run(page, 'currentBlock.shot_at_sec = 100');
  await page.runTo(10 * MIN + 5000);
  const before = await value(page, 'JSON.stringify({ b: recentBlocks[0], shiftMs, secs })');
  assert.deepEqual(await value(page, `[document.getElementById('shotDel').hidden, document.getElementById('shotDel').classList.contains('off')]`), [false, true]);
  await run(page, 'void (window.__del = deleteLastShot())');
  await settle(page);
  const d = await dialog(page);
  assert.equal(d.title, 'This block is complete');
  assert.equal(d.ok, 'Open My Activity');
  assert.match(d.text, /delete it in <b>My Activity<\/b> on the website \(within 3 days\)/);
  await click(page, 'askOk');
  await page.evaluate('window.__del');
  assert.deepEqual(await value(page, 'window.__bridge.opened'), [SETTINGS.WEB_BASE + '/workspaces/' + WS.id + '/myactivity']);
  assert.equal(await value(page, 'JSON.stringify({ b: recentBlocks[0], shiftMs, secs })'), before);
  assert.equal((await calls(page, 'shot_remove')).length, 0);

  // A block that ends while the confirmation is open is not rewound either.
  await run(page, 'currentBlock.shot_at_sec = 60');
  await page.runTo(11 * MIN + 10000);
  await run(page, 'paintCurShot(); void (window.__del = deleteLastShot())');
  await settle(page);
  assert.equal((await dialog(page)).title, 'Delete this screenshot?');
  await page.runTo(20 * MIN + 2000);
  const mid = await value(page, 'JSON.stringify({ p: pendingBlocks.map((b) => [b.seq, b.tracked_secs]), shiftMs })');
  await click(page, 'askOk');
  await page.evaluate('window.__del');
  assert.equal(await value(page, 'JSON.stringify({ p: pendingBlocks.map((b) => [b.seq, b.tracked_secs]), shiftMs })'), mid);
  assert.equal((await calls(page, 'shot_remove')).length, 0);
  await page.context().close();
});

// ---- upload -----------------------------------------------------------------------------

test('a screenshot waits until its block is on the backend, then goes up whole and leaves the computer', async () => {
  // The live push is refused at first: the backend has no row of the block.
  const page = await started({ signedIn: true,
    gate: (rec) => (rec.method === 'POST' && rec.url.includes('/rest/v1/activity_blocks') ? { status: 503 } : null) });
  await run(page, 'liveBlockId = null; currentBlock.shot_at_sec = 65');
  // A finished block that waits unconfirmed holds its screenshot back too.
  await page.evaluate((ws) => {
    // Its session row is not on the backend yet, so the block sync leaves it waiting.
    pendingBlocks.push({ id: 'b0000000-0000-4000-8000-0000000000f1', synced: false, workspace_id: ws, session_id: 'c0000000-0000-4000-8000-0000000000f1',
      started_at: '2026-01-05T07:00:00.000Z', tracked_secs: 300 });
    window.__shots.folders['b0000000-0000-4000-8000-0000000000f1'] = { captured_at: new Date(Date.now() - 1000).toISOString(), image: 'AA==', thumb: 'AA==' };
  }, WS.id);
  await page.runTo(66000);
  await flushDone(page);
  const id = await value(page, 'currentBlock.id');
  assert.equal((await calls(page, 'shots_pending')).length >= 1, true);
  assert.deepEqual(shotReqs(page), []);
  assert.deepEqual(Object.keys(await value(page, 'window.__shots.folders')).sort(), ['b0000000-0000-4000-8000-0000000000f1', id].sort());

  page.gate = null;
  await page.runTo(78000);   // the 12-second live push is accepted
  await page.waitForFunction(`liveBlockId === ${JSON.stringify(id)}`, null, { polling: 20, timeout: 60000 });
  await page.evaluate('flushShots()');
  const reqs = shotReqs(page).map((r) => r.method + ' ' + r.url.slice(SETTINGS.SUPABASE_URL.length).split('?')[0]);
  assert.deepEqual(reqs, [
    'POST /storage/v1/object/screenshots/' + id + '/image.jpg',
    'POST /storage/v1/object/screenshots/' + id + '/thumb.jpg',
    'GET /rest/v1/screenshots',
    'POST /rest/v1/screenshots',
  ]);
  const up = shotReqs(page)[0];
  assert.deepEqual([up.headers['content-type'], up.headers['x-upsert'], up.headers.authorization], ['image/jpeg', 'true', 'Bearer ' + await value(page, 'session.access_token')]);
  const on = await backendShot(id);
  assert.deepEqual(on.rows, [{ block_id: id, image_path: id + '/image.jpg', thumb_path: id + '/thumb.jpg', captured_at: new Date(S + 65000).toISOString() }]);
  assert.deepEqual([on.image, on.thumb], [IMAGE, THUMB]);
  assert.deepEqual(Object.keys(await value(page, 'window.__shots.folders')), ['b0000000-0000-4000-8000-0000000000f1']);
  assert.ok(page.logs.includes('log [shot] uploaded ' + id + ' ✓'), page.logs.join('\n'));
  await page.context().close();
});

test('old screenshots are removed unsent, others of unknown blocks are tried, and a present row is not inserted twice', async () => {
  const page = await started({ signedIn: true });
  await run(page, 'currentBlock.shot_at_sec = 65');
  await page.runTo(78000);
  const id = await value(page, 'currentBlock.id');
  await page.waitForFunction(`liveBlockId === ${JSON.stringify(id)}`, null, { polling: 20, timeout: 60000 });
  // The capture's own upload has gone through (its row is on the backend) before the test
  // puts the screenshot back on disk. A capture answered before the live push was accepted is
  // held back until a later flush (a sync timer, which the paused clock doesn't fire): flush
  // until it is up, whichever came first.
  await until(async () => {
    await page.evaluate('flushShots()');
    return page.logs.includes('log [shot] uploaded ' + id + ' ✓');
  }, 60000);
  await flushDone(page);
  // Start over on the backend: the objects and the row from an earlier attempt, and the screenshot
  // still on disk, as if the removal had not happened.
  await page.evaluate((f) => { window.__shots.folders[f.id] = f.folder; }, { id, folder: { captured_at: new Date(S + 65000).toISOString(), image: btoa('NEWER-IMAGE'), thumb: btoa('NEWER-THUMB') } });
  const now = S + 78000;
  const old = 'b0000000-0000-4000-8000-0000000000a1';
  const young = 'b0000000-0000-4000-8000-0000000000a2';
  await page.evaluate(([o, y, t]) => {
    pendingBlocks.push({ id: o, synced: false });   // still waiting, yet too old to keep
    window.__shots.folders[o] = { captured_at: new Date(t - 36 * 864e5).toISOString(), image: 'AA==', thumb: 'AA==' };
    window.__shots.folders[y] = { captured_at: new Date(t - 34 * 864e5).toISOString(), image: 'AA==', thumb: 'AA==' };
  }, [old, young, now]);
  page.backendRequests.length = 0;
  await page.evaluate('flushShots()');
  const urls = shotReqs(page).map((r) => r.method + ' ' + r.url.slice(SETTINGS.SUPABASE_URL.length).split('?')[0]);
  // The old one sent nothing; the young one of a block the backend does not know was refused
  // (403: one refresh and one repeat) and stays; the row of the current block was there
  // already, so only the objects went again.
  assert.ok(!urls.some((u) => u.includes(old)), urls.join('\n'));
  assert.deepEqual(urls, [
    'POST /storage/v1/object/screenshots/' + young + '/image.jpg',
    'POST /storage/v1/object/screenshots/' + young + '/image.jpg',
    'POST /storage/v1/object/screenshots/' + id + '/image.jpg',
    'POST /storage/v1/object/screenshots/' + id + '/thumb.jpg',
    'GET /rest/v1/screenshots',
  ]);
  assert.deepEqual(Object.keys(await value(page, 'window.__shots.folders')), [young]);
  assert.ok(page.logs.some((l) => l.startsWith('warning [shot] will retry: storage 403')), page.logs.join('\n'));
  const on = await backendShot(id);
  assert.equal(on.rows.length, 1);
  assert.deepEqual([on.image, on.thumb], ['NEWER-IMAGE', 'NEWER-THUMB']);
  await page.context().close();
});

test('an upload answered 401 refreshes once and repeats once', async () => {
  const cases = [
    { name: 'an expired token', expire: true, faults: 0, uploaded: true, tries: 2 },
    { name: 'a second 401', expire: false, faults: 2, uploaded: false, tries: 2 },
  ];
  for (const c of cases) {
    const page = await started({ signedIn: true });
    const id = await value(page, 'currentBlock.id');
    await page.runTo(13000);
    await page.waitForFunction(`liveBlockId === ${JSON.stringify(id)}`, null, { polling: 20, timeout: 60000 });
    await page.evaluate((f) => { window.__shots.folders[f.id] = f.folder; }, { id, folder: { captured_at: new Date(S).toISOString(), image: btoa(IMAGE), thumb: btoa(THUMB) } });
    if (c.expire) await dev.api('POST', '/__test/tokens', { expire_now: true });
    if (c.faults) await dev.fault({ prefix: '/storage/v1/object/screenshots/' + id + '/image.jpg', method: 'POST', status: 401, count: c.faults });
    page.backendRequests.length = 0;
    await page.evaluate('flushShots()');
    const image = page.backendRequests.filter((r) => r.url.endsWith(id + '/image.jpg'));
    const refresh = page.backendRequests.filter((r) => r.url.includes('/auth/v1/token'));
    assert.deepEqual([image.length, refresh.length], [c.tries, 1], c.name);
    assert.equal(Object.keys(await value(page, 'window.__shots.folders')).length, c.uploaded ? 0 : 1, c.name);
    if (!c.uploaded) {
      assert.ok(page.logs.some((l) => l.startsWith('warning [shot] will retry: storage 401')), page.logs.join('\n'));
      assert.equal(await value(page, 'needsReauth'), false);
      // A 401 that the fresh token met again holds the screenshot back for an hour; the flush
      // after that tries again and succeeds.
      await page.clock.setSystemTime(await value(page, 'Date.now()') + 3600 * 1000 + 1000);
      await page.evaluate('flushShots()');
      assert.equal(Object.keys(await value(page, 'window.__shots.folders')).length, 0, c.name);
    }
    assert.equal((await backendShot(id)).image, IMAGE, c.name);
    await page.context().close();
  }
});

test('a delete-and-rewind while the flush sends the same screenshot leaves nothing on the backend', async () => {
  // The flush is held at each of its requests in turn while the member deletes the screenshot.
  const steps = [
    { name: 'image upload', match: (r) => r.method === 'POST' && r.url.endsWith('/image.jpg') },
    { name: 'thumbnail upload', match: (r) => r.method === 'POST' && r.url.endsWith('/thumb.jpg') },
    { name: 'row check', match: (r) => r.method === 'GET' && r.url.includes('/rest/v1/screenshots') },
    { name: 'row insert', match: (r) => r.method === 'POST' && r.url.includes('/rest/v1/screenshots') },
  ];
  for (const step of steps) {
    const page = await started({ signedIn: true });
    const id = await value(page, 'currentBlock.id');
    await page.runTo(13000);
    await page.waitForFunction(`liveBlockId === ${JSON.stringify(id)}`, null, { polling: 20, timeout: 60000 });
    let release;
    const held = new Promise((r) => { release = r; });
    let reached = false;
    page.hold = (rec) => {
      if (!step.match(rec)) return null;
      reached = true;
      return held;
    };
    await run(page, 'currentBlock.shot_at_sec = 70');
    await page.runTo(70000);
    await until(() => reached);
    assert.ok(reached, step.name);

    await page.runTo(100000);
    await run(page, 'void (window.__del = deleteLastShot())');
    await settle(page);
    await click(page, 'askOk');
    await settle(page);
    // The rewind is done at once; the remote deletions wait for the flush.
    assert.equal(await value(page, 'currentBlock.tracked_secs'), 70, step.name);
    assert.equal(await value(page, `document.getElementById('toast').textContent`), 'Screenshot deleted · rewound 30 s');
    // A request the page makes after the rewind: a deletion sent at once would be seen before it.
    await run(page, `fetch(SUPABASE_URL + '/rest/v1/rpc/order_probe', { method: 'POST' }).catch(() => {}); 0`);
    await until(() => page.backendRequests.some((r) => r.url.includes('/order_probe')));
    assert.equal(page.backendRequests.filter((r) => r.method === 'DELETE').length, 0, step.name);

    page.hold = null;
    release();
    await page.evaluate('window.__del');
    await flushDone(page);
    const order = page.backendRequests.filter((r) => r.url.includes('screenshots')).map((r) => r.method + ' ' + r.url.slice(SETTINGS.SUPABASE_URL.length).split('?')[0]);
    assert.deepEqual(order.slice(-2), ['DELETE /storage/v1/object/screenshots', 'DELETE /rest/v1/screenshots'], step.name + '\n' + order.join('\n'));
    assert.equal(order.filter((o) => o.startsWith('POST /rest/v1/screenshots')).length, step.name === 'row insert' ? 1 : 0, step.name);
    const on = await backendShot(id);
    assert.deepEqual(on, { rows: [], image: null, thumb: null }, step.name);
    assert.deepEqual(await value(page, 'window.__shots.folders'), {}, step.name);

    // The block's next screenshot goes up like any other.
    await run(page, 'currentBlock.shot_at_sec = 75');
    await page.runTo(106000);
    await flushDone(page);
    await page.evaluate('flushShots()');
    const next = await backendShot(id);
    assert.deepEqual([next.rows.map((r) => r.captured_at), next.image], [[new Date(S + 105000).toISOString()], IMAGE], step.name);
    await page.context().close();
  }
});
