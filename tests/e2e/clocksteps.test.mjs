// Steps of the wall clock while tracking, in the real program: libfaketime, preloaded into the
// tracker and its web engine's processes, moves their wall clock (not their monotonic clock, as
// a real clock step leaves it) by an offset read from a file at every call. The clock goes
// forward 60 s and right again, back 60 s and right again, and back 80 s and right again three
// times; the backend holds the wall time from the Start click to the Stop click within 2 s, and
// never more than the wall time so far.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

const { EL, START, STOP } = h;
const FAKETIME_LIB = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1';
const SLACK = 2;

const dir = h.scratch('clocksteps');
const home = path.join(dir, 'home');
const offsetFile = path.join(dir, 'faketime.rc');
let x, backend, app;

after(() => h.endRun(dir, [app, backend], x, 80));

test('clock steps back and forward while tracking add and lose no time', { timeout: 1100000 }, async () => {
  assert.ok(fs.existsSync(FAKETIME_LIB), `libfaketime is missing (${FAKETIME_LIB}): run scripts/deps`);
  fs.writeFileSync(offsetFile, '+0\n');
  x = await h.startX(dir);
  backend = await h.startBackend(path.join(dir, 'dev'), path.join(dir, 'dev.log'));
  // The environment reaches the web engine's processes, which the program starts as children.
  app = h.startTracker(x.display, home, path.join(dir, 'app.log'), {
    CORVANE_CONSOLE: '1',
    LD_PRELOAD: FAKETIME_LIB,
    FAKETIME_TIMESTAMP_FILE: offsetFile,
    FAKETIME_NO_CACHE: '1',
    FAKETIME_DONT_FAKE_MONOTONIC: '1',
    FAKETIME_DONT_RESET: '1',
  });
  const win = await h.findWindow(x.display);
  const api = await h.signInToGuide(x.display, win, app);
  await h.agreeToGuide(x.display, win, app);
  await h.clickOn(x.display, win, app, ...EL.firstWorkspace);

  const startAsked = Date.now();
  await h.pressUntil(x.display, win, app, START, STOP);
  const startSeen = Date.now();
  const [session] = await h.until('the session on the backend', async () => {
    const rows = await api.get('tracking_sessions?select=id');
    return rows.length === 1 ? rows : null;
  });
  // The seconds the backend holds of the session so far (its live pushes and finished blocks),
  // checked every time against the wall time since the Start click.
  const held = async () => {
    const blocks = await api.get('activity_blocks?select=duration_seconds&session_id=eq.' + session.id);
    const n = blocks.reduce((s, b) => s + b.duration_seconds, 0);
    const wall = (Date.now() - startAsked) / 1000;
    assert.ok(n <= wall + SLACK, `${n} s held after ${wall.toFixed(1)} s of wall time`);
    return n;
  };
  // Waits until the backend holds `secs` more than now: the page has ticked on the clock as it is.
  const creditedOn = async (what, secs) => {
    const from = await held();
    await h.until(what, async () => (await held()) >= from + secs, { timeout: 120000, every: 1000 });
  };
  await creditedOn('a first live push', 1);

  // Offsets of the wall clock from the real time, in turn; after each the page ticks on for at
  // least 13 s (one live-push interval after the push that may have left just before the step).
  const offsets = ['+60', '+0', '-60', '+0', '-80', '+0', '-80', '+0', '-80', '+0'];
  for (const o of offsets) {
    fs.writeFileSync(offsetFile, o + '\n');
    await creditedOn(`ticks with the clock at ${o} s`, 25);
  }

  const stopAsked = Date.now();
  await h.pressUntil(x.display, win, app, STOP, START);
  const stopSeen = Date.now();

  const endedAt = Date.parse(await h.until('the session ended', async () => {
    const rows = await api.get('tracking_sessions?select=ended_at&id=eq.' + session.id);
    return rows.length === 1 && rows[0].ended_at;
  }));
  const blocks = await h.until('every block of the session complete', async () => {
    const list = await api.get('activity_blocks?select=duration_seconds,is_complete&session_id=eq.' + session.id);
    return list.length > 0 && list.every((b) => b.is_complete) ? list : null;
  }, { timeout: 40000 });
  const total = blocks.reduce((n, b) => n + b.duration_seconds, 0);
  const least = (stopAsked - startSeen) / 1000;
  const most = (stopSeen - startAsked) / 1000;
  process.stderr.write(`clock steps ${offsets.join(' ')}: ${total} s held of ${least.toFixed(1)}..${most.toFixed(1)} s from Start to Stop\n`);
  assert.ok(total >= least - SLACK && total <= most + SLACK, `${total} s held of ${least.toFixed(1)}..${most.toFixed(1)} s from Start to Stop`);
  // The steps reached the page: a step forward cannot be told from time that passed unseen, so
  // the step back after it left the session's time line 60 s ahead of the clock, and the Stop
  // is stamped there.
  const lead = [(endedAt - stopSeen) / 1000, (endedAt - stopAsked) / 1000];
  process.stderr.write(`the end stamped ${lead[0].toFixed(1)}..${lead[1].toFixed(1)} s after the real Stop\n`);
  assert.ok(lead[0] <= 60 + SLACK && lead[1] >= 60 - SLACK, `the end stamped ${lead[0].toFixed(1)}..${lead[1].toFixed(1)} s after the real Stop`);
});
