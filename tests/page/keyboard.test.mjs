// The page from the keyboard alone: the focus at start, sign-in, the tracking guide read with
// keys, the screens taking the focus, and the dialogs holding it (Tab stays inside, Escape
// cancels, the focus comes back after).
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
