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
// The rounds of crashes while the trade is held: the page loaded next asks after the held
// answer is in, or while it is still held.
const ROUNDS = [
  { name: 'the next page asks after the answer', askWhileHeld: false },
  { name: 'the next page asks while the trade is held', askWhileHeld: true },
  { name: 'once more after the answer', askWhileHeld: false },
];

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

// The token requests the backend has seen (the log is taken before their bodies are read); each
// gains its answer's `status` (and a refusal its `error`) once answered.
async function tokensSent() {
  return (await h.requestLog()).filter((r) => r.path === TOKEN_PATH);
}

function keychainToken() {
  const r = spawnSync('secret-tool', ['lookup', 'service', 'com.corvane.tracker', 'account', 'refresh_token'], { encoding: 'utf8', timeout: 20000 });
  return r.status === 0 ? r.stdout : '';
}

const logText = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');

// The token requests of the program under test (its device), as the backend answered them. Any
// other program on this computer built for the dev backend reaches the same port; its requests
// carry another device and its tokens are unknown here.
let ourDevice = null;
async function ourTrades() {
  return (await tokensSent()).filter((r) => r.headers['x-corvane-device'] === ourDevice);
}
// How often the program has handed a page the answer of a trade still under way.
const hostSaysAskedAgain = () => (logText(appLog).match(/a token trade asked for again while under way/g) || []).length;
const answered = (trades) => trades.filter((r) => r.status !== undefined);
// The refusals that mean a token was spent twice (a used token ends its whole sign-in), whoever
// sent it, and any refusal of ours.
async function refusedTrades() {
  return (await tokensSent()).filter((r) => r.status !== undefined && r.status !== 200 &&
    (r.headers['x-corvane-device'] === ourDevice || /Already Used|Revoked/.test(r.error || '')));
}
const describe = (trades) => trades.map((r) => `${r.at} ${r.headers['x-corvane-device'] || '-'} ${r.status} ${r.error || ''}`).join('\n');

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
  const api = await h.signInToGuide(x.display, win, app);
  await h.clickOn(x.display, win, app, ...EL.firstWorkspace);
  await h.pressUntil(x.display, win, app, START, STOP);
  ourDevice = (await h.until('the session on the backend', async () => (await api.get('tracking_sessions?select=device_id'))[0])).device_id;
  assert.ok(ourDevice, 'the session names its device');

  for (const [i, row] of ROUNDS.entries()) {
    const round = `round ${i + 1} (${row.name})`;
    await holdTokenRequest();
    const sent = (await ourTrades()).length;
    const before = answered(await ourTrades()).length;
    const asked = hostSaysAskedAgain();
    // A crash: the page comes back, resumes tracking and trades the stored token; held.
    const [first] = await h.until('one web process', () => { const l = webProcesses(); return l.length === 1 ? l : null; });
    process.kill(first, 'SIGKILL');
    await h.until(`the held trade of ${round}`, async () => (await ourTrades()).length > sent, { timeout: 60000 });
    // It dies too, with its trade still held at the backend.
    const [second] = await h.until('the page again', () => { const l = webProcesses(); return l.length === 1 && l[0] !== first ? l : null; }, { timeout: 60000 });
    process.kill(second, 'SIGKILL');
    if (row.askWhileHeld) {
      // The next page asks with the same stored token before the answer is in: the program
      // hands it that trade's answer instead of sending the token again.
      await h.until(`the next page's ask in ${round}`, () => hostSaysAskedAgain() > asked, { timeout: 90000 });
      await release();
    } else {
      // The answer comes in with no page to take it: the program keeps the rotated token, and
      // the next page trades that one.
      await release();
      await h.until(`the held trade answered in ${round}`, async () => answered(await ourTrades()).length > before);
    }
    // Back tracking, signed in, with no click.
    await h.waitElement(app, 'push button', STOP, { timeout: 90000 });
    await h.until(`the trade answered in ${round}`, async () => answered(await ourTrades()).length > before);
    if (row.askWhileHeld) assert.equal((await ourTrades()).length, sent + 1, `${round}: the token went out once`);
  }

  // Every trade answered 200: a token sent a second time would have been refused ("Already
  // Used"), and its whole sign-in ended.
  assert.ok((await ourTrades()).length >= ROUNDS.length);
  const refused = await refusedTrades();
  assert.deepEqual(refused, [], 'no trade refused:\n' + describe(await tokensSent()));
  // The token now kept is alive: the member is still signed in after one more start.
  await h.pressUntil(x.display, win, app, STOP, START);
  await h.clickOn(x.display, win, app, ...EL.close);
  await Promise.race([app.exited, h.sleep(30000)]);
  const again = await launch();
  await h.waitElement(app, ...EL.firstWorkspace, { timeout: 60000 });
  assert.ok(again);
  assert.deepEqual(await refusedTrades(), [], 'no trade refused:\n' + describe(await tokensSent()));
});
