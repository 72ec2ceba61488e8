// The page shell: markup, screens, website links, menu, dialog, toast, the tracker painters and
// the style sheet's hard rules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, until, countPixels, SETTINGS } from './harness.mjs';
import { settle } from './tracking.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// Stand-ins for the engine's and the workspace list's state and helpers that the painters read.
// Plain assignments: they set the page's own bindings once those exist.
const ENGINE = `
  running = false; secs = 0; trackWs = null; currentBlock = null; cur = null; WS = [];
  window.__calls = [];
  if (typeof blockOffset !== 'function') blockOffset = (b, now) => now - b.block_start_ms - (b.gap_ms || 0);
  if (typeof viewingTracked !== 'function') viewingTracked = () => !!(running && cur && trackWs && cur.id === trackWs.id);
  if (typeof fmt !== 'function') fmt = (s) => [Math.floor(s / 3600), Math.floor(s % 3600 / 60), s % 60].map((v) => String(v).padStart(2, '0')).join(':');
  renderWs = () => __calls.push(['renderWs']);
  enterWs = (w) => __calls.push(['enterWs', w.id, w.name]);
  0`;

const visibleScreens = (page) => page.$$eval('.screen', (els) => els.filter((e) => e.classList.contains('on')).map((e) => e.id));

test('markup: the elements, texts, labels and tooltips the other parts rely on', async () => {
  const page = await suite.open({});
  // [selector, text (trimmed, spaces collapsed) or null, attributes]
  const table = [
    ['.tb-brand', 'Corvane', {}],
    ['#connPill.conn', 'Connecting…', {}],
    ['.win-btn:not(.close)', '', { title: 'Minimize', 'aria-label': 'Minimize' }],
    ['.win-btn.close', '', { title: 'Close', 'aria-label': 'Close' }],
    ['#s-login h1', 'Sign in to start tracking', {}],
    ['label[for=tag]', 'Your tag', {}],
    ['#tag', null, { placeholder: 'yourtag', autocomplete: 'username', spellcheck: 'false' }],
    ['label[for=pw]', 'Password', {}],
    ['#pw', null, { type: 'password', placeholder: 'Your password', autocomplete: 'current-password' }],
    ['#eyeBtn', '', { 'aria-label': 'Show password' }],
    ['#loginErr', '', { role: 'alert' }],
    ['#loginBtn', 'Sign in', {}],
    ['.login-links', 'Create an account · Forgot password?', {}],
    ['#s-consent h2', 'Before you track', {}],
    ['#consentHint', 'Read to the end — the button unlocks when you finish.', {}],
    ['#policy', '', {}],
    ['label:has(#ck1)', "I've read how the tracker works.", {}],
    ['label:has(#ck2)', 'I agree to time, activity and screenshot tracking while I run a session.', {}],
    ['#agreeBtn', 'Agree & continue', { disabled: '' }],
    ['#hello', 'Welcome', {}],
    ['#s-workspaces h2', 'Your workspaces', {}],
    ['#meBtn', '?', { 'aria-label': 'Account menu' }],
    ['#meAv.av.sm', '?', {}],
    ['#wsSearch', null, { placeholder: 'Search workspaces' }],
    ['#s-tracker .icon-btn', '', { title: 'All workspaces', 'aria-label': 'All workspaces' }],
    ['#tkAv.av.ws', '', {}],
    ['#tkName', 'Workspace', {}],
    ['#tkRole', 'Member', {}],
    ['.clock', null, { title: 'Workspace time' }],  // "--:--" in the markup; start-up paints the time at once
    ['#offlineNote', "Offline — tracking continues and is saved on this computer. It syncs when you're back online.", {}],
    ['#tkState', 'Ready', {}],
    ['#elapsed', '00:00:00', {}],
    ['#focusIn', null, { maxlength: '60', placeholder: 'What are you working on?', spellcheck: 'true' }],
    ['#projBtn', 'No project', { 'aria-haspopup': 'listbox', 'aria-expanded': 'false' }],
    ['#projMenu', '', { role: 'listbox' }],
    ['#startBtn.btn.block.go', 'Start tracking', {}],
    ['.bs', null, { title: 'This 10-minute block, minute by minute' }],
    ['#bsInfo', 'Starts when you press Start', {}],
    ['.stat:has(#tToday)', 'Today0h 0m', {}],
    ['.stat:has(#tWeek)', 'This week0h 0m', {}],
    ['.stat:has(#tMonth)', 'This month0h 0m', {}],
    ['#shotAgo', '—', {}],
    ['#shotDel', 'Delete', { title: 'Delete this screenshot' }],
    ['#shotBox', 'One screenshot at a random moment in each block', { 'aria-label': 'Enlarge screenshot' }],
    ['.web-link', 'See and edit your time in My Activity', {}],
    ['#shotOverlay h3', 'Screenshot', {}],
    ['#shotOverlay .icon-btn', '', { 'aria-label': 'Close' }],
    ['#shotBigAgo', 'Captured just now', {}],
    ['#shotOverlay .btn.ghost.sm.danger', 'Delete', {}],
    ['#menu', 'Open Corvane on the web Help center Delete my screenshots Check for updates Sign out', {}],
    ['#nowBar', 'Tracking · 00:00:00', {}],
    ['#ask .ask-card', null, { role: 'dialog', 'aria-labelledby': 'askTitle' }],
    ['#askNo.btn.ghost', 'Cancel', {}],
    ['#askOk.btn.dark', 'OK', {}],
    ['#updateText', 'Updating Corvane…', {}],
    ['#toast', '', { role: 'status' }],
  ];
  for (const [sel, text, attrs] of table) {
    const got = await page.$eval(sel, (el, names) => ({
      text: el.textContent.replace(/\s+/g, ' ').trim(),
      attrs: Object.fromEntries(names.map((n) => [n, el.getAttribute(n)])),
    }), Object.keys(attrs)).catch(() => null);
    assert.ok(got, `missing ${sel}`);
    if (text !== null) assert.equal(got.text, text, sel);
    assert.deepEqual(got.attrs, attrs, sel);
  }
  // Icons by place.
  const icons = [
    ['.win-btn:not(.close)', 'i-min'], ['.win-btn.close', 'i-x'], ['#eyeBtn', 'i-eye'], ['#loginBtn', 'i-arrow'],
    ['.hic', 'i-shield'], ['#wsSearchWrap', 'i-search'], ['#s-tracker .icon-btn', 'i-back'], ['.clock', 'i-clock'],
    ['#offlineNote', 'i-wifi-off'], ['#focusBox', 'i-target'], ['#projBtn', 'i-chev'], ['#startBtn', 'i-play'],
    ['#shotDel', 'i-trash'], ['#shotImg', 'i-camera'], ['.web-link', 'i-external'], ['#nowBar', 'i-chev'], ['#updateBar', 'i-refresh'],
  ];
  for (const [sel, id] of icons) {
    assert.equal(await page.$eval(sel + ' use', (u) => u.getAttribute('href')), '#' + id, sel);
  }
  const menu = await page.$$eval('#menu .mi', (els) => els.map((e) => [e.textContent.trim(), e.querySelector('use').getAttribute('href'), e.classList.contains('danger')]));
  assert.deepEqual(menu, [
    ['Open Corvane on the web', '#i-external', false], ['Help center', '#i-help', false], ['Delete my screenshots', '#i-trash', false],
    ['Check for updates', '#i-refresh', false], ['Sign out', '#i-logout', true],
  ]);
  // Every icon the page refers to is in the sprite, and the sprite holds the whole set.
  const sprite = await page.$$eval('svg.sprite symbol', (s) => s.map((e) => e.id));
  assert.deepEqual(sprite.sort(), ['i-arrow', 'i-back', 'i-camera', 'i-check', 'i-chev', 'i-clock', 'i-external', 'i-eye', 'i-eye-off', 'i-help',
    'i-logout', 'i-min', 'i-play', 'i-refresh', 'i-search', 'i-shield', 'i-stop', 'i-target', 'i-trash', 'i-wifi-off', 'i-x']);
  const refs = await page.$$eval('use', (u) => [...new Set(u.map((e) => e.getAttribute('href').slice(1)))]);
  for (const r of refs) assert.ok(sprite.includes(r), r);
  assert.equal(await page.title(), 'Corvane Tracker');
  assert.equal(await page.$eval('html', (h) => h.lang), 'en');
  assert.equal(await run(page, 'FOCUS_MAX'), 60);
  await page.context().close();
});

test('load state: sign-in screen, hidden layers, logo marks and the drag region', async () => {
  const page = await suite.open({});
  assert.deepEqual(await visibleScreens(page), ['s-login']);
  for (const sel of ['#connPill', '#menu', '#ask', '#updateBar', '#nowBar', '#projBox', '#wsSearchWrap', '#shotDel', '#projMenu']) {
    assert.equal(await page.isHidden(sel), true, sel);
  }
  assert.equal(await page.$eval('#shotOverlay', (e) => getComputedStyle(e).display), 'none');
  const logos = await page.$$eval('.js-logo', (els) => els.map((e) => [e.className, e.querySelector('svg')?.getAttribute('aria-label'), e.querySelector('svg')?.getAttribute('viewBox')]));
  assert.deepEqual(logos, [['tb-logo js-logo', 'Corvane', '0 0 100 100'], ['mk js-logo', 'Corvane', '0 0 100 100']]);
  const drag = await page.$$eval('[data-shell-drag-region]', (els) => els.map((e) => e.id || e.className));
  assert.deepEqual(drag, ['titlebar', 'tb-brand', 'tb-name']);
  assert.equal(await page.$eval('.tb-logo', (e) => getComputedStyle(e).pointerEvents), 'none');
  assert.equal(await page.$eval('.js-web-host', (e) => e.textContent), new URL(SETTINGS.WEB_BASE).host);
  // The form never reloads the page.
  await run(page, 'window.__marker = 1');
  await page.press('#pw', 'Enter');
  await page.click('#loginBtn');
  assert.equal(await run(page, 'window.__marker'), 1);
  await page.context().close();
});

test('show switches the one visible screen, closes the menu and repaints the pill', async () => {
  const page = await suite.open({});
  await run(page, 'session = { access_token: "a", user: { id: "u" } }; toggleMenu()');
  assert.equal(await page.isVisible('#menu'), true);
  for (const id of ['s-consent', 's-workspaces', 's-tracker', 's-login']) {
    await run(page, `show(${JSON.stringify(id)})`);
    assert.deepEqual(await visibleScreens(page), [id]);
    assert.equal(await page.isHidden('#menu'), true);
    assert.equal(await page.isVisible('#connPill'), true, 'show repaints the pill');
  }
  assert.equal(await page.textContent('#connText'), 'Connecting…');
  await page.context().close();
});

test('esc makes outside text safe for content and double-quoted attributes', async () => {
  const page = await suite.open({});
  const cases = [
    ['plain', 'plain'],
    ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
    ['a & b &amp; c', 'a &amp; b &amp;amp; c'],
    ["it's", "it's"],
    [null, ''],
    [undefined, ''],
    [42, '42'],
  ];
  for (const [input, want] of cases) {
    assert.equal(await page.evaluate((v) => esc(v), input), want, String(input));
  }
  await page.context().close();
});

test('openWeb: shell opener, then the bridge command, then a new window', async () => {
  const web = SETTINGS.WEB_BASE;
  const cases = [
    { name: 'opener', bridge: {}, arg: '/help', opened: [web + '/help'], shell: [], popup: null },
    { name: 'full address', bridge: {}, arg: 'https://example.org/x', opened: ['https://example.org/x'], shell: [], popup: null },
    { name: 'bridge command', bridge: { noOpener: true }, arg: '/signup', opened: [], shell: [{ op: 'opener|open_url', args: { url: web + '/signup' } }], popup: null },
    { name: 'opener throws', bridge: { openerThrows: true }, arg: '/help', opened: [web + '/help'], shell: [], popup: web + '/help' },
    { name: 'outside the shell', bridge: false, arg: '/forgot-password', popup: web + '/forgot-password' },
  ];
  for (const c of cases) {
    const page = await suite.open({ bridge: c.bridge });
    await page.context().route(web + '/**', (r) => r.fulfill({ status: 200, body: 'page' }));
    const popup = c.popup ? page.waitForEvent('popup') : null;
    await page.evaluate((a) => openWeb(a), c.arg);
    if (c.bridge !== false) {
      assert.deepEqual(await run(page, '__bridge.opened'), c.opened, c.name);
      assert.deepEqual(await run(page, '__bridge.shellCalls'), c.shell, c.name);
    }
    if (popup) assert.equal((await popup).url(), c.popup, c.name);
    await page.context().close();
  }
});

test('links of the sign-in screen and the menu open their website pages', async () => {
  const page = await suite.open({});
  await page.click('text=Create an account');
  await page.click('text=Forgot password?');
  await run(page, 'show("s-workspaces")');
  await page.click('#meBtn');
  await page.click('text=Open Corvane on the web');
  await page.click('text=Help center');
  await page.click('text=Delete my screenshots');
  assert.deepEqual(await run(page, '__bridge.opened'), ['/signup', '/forgot-password', '/workspaces', '/help', '/settings#delete'].map((p) => SETTINGS.WEB_BASE + p));
  assert.equal(await page.isVisible('#menu'), true, 'entries leave the menu open');
  await page.context().close();
});

test('togglePw flips the field, the icon and the label', async () => {
  const page = await suite.open({});
  const state = () => page.evaluate(() => [document.getElementById('pw').type, document.querySelector('#eyeBtn use').getAttribute('href'), document.getElementById('eyeBtn').getAttribute('aria-label')]);
  await page.fill('#pw', 'secret');
  await page.click('#eyeBtn');
  assert.deepEqual(await state(), ['text', '#i-eye-off', 'Hide password']);
  await page.click('#eyeBtn');
  assert.deepEqual(await state(), ['password', '#i-eye', 'Show password']);
  assert.equal(await page.inputValue('#pw'), 'secret');
  await page.context().close();
});

test('account menu: opens and closes by its button, closes on an outside click', async () => {
  const page = await suite.open({});
  await run(page, 'show("s-workspaces")');
  await page.click('#meBtn');
  assert.equal(await page.isVisible('#menu'), true);
  await page.click('#menu', { position: { x: 4, y: 4 } });
  assert.equal(await page.isVisible('#menu'), true, 'a click inside keeps it open');
  await page.click('#s-workspaces h2');
  assert.equal(await page.isHidden('#menu'), true, 'a click outside closes it');
  await page.click('#meBtn');
  await page.click('#meBtn');
  assert.equal(await page.isHidden('#menu'), true, 'the button toggles');
  await page.click('#meBtn');
  await run(page, 'show("s-workspaces")');
  assert.equal(await page.isHidden('#menu'), true, 'a screen change closes it');
  await page.context().close();
});

test('askModal answers once, by its buttons or Escape as Cancel', async () => {
  const page = await suite.open({});
  const ask = (args) => page.evaluate((a) => { askModal(...a).then((v) => { window.answers = (window.answers || []).concat([v]); }); }, args);
  await ask(['Sign out?', 'Stop <b>A &amp; B</b>?', 'Sign out', true]);
  assert.equal(await page.isVisible('#ask'), true);
  assert.equal(await page.textContent('#askTitle'), 'Sign out?');
  assert.equal(await page.innerHTML('#askText'), 'Stop <b>A &amp; B</b>?');
  assert.equal(await page.textContent('#askOk'), 'Sign out');
  assert.equal(await page.getAttribute('#askOk', 'class'), 'btn danger');
  await page.mouse.click(5, 300);
  assert.equal(await page.isVisible('#ask'), true, 'the backdrop does not answer');
  await page.click('#askOk');
  assert.equal(await page.isHidden('#ask'), true);
  assert.deepEqual(await run(page, 'window.answers'), [true]);

  await ask(['Delete?', 'x']);
  assert.equal(await page.textContent('#askOk'), 'OK');
  assert.equal(await page.getAttribute('#askOk', 'class'), 'btn dark');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#ask'), true, 'Escape answers as Cancel');
  await run(page, 'document.getElementById("askOk").click(); document.getElementById("askNo").click()');
  await page.keyboard.press('Escape');
  assert.deepEqual(await run(page, 'window.answers'), [true, false], 'later clicks and keys answer nothing');

  // A newer question takes the dialog over; each question gets its own answer.
  await ask(['First', 'one']);
  await ask(['Second', 'two', 'Go']);
  assert.deepEqual(await run(page, 'window.answers'), [true, false, false]);
  assert.equal(await page.textContent('#askTitle'), 'Second');
  await page.click('#askOk');
  assert.deepEqual(await run(page, 'window.answers'), [true, false, false, true]);
  assert.equal(await page.isHidden('#ask'), true);
  await page.context().close();
});

test('toast: a newer message replaces the shown one and gets the full 3.2 s', async () => {
  const page = await suite.open({ pausedAt: true });
  const on = () => page.$eval('#toast', (t) => t.classList.contains('on'));
  await run(page, 'showToast("first")');
  assert.equal(await on(), true);
  await page.clock.runFor(2000);
  await run(page, 'showToast("second")');
  assert.equal(await page.textContent('#toast'), 'second');
  await page.clock.runFor(3100);
  assert.equal(await on(), true, 'the first timer no longer hides it');
  await page.clock.runFor(150);
  assert.equal(await on(), false);
  await page.context().close();
});

test('paintTrackState: card, state pill and start button', async () => {
  const page = await suite.open({});
  const cases = [
    ['on', true, 'Tracking', true, '#i-stop', 'Stop'],
    ['stopped', false, 'Stopped', false, '#i-play', 'Start tracking'],
    ['ready', false, 'Ready', false, '#i-play', 'Start tracking'],
    ['on', true, 'Tracking', true, '#i-stop', 'Stop'],
    [undefined, false, 'Ready', false, '#i-play', 'Start tracking'],
  ];
  for (const [state, cardOn, text, stop, iconId, label] of cases) {
    const got = await page.evaluate((s) => {
      paintTrackState(s);
      const b = document.getElementById('startBtn');
      return [document.getElementById('tcard').classList.contains('on'), document.getElementById('tkState').textContent,
        b.classList.contains('stop'), b.querySelector('use').getAttribute('href'), b.textContent.trim(), b.className];
    }, state);
    assert.deepEqual(got.slice(0, 5), [cardOn, text, stop, iconId, label], String(state));
    assert.match(got[5], /\bbtn block go\b/);
  }
  await page.context().close();
});

test('renderStrip: cells and info line through a block', async () => {
  const page = await suite.open({ pausedAt: Date.UTC(2026, 5, 1, 9, 1, 0) });
  await run(page, ENGINE);
  const q0 = [0, 0, 0, 0];
  const away = { m: 0, k: 0, q: q0, x: true, a: true };
  const busy = { m: 3, k: 0, q: q0 };
  const cases = [
    { name: 'not tracking', running: false, block: null, cells: '..........', info: 'Fills minute by minute while tracking' },
    { name: 'no block yet', running: true, block: null, cells: '..........', info: 'Starting…' },
    { name: 'first seconds', running: true, offsetMs: 5000, minutes: [], cells: 'N.........', info: 'Minute 1 of 10 · screenshot coming' },
    { name: 'minute 4 with input kinds', running: true, offsetMs: 3 * 60000 + 1, minutes: [busy, { m: 0, k: 2, q: q0 }, { m: 0, k: 0, q: [0, 0, 1, 0] }], cells: 'AAAN......', info: 'Minute 4 of 10 · screenshot coming' },
    { name: 'idle minutes', running: true, offsetMs: 2 * 60000, minutes: [{ m: 0, k: 0, q: q0 }], cells: 'IIN.......', info: 'Minute 3 of 10 · screenshot coming' },
    { name: 'cut before, at and after now', running: true, offsetMs: 4 * 60000 + 500, minutes: [away, busy, null, null, away, null, away], shot: true, cells: 'CAIIC.C...', info: 'Minute 5 of 10 · screenshot taken' },
    { name: 'tenth minute', running: true, offsetMs: 9 * 60000 + 59000, minutes: [busy], cells: 'AIIIIIIIIN', info: 'Minute 10 of 10 · screenshot coming' },
    { name: 'beyond the block', running: true, offsetMs: 14 * 60000, minutes: [], cells: 'IIIIIIIIIN', info: 'Minute 10 of 10 · screenshot coming' },
    { name: 'rewound time moves the minute back', running: true, offsetMs: 6 * 60000, gapMs: 3 * 60000, minutes: [], cells: 'IIIN......', info: 'Minute 4 of 10 · screenshot coming' },
  ];
  for (const c of cases) {
    const got = await page.evaluate((k) => {
      running = k.running;
      currentBlock = k.minutes === undefined ? null : {
        block_start_ms: Date.now() - k.offsetMs, gap_ms: k.gapMs || 0, shot_taken: !!k.shot, minutes: k.minutes.map((m) => m || undefined),
      };
      renderStrip();
      const code = { act: 'A', idle: 'I', now: 'N', cut: 'C', '': '.' };
      return [[...document.querySelectorAll('#bsCells > i')].map((i) => code[i.className]).join(''), document.getElementById('bsInfo').textContent];
    }, c);
    assert.deepEqual(got, [c.cells, c.info], c.name);
  }
  await page.context().close();
});

test('paintNowBar shows the tracked workspace everywhere but the sign-in screen and its own tracker screen', async () => {
  const page = await suite.open({});
  await run(page, ENGINE);
  const cases = [
    { name: 'not tracking', running: false, screen: 's-workspaces', cur: null, shown: false },
    { name: 'sign-in screen', running: true, screen: 's-login', cur: null, shown: false },
    { name: 'own tracker screen', running: true, screen: 's-tracker', cur: 'w1', shown: false },
    { name: 'list', running: true, screen: 's-workspaces', cur: 'w1', shown: true },
    { name: 'other tracker screen', running: true, screen: 's-tracker', cur: 'w2', shown: true },
    { name: 'consent screen', running: true, screen: 's-consent', cur: null, shown: true },
  ];
  for (const c of cases) {
    const got = await page.evaluate((k) => {
      running = k.running; secs = 3725; trackWs = { id: 'w1', name: '<b>Tracked</b>' };
      cur = k.cur ? { id: k.cur, name: k.cur } : null;
      show(k.screen); paintNowBar();
      return [!document.getElementById('nowBar').hidden, document.body.classList.contains('has-now'), document.getElementById('nowName').textContent, document.getElementById('nowTime').textContent];
    }, c);
    assert.equal(got[0], c.shown, c.name);
    assert.equal(got[1], c.shown, c.name);
    if (c.shown) assert.deepEqual(got.slice(2), ['<b>Tracked</b>', '01:02:05'], c.name);
  }
  // The web link is not visible while the bar shows.
  await run(page, 'show("s-tracker"); cur = { id: "w2" }; paintNowBar()');
  assert.equal(await page.$eval('.web-link', (e) => getComputedStyle(e).visibility), 'hidden');
  await page.context().close();
});

test('leaveTracker and openTracked', async () => {
  const page = await suite.open({});
  await run(page, ENGINE);
  await run(page, 'running = true; secs = 5; trackWs = { id: "w1", name: "Old name" }; cur = { id: "w2", name: "Other" }; show("s-tracker"); toggleMenu()');
  await page.click('#s-tracker .icon-btn');
  assert.deepEqual(await visibleScreens(page), ['s-workspaces']);
  assert.equal(await page.isHidden('#menu'), true);
  assert.equal(await page.isVisible('#nowBar'), true);
  assert.deepEqual(await run(page, '__calls'), [['renderWs']]);

  await run(page, 'WS = [{ id: "w2", name: "Other" }, { id: "w1", name: "New name" }]');
  await page.click('#nowBar');
  await run(page, 'WS = []; openTracked(); running = false; openTracked()');
  assert.deepEqual(await run(page, '__calls.slice(1)'), [['enterWs', 'w1', 'New name'], ['enterWs', 'w1', 'Old name']]);
  await page.context().close();
});

test('style sheet: hidden always wins, screens scroll without scroll bars, title bar stays', async () => {
  const page = await suite.open({});
  // Elements whose class sets a display keep none when they carry hidden.
  for (const sel of ['#nowBar', '#ask', '#shotDel', '#updateBar', '#menu']) {
    assert.equal(await page.$eval(sel, (e) => { e.hidden = true; return getComputedStyle(e).display; }), 'none', sel);
  }
  await run(page, `show("s-workspaces");
    document.getElementById("wsList").innerHTML = Array.from({ length: 30 }, (_, i) => '<button class="wsrow">Row ' + i + '</button>').join("")`);
  const m = await page.$eval('#s-workspaces', (s) => ({ sh: s.scrollHeight, ch: s.clientHeight, ow: s.offsetWidth, cw: s.clientWidth }));
  assert.ok(m.sh > m.ch, 'the list overflows its screen');
  assert.equal(m.ow, m.cw, 'no scroll bar takes room');
  await page.mouse.move(190, 300);
  await page.mouse.wheel(0, 2000);
  await until(() => page.$eval('#s-workspaces', (s) => s.scrollTop > 0));
  const bar = await page.$eval('#titlebar', (t) => t.getBoundingClientRect().toJSON());
  assert.equal(bar.top, 0);
  assert.equal(bar.height, 38);
  assert.equal(await run(page, 'document.scrollingElement.scrollTop'), 0);
  await page.context().close();
});

test('fonts: a font service that never answers neither blocks the page nor its script', async () => {
  const page = await suite.open({ fontsHang: true });
  await page.waitForFunction(() => document.getElementById('verLogin').textContent === 'Corvane Tracker 0.4.3', null, { timeout: 60000 });
  assert.equal(await page.$eval('#titlebar', (t) => t.getBoundingClientRect().height), 38);
  const family = await page.$eval('body', (b) => getComputedStyle(b).fontFamily);
  assert.match(family, /^Inter, system-ui, sans-serif$/);
  await page.context().close();
});

test('screen readers: the connection pill, the state pill and the timer are named; states are announced, seconds are not', async () => {
  const page = await suite.open({});
  await run(page, ENGINE);
  await run(page, `session = { access_token: 'a', user: { id: 'u' } }; online = true; linked = true; show('s-tracker'); paintTrackState('ready')`);
  const connName = async () => 'Connection: ' + (await page.textContent('#connText'));
  const named = (role, name) => page.getByRole(role, { name, exact: true }).count();
  assert.equal(await named('status', await connName()), 1, await connName());
  assert.equal(await named('status', 'Tracking state: Ready'), 1);
  assert.equal(await named('timer', 'Time tracked'), 1);
  await run(page, `online = false; paintConn(); paintTrackState('on')`);
  assert.equal(await named('status', await connName()), 1, await connName());
  assert.equal(await named('status', 'Tracking state: Tracking'), 1);

  // The pills are polite live regions; the running times sit in none.
  const live = await page.evaluate(() => ['connPill', 'tkState', 'elapsed', 'nowTime'].map((id) => {
    const region = document.getElementById(id).closest('[aria-live], [role=status], [role=alert], [role=log]');
    return region && region.getAttribute('aria-live') !== 'off' ? region.id + ':' + region.getAttribute('aria-live') : null;
  }));
  assert.deepEqual(live, ['connPill:polite', 'tkState:polite', null, null]);
  await page.context().close();
});

test('screen readers: each toast and each change of the connection comes as a new line in its live region', async () => {
  // The window's engine (WebKitGTK) tells the accessibility bus of an element added to a live
  // region, not of a text changed in place: every message must arrive as an added element.
  const page = await suite.open({});
  await run(page, `session = { access_token: 'a', user: { id: 'u' } }; online = true; linked = true; paintConn();
    window.__added = [];
    const watch = new MutationObserver((records) => { for (const r of records) for (const n of r.addedNodes) {
      __added.push([r.target.closest('[aria-live]').id, n.nodeType === 1 ? n.textContent : '(text) ' + n.nodeValue]); } });
    for (const id of ['toast', 'connPill']) watch.observe(document.getElementById(id), { childList: true, subtree: true, characterData: true });
    0`);
  // The observer's records are delivered at the end of each call into the page.
  const added = () => page.evaluate(() => window.__added.splice(0));
  const steps = [
    ["showToast('Tracking stopped · Demo Studio')", [['toast', 'Tracking stopped · Demo Studio']]],
    ["showToast('Tracking stopped · Demo Studio')", [['toast', 'Tracking stopped · Demo Studio']]],   // the same again: said again
    ['online = false; paintConn()', [['connPill', 'Offline']]],
    ['paintConn()', []],                                                                              // no change: nothing said
    ['online = true; linked = false; paintConn()', [['connPill', 'Can’t reach Corvane']]],
    ['linked = true; paintConn()', [['connPill', 'Connected']]],
  ];
  for (const [code, want] of steps) {
    await run(page, code);
    assert.deepEqual(await added(), want, code);
  }
  await page.context().close();
});

test('screen readers: every message that appears by itself comes as a new line in a live region', async () => {
  // The same engine says nothing of a line written in place: the sign-in error, the guide's
  // hint, the update banner, and (through the page's hidden region) the note under the tracking
  // card and what the workspace list shows instead of cards.
  let answer = () => 'abort';
  const page = await suite.open({
    backend: (rec) => answer(rec),
    bridge: { answers: { update_available: '0.5.0', db_count_unsynced: 0, db_load_unsynced: [] }, held: { run_update: true } },
  });
  await run(page, `window.__added = [];
    const watch = new MutationObserver((records) => { for (const r of records) for (const n of r.addedNodes) {
      __added.push([r.target.closest('[role]').id, n.nodeType === 1 ? n.textContent : '(text) ' + n.nodeValue]); } });
    for (const id of ['loginErr', 'consentHint', 'updateText', 'say']) {
      const region = document.getElementById(id);
      if (region) watch.observe(region, { childList: true, subtree: true, characterData: true });
    }
    0`);
  const added = async () => { await settle(page); return page.evaluate(() => window.__added.splice(0)); };
  const signIn = async () => {
    await run(page, `document.getElementById('loginErr').replaceChildren(); __added.length = 0; 0`);
    await page.fill('#tag', 'ada');
    await page.fill('#pw', 'wrong');
    await page.click('#loginBtn');
    await page.waitForFunction(() => document.getElementById('loginErr').textContent !== '' && !signInBusy);
  };
  const login = (status, json) => () => (rec) => (rec.url.endsWith('/api/desktop/login') ? (status ? { status, json } : 'abort') : 'abort');
  const ws = (n) => JSON.stringify(Array.from({ length: n }, (_, i) => ({ id: 'w' + i, name: 'Studio ' + i, icon: '🎨', role: 'owner', seat: true, timezone: null })));
  const OFFLINE = "Offline — tracking continues and is saved on this computer. It syncs when you're back online.";
  // [what, backend answers, how it comes, what is said where]
  const steps = [
    ['a wrong password', login(401, { ok: false }), signIn, [['loginErr', 'Incorrect tag or password.']]],
    ['the same again', login(401, { ok: false }), signIn, [['loginErr', 'Incorrect tag or password.']]],
    ['no network', login(0), signIn, [['loginErr', 'Can’t reach Corvane. Check your internet connection and try again.']]],
    ['empty fields', login(0), async () => { await page.fill('#pw', ''); await page.click('#loginBtn'); }, [['loginErr', 'Enter your tag and password.']]],
    ['the guide cannot load', login(0), () => run(page, `session = { access_token: 'a', user: { id: 'u' } }; show('s-consent'); resetConsent()`),
      [['consentHint', 'Read to the end — the button unlocks once you finish.'],
        ['say', 'Couldn\'t load the agreement. Check your connection, then close and reopen this screen.']]],
    ['the guide read to its end', login(0), () => run(page, `document.getElementById('policy').innerHTML = '<p>Short.</p>'; onScroll(); onScroll()`),
      [['consentHint', '✓ Read to the end — confirm below.']]],
    ['an automatic update starts', login(0), () => run(page, `IS_PACKAGED = true; checkUpdates(false); 0`).then(() => page.waitForFunction(() => !document.getElementById('updateBar').hidden)),
      [['updateText', 'Updating to Corvane Tracker 0.5.0… it restarts by itself.']]],
    ['the workspaces cannot load', () => () => 'abort', () => run(page, `document.getElementById('updateBar').hidden = true; show('s-workspaces'); loadWorkspaces()`),
      [['say', 'Couldn\'t load your workspaces. Check your connection and try again.']]],
    ['no workspaces', () => () => ({ status: 200, json: [] }), () => run(page, `loadWorkspaces()`), [['say', 'No workspaces yet']]],
    ['a search without a match', login(0), async () => { await run(page, `WS = ${ws(6)}; wsNoneFound = false; document.getElementById('wsSearchWrap').hidden = false; renderWs()`); await page.fill('#wsSearch', 'zz'); },
      [['say', 'No workspaces match your search.']]],
    ['typing on without a match', login(0), () => page.type('#wsSearch', 'z'), []],
    ['the connection lost, the tracker on screen', login(0), () => run(page, `document.getElementById('wsSearch').value = ''; cur = WS[0]; show('s-tracker'); online = false; paintConn()`),
      [['say', OFFLINE]]],
    ['the note painted again', login(0), () => run(page, 'paintConn()'), []],
  ];
  for (const [what, backend, act, want] of steps) {
    answer = backend();
    await act();
    assert.deepEqual(await added(), want, what);
  }
  await page.context().close();
});

// Counts the strongly coloured pixels of a picture of the element (its background made white).
async function colouredPixels(page, selector) {
  await page.$eval(selector, (e) => { e.style.background = '#fff'; e.style.borderColor = '#fff'; });
  const png = await page.locator(selector).screenshot();
  return countPixels(page, [png], (d) => {
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 40) n++;
    return n;
  });
}

test('workspace icons are drawn in colour by the emoji font; letters keep the display family', async () => {
  const page = await suite.open({});
  await run(page, `show('s-workspaces'); document.getElementById('wsList').innerHTML =
    ['☕', '⚡', 'AB'].map((t, i) => '<button class="wsrow"><span class="av" id="icon' + i + '">' + t + '</span></button>').join('')`);
  await page.evaluate(() => document.fonts.ready);
  for (const [sel, coloured] of [['#icon0', true], ['#icon1', true], ['#icon2', false]]) {
    const n = await colouredPixels(page, sel);
    assert.equal(n > 20, coloured, `${sel}: ${n} coloured pixels`);
  }
  assert.match(await page.$eval('#icon2', (e) => getComputedStyle(e).fontFamily), /"Bricolage Grotesque", system-ui, sans-serif$/);
  await page.context().close();
});
