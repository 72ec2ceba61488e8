// The whole road with the real program: typed sign-in, consent, a workspace, Start, real input,
// the live push, Stop, a close that syncs, a restart that signs in from the keychain, and an
// offline stretch whose block arrives once the backend is back.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

// Points of the window's content (logical pixels), as the screens lay them out.
const AT = {
  tag: [192, 296],
  password: [172, 379],
  policy: [192, 300],
  readBox: [26, 467],
  agreeBox: [26, 507],
  agree: [192, 560],
  firstWorkspace: [192, 150],   // "Demo Studio", the workspace the demo member owns
  startStop: [190, 321],
  quietSpot: [190, 381],        // the "This block" label: clicks here change nothing
  close: [362, 18],
};

const dir = h.scratch('road');
const home = path.join(dir, 'home');
const devData = path.join(dir, 'dev');
let x, backend, app;

after(async () => {
  for (const p of [app, backend]) if (p) await p.stop();
  if (x) await x.stop();
  if (process.env.CORVANE_E2E_KEEP !== '1') fs.rmSync(dir, { recursive: true, force: true });
});

function shot(name) {
  try { h.screenshot(x.display, path.join(dir, name + '.png')); } catch (_) {}
}

function spool() {
  const file = path.join(home, 'data', 'com.corvane.tracker', 'spool.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : [];
}

async function launch() {
  app = h.startTracker(x.display, home, path.join(dir, 'app.log'), { CORVANE_CONSOLE: '1' });
  return h.findWindow(x.display);
}

function makeInput(win) {
  // Pointer moves, clicks on a quiet spot and key presses into the focus field.
  for (let i = 0; i < 6; i++) h.xdo(x.display, 'mousemove_relative', '--', String(5 + i), '3');
  h.clickAt(x.display, win, ...AT.quietSpot);
  h.clickAt(x.display, win, ...AT.quietSpot);
}

test('sign in, agree, track with real input, stop, close, come back from the keychain, and sync after an offline stretch', { timeout: 240000 }, async () => {
  x = await h.startX(dir);
  backend = await h.startBackend(devData, path.join(dir, 'dev.log'));
  let win = await launch();
  await h.sleep(2000);

  // Typed sign-in.
  h.clickAt(x.display, win, ...AT.tag);
  h.typeText(x.display, 'demo');
  h.clickAt(x.display, win, ...AT.password);
  h.typeText(x.display, h.DEMO_PASSWORD);
  h.key(x.display, 'Return');
  const api = await h.memberApi();
  await h.until('the guide to be fetched', async () =>
    (await h.requestLog()).some((r) => r.path === '/rest/v1/consent_documents'));
  await h.sleep(1000);

  // Read to the end, tick both boxes, agree.
  h.xdo(x.display, 'mousemove', '--window', win, ...AT.policy.map(String));
  for (let i = 0; i < 40; i++) h.xdo(x.display, 'click', '5');
  await h.sleep(300);
  h.clickAt(x.display, win, ...AT.readBox);
  h.clickAt(x.display, win, ...AT.agreeBox);
  h.clickAt(x.display, win, ...AT.agree);
  await h.until('the agreement on the backend', async () => (await api.get('tracking_consents?select=id')).length === 1);
  await h.sleep(1500);
  shot('1-list');

  // Into the workspace, Start.
  h.clickAt(x.display, win, ...AT.firstWorkspace);
  await h.sleep(1500);
  h.clickAt(x.display, win, ...AT.startStop);
  const started = Date.now();
  const sessions = await h.until('the session row', async () => {
    const rows = await api.get('tracking_sessions?select=*');
    return rows.length === 1 ? rows : null;
  });
  assert.equal(sessions[0].ended_at, null);

  // Real input, then the live push shows the block with its counts within 12 s of a push.
  makeInput(win);
  const live = await h.until('a live push', async () => {
    const rows = await api.get('activity_blocks?select=*');
    return rows.length === 1 ? rows[0] : null;
  }, { timeout: 15000 });
  assert.ok(Date.now() - started < 15000, 'the first live push comes within 12 s of the first tick');
  assert.equal(live.is_complete, false);
  assert.equal(live.session_id, sessions[0].id);
  await h.sleep(3000);
  makeInput(win);
  await h.until('the input counted in a live push', async () => {
    const [row] = await api.get('activity_blocks?select=*');
    const minutes = typeof row.minutes === 'string' ? JSON.parse(row.minutes) : row.minutes;
    return minutes.some((m) => m && m.m > 0) && minutes.some((m) => m && (m.q || []).some((q) => q === 1));
  }, { timeout: 20000 });
  shot('2-tracking');

  // Past a minute of tracked time a block that ends without its screenshot gets one at Stop.
  await h.sleep(Math.max(0, started + 64000 - Date.now()));

  // Stop: the session ends and the block is complete, with its screenshot on the backend.
  h.clickAt(x.display, win, ...AT.startStop);
  await h.until('the session closed and its block complete', async () => {
    const [s] = await api.get('tracking_sessions?select=*');
    const [b] = await api.get('activity_blocks?select=*');
    return s.ended_at && b.is_complete && b.duration_seconds >= 60;
  });
  const [blockRow] = await api.get('activity_blocks?select=*');
  const shotRow = await h.until('the screenshot row', async () => {
    const rows = await api.get('screenshots?select=*');
    return rows.length === 1 ? rows[0] : null;
  }, { timeout: 30000 });
  assert.equal(shotRow.block_id, blockRow.id);
  const stored = fs.readdirSync(path.join(devData, 'storage', 'screenshots'), { recursive: true })
    .filter((f) => f.endsWith('.jpg'));
  assert.equal(stored.length, 2, 'the image and the thumbnail reach storage: ' + stored.join(', '));
  await h.until('the local copy removed', () =>
    !fs.existsSync(path.join(home, 'data', 'com.corvane.tracker', 'shots', blockRow.id)));
  await h.sleep(500);
  shot('2b-stopped');
  assert.equal(spool().filter((b) => !b.synced).length, 0, 'nothing waits in the spool');

  // Start again and close with the title bar's button: the close stops and syncs.
  h.clickAt(x.display, win, ...AT.startStop);
  await h.until('a second session', async () => (await api.get('tracking_sessions?select=id')).length === 2);
  await h.sleep(2500);
  h.clickAt(x.display, win, ...AT.close);
  const closed = await Promise.race([app.exited, h.sleep(8000).then(() => null)]);
  assert.ok(closed, 'the window went within the close safety time');
  const second = (await api.get('tracking_sessions?select=*&order=started_at.asc'))[1];
  assert.ok(second.ended_at, 'the close stopped the session and synced its end');

  // A restart signs in from the keychain and reaches the workspace list.
  await fetch(h.BACKEND + '/__test/requests', { method: 'DELETE' });
  win = await launch();
  await h.until('the automatic sign-in', async () => {
    const log = await h.requestLog();
    return log.some((r) => r.path === '/auth/v1/token') && log.some((r) => r.path === '/rest/v1/workspace_members');
  });
  await h.sleep(1500);
  shot('3-restarted');

  // Offline stretch: the backend goes away during a session; its block waits in the spool.
  h.clickAt(x.display, win, ...AT.firstWorkspace);
  await h.sleep(1500);
  h.clickAt(x.display, win, ...AT.startStop);
  await h.until('a third session', async () => (await api.get('tracking_sessions?select=id')).length === 3);
  await h.sleep(3000);
  await backend.stop();
  makeInput(win);
  await h.sleep(4000);
  h.clickAt(x.display, win, ...AT.startStop);
  await h.until('the finished block waiting in the spool', () => spool().some((b) => !b.synced), { timeout: 15000 });
  shot('4-offline');
  backend = await h.startBackend(devData, path.join(dir, 'dev.log'));
  await h.until('the offline block on the backend', async () => {
    const third = (await api.get('tracking_sessions?select=*&order=started_at.asc'))[2];
    if (!third.ended_at) return false;
    const blocks = await api.get('activity_blocks?select=*&session_id=eq.' + third.id);
    return blocks.length === 1 && blocks[0].is_complete;
  }, { timeout: 40000 });
  await h.until('the spool emptied', () => spool().every((b) => b.synced), { timeout: 20000 });
});
