// The real window from the keyboard alone: typing at launch reaches the tag field, the guide is
// read with keys and agreed to, a workspace is opened and a question is dismissed with Escape;
// the pills and the timer carry their names on the accessibility bus, the list and its cards
// read as sentences, and toasts and connection changes reach the bus as events; Tab goes round
// the page without leaving it, and the account menu works as a menu button.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as h from './harness.mjs';

const { EL } = h;

const dir = h.scratch('keyboard');
const home = path.join(dir, 'home');
let x, backend, app;

after(() => h.endRun(dir, [app, backend], x));

const focusedOn = (role, name) => h.waitElement(app, role, name, { focused: true });
// A name pattern in either case (the engine may name an element by its text as the style sheet
// sets it, upper-case).
const anyCase = (text) => text.replace(/[a-z]/gi, (c) => `[${c.toUpperCase()}${c.toLowerCase()}]`);
const keys = (...k) => h.key(x.display, ...k);
// Pictures of the screen for a look at the layout, when CORVANE_E2E_SHOTS names a folder.
const shot = (name) => { if (process.env.CORVANE_E2E_SHOTS) h.screenshot(x.display, path.join(process.env.CORVANE_E2E_SHOTS, name + '.png')); };

test('keyboard only: sign in, read and agree to the guide, open a workspace, answer a question with Escape', { timeout: 240000 }, async () => {
  x = await h.startX(dir);
  backend = await h.startBackend(path.join(dir, 'dev'), path.join(dir, 'dev.log'));
  app = h.startTracker(x.display, home, path.join(dir, 'app.log'));
  const win = await h.findWindow(x.display);
  await h.activate(x.display, win);

  // At launch the tag field has the focus: the keys go there without a click. A wrong password
  // first: a screen reader hears the error.
  await focusedOn(...EL.tag);
  const heardError = h.listenEvents(app, 200);
  after(() => heardError.stop());
  await heardError.ready;
  h.typeText(x.display, 'demo');
  keys('Tab');
  await focusedOn(...EL.password);
  h.typeText(x.display, 'not-the-password');
  keys('Return');
  await heardError.waitFor('the sign-in error on the bus', (e) => e.type === 'object:children-changed:add' &&
    e.text === 'Incorrect tag or password.', { timeout: 60000 });
  heardError.stop();
  await focusedOn(...EL.password);
  keys('ctrl+a');
  h.typeText(x.display, h.DEMO_PASSWORD);
  keys('Return');

  // The guide box takes the focus; End scrolls it to its end, which unlocks the button.
  await focusedOn('landmark', 'Tracking guide');
  await h.waitElement(app, ...EL.guideHeading);
  keys('Next');
  keys('End');
  keys('Tab');
  await focusedOn(...EL.readBox);
  keys('space');
  keys('Tab');
  await focusedOn(...EL.agreeBox);
  keys('space');
  keys('Tab');
  await h.waitElement(app, ...EL.agree, { enabled: true });
  await focusedOn(...EL.agree);
  keys('Return');

  // The list: Tab past the account button to the first workspace, Enter opens it.
  await h.waitElement(app, ...EL.firstWorkspace);
  keys('Tab');
  await focusedOn('push button', 'Account menu');
  keys('Tab');
  await focusedOn(...EL.firstWorkspace);
  keys('Return');

  // The pills and the timer are named for screen readers.
  await h.waitElement(app, 'status bar', 'Tracking state: ' + anyCase('Ready'));
  await h.waitElement(app, 'status bar', 'Connection: *');
  await h.waitElement(app, 'timer', 'Time tracked');

  // Start from the keyboard, then a question with Escape: back to the list, open the account
  // menu, Sign out asks while tracking; Escape cancels it, and tracking goes on.
  keys('Tab');
  await focusedOn('push button', 'All workspaces');
  await tabTo('push button', h.START);   // past the focus field and, once loaded, the project picker
  keys('Return');
  await h.waitElement(app, 'status bar', 'Tracking state: ' + anyCase('Tracking'));
  await h.waitElement(app, 'push button', h.STOP);

  await h.clickOn(x.display, win, app, 'push button', 'All workspaces');
  await h.clickOn(x.display, win, app, 'push button', 'Account menu');
  await h.clickOn(x.display, win, app, 'menu item', 'Sign out');
  await h.waitElement(app, 'push button', 'Stop and sign out');
  await focusedOn('push button', 'Cancel');
  keys('Escape');
  await h.until('the question to close', () => !h.findElement(app, 'push button', 'Stop and sign out'));
  await h.waitElement(app, 'push button', '*Tracking*');   // the now-tracking bar: still tracking
});

let heard = null;
after(() => heard && heard.stop());

test('screen readers: the list and its cards read as sentences; toasts and connection changes reach the bus', { timeout: 240000 }, async () => {
  // Carries on from the test above: signed in, tracking Demo Studio, back on the list.
  assert.ok(app, 'the program runs');
  const win = await h.findWindow(x.display);
  const time = '[0-2][0-9]:[0-5][0-9]';
  await h.waitElement(app, 'landmark', 'Your workspaces');
  await h.waitElement(app, 'push button', `Demo Studio. Owner, tracking now. Local time ${time}.`);
  await h.waitElement(app, 'push button', `Northwind Labs. Member. Local time ${time}.`);

  heard = h.listenEvents(app, 200);
  await heard.ready;
  // A toast: the workspace without a seat.
  await h.clickOn(x.display, win, app, 'push button', 'Harbor Collective. *');
  const added = (role, name, text) => (e) => e.type === 'object:children-changed:add' && e.role === role &&
    e.name.startsWith(name) && e.text === text;
  await heard.waitFor('the toast on the bus', added('status bar', '', 'Ask the owner of Harbor Collective to give you a seat first.'));

  // The connection: the backend fails the ping, then answers again.
  const faults = (method, body) => h.backendFetch('/__test/faults', { method, headers: { 'Content-Type': 'application/json' }, body });
  assert.equal((await faults('POST', JSON.stringify({ prefix: '/rest/v1/profiles', method: 'GET', status: 500, count: 1000 }))).status, 200);
  await heard.waitFor('the lost link on the bus', added('status bar', 'Connection:', 'Can’t reach Corvane'), { timeout: 90000 });
  await faults('DELETE');
  await heard.waitFor('the link back on the bus', added('status bar', 'Connection:', 'Connected'), { timeout: 90000 });
  heard.stop();
});

// The element that has the keyboard focus: the innermost one the tree marks focused.
function focusedNow() {
  const lines = h.dumpElements(app).split('\n').filter((l) => l.includes('(focused)'));
  return lines.length ? lines[lines.length - 1].trim() : '';
}

// Presses Tab, each time once the focus has moved, until the element has the focus.
async function tabTo(role, name, most = 6) {
  for (let i = 0; i < most && !h.findElement(app, role, name, { focused: true }); i++) {
    const was = focusedNow();
    keys('Tab');
    await h.until('the focus to move on from ' + was, () => focusedNow() !== was);
  }
  await focusedOn(role, name);
}

// A run of its own (its own home folder and dev backend; the X server of the test above when it
// left it running): Tab never leaves the page, a screen that opens takes the focus at its
// start, and the account menu works as a menu button.
test('keyboard: Tab goes round the page, the tracker opened from the now-tracking bar takes the focus, the account menu', { timeout: 240000 }, async () => {
  // The test above is done with its window and its backend, and the sign-in it left in the
  // session's keyring is removed: this run starts on the sign-in screen.
  if (app) await app.stop();
  if (backend) await backend.stop();
  h.forgetStoredSignIn();
  if (!x) x = await h.startX(dir);
  backend = await h.startBackend(path.join(dir, 'dev-2'), path.join(dir, 'dev-2.log'));
  app = h.startTracker(x.display, path.join(dir, 'home-2'), path.join(dir, 'app.log'));
  const win = await h.findWindow(x.display);
  await h.activate(x.display, win);

  // Past the sign-in screen's last control Tab comes round to the title bar, not out of the page.
  await focusedOn(...EL.tag);
  await tabTo('push button', 'Forgot password?');
  keys('Tab');
  await focusedOn('push button', 'Minimize');
  keys('shift+Tab');
  await focusedOn('push button', 'Forgot password?');

  await h.signInToGuide(x.display, win, app);
  await h.agreeToGuide(x.display, win, app);
  await h.waitElement(app, ...EL.firstWorkspace);

  // The account menu: Enter opens it expanded with the focus on its first entry; the arrows and
  // Tab go round its entries; Escape closes it and the button has the focus again.
  keys('Tab');
  await focusedOn('push button', 'Account menu');
  keys('Return');
  await focusedOn('menu item', 'Open Corvane on the web');
  await h.until('the button to say the menu is open', () => /push button 'Account menu'.*\(expanded\)/.test(h.dumpElements(app)));
  keys('Down');
  await focusedOn('menu item', 'Help center');
  keys('Up', 'Up');
  await focusedOn('menu item', 'Sign out');
  keys('Tab');
  await focusedOn('menu item', 'Open Corvane on the web');
  keys('Escape');
  await focusedOn('push button', 'Account menu');
  await h.until('the menu to close', () => !h.findElement(app, 'menu item', 'Sign out') &&
    !/push button 'Account menu'.*\(expanded\)/.test(h.dumpElements(app)));

  // Start in the first workspace, back to the list, and Enter on the now-tracking bar: the
  // tracker takes the focus at its start, and Tab goes round its controls and the title bar's.
  keys('Tab');
  await focusedOn(...EL.firstWorkspace);
  keys('Return');
  await tabTo('push button', h.START, 8);
  keys('Return');
  await h.waitElement(app, 'push button', h.STOP);
  await tabTo('push button', 'All workspaces', 12);
  keys('Return');
  await h.waitElement(app, 'push button', 'Account menu');
  await tabTo('push button', 'Tracking · *', 12);
  shot('list');
  keys('Return');
  await h.waitElement(app, 'push button', h.STOP);
  shot('tracker');
  keys('Tab');
  await focusedOn('push button', 'All workspaces');
  const round = [];
  for (let i = 0; i < 20; i++) {
    const was = focusedNow();
    keys('Tab');
    const now = await h.until('the focus to move on from ' + was, () => { const f = focusedNow(); return f !== was && f; });
    round.push(now);
    if (/push button 'All workspaces'/.test(now)) break;
  }
  assert.ok(/push button 'All workspaces'/.test(round.at(-1)), 'Tab comes round to the start:\n' + round.join('\n'));
  assert.ok(round.every((f) => / \(focused\)$/.test(f) && !/^(filler|frame|scroll pane|document web)/.test(f)), round.join('\n'));
});

// A screen shorter than the window (1024 x 560): the window is as tall as the screen, and every
// control stays within reach, by keyboard and by pointer: the screens scroll, and the
// now-tracking bar lies on the screen.
test('a short screen: the window fits it, Start and Stop, the My Activity link and the now-tracking bar are reached', { timeout: 300000 }, async () => {
  if (app) await app.stop();
  if (backend) await backend.stop();
  if (x) await x.stop();
  h.forgetStoredSignIn();
  const H = 560;
  x = await h.startX(dir, { width: 1024, height: H });
  backend = await h.startBackend(path.join(dir, 'dev-3'), path.join(dir, 'dev-3.log'));
  app = h.startTracker(x.display, path.join(dir, 'home-3'), path.join(dir, 'app.log'));
  const win = await h.findWindow(x.display, H);
  h.xdo(x.display, 'windowactivate', '--sync', win);
  // Wholly inside the window (its content's coordinates).
  const within = async (role, name) => {
    const r = await h.waitElement(app, role, name);
    assert.ok(r.y >= 0 && r.y + r.height <= H, `${role} "${name}" at ${JSON.stringify(r)} lies outside the ${H} px window`);
    return r;
  };

  await h.signInToGuide(x.display, win, app);
  shot('short-guide');
  await h.agreeToGuide(x.display, win, app);
  await h.clickOn(x.display, win, app, ...EL.firstWorkspace);
  await h.pressUntil(x.display, win, app, h.START, h.STOP);
  await within('push button', h.STOP);
  // The link at the foot of the tracker screen: Tab brings it into view.
  await tabTo('push button', 'See and edit your time in My Activity', 14);
  await within('push button', 'See and edit your time in My Activity');
  shot('short-tracker');
  // Elsewhere the now-tracking bar lies on the screen, and takes the member back to Stop.
  await tabTo('push button', 'All workspaces', 14);
  keys('Return');
  await within('push button', 'Tracking · *');
  shot('short-list');
  await h.clickOn(x.display, win, app, 'push button', 'Tracking · *');
  await h.pressUntil(x.display, win, app, h.STOP, h.START);
});
