// The whole road with the real program: typed sign-in, consent, a workspace, Start, real input,
// the live push, Stop, a close that syncs, a restart that signs in from the keychain, and an
// offline stretch whose block arrives once the backend is back.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

const { EL, START, STOP } = h;

const dir = h.scratch('road');
const home = path.join(dir, 'home');
const devData = path.join(dir, 'dev');
let x, backend, app;

after(() => h.endRun(dir, [app, backend], x));

function shot(name) {
  try { h.screenshot(x.display, path.join(dir, name + '.png')); } catch (_) {}
}

const spool = () => h.readSpool(home);

async function launch() {
  app = h.startTracker(x.display, home, path.join(dir, 'app.log'), { CORVANE_CONSOLE: '1' });
  return h.findWindow(x.display);
}

const click = (win, el) => h.clickOn(x.display, win, app, ...el);

async function makeInput(win) {
  // Pointer moves and clicks on a quiet spot: the focus field, where a click only puts the caret.
  for (let i = 0; i < 6; i++) h.xdo(x.display, 'mousemove_relative', '--', String(5 + i), '3');
  await click(win, EL.focusField);
  await click(win, EL.focusField);
}

test('sign in, agree, track with real input, stop, close, come back from the keychain, and sync after an offline stretch', { timeout: 240000 }, async () => {
  x = await h.startX(dir);
  backend = await h.startBackend(devData, path.join(dir, 'dev.log'));
  let win = await launch();

  // Typed sign-in.
  const api = await h.signInToGuide(x.display, win, app);

  // Read to the end, tick both boxes, agree.
  await h.agreeToGuide(x.display, win, app);
  await h.until('the agreement on the backend', async () => (await api.get('tracking_consents?select=id')).length === 1);

  // Into the workspace, Start.
  await click(win, EL.firstWorkspace);
  shot('1-list');
  await h.pressUntil(x.display, win, app, START, STOP);
  const started = Date.now();
  const sessions = await h.until('the session row', async () => {
    const rows = await api.get('tracking_sessions?select=*');
    return rows.length === 1 ? rows : null;
  });
  assert.equal(sessions[0].ended_at, null);

  // Real input, then the live push shows the block with its counts (a push every 12 s; the
  // bound is generous for a busy machine).
  await makeInput(win);
  const live = await h.until('a live push', async () => {
    const rows = await api.get('activity_blocks?select=*');
    return rows.length === 1 ? rows[0] : null;
  }, { timeout: 40000 });
  assert.ok(Date.now() - started < 40000, 'the first live push comes within the first push interval or so');
  assert.equal(live.is_complete, false);
  assert.equal(live.session_id, sessions[0].id);
  await makeInput(win);
  await h.until('the input counted in a live push', async () => {
    const [row] = await api.get('activity_blocks?select=*');
    const minutes = typeof row.minutes === 'string' ? JSON.parse(row.minutes) : row.minutes;
    return minutes.some((m) => m && m.m > 0) && minutes.some((m) => m && (m.q || []).some((q) => q === 1));
  });
  shot('2-tracking');

  // Past a minute of tracked time a block that ends without its screenshot gets one at Stop.
  await h.sleep(Math.max(0, started + 64000 - Date.now()));

  // Stop: the session ends and the block is complete, with its screenshot on the backend.
  await h.pressUntil(x.display, win, app, STOP, START);
  await h.until('the session closed and its block complete', async () => {
    const [s] = await api.get('tracking_sessions?select=*');
    const [b] = await api.get('activity_blocks?select=*');
    return s.ended_at && b.is_complete && b.duration_seconds >= 60;
  });
  const [blockRow] = await api.get('activity_blocks?select=*');
  const shotRow = await h.until('the screenshot row', async () => {
    const rows = await api.get('screenshots?select=*');
    return rows.length === 1 ? rows[0] : null;
  });
  assert.equal(shotRow.block_id, blockRow.id);
  const stored = fs.readdirSync(path.join(devData, 'storage', 'screenshots'), { recursive: true })
    .filter((f) => f.endsWith('.jpg'));
  assert.equal(stored.length, 2, 'the image and the thumbnail reach storage: ' + stored.join(', '));
  await h.until('the local copy removed', () =>
    !fs.existsSync(path.join(home, 'data', 'com.corvane.tracker', 'shots', blockRow.id)));
  shot('2b-stopped');
  assert.equal(spool().filter((b) => !b.synced).length, 0, 'nothing waits in the spool');

  // Start again, track a little while, and close with the title bar's button: the close stops
  // and syncs (it gives up on the sync after 4 s and the window goes after 6 s at most; the
  // bound here is generous for a busy machine).
  await h.pressUntil(x.display, win, app, START, STOP);
  await h.until('a second session', async () => (await api.get('tracking_sessions?select=id')).length === 2);
  await h.sleep(2500);
  await click(win, EL.close);
  const closed = await Promise.race([app.exited, h.sleep(30000).then(() => null)]);
  assert.ok(closed, 'the window went after the close');
  const second = (await api.get('tracking_sessions?select=*&order=started_at.asc'))[1];
  assert.ok(second.ended_at, 'the close stopped the session and synced its end');

  // A restart signs in from the keychain and reaches the workspace list.
  await h.backendFetch('/__test/requests', { method: 'DELETE' });
  win = await launch();
  await h.until('the automatic sign-in', async () => {
    const log = await h.requestLog();
    return log.some((r) => r.path === '/auth/v1/token') && log.some((r) => r.path === '/rest/v1/workspace_members');
  });
  // Offline stretch: the backend goes away during a session of some seconds; its block waits in
  // the spool. The offline note may show above the card at any moment: Stop is pressed where
  // it is then.
  await click(win, EL.firstWorkspace);
  shot('3-restarted');
  await h.pressUntil(x.display, win, app, START, STOP);
  await h.until('a third session', async () => (await api.get('tracking_sessions?select=id')).length === 3);
  await h.sleep(3000);
  await backend.stop();
  await makeInput(win);
  await h.sleep(4000);
  await h.pressUntil(x.display, win, app, STOP, START);
  await h.until('the finished block waiting in the spool', () => spool().some((b) => !b.synced));
  shot('4-offline');
  backend = await h.startBackend(devData, path.join(dir, 'dev.log'));
  await h.until('the offline block on the backend', async () => {
    const third = (await api.get('tracking_sessions?select=*&order=started_at.asc'))[2];
    if (!third.ended_at) return false;
    const blocks = await api.get('activity_blocks?select=*&session_id=eq.' + third.id);
    return blocks.length === 1 && blocks[0].is_complete;
  }, { timeout: 90000 });
  await h.until('the spool emptied', () => spool().every((b) => b.synced));
});
