// The start-up token trade held at the backend in the real program: a sign-in and sign-out by
// hand meanwhile are not undone by its late answer, and a page killed while its trade is under
// way (again and again) neither signs the member out nor ever spends a token twice.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import * as h from './harness.mjs';

const { EL, START, STOP } = h;
const TOKEN_PATH = '/auth/v1/token';
const ROUNDS = 3;

const dir = h.scratch('tokens');
const home = path.join(dir, 'home');
const devLog = path.join(dir, 'dev.log');
const appLog = path.join(dir, 'app.log');
let x, backend, app;

after(() => h.endRun(dir, [app, backend], x, 80));

const webProcesses = () => h.descendants(app.proc.pid, 'WebKitWebProces');

function knob(p, body) {
  return h.backendFetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}) });
}
const holdTokenRequest = () => knob('/__test/faults', { prefix: TOKEN_PATH, method: 'POST', hold: true, count: 1 });
const release = () => knob('/__test/release');

// The token requests the backend has seen (the log is taken before their bodies are read).
async function tokensSent() {
  return (await h.requestLog()).filter((r) => r.path === TOKEN_PATH);
}

function keychainToken() {
  const r = spawnSync('secret-tool', ['lookup', 'service', 'com.corvane.tracker', 'account', 'refresh_token'], { encoding: 'utf8', timeout: 20000 });
  return r.status === 0 ? r.stdout : '';
}

const logText = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
// The backend's log lines of answered token requests, and those not answered 200.
const tradeLines = () => logText(devLog).split('\n').filter((l) => l.startsWith('POST ' + TOKEN_PATH));
const refusedTrades = () => tradeLines().filter((l) => !/ 200$/.test(l));

async function launch() {
  app = h.startTracker(x.display, home, appLog, { CORVANE_CONSOLE: '1' });
  return h.findWindow(x.display);
}

test('a sign-in and sign-out by hand during a held start-up trade: the late answer leaves the member signed out', { timeout: 600000 }, async () => {
  x = await h.startX(dir);
  backend = await h.startBackend(path.join(dir, 'dev'), devLog);
  let win = await launch();
  await h.signInToGuide(x.display, win, app);
  await h.agreeToGuide(x.display, win, app);
  await h.waitElement(app, ...EL.firstWorkspace);
  await h.clickOn(x.display, win, app, ...EL.close);
  assert.ok(await Promise.race([app.exited, h.sleep(30000).then(() => null)]), 'the window went after the close');
  assert.notEqual(keychainToken(), '', 'signed in: a token kept');

  // The next start trades the stored token; the backend holds the request.
  await holdTokenRequest();
  const before = (await tokensSent()).length;
  win = await launch();
  await h.until('the held token request', async () => (await tokensSent()).length > before, { timeout: 60000 });
  await h.typeSignIn(x.display, win, app);
  await h.waitElement(app, ...EL.firstWorkspace, { timeout: 60000 });
  await h.clickOn(x.display, win, app, 'push button', 'Account menu');
  await h.clickOn(x.display, win, app, 'menu item', 'Sign out');
  await h.waitElement(app, ...EL.tag);
  assert.equal(keychainToken(), '', 'signed out: no token kept');

  await release();
  await h.until('the late answer dropped', () => /start-up sign-in was overtaken/.test(logText(appLog)), { timeout: 60000 });
  assert.equal(keychainToken(), '', 'the late answer saved no token');
  assert.ok(h.findElement(app, ...EL.tag), 'still on the sign-in screen');
  assert.ok(!h.findElement(app, ...EL.firstWorkspace), 'not signed in again');
  await app.stop();
  app = null;
});

test('the page killed while its token trade is held, again and again: still signed in, tracking resumes, no token spent twice', { timeout: 900000 }, async () => {
  const win = await launch();
  await h.signInToGuide(x.display, win, app);
  await h.clickOn(x.display, win, app, ...EL.firstWorkspace);
  await h.pressUntil(x.display, win, app, START, STOP);

  for (let round = 1; round <= ROUNDS; round++) {
    await holdTokenRequest();
    const sent = (await tokensSent()).length;
    const answered = tradeLines().length;
    // A crash: the page comes back, resumes tracking and trades the stored token; held.
    const [first] = await h.until('one web process', () => { const l = webProcesses(); return l.length === 1 ? l : null; });
    process.kill(first, 'SIGKILL');
    await h.until(`the held trade of round ${round}`, async () => (await tokensSent()).length > sent, { timeout: 60000 });
    // It dies too, with its trade still held at the backend.
    const [second] = await h.until('the page again', () => { const l = webProcesses(); return l.length === 1 && l[0] !== first ? l : null; }, { timeout: 60000 });
    process.kill(second, 'SIGKILL');
    await h.until('the page once more', () => webProcesses().some((p) => p !== second), { timeout: 60000 });
    await release();
    // Back tracking, signed in, with no click.
    await h.waitElement(app, 'push button', STOP, { timeout: 90000 });
    await h.until('the trade answered', () => tradeLines().length > answered);
  }

  // Every trade answered 200: a token sent a second time would have been refused ("Already
  // Used"), and its whole sign-in ended.
  assert.ok((await tokensSent()).length >= ROUNDS + 1);
  assert.deepEqual(refusedTrades(), [], 'no trade refused');
  // The token now kept is alive: the member is still signed in after one more start.
  await h.pressUntil(x.display, win, app, STOP, START);
  await h.clickOn(x.display, win, app, ...EL.close);
  await Promise.race([app.exited, h.sleep(30000)]);
  const again = await launch();
  await h.waitElement(app, ...EL.firstWorkspace, { timeout: 60000 });
  assert.ok(again);
  assert.deepEqual(refusedTrades(), []);
});
