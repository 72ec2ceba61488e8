// Where the keyboard is: every kind of control shows the focus with a ring of at least 3:1
// contrast against what was drawn there before (text fields, buttons light and dark, the
// workspace cards, menu entries, check boxes, the agreement box), drawn by the page's own style
// sheet rather than left to the engine's default ring, which differs from engine to engine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, countPixels } from './harness.mjs';

const SHOT = 'data:image/svg+xml;base64,' + Buffer.from(
  '<svg xmlns="http://www.w3.org/2000/svg" width="320" height="200"><rect width="320" height="200" fill="#3a7"/></svg>').toString('base64');
let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// Each screen as it is set up, and its controls: [what, the control, the box that shows its
// focus (the field around a text input), or the control itself].
const SCREENS = [
  ['sign-in', `show('s-login')`, [
    ['tag field', '#tag', '.field:has(#tag)'],
    ['password field', '#pw', '.field:has(#pw)'],
    ['show-password button', '#eyeBtn'],
    ['dark button', '#loginBtn'],
    ['link', '.login-links .link'],
    ['title bar button', '.win-btn.close'],
  ]],
  ['guide', `show('s-consent'); document.getElementById('policy').innerHTML = '<p>How the tracker works.</p>';
    document.getElementById('agreeBtn').disabled = false`, [
    ['agreement box', '#policy'],
    ['check box', '#ck1'],
    ['dark button', '#agreeBtn'],
  ]],
  ['workspace list', `session = { access_token: 'a', user: { id: 'u' } }; show('s-workspaces');
    WS = [{ id: 'w1', name: 'Demo Studio', icon: '🎨', role: 'owner', seat: true, timezone: null }];
    document.getElementById('wsSearchWrap').hidden = false; renderWs();
    running = true; secs = 5; trackWs = { id: 'w2', name: 'Acme' }; paintNowBar()`, [
    ['account button', '#meBtn'],
    ['search field', '#wsSearch', '#wsSearchWrap'],
    ['workspace card', '#wsList .wsrow'],
    ['now-tracking bar', '#nowBar'],
  ]],
  ['account menu', `toggleMenu()`, [
    ['menu entry', '#menu .mi'],
  ]],
  ['tracker', `running = false; trackWs = null; paintNowBar();
    loadTotals = async () => {}; loadProjects = async () => {};
    rememberShot('w1', ${JSON.stringify(SHOT)}, Date.now() - 60000, 'b0');
    enterWs(WS[0]); PROJECTS = [{ id: 'p1', name: 'Website', client: '', color: '#4F7CFF' }]; paintProjects()`, [
    ['back button', '#s-tracker .icon-btn'],
    ['focus field on the dark card', '#focusIn', '#focusBox'],
    ['project picker on the dark card', '#projBtn'],
    ['start button on the dark card', '#startBtn'],
    ['delete button', '#shotDel'],
    ['screenshot box', '#shotBox'],
    ['web link', '#s-tracker .web-link'],
  ]],
  ['project menu', `openProjMenu()`, [
    ['project entry', '#projMenu .pj-it'],
  ]],
  ['dialog', `closeProjMenu(); void askModal('Sign out?', 'A question.', 'Sign out', true)`, [
    ['cancel button', '#askNo'],
    ['danger button', '#askOk'],
  ]],
];

// The share of the ring's least area (a 1 px line around the box) drawn in colours at least
// 3:1 from those before the focus, from two pictures of the same rectangle.
const contrastedPixels = (page, a, b) => countPixels(page, [a, b], (x, y) => {
  const lum = (d, i) => {
    const lin = (v) => { const s = v / 255; return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(d[i]) + 0.7152 * lin(d[i + 1]) + 0.0722 * lin(d[i + 2]);
  };
  let n = 0;
  for (let i = 0; i < x.length; i += 4) {
    const [l1, l2] = [lum(x, i), lum(y, i)];
    if ((Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05) >= 3) n++;
  }
  return n;
});

test('the focus shows on every kind of control with at least 3:1 contrast, drawn by the style sheet', async () => {
  const page = await suite.open({});
  const faults = [];
  for (const [screen, setUp, controls] of SCREENS) {
    await run(page, setUp);
    for (const [what, selector, frameSel] of controls) {
      const name = `${screen}: ${what} (${selector})`;
      await page.evaluate(() => { if (document.activeElement) document.activeElement.blur(); });
      const frame = await page.$eval(frameSel || selector, (e) => e.getBoundingClientRect().toJSON());
      assert.ok(frame.width > 0 && frame.height > 0, name + ': not shown');
      const clip = { x: Math.max(0, frame.x - 6), y: Math.max(0, frame.y - 6) };
      clip.width = Math.min(384, frame.right + 6) - clip.x;
      clip.height = Math.min(600, frame.bottom + 6) - clip.y;
      const before = await page.screenshot({ clip });
      // A key first: the focus then counts as the keyboard's, as Tab would move it.
      await page.keyboard.press('Shift');
      const how = await page.$eval(selector, (e) => {
        e.focus({ preventScroll: true });
        const cs = getComputedStyle(e);
        return { focused: document.activeElement === e, outline: cs.outlineStyle, width: parseFloat(cs.outlineWidth) };
      });
      assert.ok(how.focused, name + ': takes no focus');
      const after = await page.screenshot({ clip });
      const n = await contrastedPixels(page, before, after);
      const least = 2 * (frame.width + frame.height);
      if (n < least) faults.push(`${name}: ${n} pixels of 3:1 contrast, a 1 px ring takes ${Math.round(least)}`);
      if (how.outline === 'auto') faults.push(`${name}: the engine's own focus ring`);
    }
  }
  assert.deepEqual(faults, []);
  await page.context().close();
});
