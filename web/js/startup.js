// Start-up: runs once when the page has been parsed, top to bottom, and waits for nothing:
// every asynchronous step is started and left running. The sign-in screen shows until the
// automatic sign-in moves the page on.

const PING_MS = 15000;
const WATCHDOG_MS = 30000;
const KEEPALIVE_LOCK = 'corvane-keepalive';

// Holds the keep-alive lock for the page's whole life, where the engine offers Web Locks.
function takeKeepAliveLock() {
  if (!navigator.locks || typeof navigator.locks.request !== 'function') return;
  try {
    navigator.locks.request(KEEPALIVE_LOCK, () => new Promise(() => {}));
  } catch (_) { /* no lock, nothing else changes */ }
}

drawLogo();                                                           // 1
installErrorReporter();                                               // 2
initDevice();                                                         // 3
loadAppVersion();                                                     // 4
wireShell();
installMenuCloser();                                                  // 5
installProjKeys();
armClock();                                                           // 6, 7
takeKeepAliveLock();                                                  // 8
tickClocks();                                                         // 9
paintConn();
countConnectionEvents();
setInterval(pingBackend, PING_MS);                                    // 10
window.addEventListener('online', () => { pingBackend(); });
loadPendingSessions();                                                // 11
planResume();
initLocalDb();
setInterval(() => { if (!running) checkUpdates(false); }, UPDATE_CHECK_MS);  // 12
// A page loaded again to carry on with a session does not install an update under it.
if (!resumePlan) maybeAutoUpdate();
tryAutoLogin();                                                       // 13
setInterval(tokenWatchdog, WATCHDOG_MS);                              // 14
startSyncLoops();                                                     // 15
registerWindowHandlers();                                             // 16, 17
