// Tracking survives the end of its page's process and of the program, in the real program: the
// web process killed while online and while offline (the page comes back tracking the same
// session and block, no second session, no seconds lost), and the program killed while offline
// (the block in progress is on disk and goes up after the next launch).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as h from './harness.mjs';

const { EL, START, STOP } = h;

const dir = h.scratch('crash');
const home = path.join(dir, 'home');
const devData = path.join(dir, 'dev');
let x, backend, app;

after(() => h.endRun(dir, [app, backend], x, 80));

const spool = () => h.readSpool(home);

async function launch() {
  app = h.startTracker(x.display, home, path.join(dir, 'app.log'), { CORVANE_CONSOLE: '1' });
  return h.findWindow(x.display);
}

// Kills the page's web process; the shell loads the page again.
function killPage() {
  const web = h.descendants(app.proc.pid, 'WebKitWebProces');
  assert.equal(web.length, 1, 'one web process: ' + web.join(' '));
  process.kill(web[0], 'SIGKILL');
  return web[0];
}

async function sessionsOf(api) {
  return api.get('tracking_sessions?select=id,started_at,ended_at&order=started_at.asc');
}

// The `n`th session row (from 1), once the backend holds n sessions.
function nthSession(api, n) {
  return h.until(`session row ${n}`, async () => {
    const rows = await sessionsOf(api);
    return rows.length === n ? rows[n - 1] : null;
  });
}

// The seconds from a session's Start to its Stop, as the backend holds them.
async function span(api, sid) {
  const [s] = await api.get('tracking_sessions?select=started_at,ended_at&id=eq.' + sid);
  return (Date.parse(s.ended_at) - Date.parse(s.started_at)) / 1000;
}

// The session's one block as the backend holds it, once `check` holds for it.
function blockOf(api, sid, what, check, timeout = 40000) {
  return h.until(what, async () => {
    const rows = await api.get('activity_blocks?select=*&session_id=eq.' + sid);
    return rows.length === 1 && check(rows[0]) ? rows[0] : null;
  }, { timeout });
}

test('the page comes back tracking after its process is killed, online and offline; a killed program leaves its block on disk', { timeout: 600000 }, async () => {
  x = await h.startX(dir);
  backend = await h.startBackend(devData, path.join(dir, 'dev.log'));
  let win = await launch();
  const api = await h.signInToGuide(x.display, win, app);
  await h.agreeToGuide(x.display, win, app);
  await h.clickOn(x.display, win, app, ...EL.firstWorkspace);

  // Online: Start, let a few live pushes go, kill the page's process.
  await h.pressUntil(x.display, win, app, START, STOP);
  let started = Date.now();
  const first = await nthSession(api, 1);
  await blockOf(api, first.id, 'a live push of 15 s', (b) => b.duration_seconds >= 15);
  const dead = killPage();
  // The page comes back tracking, with no click: the Stop button is there again.
  await h.until('a new web process', () => h.descendants(app.proc.pid, 'WebKitWebProces').some((p) => p !== dead));
  await h.waitElement(app, 'push button', STOP, { timeout: 60000 });
  const grown = await blockOf(api, first.id, 'the same block growing after the crash',
    (b) => !b.is_complete && b.duration_seconds >= (Date.now() - started) / 1000 - 14);
  assert.equal((await sessionsOf(api)).length, 1, 'no second session');
  await h.pressUntil(x.display, win, app, STOP, START);
  const done = await blockOf(api, first.id, 'the block complete after Stop', (b) => b.is_complete);
  assert.equal(done.id, grown.id);
  // Every second from Start to Stop is in the block, the crash and the reload included (the
  // seconds since the last tick before Stop are not).
  await h.until('the session ended', async () => (await sessionsOf(api))[0].ended_at);
  let wall = await span(api, first.id);
  assert.ok(Math.abs(done.duration_seconds - wall) <= 2, `${done.duration_seconds} s of ${wall} s`);

  // Offline: the backend goes away, the page's process is killed; the page comes back tracking
  // from the disk, and the block reaches the backend once it is back.
  await h.pressUntil(x.display, win, app, START, STOP);
  started = Date.now();
  const second = await nthSession(api, 2);
  await backend.stop();
  await h.until('the block in progress on disk', () =>
    spool().some((b) => b.session_id === second.id && b.is_complete === false && b.tracked_secs >= 20), { timeout: 90000 });
  const onDisk = spool().find((b) => b.session_id === second.id);
  killPage();
  await h.waitElement(app, 'push button', STOP, { timeout: 60000 });
  backend = await h.startBackend(devData, path.join(dir, 'dev.log'));
  await blockOf(api, second.id, 'the offline block on the backend, still growing',
    (b) => b.id === onDisk.id && !b.is_complete && b.duration_seconds >= (Date.now() - started) / 1000 - 14, 60000);
  await h.pressUntil(x.display, win, app, STOP, START);
  const back = await blockOf(api, second.id, 'the offline block complete after Stop', (b) => b.is_complete);
  await h.until('the second session ended', async () => (await sessionsOf(api))[1].ended_at);
  wall = await span(api, second.id);
  assert.ok(Math.abs(back.duration_seconds - wall) <= 2, `${back.duration_seconds} s of ${wall} s`);
  assert.equal((await sessionsOf(api)).length, 2, 'no extra session');

  // The program killed while offline: the block in progress is on disk, at most one live-push
  // interval behind; the next launch sends it and does not resume the session.
  await h.pressUntil(x.display, win, app, START, STOP);
  started = Date.now();
  const third = await nthSession(api, 3);
  await backend.stop();
  await h.until('the block in progress on disk', () =>
    spool().some((b) => b.session_id === third.id && b.tracked_secs >= 25), { timeout: 90000 });
  await h.sleep(5000);
  wall = (Date.now() - started) / 1000;
  await app.stop('SIGKILL');
  const left = spool().filter((b) => b.session_id === third.id);
  assert.equal(left.length, 1);
  assert.equal(left[0].is_complete, false);
  assert.ok(left[0].tracked_secs >= wall - 15, `${left[0].tracked_secs} s on disk of ${wall} s`);
  backend = await h.startBackend(devData, path.join(dir, 'dev.log'));
  win = await launch();
  await h.waitElement(app, 'push button', '*Demo Studio*', { timeout: 60000 });
  const sent = await blockOf(api, third.id, 'the block from the disk on the backend', (b) => b.is_complete);
  assert.equal(sent.duration_seconds, left[0].tracked_secs);
  assert.equal(findStop(), null, 'a launch does not resume the session');
  await h.until('the spool emptied', () => spool().every((b) => b.synced));
});

function findStop() {
  return h.findElement(app, 'push button', STOP);
}
