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

// No system of this platform blocks an install: what stops one is what the updater says.
function onLinux() {
  try { return /linux/i.test(String(navigator.platform || '')); } catch (_) { return false; }
}

// The cause of a failed install in the member's words, from the updater's error text.
const UPDATE_CAUSES = [
  [/no space left|disk quota/i, 'there isn’t enough free space on the disk'],
  [/cannot (write to|open|lock|move|create)|could not be written|permission denied|read-only|not permitted/i,
    'Corvane Tracker can’t write to the folder it is installed in'],
  [/signature|signed with another key|public key|update package/i, 'the update package was refused: it didn’t pass its check'],
  [/download|request to|release manifest|status/i, 'the update couldn’t be downloaded'],
];

function updateCause(err) {
  const text = String(err || '');
  const hit = UPDATE_CAUSES.find(([re]) => re.test(text));
  return hit ? hit[1] : 'the update couldn’t be installed';
}

// The dialog after installs that keep failing, naming the updater's last error when known.
function showFailedUpdate(version, rec) {
  const err = typeof rec.err === 'string' ? rec.err : '';
  const why = err ? 'it couldn’t be installed: ' + esc(updateCause(err)) : 'it didn’t install after ' + esc(rec.n) + ' tries';
  const html =
    'Corvane Tracker ' + esc(version) + ' is ready, but ' + why + '. Your tracker keeps working on version ' +
    esc(APP_VERSION) + '. To update, install it from ' + esc(webHostName()) + '/desktop.' +
    (err ? '<br><span class="small">The updater said: ' + esc(err.slice(0, 300)) + '</span>' : '');
  askChoice('The update didn’t install', html, [
    { label: 'Open the download page', value: 'web', cls: 'dark' },
    { label: 'Later', value: 'later', cancel: true },
  ]).then((choice) => {
    if (choice === 'web') openWeb('/desktop');
  }).catch(() => {});
}

function showBlockedUpdate(version) {
  const html =
    'Corvane Tracker ' + esc(version) + ' is ready, but Windows stopped it from installing. ' +
    'This usually means <b>Smart App Control</b> is on. Your tracker keeps working on version ' +
    esc(APP_VERSION) + '. To update, see the help page, or install it from ' + esc(webHostName()) + '/desktop.';
  askChoice('Windows blocked the update', html, [
    { label: 'How to fix it', value: 'help', cls: 'dark' },
    { label: 'Later', value: 'later', cancel: true },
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
        if (onLinux()) showFailedUpdate(version, rec);
        else showBlockedUpdate(version);
      }
      return;
    }
    rec.n = (Number(rec.n) || 0) + 1;
    try { localStorage.setItem(UPD_TRY_KEY, JSON.stringify(rec)); } catch (_) { /* not counted */ }

    const bar = $id('updateBar');
    if (bar) bar.hidden = false;
    const text = $id('updateText');
    if (text) writeLive(text, 'Updating to Corvane Tracker ' + version + '… it restarts by itself.');

    let installed;
    try {
      installed = await nativeInvoke('run_update');
    } catch (e) {
      hideUpdateBar();
      if (onLinux()) {
        // Kept with the try count: the dialog after the last try names it.
        rec.err = (e && e.message ? String(e.message) : String(e)).slice(0, 500);
        try { localStorage.setItem(UPD_TRY_KEY, JSON.stringify(rec)); } catch (_) { /* the dialog stays general */ }
        showToast('The update to ' + version + ' didn’t install: ' + updateCause(rec.err) +
          '. You keep working on version ' + APP_VERSION + '.');
      } else if (manual) {
        showToast('The update didn’t finish — try again later.');
      }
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
