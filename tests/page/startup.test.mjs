// Start-up's frame in time: the update check with its try guard, the orderly close, and the
// window clamp — with the bridge double standing in for the shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, until } from './harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const HOUR = 3600 * 1000;
const DAY = 24 * HOUR;
const T0 = Date.UTC(2026, 11, 16, 9, 0, 0);
const NOW = T0 + 10000;  // the fake clock stands still here once a page has loaded

// An installed copy with an update on offer; run_update waits until the test lets it go. The
// web engine names `platform` as its platform (the update messages differ on Linux).
async function updatePage(storedRecord, platform = 'Win32') {
  const page = await suite.open({
    pausedAt: NOW,
    bridge: { answers: { update_available: '0.5.0', run_update: false, db_count_unsynced: 0, db_load_unsynced: [] }, held: { run_update: true } },
    storage: storedRecord === undefined ? {} : { corvane_upd_try: storedRecord },
    before: (p) => p.addInitScript((name) => {
      Object.defineProperty(Navigator.prototype, 'platform', { get: () => name, configurable: true });
    }, platform),
  });
  await run(page, `
    IS_PACKAGED = true;
    window.__reports = [];
    window.corvaneReportError = (m) => { __reports.push(m); };
    0`);
  return page;
}
const record = (page) => run(page, 'JSON.parse(localStorage.getItem("corvane_upd_try"))');
const installs = (page) => run(page, '__bridge.calls.filter((c) => c.cmd === "run_update").length');
const bannerShown = (page) => run(page, '!document.getElementById("updateBar").hidden');
const dialogTitle = (page) => run(page, 'document.getElementById("ask").hidden ? null : document.getElementById("askTitle").textContent');

test('the try guard: two tries a day per version, then automatic checks stop and explain once', async () => {
  const cases = [
    { name: 'two tries one hour ago', rec: { v: '0.5.0', n: 2, at: NOW - HOUR }, blocked: true },
    { name: 'exactly 24 hours ago', rec: { v: '0.5.0', n: 2, at: NOW - DAY }, blocked: true },
    { name: '24 hours and 1 ms ago', rec: { v: '0.5.0', n: 2, at: NOW - DAY - 1 }, blocked: false, n: 1 },
    { name: 'a record of another version', rec: { v: '0.4.9', n: 5, at: NOW }, blocked: false, n: 1 },
    { name: 'a record that is not JSON', raw: 'not json', blocked: false, n: 1 },
    { name: 'one try so far', rec: { v: '0.5.0', n: 1, at: NOW - HOUR }, blocked: false, n: 2 },
  ];
  for (const c of cases) {
    const page = await updatePage(c.raw !== undefined ? c.raw : JSON.stringify(c.rec));
    const before = await installs(page);  // start-up's own check already ran
    await run(page, '_updWarned = undefined; __reports.length = 0; localStorage.setItem("corvane_upd_try", ' +
      JSON.stringify(c.raw !== undefined ? c.raw : JSON.stringify(c.rec)) + ')');
    await run(page, 'window.__check = checkUpdates(false); 0');
    if (c.blocked) {
      await run(page, '__check');   // a blocked check ends without installing
      assert.equal(await installs(page), before, c.name + ': nothing installed');
      assert.deepEqual(await run(page, '__reports'), ['Update to 0.5.0 did not install after 2 tries (from 0.4.3)'], c.name);
      assert.equal(await dialogTitle(page), 'Windows blocked the update', c.name);
      assert.deepEqual(await record(page), c.rec, c.name + ': the record is not stored');
      // A second automatic check in the same run stays silent.
      await run(page, 'document.querySelector("#ask .ask-foot button:last-child").click()');
      await run(page, 'checkUpdates(false)');
      assert.equal((await run(page, '__reports')).length, 1, c.name);
      assert.equal(await dialogTitle(page), null, c.name);
      // A manual check installs whatever the count.
      await run(page, 'checkUpdates(true); 0');
      await until(async () => (await installs(page)) === before + 1);
      assert.equal((await record(page)).n, 3, c.name);
      assert.equal(await bannerShown(page), true);
      assert.equal(await run(page, 'document.getElementById("updateText").textContent'),
        'Updating to Corvane Tracker 0.5.0… it restarts by itself.');
    } else {
      await until(async () => (await installs(page)) === before + 1);
      const rec = await record(page);
      assert.equal(rec.v, '0.5.0', c.name);
      assert.equal(rec.n, c.n, c.name);
      assert.equal(await bannerShown(page), true, c.name);
    }
    await page.context().close();
  }
});

test('the blocked-update dialog: "How to fix it" opens the help page, "Later" opens nothing', async () => {
  for (const [button, opened] of [['How to fix it', 1], ['Later', 0]]) {
    const page = await updatePage(JSON.stringify({ v: '0.5.0', n: 2, at: NOW - HOUR }));
    await run(page, '_updWarned = undefined; __bridge.opened.length = 0; checkUpdates(false); 0');
    await until(async () => (await dialogTitle(page)) === 'Windows blocked the update');
    await page.click(`#ask button:text-is("${button}")`);
    const urls = await run(page, '__bridge.opened');
    assert.equal(urls.length, opened, button);
    if (opened) assert.ok(urls[0].endsWith('/help/windows-blocked-the-tracker-update-or-install-smart-app-control'), urls[0]);
    await page.context().close();
  }
});

test('the update dialogs start on "Later" and Escape answers it: a stray key opens nothing', async () => {
  // [the web engine's platform, the dialog's title]
  for (const [platform, title] of [['Linux x86_64', 'The update didn’t install'], ['Win32', 'Windows blocked the update']]) {
    const page = await updatePage(JSON.stringify({ v: '0.5.0', n: 2, at: NOW - HOUR }), platform);
    await run(page, '_updWarned = undefined; __bridge.opened.length = 0; checkUpdates(false); 0');
    await until(async () => (await dialogTitle(page)) === title);
    assert.equal(await run(page, 'document.activeElement.textContent'), 'Later', title);
    await page.keyboard.press('Escape');
    assert.equal(await dialogTitle(page), null, title);
    assert.deepEqual(await run(page, '__bridge.opened'), [], title);
    await page.context().close();
  }
});

test('after run_update: a failure hides the banner (manual: with a toast); false hides it too', async () => {
  const cases = [
    { name: 'manual failure', manual: true, how: { fail: 'download failed' }, toast: 'The update didn’t finish — try again later.' },
    { name: 'automatic failure', manual: false, how: { fail: 'download failed' }, toast: null },
    { name: 'nothing to install', manual: true, how: { value: false }, toast: null },
  ];
  for (const c of cases) {
    const page = await updatePage();
    await run(page, 'localStorage.removeItem("corvane_upd_try"); showToast(""); 0');
    await run(page, `checkUpdates(${c.manual}); 0`);
    await until(async () => (await run(page, '__bridge.waiting.length')) >= 1);
    assert.equal(await bannerShown(page), true, c.name);
    await run(page, `__bridge.release('run_update', ${JSON.stringify(c.how)})`);
    await until(async () => !(await bannerShown(page)));
    if (c.toast) assert.equal(await run(page, 'document.getElementById("toast").textContent'), c.toast, c.name);
    await page.context().close();
  }
});

test('on Linux a failed install says why, and after two tries the dialog names the updater\'s error', async () => {
  let current;
  const toast = () => run(current, 'document.getElementById("toast").textContent');
  // [the updater's error, the cause the member reads]
  const causes = [
    ['cannot write to /opt, the folder that holds the application: Permission denied',
      'Corvane Tracker can’t write to the folder it is installed in'],
    ['the update could not be written to the disk (app/corvane-tracker): No space left on device',
      'there isn’t enough free space on the disk'],
    ['the update signature does not match the downloaded package', 'the update package was refused: it didn’t pass its check'],
    ['Download request failed with status: 404', 'the update couldn’t be downloaded'],
  ];
  for (const [err, cause] of causes) {
    for (const manual of [false, true]) {
      current = await updatePage(undefined, 'Linux x86_64');
      await run(current, 'localStorage.removeItem("corvane_upd_try"); showToast(""); 0');
      await run(current, `checkUpdates(${manual}); 0`);
      await until(async () => (await run(current, '__bridge.waiting.length')) >= 1);
      await run(current, `__bridge.release('run_update', ${JSON.stringify({ fail: err })})`);
      await until(async () => !(await run(current, '!document.getElementById("updateBar").hidden')));
      assert.equal(await toast(), 'The update to 0.5.0 didn’t install: ' + cause + '. You keep working on version 0.4.3.', err);
      assert.equal((await record(current)).err, err);
      await current.context().close();
    }
    // Two failed tries: the dialog of the next launch names the cause, never Windows.
    current = await updatePage(JSON.stringify({ v: '0.5.0', n: 2, at: NOW - HOUR, err }), 'Linux x86_64');
    await run(current, 'checkUpdates(false)');
    assert.equal(await dialogTitle(current), 'The update didn’t install');
    const text = await run(current, 'document.getElementById("askText").textContent');
    assert.ok(text.includes('Corvane Tracker 0.5.0 is ready, but it couldn’t be installed: ' + cause + '.'), text);
    assert.ok(text.includes('The updater said: ' + err), text);
    assert.ok(!/Windows|Smart App Control/.test(text), text);
    assert.equal(await installs(current), 0);
    await current.context().close();
  }
  // Without a known error (the install seemed to go through but did not take); the button opens
  // the download page.
  current = await updatePage(JSON.stringify({ v: '0.5.0', n: 2, at: NOW - HOUR }), 'Linux x86_64');
  await run(current, 'checkUpdates(false)');
  assert.ok((await run(current, 'document.getElementById("askText").textContent')).includes('it didn’t install after 2 tries.'));
  assert.deepEqual(await run(current, '__reports'), ['Update to 0.5.0 did not install after 2 tries (from 0.4.3)']);
  await run(current, '__bridge.opened.length = 0');
  await current.click('#ask button:text-is("Open the download page")');
  const urls = await run(current, '__bridge.opened');
  assert.equal(urls.length, 1);
  assert.ok(urls[0].endsWith('/desktop'), urls[0]);
  // Once per run: the next automatic check is silent.
  await run(current, 'checkUpdates(false)');
  assert.equal(await dialogTitle(current), null);
  await current.context().close();
});

test('manual checks answer each early stop with its toast; automatic ones say nothing', async () => {
  const toastAfter = async (page, code) => {
    await run(page, 'showToast(""); ' + code);   // the check's promise: the toast is up once it ends
    return run(page, 'document.getElementById("toast").classList.contains("on") ? document.getElementById("toast").textContent : ""');
  };
  const outside = await suite.open({ bridge: { answers: { update_available: '0.5.0' } } });
  assert.equal(await toastAfter(outside, 'checkUpdates(true)'), 'Updates work in the installed app.');
  await outside.context().close();

  const page = await updatePage();
  assert.equal(await toastAfter(page, 'running = true; checkUpdates(true)'), 'Stop tracking first, then check for updates.');
  assert.equal(await toastAfter(page, 'running = true; checkUpdates(false)'), '');
  await run(page, 'running = false');
  await run(page, '__bridge.answers.update_available = null');
  assert.equal(await toastAfter(page, 'checkUpdates(true)'), 'You have the latest version (0.4.3).');
  await run(page, '__bridge.failures.update_available = "offline"');
  assert.equal(await toastAfter(page, 'checkUpdates(true)'), 'Couldn’t check for updates right now.');
  await page.context().close();
});

test('closing: one close at a time, a system request during it passes, a refused destroy closes', async () => {
  const page = await suite.open({ pausedAt: NOW, bridge: { answers: { db_count_unsynced: 0, db_load_unsynced: [] } } });
  await run(page, `
    window.__syncs = 0;
    syncAll = () => { __syncs += 1; return new Promise(() => {}); };  // a sync that never ends
    0`);
  const ops = () => run(page, '__bridge.windowCalls.map((c) => c.op)');
  await page.click('.win-btn.close');
  await page.click('.win-btn.close');  // a second click does nothing
  assert.equal(await run(page, 'closing'), true);
  // A close request from the system while closing: not held back.
  assert.equal(await run(page, 'new Promise((r) => { let held = false; onCloseRequested({ preventDefault() { held = true; } }).then(() => r(held)); })'), false);
  await page.clock.runFor(3900);
  assert.deepEqual(await ops(), [], 'the close waits for the sync up to 4 s');
  await page.clock.runFor(200);
  await until(async () => (await ops()).includes('destroy'));
  assert.equal(await run(page, '__syncs'), 1);
  assert.deepEqual(await ops(), ['destroy']);
  await page.clock.runFor(7000);
  assert.deepEqual(await ops(), ['destroy'], 'the safety timer was cancelled');
  await page.context().close();

  // The first system close request is held back for the orderly close.
  const held = await suite.open({ bridge: { answers: { db_count_unsynced: 0, db_load_unsynced: [] } } });
  assert.equal(await run(held, 'new Promise((r) => { let h = false; onCloseRequested({ preventDefault() { h = true; } }); const ch = new MessageChannel(); ch.port1.onmessage = () => r(h); ch.port2.postMessage(0); })'), true);
  await held.context().close();

  // A shell that refuses to destroy: the window is closed instead.
  const refused = await suite.open({ bridge: { answers: { db_count_unsynced: 0, db_load_unsynced: [] } } });
  await run(refused, `
    syncAll = async () => {};
    const w = __SHELL__.window.getCurrentWindow();
    w.destroy = () => { __bridge.windowCalls.push({ op: 'destroy' }); return Promise.reject('refused'); };
    0`);
  await run(refused, 'gracefulClose()');
  await until(async () => (await run(refused, '__bridge.windowCalls.map((c) => c.op)')).includes('close'));
  assert.deepEqual(await run(refused, '__bridge.windowCalls.map((c) => c.op)'), ['destroy', 'close']);
  await refused.context().close();
});

test('the window clamp keeps the window between the monitor top and the reserve', async () => {
  const page = await suite.open({ bridge: {} });
  const clamp = (monitor, height, y) => run(page, `(async () => {
    const w = __SHELL__.window.getCurrentWindow();
    w.currentMonitor = () => Promise.resolve(${JSON.stringify(monitor)});
    w.outerSize = () => ${height === null ? 'Promise.reject("unreadable")' : `Promise.resolve({ width: 384, height: ${height} })`};
    return clampTarget(17, ${y});
  })()`);
  const mon = (h, scale, y = 0) => ({ name: 'm', position: { x: 0, y }, size: { width: 1920, height: h }, scaleFactor: scale });
  const cases = [
    // [monitor, window height, dropped y, corrected {x, y} or null]
    [mon(1080, 1), 600, 500, { x: 17, y: 424 }],
    [mon(1080, 1), 600, -30, { x: 17, y: 0 }],
    [mon(1080, 1), 600, 424, null],
    [mon(1080, 1), 600, 200, null],
    [mon(2160, 2), 1200, 900, { x: 17, y: 848 }],
    [mon(1080, 1.25), 600, 500, { x: 17, y: 410 }],
    [mon(1080, 1.1), 600, 500, { x: 17, y: 418 }],
    [mon(1080, 0), 600, 500, { x: 17, y: 424 }],             // no scale factor counts as 1
    [mon(1080, 1), null, 500, { x: 17, y: 424 }],             // unreadable size counts as 600
    [mon(600, 1, 100), 600, 300, { x: 17, y: 100 }],          // does not fit: pinned to the top
    [null, 600, 500, null],
  ];
  for (const [monitor, height, y, want] of cases) {
    assert.deepEqual(await clamp(monitor, height, y), want, JSON.stringify([monitor && monitor.size.height, monitor && monitor.scaleFactor, height, y]));
  }
  // A correction moves the window; the move it causes is not corrected again.
  await run(page, `(() => {
    const w = __SHELL__.window.getCurrentWindow();
    w.currentMonitor = () => Promise.resolve(${JSON.stringify(mon(1080, 1))});
    w.outerSize = () => Promise.resolve({ width: 384, height: 600 });
    w.setPosition = (p) => { __bridge.windowCalls.push({ op: 'setPosition', args: p }); return onWindowMoved({ payload: p }); };
  })()`);
  await run(page, 'onWindowMoved({ payload: { x: 5, y: 700 } })');
  assert.deepEqual(await run(page, '__bridge.windowCalls.filter((c) => c.op === "setPosition").map((c) => c.args)'), [{ x: 5, y: 424 }]);
  assert.equal(await run(page, 'fixing'), false);
  await page.context().close();
});

test('outside the application the window steps do nothing, and the close still syncs', async () => {
  const page = await suite.open({ bridge: false });
  await run(page, 'window.__syncs = 0; syncAll = async () => { __syncs += 1; }; 0');
  await run(page, 'winMin(); 0');
  assert.equal(await run(page, 'clampTarget === undefined ? null : currentWindow()'), null);
  await run(page, 'gracefulClose()');
  assert.equal(await run(page, '__syncs'), 1);
  await page.context().close();
});
