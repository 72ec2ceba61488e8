// What the connection pill tells the member in the real program: after a start without the
// backend the link comes back by itself once the backend answers, and rows the backend refuses
// are not passed off as syncing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as h from './harness.mjs';

const { EL, START, STOP } = h;

const dir = h.scratch('connection');
const home = path.join(dir, 'home');
const devData = path.join(dir, 'dev');
let x, backend, app;

after(() => h.endRun(dir, [app, backend], x));

async function launch() {
  app = h.startTracker(x.display, home, path.join(dir, 'app.log'), { CORVANE_CONSOLE: '1' });
  return h.findWindow(x.display);
}

// The pill as the accessibility bus shows it (a status named after its text), and the greeting.
const PILL = {
  offline: /status bar 'Connection: Offline'/,
  connected: /status bar 'Connection: Connected'/,
  refused: /status bar 'Connection: Not syncing'/,
  greeted: /section '' .* text 'Hi \S+/,
};
function pillShows(re) {
  return h.dumpElements(app).split('\n').some((line) => re.test(line) && !line.includes('(hidden)'));
}
async function waitPill(what, re, timeout) {
  try {
    await h.until('the pill: ' + what, () => pillShows(re), { timeout, every: 500 });
  } catch (e) {
    e.message += '\n' + h.dumpElements(app);
    throw e;
  }
}

test('an offline start comes back by itself; refused rows are not shown as syncing', { timeout: 420000 }, async () => {
  x = await h.startX(dir);
  backend = await h.startBackend(devData, path.join(dir, 'dev.log'));
  let win = await launch();
  await h.typeSignIn(x.display, win, app);
  await h.agreeToGuide(x.display, win, app);
  await h.waitElement(app, ...EL.firstWorkspace);
  await waitPill('connected', PILL.connected, 40000);
  await h.clickOn(x.display, win, app, ...EL.close);
  assert.ok(await Promise.race([app.exited, h.sleep(30000).then(() => null)]), 'the window went after the close');

  // A start without the backend: signed in from the keychain and the last member, offline.
  await backend.stop();
  backend = null;
  win = await launch();
  await h.waitElement(app, ...EL.firstWorkspace);
  await waitPill('offline', PILL.offline, 40000);
  assert.ok(!pillShows(PILL.greeted), 'no profile without the backend');

  // The backend answers again: within a minute (the bound is generous for a busy machine) the
  // pill says connected without a click, and the profile the start could not load is asked for.
  backend = await h.startBackend(devData, path.join(dir, 'dev.log'));
  const back = Date.now();
  await waitPill('connected again', PILL.connected, 90000);
  assert.ok(Date.now() - back < 90000);
  await waitPill('the greeting loaded', PILL.greeted, 30000);

  // Every block row refused (403): while tracking, the pill does not claim that time syncs.
  const fault = await h.backendFetch('/__test/faults', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ prefix: '/rest/v1/activity_blocks', method: 'POST', status: 403, count: 1000 }),
  });
  assert.equal(fault.status, 200);
  await h.clickOn(x.display, win, app, ...EL.firstWorkspace);
  await h.pressUntil(x.display, win, app, START, STOP);
  await waitPill('refused rows', PILL.refused, 90000);
  assert.ok(!pillShows(PILL.connected));
  const log = await h.requestLog();
  const refreshes = log.filter((r) => r.path === '/auth/v1/token').length;
  const livePosts = log.filter((r) => r.path === '/rest/v1/activity_blocks' && r.method === 'POST').length;
  // The refused live row is held back after its one repeat with a fresh token.
  await h.until('a later ping', async () =>
    (await h.requestLog()).filter((r) => r.path === '/rest/v1/profiles').length >
      log.filter((r) => r.path === '/rest/v1/profiles').length + 1, { timeout: 60000 });
  const later = await h.requestLog();
  assert.equal(later.filter((r) => r.path === '/rest/v1/activity_blocks' && r.method === 'POST').length, livePosts);
  assert.equal(later.filter((r) => r.path === '/auth/v1/token').length, refreshes);
  await h.pressUntil(x.display, win, app, STOP, START);
});
