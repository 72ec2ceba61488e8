// Updates: checked at load and every 6 hours while nothing is tracked, and on request from the
// account menu; installed through the host, with a guard against an install that keeps failing.

const UPDATE_CHECK_MS = 6 * 60 * 60 * 1000;
const UPDATE_MAX_TRIES = 2;
const UPDATE_TRY_TTL_MS = 24 * 3600 * 1000;
const UPD_TRY_KEY = 'corvane_upd_try';
const BLOCKED_HELP_PATH = '/help/windows-blocked-the-tracker-update-or-install-smart-app-control';

// The update-try record; a missing key, a text that is not JSON and null read as empty.
function readUpdateTry() {
  try {
    const rec = JSON.parse(localStorage.getItem(UPD_TRY_KEY));
    return rec && typeof rec === 'object' ? rec : {};
  } catch (_) {
    return {};
  }
}

function webHostName() {
  return String(WEB_BASE).replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/\/+$/, '');
}

function showBlockedUpdate(version) {
  const html =
    'Corvane Tracker ' + esc(version) + ' is ready, but Windows stopped it from installing. ' +
    'This usually means <b>Smart App Control</b> is on. Your tracker keeps working on version ' +
    esc(APP_VERSION) + '. To update, see the help page, or install it from ' + esc(webHostName()) + '/desktop.';
  askChoice('Windows blocked the update', html, [
    { label: 'How to fix it', value: 'help', cls: 'dark' },
    { label: 'Later', value: 'later' },
  ]).then((choice) => {
    if (choice === 'help') openWeb(BLOCKED_HELP_PATH);
  }).catch(() => {});
}

function hideUpdateBar() {
  const bar = $id('updateBar');
  if (bar) bar.hidden = true;
}

async function checkUpdates(manual) {
  try {
    closeMenu();
    if (!IS_PACKAGED) {
      if (manual) showToast('Updates work in the installed app.');
      return;
    }
    if (running) {
      if (manual) showToast('Stop tracking first, then check for updates.');
      return;
    }
    if (navigator.onLine === false) {
      if (manual) showToast('You’re offline.');
      return;
    }
    let version;
    try {
      version = await nativeInvoke('update_available');
    } catch (_) {
      if (manual) showToast('Couldn’t check for updates right now.');
      return;
    }
    if (!version) {
      if (manual) showToast('You have the latest version (' + APP_VERSION + ').');
      return;
    }

    let rec = readUpdateTry();
    if (rec.v !== version || Date.now() - (Number(rec.at) || 0) > UPDATE_TRY_TTL_MS) {
      rec = { v: version, n: 0, at: Date.now() };
    }
    if (!manual && (Number(rec.n) || 0) >= UPDATE_MAX_TRIES) {
      if (!window._updWarned) {
        window._updWarned = true;
        try {
          if (typeof window.corvaneReportError === 'function') {
            window.corvaneReportError('Update to ' + version + ' did not install after ' + rec.n +
              ' tries (from ' + APP_VERSION + ')');
          }
        } catch (_) { /* a failing reporter changes nothing */ }
        showBlockedUpdate(version);
      }
      return;
    }
    rec.n = (Number(rec.n) || 0) + 1;
    try { localStorage.setItem(UPD_TRY_KEY, JSON.stringify(rec)); } catch (_) { /* not counted */ }

    const bar = $id('updateBar');
    if (bar) bar.hidden = false;
    const text = $id('updateText');
    if (text) text.textContent = 'Updating to Corvane Tracker ' + version + '… it restarts by itself.';

    let installed;
    try {
      installed = await nativeInvoke('run_update');
    } catch (_) {
      hideUpdateBar();
      if (manual) showToast('The update didn’t finish — try again later.');
      return;
    }
    // No update found at the moment of installing: nothing is going on, so the banner goes.
    if (installed === false) hideUpdateBar();
  } catch (e) {
    console.warn('[update]', e);
  }
}

function maybeAutoUpdate() {
  return checkUpdates(false);
}
