// Rows the backend refuses for good (row security once the member has left a workspace, a row
// it cannot take) against an unreachable backend: a refused row holds back none of the others,
// leaves the connection state alone, is reported once and kept, and is not sent again every
// few seconds; an unreachable backend still reads as offline and leaves every row waiting.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, until } from './harness.mjs';
import { openTracker, settle, ready, value, startSeededBackend, proxy, signIn, WS, WS2, DEMO_USER } from './tracking.mjs';

const S = Date.UTC(2026, 0, 5, 12, 0, 0);
const SEC = 1000;
let suite;
let dev;
let demo;
let alex;
before(async () => {
  suite = await startSuite();
  dev = await startSeededBackend();
  demo = await dev.login();
  alex = await dev.login('alex', 'other-pass-1');
});
after(async () => { await suite.close(); await dev.stop(); });
beforeEach(async () => { await dev.clearFaults(); await readmit(); });

// The owner of the second workspace takes the demo member out of it, or back in.
async function remove() {
  const r = await dev.api('DELETE', `/rest/v1/workspace_members?workspace_id=eq.${WS2.id}&user_id=eq.${DEMO_USER}`, undefined, alex.access_token);
  assert.ok(r.status < 300, r.text);
}
async function readmit() {
  const r = await dev.api('GET', `/rest/v1/workspace_members?select=id&workspace_id=eq.${WS2.id}&user_id=eq.${DEMO_USER}`, undefined, alex.access_token);
  if (r.json.length) return;
  const w = await dev.api('POST', '/rest/v1/workspace_members', { workspace_id: WS2.id, user_id: DEMO_USER, has_seat: true }, alex.access_token);
  assert.ok(w.status < 300, w.text);
}

async function signedIn() {
  const page = await openTracker(suite, { pausedAt: S, storage: { corvane_spool_reset: 'v3' }, backend: proxy(dev.url) });
  await ready(page);
  await signIn(page, await dev.login());
  return page;
}

let n = 0;
const uid = (tag) => `c0000000-0000-4000-8000-${tag}${String(++n).padStart(12 - tag.length, '0')}`;
const sessionRec = (ws, over) => Object.assign({ id: uid('5e5'), workspace_id: ws.id, user_id: DEMO_USER,
  started_at: new Date(S - 3600 * SEC + n * 60 * SEC).toISOString(), ended_at: new Date(S - 1800 * SEC).toISOString(),
  focus: '', project_id: null, synced: false, dirty: true }, over);
const blockRec = (ws, sid) => {
  const start = new Date(S - 2 * 86400 * SEC + (++n) * 600 * SEC).toISOString();
  return { local_id: 'L' + n, synced: false, block_start_ms: Date.parse(start), seq: 0, session_id: sid, tracked_secs: 300,
    shot_at_sec: 0, gap_ms: 0, gaps: [], shot_taken: true, id: uid('b10'), workspace_id: ws.id, user_id: DEMO_USER,
    started_at: start, focus: 'f', project_id: null, active_app: 'Code', is_manual: false, activity_pct: 0, mouse_pct: 0,
    keyboard_pct: 0, minutes: [] };
};

// The blocks are put in the page's list and in the host double's spool, as finalising does.
async function holding(page, sessions, blocks) {
  await page.evaluate(([ss, bs]) => {
    pendingSessions = ss;
    pendingBlocks = bs;
    window.__host.rows = bs.map(spoolRow);
  }, [sessions, blocks]);
}

const posts = (page, table) => page.backendRequests.filter((r) => r.method === 'POST' && r.url.includes('/rest/v1/' + table));
const reports = (page) => page.backendRequests.filter((r) => r.url.includes('/rpc/report_error')).map((r) => JSON.parse(r.body).p_message);
// The reports once `n` of them have reached the backend (a report is sent on its own, after the
// answer that caused it).
const reportsSeen = async (page, n) => { await until(() => reports(page).length >= n); return reports(page); };
const onBackend = async (table, id) => (await dev.api('GET', `/rest/v1/${table}?select=id&id=eq.${id}`, undefined, demo.access_token)).json.length === 1;
const connText = (page) => value(page, `document.getElementById('connText').textContent`);

test('a session row refused for good holds back no other row, keeps the page online, is reported once and kept', async () => {
  const page = await signedIn();
  const good1 = sessionRec(WS);
  const gone = sessionRec(WS2);
  const good2 = sessionRec(WS);
  const blocks = [blockRec(WS, good1.id), blockRec(WS2, gone.id), blockRec(WS, good2.id)];
  await holding(page, [good1, gone, good2], blocks);
  await remove();

  await page.evaluate(() => syncAll());
  await settle(page);
  for (const id of [good1.id, good2.id, blocks[0].id, blocks[2].id]) {
    assert.ok(await onBackend(id.includes('b10') ? 'activity_blocks' : 'tracking_sessions', id), id);
  }
  assert.equal(await onBackend('tracking_sessions', gone.id), false);
  assert.equal(await value(page, 'online'), true);
  assert.notEqual(await connText(page), 'Offline');
  // Kept: the record in the list, its block in the list and unsynced in the spool.
  assert.deepEqual(await value(page, `pendingSessions.filter((r) => !r.synced).map((r) => r.id)`), [gone.id]);
  assert.deepEqual(await value(page, 'pendingBlocks.map((b) => [b.id, b.synced])'), [[blocks[1].id, false]]);
  assert.deepEqual(await value(page, 'window.__host.rows.filter((r) => !r.synced).map((r) => r.id)'), [blocks[1].id]);
  const said = await reportsSeen(page, 1);
  assert.equal(said.length, 1, JSON.stringify(said));
  assert.match(said[0], /session refused 403/);

  // The catch-up and the full sync go on without sending the refused row again.
  const sentBefore = posts(page, 'tracking_sessions').length + posts(page, 'activity_blocks').length;
  await page.clock.runFor(70 * SEC);
  await settle(page);
  assert.equal(posts(page, 'tracking_sessions').length + posts(page, 'activity_blocks').length, sentBefore);
  assert.equal(reports(page).length, 1);
  assert.equal(await value(page, 'online'), true);

  // Back in the workspace, an hour later: the kept record and its block go up.
  await readmit();
  await page.clock.setSystemTime(await value(page, 'Date.now()') + 3600 * SEC);
  await page.evaluate(() => syncAll());
  await settle(page);
  assert.ok(await onBackend('tracking_sessions', gone.id));
  assert.ok(await onBackend('activity_blocks', blocks[1].id));
  assert.equal(await value(page, 'pendingBlocks.length'), 0);
  assert.equal(reports(page).length, 1);
  await page.context().close();
});

test('the block retry: a block refused for good holds back none of the others and is kept', async () => {
  const page = await signedIn();
  // A session of the second workspace confirmed before the member was taken out of it.
  const old = sessionRec(WS2, { synced: true, dirty: false });
  const { synced, dirty, ...row } = old;
  assert.ok((await dev.api('POST', '/rest/v1/tracking_sessions?on_conflict=id', [row], demo.access_token)).status < 300);
  const blocks = [blockRec(WS, null), blockRec(WS2, old.id), blockRec(WS, null)];
  await holding(page, [old], blocks);
  await remove();

  await page.evaluate(() => syncPending());
  await settle(page);
  assert.ok(await onBackend('activity_blocks', blocks[0].id));
  assert.ok(await onBackend('activity_blocks', blocks[2].id));
  assert.equal(await onBackend('activity_blocks', blocks[1].id), false);
  assert.deepEqual(await value(page, 'pendingBlocks.map((b) => [b.id, b.synced])'), [[blocks[1].id, false]]);
  assert.deepEqual(await value(page, 'window.__host.rows.filter((r) => !r.synced).map((r) => r.id)'), [blocks[1].id]);
  assert.equal(await value(page, 'online'), true);
  assert.deepEqual((await reportsSeen(page, 1)).map((m) => /block refused 403/.test(m)), [true]);

  const sent = posts(page, 'activity_blocks').length;
  await page.clock.runFor(30 * SEC);
  await settle(page);
  assert.equal(posts(page, 'activity_blocks').length, sent, 'not retried every 8 s');
  assert.equal(reports(page).length, 1);
  await page.context().close();
});

test('the session sync tells an unreachable backend from a refused row', async () => {
  // [status, how many answers, offline after, record confirmed after, reported]
  const cases = [
    [503, 1, true, false, false],
    [429, 1, true, false, false],
    [500, 1, true, false, false],
    [403, 1, false, true, false],   // refreshed and repeated: accepted
    [403, 2, false, false, true],   // the repeat with a fresh token is refused again
    [400, 1, false, false, true],
  ];
  for (const [status, count, offline, confirmed, reported] of cases) {
    const name = `${status} × ${count}`;
    await dev.clearFaults();
    const page = await signedIn();
    const rec = sessionRec(WS, { ended_at: null });   // still running: kept once confirmed
    await holding(page, [rec], []);
    await dev.fault({ prefix: '/rest/v1/tracking_sessions', method: 'POST', status, count });
    await page.evaluate(() => syncSessions());
    await settle(page);
    assert.equal(await value(page, 'online'), !offline, name);
    assert.equal(await value(page, 'pendingSessions[0].synced'), confirmed, name);
    assert.equal(await value(page, 'pendingSessions.length'), 1, `${name}: kept`);
    assert.equal((reported ? await reportsSeen(page, 1) : reports(page)).length, reported ? 1 : 0, name);
    // An unreachable backend leaves the record to the next sync, which sends it.
    if (offline) {
      await page.evaluate(() => syncSessions());
      await settle(page);
      assert.equal(await value(page, 'pendingSessions[0].synced'), true, name);
      assert.equal(await value(page, 'online'), true, name);
    }
    await page.context().close();
  }
});

const refreshes = (page) => page.backendRequests.filter((r) => r.url.includes('/auth/v1/token')).length;
const storagePosts = (page) => page.backendRequests.filter((r) => r.method === 'POST' && r.url.includes('/storage/v1/object/screenshots/')).length;

test('a 401 that a fresh token meets again refuses the rows: held, reported once, told on screen, kept across a page start', async () => {
  const page = await signedIn();
  const old = sessionRec(WS, { synced: true, dirty: false });
  const { synced, dirty, ...row } = old;
  assert.ok((await dev.api('POST', '/rest/v1/tracking_sessions?on_conflict=id', [row], demo.access_token)).status < 300);
  const blocks = [blockRec(WS, old.id), blockRec(WS, old.id)];
  await holding(page, [old], blocks);
  // The refresh works, yet every block upsert is answered 401.
  await dev.fault({ prefix: '/rest/v1/activity_blocks', method: 'POST', status: 401, count: 1000 });
  await page.evaluate(() => syncPending());
  // Reported once (the two rows' reports have the same text, which the reporter sends once).
  assert.deepEqual((await reportsSeen(page, 1)).map((m) => /block refused 401/.test(m)), [true]);
  const sent = posts(page, 'activity_blocks').length;
  const renewed = refreshes(page);
  assert.equal(renewed, 1);
  assert.equal(await value(page, 'pendingBlocks.filter((b) => !b.synced).length'), 2);

  // A minute and more of catch-ups and full syncs: nothing is sent again, no token is spent.
  await page.clock.runFor(70 * SEC);
  await settle(page);
  assert.equal(posts(page, 'activity_blocks').length, sent);
  assert.equal(refreshes(page), renewed);
  assert.equal(reports(page).length, 1);
  // The pill does not claim that time syncs: it says what waits and what to do (once a ping has
  // checked the link).
  await page.waitForFunction(() => linked !== null);
  assert.equal(await connText(page), 'Not syncing');
  const tip = await value(page, `document.getElementById('connPill').title`);
  assert.match(tip, /^2 block\(s\) of your time haven’t uploaded yet: Corvane refused them\. .*Sign out and in again/);
  assert.equal(await value(page, `document.getElementById('offlineNote').style.display`), 'flex');
  assert.equal(await value(page, `document.querySelector('#offlineNote span').textContent`), tip);

  // The next page start (a restart, a crash reload) holds them still, and says nothing again.
  const kept = await value(page, `localStorage.getItem('corvane_refused')`);
  await page.context().close();
  const again = await openTracker(suite, { pausedAt: S + 120 * SEC, storage: { corvane_spool_reset: 'v3', corvane_refused: kept }, backend: proxy(dev.url) });
  await ready(again);
  await signIn(again, await dev.login());
  await holding(again, [old], blocks);
  await again.evaluate(() => pingBackend());
  await again.waitForFunction(() => linked !== null);
  await again.evaluate(() => syncAll());
  await settle(again);
  assert.equal(posts(again, 'activity_blocks').length, 0);
  assert.equal(refreshes(again), 0);
  assert.equal(await connText(again), 'Not syncing');
  // An hour on the rows go again; accepted, they leave the pill and the stored marks.
  await dev.clearFaults();
  await again.clock.setSystemTime(S + 120 * SEC + 3600 * SEC);
  await again.evaluate(() => syncAll());
  await settle(again);
  assert.ok(await onBackend('activity_blocks', blocks[0].id));
  assert.ok(await onBackend('activity_blocks', blocks[1].id));
  assert.equal(reports(again).length, 0);
  assert.equal(await connText(again), 'Connected');
  assert.equal(await value(again, `localStorage.getItem('corvane_refused')`), '{}');
  await again.context().close();
});

test('a screenshot whose upload storage refuses for good is tried again after an hour, reported once', async () => {
  const blockId = uid('5a0');   // no block row on the backend: storage refuses the upload
  const shot = { block_id: blockId, captured_at: new Date(S - 600 * SEC).toISOString() };
  const page = await openTracker(suite, {
    pausedAt: S, storage: { corvane_spool_reset: 'v3' }, backend: proxy(dev.url),
    bridge: { answers: { shots_pending: [shot], shot_read: '/9j/4AAQSkZJRg==', shot_remove: null } },
  });
  await ready(page);
  await signIn(page, await dev.login());
  await page.evaluate(() => flushShots());
  assert.deepEqual((await reportsSeen(page, 1)).map((m) => /shot refused 403/.test(m)), [true]);
  const uploads = storagePosts(page);
  const renewed = refreshes(page);
  assert.equal(uploads, 2, 'the upload and its one repeat with a fresh token');

  // Full syncs for two and a half minutes: no upload, no refresh.
  await page.clock.runFor(150 * SEC);
  await settle(page);
  assert.equal(storagePosts(page), uploads);
  assert.equal(refreshes(page), renewed);
  // An hour later it is tried once more, and not reported again.
  await page.clock.setSystemTime(S + 3700 * SEC);
  await page.evaluate(() => flushShots());
  await settle(page);
  assert.equal(storagePosts(page), uploads + 2);
  assert.equal(reports(page).length, 1);
  await page.context().close();
});

test('signing out and in again, as the note advises, sends the held rows at once', async () => {
  // [name, whether the backend still refuses the rows after the new sign-in]
  const cases = [
    ['the backend healthy again: the rows go up and the pill is back to normal', false],
    ['the backend still refusing: sent once more, held again, not reported again', true],
  ];
  for (const [name, stillRefused] of cases) {
    await dev.clearFaults();
    const page = await signedIn();
    const old = sessionRec(WS, { synced: true, dirty: false });
    const { synced, dirty, ...row } = old;
    assert.ok((await dev.api('POST', '/rest/v1/tracking_sessions?on_conflict=id', [row], demo.access_token)).status < 300);
    const blocks = [blockRec(WS, old.id)];
    await holding(page, [old], blocks);
    await dev.fault({ prefix: '/rest/v1/activity_blocks', method: 'POST', status: 401, count: 1000 });
    await page.evaluate(() => syncPending());
    await reportsSeen(page, 1);
    await page.waitForFunction(() => heldBack('block', pendingBlocks[0].id));
    if (!stillRefused) await dev.clearFaults();

    // Sign-out asks about the waiting block; then the member signs in again with the form.
    const out = page.evaluate(() => signOut());
    await page.waitForFunction(() => !document.getElementById('ask').hidden);
    await page.click('#askOk');
    await out;
    assert.equal(await value(page, `document.querySelector('.screen.on').id`), 's-login', name);
    const sent = posts(page, 'activity_blocks').length;
    await page.fill('#tag', 'demo');
    await page.fill('#pw', 'demo-pass-1');
    await page.click('#loginBtn');
    await page.waitForFunction(() => session && session.access_token && !signInBusy);
    await page.evaluate(() => syncAll());
    await settle(page);
    assert.equal(posts(page, 'activity_blocks').length, sent + (stillRefused ? 2 : 1), name + ': sent again at once');
    assert.equal(await onBackend('activity_blocks', blocks[0].id), !stillRefused, name);
    assert.equal(await value(page, `heldBack('block', ${JSON.stringify(blocks[0].id)})`), stillRefused, name);
    assert.equal(reports(page).length, 1, name + ': reported once');
    await page.waitForFunction(() => linked !== null);
    assert.equal(await connText(page), stillRefused ? 'Not syncing' : 'Connected', name);
    await page.context().close();
  }
});
