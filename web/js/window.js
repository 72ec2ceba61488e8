// The window: the title bar's buttons, the orderly close, and the rule that keeps the frameless
// window between its monitor's top and a reserve above the monitor's bottom.

const CLOSE_SYNC_WAIT_MS = 4000;
const CLOSE_SAFETY_MS = 6000;
const CLAMP_RESERVE = 56;
const CLAMP_DEFAULT_HEIGHT = 600;

let closing = false;
let fixing = false;

// The shell's current window, or null outside the application.
function currentWindow() {
  const shellObj = window.__SHELL__;
  return shellObj && shellObj.window && typeof shellObj.window.getCurrentWindow === 'function'
    ? shellObj.window.getCurrentWindow()
    : null;
}

function winMin() {
  const w = currentWindow();
  if (!w) return;
  w.minimize();  // a refusal ends as an unhandled rejection, which the error reporter takes
}

function winClose() {
  return gracefulClose();
}

async function forceQuit() {
  const w = currentWindow();
  if (!w) return;
  try {
    await w.destroy();
  } catch (_) {
    try { await w.close(); } catch (_) { /* nothing more to try */ }
  }
}

async function gracefulClose() {
  if (closing) return;
  closing = true;
  const safety = setTimeout(() => { forceQuit(); }, CLOSE_SAFETY_MS);
  try {
    if (running) {
      try {
        Promise.resolve(stopTracking(true)).catch(() => {});
      } catch (_) { /* the stop's failure does not keep the window */ }
    }
    let sync;
    try {
      sync = Promise.resolve(syncAll()).catch(() => {});
    } catch (_) {
      sync = Promise.resolve();
    }
    await Promise.race([sync, new Promise((r) => setTimeout(r, CLOSE_SYNC_WAIT_MS))]);
  } catch (_) {
    /* every path ends in the window going */
  }
  clearTimeout(safety);
  forceQuit();
}

// The window's close request from the system: held back for the orderly close, let through
// once a close is under way.
async function onCloseRequested(event) {
  if (closing) return;
  event.preventDefault();
  await gracefulClose();
}

async function clampTarget(x, y) {
  const w = currentWindow();
  const monitor = await w.currentMonitor();
  if (!monitor) return null;
  const top = monitor.position.y;
  const bottom = monitor.position.y + monitor.size.height;
  const scale = monitor.scaleFactor || 1;
  const reserve = Math.floor(CLAMP_RESERVE * scale + 0.5);
  let height = CLAMP_DEFAULT_HEIGHT;
  try {
    const size = await w.outerSize();
    if (size && Number.isFinite(size.height)) height = size.height;
  } catch (_) { /* counts as 600 */ }
  const maxTop = bottom - reserve - height;
  let ny = y;
  if (maxTop > top) {
    if (y > maxTop) ny = maxTop;
    else if (y < top) ny = top;
  } else {
    ny = top;
  }
  return ny === y ? null : { x, y: ny };
}

async function onWindowMoved(event) {
  if (fixing) return;
  const pos = event && event.payload;
  if (!pos) return;
  const target = await clampTarget(pos.x, pos.y);
  if (!target) return;
  fixing = true;
  try {
    await currentWindow().setPosition({ x: target.x, y: target.y });
  } finally {
    fixing = false;
  }
}

function registerWindowHandlers() {
  const w = currentWindow();
  if (!w) return;
  w.onCloseRequested(onCloseRequested).catch(() => {});
  w.onMoved(onWindowMoved).catch(() => {});
}
