// The page from the keyboard alone: the focus at start, sign-in, the tracking guide read with
// keys, the screens taking the focus, and the dialogs holding it (Tab stays inside, Escape
// cancels, the focus comes back after); Tab going round the page, and the account menu.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, proxyTo, startDevserver } from './harness.mjs';

const DEMO_PASSWORD = 'demo-pass-5170';
let suite;
let dev;
before(async () => {
  suite = await startSuite();
  dev = await startDevserver(['--seed', '--quiet', '--demo-password', DEMO_PASSWORD]);
  if (!dev) throw new Error('dev backend missing: build the target corvane-devserver');
});
after(async () => {
  if (dev) await dev.stop();
  await suite.close();
});

const bridge = { answers: { save_refresh_token: null, clear_refresh_token: null, device_info: { name: 'desk', os: 'linux', arch: 'x86_64' } } };
// The focused element as "#id", or its text for a button without an id.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  return a.id ? '#' + a.id : a.textContent.trim() || a.getAttribute('aria-label');
});
const waitFocus = (page, want) => page.waitForFunction((w) => {
  const a = document.activeElement;
  return !!a && (a.id ? '#' + a.id : a.textContent.trim() || a.getAttribute('aria-label')) === w;
}, want);
const waitScreen = (page, id) => page.waitForFunction((s) => document.querySelector('.screen.on').id === s, id);

// Presses `key` n times and answers where the focus went after each press.
async function walk(page, key, n) {
  const seen = [];
  for (let i = 0; i < n; i++) {
    await page.keyboard.press(key);
    seen.push(await focused(page));
  }
  return seen;
}

test('keyboard only: sign in from the focused tag field, read the guide with keys, agree, and sign out', async () => {
  const page = await suite.open({ backend: proxyTo(dev.url), bridge });
  await waitFocus(page, '#tag');
  await page.keyboard.type('demo');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), '#pw');
  await page.keyboard.type(DEMO_PASSWORD);
  await page.keyboard.press('Enter');

  // The consent screen gives the agreement box the focus; keys scroll it, and its end unlocks
  // the button as the mouse wheel does.
  // The box fetches the guide anew (the consent lookup's copy sets activeGuide before it) and
  // says "Loading the agreement…" meanwhile: Page Down scrolls nothing until the text is in.
  await waitScreen(page, 's-consent');
  await page.waitForFunction(() => document.getElementById('policy').textContent.includes('How Corvane Tracker works'));
  await page.clock.runFor(60);
  assert.equal(await focused(page), '#policy');
  assert.equal(await run(page, 'scrolledEnd'), false, 'the guide is longer than its box');
  await page.keyboard.press('PageDown');
  await page.waitForFunction(() => document.getElementById('policy').scrollTop > 0);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('End');
  await page.waitForFunction(() => scrolledEnd === true);

  assert.deepEqual(await walk(page, 'Tab', 1), ['#ck1']);
  await page.keyboard.press('Space');
  assert.deepEqual(await walk(page, 'Tab', 1), ['#ck2']);
  await page.keyboard.press('Space');
  assert.deepEqual(await walk(page, 'Tab', 1), ['#agreeBtn']);
  assert.equal(await run(page, `document.getElementById('agreeBtn').disabled`), false);
  await page.keyboard.press('Enter');
  await waitScreen(page, 's-workspaces');
  // The list takes the focus, so Tab goes on into it rather than from the title bar.
  assert.equal(await focused(page), '#s-workspaces');

  // The password left the form with the sign-in, and stays gone after the sign-out.
  assert.equal(await page.inputValue('#pw'), '');
  await run(page, 'signOut()');
  await waitScreen(page, 's-login');
  await waitFocus(page, '#tag');
  assert.equal(await page.inputValue('#pw'), '');
  await page.context().close();
});

test('the question dialog takes the focus, keeps Tab inside, answers Escape as Cancel and gives the focus back', async () => {
  const page = await suite.open({});
  await page.focus('#eyeBtn');
  await run(page, `void (window.__a = askModal('Sign out?', 'This stops tracking.', 'Sign out', true))`);
  assert.equal(await focused(page), '#askNo');
  assert.deepEqual(await walk(page, 'Tab', 3), ['#askOk', '#askNo', '#askOk']);
  assert.deepEqual(await walk(page, 'Shift+Tab', 2), ['#askNo', '#askOk']);
  // A click on the backdrop leaves no way for Tab to reach the controls behind it.
  await page.mouse.click(5, 300);
  assert.equal(await page.isVisible('#ask'), true, 'the backdrop does not answer');
  assert.deepEqual(await walk(page, 'Tab', 1), ['#askNo']);
  await page.keyboard.press('Escape');
  assert.equal(await run(page, 'window.__a'), false);
  assert.equal(await page.isHidden('#ask'), true);
  assert.equal(await focused(page), '#eyeBtn');

  // Enter on the focused main button answers it.
  await run(page, `void (window.__b = askModal('Delete?', 'x', 'Delete'))`);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.equal(await run(page, 'window.__b'), true);
  assert.equal(await focused(page), '#eyeBtn');
  await page.context().close();
});

test('the screenshot overlay: opened by Enter, Tab stays inside, a question over it and Escape close each in turn', async () => {
  const page = await suite.open({});
  await run(page, `show('s-tracker'); shotAt = Date.now()`);
  await page.focus('#shotBox');
  await page.keyboard.press('Enter');
  assert.equal(await run(page, `document.getElementById('shotOverlay').classList.contains('on')`), true);
  assert.equal(await focused(page), 'Close');
  assert.deepEqual(await walk(page, 'Tab', 2), ['Delete', 'Close']);

  // Delete asks (the block is complete here); Escape answers that question first, and the
  // focus goes back to the overlay's button.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('ask').hidden);
  assert.equal(await focused(page), '#askNo');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#ask'), true);
  assert.equal(await focused(page), 'Delete');
  assert.equal(await run(page, `document.getElementById('shotOverlay').classList.contains('on')`), true);

  await page.keyboard.press('Escape');
  assert.equal(await run(page, `document.getElementById('shotOverlay').classList.contains('on')`), false);
  assert.equal(await focused(page), '#shotBox');
  await page.context().close();
});

// Shift+Tab as the web engine of the Linux build reports it: the key "Unidentified" on the Tab
// key's code (the system's "left tab" key).
const engineShiftTab = (page) => page.evaluate(() => {
  const e = new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true });
  (document.activeElement || document.body).dispatchEvent(e);
});

test('Tab goes round the page and never out of it; the tracker opened from the now-tracking bar takes the focus at its start', async () => {
  const page = await suite.open({});
  // The sign-in screen: past its last control Tab comes back to the title bar, and back again.
  await page.focus('.login-links button:last-of-type');
  assert.equal(await focused(page), 'Forgot password?');
  assert.deepEqual(await walk(page, 'Tab', 2), ['Minimize', 'Close']);
  assert.deepEqual(await walk(page, 'Shift+Tab', 2), ['Minimize', 'Forgot password?']);
  await page.focus('button[aria-label="Minimize"]');
  await engineShiftTab(page);
  assert.equal(await focused(page), 'Forgot password?');

  // Tracking in one workspace: back to the list, then the now-tracking bar (by Enter or a click)
  // opens the tracker, which takes the focus at its start.
  for (const how of ['Enter', 'click']) {
    await run(page, `WS = [{ id: 'w1', name: 'Studio', role: 'owner', seat: true }, { id: 'w2', name: 'Other', role: 'member', seat: true }];
      running = true; secs = 5; trackWs = WS[0]; enterWs(WS[0]);`);
    await page.focus('#s-tracker .icon-btn');
    await page.keyboard.press('Enter');
    await waitScreen(page, 's-workspaces');
    assert.equal(await focused(page), '#s-workspaces');
    if (how === 'click') await page.click('#nowBar');
    else { await page.focus('#nowBar'); await page.keyboard.press('Enter'); }
    await waitScreen(page, 's-tracker');
    assert.equal(await page.isHidden('#nowBar'), true);
    assert.equal(await focused(page), '#s-tracker', how);
    assert.deepEqual(await walk(page, 'Tab', 1), ['All workspaces'], how);
  }
  // Every Tab lands on a control of the page until the round is back at the start.
  const round = await walk(page, 'Tab', 12);
  const back = round.indexOf('All workspaces');
  assert.ok(back > 0 && !round.slice(0, back).includes('body'), round.join(' | '));
  assert.deepEqual(round.slice(back - 2, back), ['Minimize', 'Close']);
  await run(page, 'running = false; trackWs = null; paintNowBar()');
  await page.context().close();
});

test('the account menu works as a menu button: open at its first entry, arrows and Tab go round it, Escape closes it', async () => {
  const page = await suite.open({});
  // Enough workspace rows that the menu's entries would lie many Tabs away.
  await run(page, `WS = ['A', 'B', 'C', 'D', 'E'].map((n, i) => ({ id: 'w' + i, name: n, role: 'member', seat: true }));
    show('s-workspaces'); renderWs();`);
  const menu = () => run(page, `[document.getElementById('menu').hidden, document.getElementById('meBtn').getAttribute('aria-expanded')]`);
  assert.deepEqual(await menu(), [true, 'false']);
  await page.focus('#meBtn');
  await page.keyboard.press('Enter');
  assert.deepEqual(await menu(), [false, 'true']);
  assert.equal(await focused(page), 'Open Corvane on the web');
  assert.deepEqual(await walk(page, 'ArrowDown', 2), ['Help center', 'Delete my screenshots']);
  assert.deepEqual(await walk(page, 'ArrowUp', 3), ['Help center', 'Open Corvane on the web', 'Sign out']);
  assert.deepEqual(await walk(page, 'Tab', 1), ['Open Corvane on the web']);
  assert.deepEqual(await walk(page, 'Shift+Tab', 1), ['Sign out']);
  assert.deepEqual(await walk(page, 'Home', 1), ['Open Corvane on the web']);
  assert.deepEqual(await walk(page, 'End', 1), ['Sign out']);
  await engineShiftTab(page);
  assert.equal(await focused(page), 'Check for updates');
  await page.keyboard.press('Escape');
  assert.deepEqual(await menu(), [true, 'false']);
  assert.equal(await focused(page), '#meBtn');

  // The arrows on the closed button open it at the first or the last entry; an entry that
  // closes the menu gives the focus back to the button.
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(page), 'Sign out');
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(page), 'Open Corvane on the web');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(page), 'Check for updates');
  await page.keyboard.press('Enter');
  assert.deepEqual(await menu(), [true, 'false']);
  assert.equal(await focused(page), '#meBtn');

  // A question that opens over the menu takes the focus, and the menu closes.
  await page.keyboard.press('Enter');
  await run(page, `void (window.__a = askModal('Sign out?', 'x', 'Sign out'))`);
  assert.deepEqual(await menu(), [true, 'false']);
  assert.equal(await focused(page), '#askNo');
  await page.keyboard.press('Escape');
  assert.equal(await run(page, 'window.__a'), false);
  await page.context().close();
});
