// A chain of crashes in the real program: the page's web process is killed ten times or more,
// each time as soon as the page has come back tracking; the backend still holds the session's
// wall time from Start to Stop, in one session.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as h from './harness.mjs';

const { EL, START, STOP } = h;
const CRASHES = 10;
// The chain lasts at least this long (ms): longer than the longest gap between two ticks that
// counts as work, so that no resume could measure its gap from a tick before the chain.
const CHAIN_MS = 100000;

const dir = h.scratch('crashchain');
const home = path.join(dir, 'home');
let x, backend, app;

after(() => h.endRun(dir, [app, backend], x, 80));

const webProcesses = () => h.descendants(app.proc.pid, 'WebKitWebProces');

test('a chain of crashes, each right after the page came back tracking, loses no tracked time', { timeout: 900000 }, async () => {
  x = await h.startX(dir);
  backend = await h.startBackend(path.join(dir, 'dev'), path.join(dir, 'dev.log'));
  app = h.startTracker(x.display, home, path.join(dir, 'app.log'), { CORVANE_CONSOLE: '1' });
  const win = await h.findWindow(x.display);
  const api = await h.signInToGuide(x.display, win, app);
  await h.agreeToGuide(x.display, win, app);
  await h.clickOn(x.display, win, app, ...EL.firstWorkspace);
  await h.pressUntil(x.display, win, app, START, STOP);
  const [session] = await h.until('the session on the backend', async () => {
    const rows = await api.get('tracking_sessions?select=id');
    return rows.length === 1 ? rows : null;
  });
  // The first live-push interval: the block in progress and the running record are on disk,
  // with a tick, before the chain.
  await h.until('a live push of 12 s', async () =>
    (await api.get('activity_blocks?select=duration_seconds&session_id=eq.' + session.id)).some((b) => b.duration_seconds >= 12),
  { timeout: 90000 });

  const chainStart = Date.now();
  let crashes = 0;
  while (crashes < CRASHES || Date.now() - chainStart < CHAIN_MS) {
    const i = ++crashes;
    const [web] = await h.until('one web process', () => {
      const list = webProcesses();
      return list.length === 1 ? list : null;
    });
    process.kill(web, 'SIGKILL');
    await h.until(`the web process after crash ${i}`, () => webProcesses().some((p) => p !== web), { timeout: 60000 });
    // Back tracking, with no click: the Stop button is there again.
    await h.waitElement(app, 'push button', STOP, { timeout: 60000 });
  }
  const chain = (Date.now() - chainStart) / 1000;
  await h.pressUntil(x.display, win, app, STOP, START);

  const ended = await h.until('the session ended', async () => {
    const rows = await api.get('tracking_sessions?select=id,started_at,ended_at');
    return rows.length === 1 && rows[0].ended_at ? rows[0] : null;
  });
  assert.equal(ended.id, session.id, 'one session');
  const wall = (Date.parse(ended.ended_at) - Date.parse(ended.started_at)) / 1000;
  const held = await h.until('every block of the session complete', async () => {
    const blocks = await api.get('activity_blocks?select=duration_seconds,is_complete&session_id=eq.' + session.id);
    return blocks.length > 0 && blocks.every((b) => b.is_complete) ? blocks : null;
  }, { timeout: 90000 });
  const tracked = held.reduce((n, b) => n + b.duration_seconds, 0);
  process.stderr.write(`${crashes} crashes in ${chain.toFixed(1)} s: ${tracked} s held of ${wall} s from Start to Stop\n`);
  assert.ok(Math.abs(wall - tracked) <= 25, `${tracked} s held of ${wall} s from Start to Stop`);
});
