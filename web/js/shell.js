// The page shell: the brand mark, screens, website links, the account menu, the dialog, the
// toast, and the painters of the tracker screen's state, block strip and now-tracking bar.

const FOCUS_MAX = 60;
const TOAST_MS = 3200;

const LOGO_SVG =
  '<svg viewBox="0 0 100 100" role="img" aria-label="Corvane" xmlns="http://www.w3.org/2000/svg">' +
  '<path d="M69 31.5A26.5 26.5 0 1 0 69 68.5" fill="none" stroke="#fff" stroke-width="10.5" stroke-linecap="round"/>' +
  '<circle cx="72.5" cy="50" r="6.5" fill="#fff"/></svg>';

function $id(id) { return document.getElementById(id); }

// Sets an element's text only when it differs, so that a painter running every second leaves
// unchanged text (and the layout and drawing it would cost) alone.
function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

function icon(id, cls) {
  return '<svg class="ic' + (cls ? ' ' + cls : '') + '"><use href="#' + id + '"/></svg>';
}

function drawLogo() {
  document.querySelectorAll('.js-logo').forEach((el) => { el.innerHTML = LOGO_SVG; });
  // The sign-in line names the website's domain.
  let host = '';
  try { host = new URL(WEB_BASE).host; } catch (e) { host = ''; }
  if (host) document.querySelectorAll('.js-web-host').forEach((el) => { el.textContent = host; });
}

function esc(text) {
  if (text == null) return '';
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function show(id) {
  const el = $id(id);
  const opening = !!el && !el.classList.contains('on');
  // Whatever way the page leaves the sign-in screen, the password does not stay behind in it.
  if (opening && screenOn('s-login')) clearPassword();
  document.querySelectorAll('.screen').forEach((s) => s.classList.remove('on'));
  if (el) el.classList.add('on');
  closeMenu();
  paintConn();
  // A screen that opens takes the keyboard at its start (a dialog holding the keys keeps them,
  // and gives them to the screen when it closes). The same screen shown again keeps the focus
  // where the member has it, unless it is nowhere.
  if (el && focusTraps.length === 0 && (opening || focusNowhere())) focusScreen(el);
}

// Where the keyboard starts on each screen: the sign-in form's first field, the agreement box
// (read with Page Down), else the screen itself, so that Tab goes on to its first control.
const SCREEN_FOCUS = { 's-login': 'tag', 's-consent': 'policy' };

function focusScreen(screen) {
  const first = SCREEN_FOCUS[screen.id] ? $id(SCREEN_FOCUS[screen.id]) : null;
  (first || screen).focus({ preventScroll: true });
}

// True when no shown element has the focus: the page's body has it, or an element that is no
// longer drawn (hidden with its screen or layer); the keyboard would then act nowhere.
function focusNowhere() {
  const a = document.activeElement;
  return !a || a === document.body || a === document.documentElement || !a.isConnected || a.getClientRects().length === 0;
}

function screenOn(id) {
  const el = $id(id);
  return !!el && el.classList.contains('on');
}

// ---- website pages ----
function openWeb(pathOrUrl) {
  const s = pathOrUrl == null ? '' : String(pathOrUrl);
  const url = (s.startsWith('http:') || s.startsWith('https:')) ? s : WEB_BASE + s;
  const shell = window.__SHELL__;
  const later = (p) => { if (p && typeof p.catch === 'function') p.catch((e) => console.warn('[web] open failed:', e)); };
  try {
    if (shell && shell.opener && typeof shell.opener.openUrl === 'function') { later(shell.opener.openUrl(url)); return; }
    if (shell && typeof shell.shell === 'function') { later(shell.shell('opener|open_url', { url })); return; }
  } catch (e) { /* fall back to a new window */ }
  window.open(url, '_blank');
}

function openMyActivity() {
  if (typeof cur === 'undefined' || !cur || !cur.id) return;
  openWeb('/workspaces/' + encodeURIComponent(cur.id) + '/myactivity');
}

// ---- sign-in form ----
// Once a sign-in has succeeded the password leaves the form, hidden again, so the next person
// at the computer finds neither the text nor the eye button showing it.
function clearPassword() {
  const pw = $id('pw');
  if (pw) {
    pw.value = '';
    if (pw.type !== 'password') togglePw();
  }
}

function togglePw() {
  const pw = $id('pw');
  const eye = $id('eyeBtn');
  if (!pw || !eye) return;
  const reveal = pw.type === 'password';
  pw.type = reveal ? 'text' : 'password';
  eye.innerHTML = icon(reveal ? 'i-eye-off' : 'i-eye');
  eye.setAttribute('aria-label', reveal ? 'Hide password' : 'Show password');
}

// ---- account menu ----
// A menu button as on the desktop: opening it says so (expanded) and puts the focus on its first
// entry; the arrows, Home, End and Tab move between the entries; Escape closes it and gives the
// focus back to the button, as does an entry that closes it.
function menuEntries() {
  const m = $id('menu');
  return m ? [...m.querySelectorAll('.mi')] : [];
}

function toggleMenu(e) {
  if (e && typeof e.stopPropagation === 'function') e.stopPropagation();
  const m = $id('menu');
  if (!m) return;
  if (m.hidden) openMenu(0);
  else closeMenu();
}

// `at`: the entry that takes the focus (negative counts from the end).
function openMenu(at) {
  const m = $id('menu');
  if (!m) return;
  m.hidden = false;
  const btn = $id('meBtn');
  if (btn) btn.setAttribute('aria-expanded', 'true');
  const items = menuEntries();
  const item = items[at < 0 ? items.length + at : at];
  if (item) item.focus({ preventScroll: true });
}

function closeMenu() {
  const m = $id('menu');
  if (!m) return;
  const hadFocus = !m.hidden && m.contains(document.activeElement);
  m.hidden = true;
  const btn = $id('meBtn');
  if (btn) btn.setAttribute('aria-expanded', 'false');
  if (hadFocus && btn && btn.getClientRects().length > 0) btn.focus({ preventScroll: true });
}

// Keys while an entry of the open menu has the focus; answers true when the key was used.
function menuKey(e) {
  const m = $id('menu');
  if (!m || m.hidden || !m.contains(document.activeElement)) return false;
  const items = menuEntries();
  const at = items.indexOf(document.activeElement);
  let next = -1;
  if (e.key === 'Escape') {
    closeMenu();
    return true;
  }
  if (e.key === 'ArrowDown' || (isTabKey(e) && !e.shiftKey)) next = at + 1;
  else if (e.key === 'ArrowUp' || (isTabKey(e) && e.shiftKey)) next = at - 1;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = items.length - 1;
  else return false;
  if (items.length) items[(next + items.length) % items.length].focus();
  return true;
}

function installMenuCloser() {
  document.addEventListener('click', (e) => {
    const m = $id('menu');
    if (m && !m.hidden && !m.contains(e.target)) closeMenu();
  });
  const btn = $id('meBtn');
  if (btn) {
    // The arrows on the closed menu's button open it at its first or its last entry.
    btn.addEventListener('keydown', (e) => {
      const m = $id('menu');
      if (!m || !m.hidden || (e.key !== 'ArrowDown' && e.key !== 'ArrowUp')) return;
      e.preventDefault();
      openMenu(e.key === 'ArrowDown' ? 0 : -1);
    });
  }
  // The focus leaving for another control (a question that opens, say) closes the menu.
  const m = $id('menu');
  if (m) {
    m.addEventListener('focusout', (e) => {
      if (e.relatedTarget && !m.contains(e.relatedTarget) && e.relatedTarget !== btn) closeMenu();
    });
  }
}

// ---- keeping the focus in a dialog ----
// An open dialog (the question dialog, the screenshot overlay) holds the keyboard: it takes the
// focus when it opens, Tab and Shift+Tab go round its own controls, Escape takes its cancel
// choice, and when it closes the focus goes back where it was. A dialog opened over another
// holds the keys until it closes.
const focusTraps = [];

function focusablesIn(box) {
  return [...box.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')]
    .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility === 'visible');
}

// `first`: the element to focus (else the first control); `onEscape`: the cancel choice. When
// the focus strays outside, it comes back to `first`.
function holdFocus(box, first, onEscape) {
  let trap = focusTraps.find((t) => t.box === box);
  if (!trap) {
    trap = { box, back: document.activeElement };
    focusTraps.push(trap);
  }
  trap.onEscape = onEscape;
  trap.first = first || null;
  const target = (first && first.isConnected && box.contains(first) ? first : null) || focusablesIn(box)[0];
  if (target) target.focus({ preventScroll: true });
}

function releaseFocus(box) {
  const i = focusTraps.findIndex((t) => t.box === box);
  if (i < 0) return;
  const [trap] = focusTraps.splice(i, 1);
  if (i < focusTraps.length) return;            // a dialog above it still holds the keys
  const top = focusTraps[focusTraps.length - 1];
  const back = trap.back;
  const usable = back && back.isConnected && back !== document.body && back.getClientRects().length > 0 &&
    (!top || top.box.contains(back));
  if (usable) back.focus({ preventScroll: true });
  else if (top) holdFocus(top.box, top.first, top.onEscape);
  else {
    const screen = document.querySelector('.screen.on');
    if (screen) focusScreen(screen);
  }
}

// The key Tab, with or without Shift: the web engine of the Linux build names Shift+Tab (the
// system's "left tab" key) "Unidentified", on the Tab key's code.
function isTabKey(e) {
  return e.key === 'Tab' || (e.key === 'Unidentified' && e.code === 'Tab');
}

// Every control that Tab reaches on the page as it shows now, in page order.
function pageTabStops() {
  return focusablesIn(document.body);
}

// Tab and Shift+Tab go round the page's controls: past the last one Tab comes back to the
// first (the title bar's), and with nothing focused it starts at the screen's first control.
// Left to the web view, Tab would go on out of the page to the window, and the keys would act
// nowhere.
function tabRound(e) {
  const stops = pageTabStops();
  if (stops.length === 0) return;
  const a = document.activeElement;
  let target = null;
  if (focusNowhere()) {
    const screen = document.querySelector('.screen.on');
    const inScreen = screen ? stops.filter((el) => screen.contains(el)) : [];
    target = e.shiftKey ? stops[stops.length - 1] : (inScreen[0] || stops[0]);
  } else if (e.shiftKey) {
    if (!stops.some((el) => el !== a && (a.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING))) target = stops[stops.length - 1];
  } else if (!stops.some((el) => el !== a && (a.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING))) {
    target = stops[0];
  }
  if (!target) return;
  e.preventDefault();
  target.focus();
}

function installFocusKeys() {
  document.addEventListener('keydown', (e) => {
    const top = focusTraps[focusTraps.length - 1];
    if (!top) {
      if (menuKey(e)) { e.preventDefault(); return; }
      if (isTabKey(e) && !e.altKey && !e.ctrlKey && !e.metaKey) tabRound(e);
      return;
    }
    if (e.key === 'Escape') {
      e.preventDefault();
      if (top.onEscape) top.onEscape();
      return;
    }
    if (!isTabKey(e)) return;
    e.preventDefault();
    const items = focusablesIn(top.box);
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement);
    const step = e.shiftKey ? -1 : 1;
    const next = at < 0 ? (e.shiftKey ? items.length - 1 : 0) : (at + step + items.length) % items.length;
    items[next].focus();
  }, true);
  // A click beside the dialog's controls must not leave the focus behind its backdrop.
  document.addEventListener('focusin', (e) => {
    const top = focusTraps[focusTraps.length - 1];
    if (top && !top.box.contains(e.target)) holdFocus(top.box, top.first, top.onEscape);
  });
}

// The question dialog takes the keyboard while it shows: its cancel button (data-cancel) has
// the focus and answers Escape. A question that comes by itself, while the member may be typing
// (in another program whose keys the window takes when it comes forward), gives the focus to
// its box instead (`onBox`): a screen reader reads its title and text, no key answers it by
// chance, and Tab goes on to its choices.
function holdDialogFocus(onBox) {
  const ask = $id('ask');
  const first = onBox ? ask.querySelector('.ask-card') : ask.querySelector('.ask-foot [data-cancel]');
  holdFocus(ask, first, () => { const c = ask.querySelector('.ask-foot [data-cancel]'); if (c) c.click(); });
}

function releaseDialogFocus() {
  releaseFocus($id('ask'));
}

// ---- the dialog ----
// One dialog serves every question. A newer question takes it over; the one it displaces is
// answered through its release function (askModal answers false, as Cancel would).
let dialogRelease = null;
// While a choice (askChoice) holds the dialog: a promise that settles when it is answered.
let dialogChoice = null;

function takeDialog(release) {
  const prev = dialogRelease;
  dialogRelease = release;
  if (prev) prev();
}

function askModal(title, html, okLabel, danger) {
  if (dialogChoice) return dialogChoice.then(() => askModal(title, html, okLabel, danger));
  return new Promise((resolve) => {
    let answered = false;
    const finish = (value) => {
      if (answered) return;
      answered = true;
      const ok = $id('askOk');
      const no = $id('askNo');
      if (ok) ok.removeEventListener('click', onOk);
      if (no) no.removeEventListener('click', onNo);
      if (dialogRelease === release) {
        dialogRelease = null;
        $id('ask').hidden = true;
        releaseDialogFocus();
      }
      resolve(value);
    };
    const onOk = () => finish(true);
    const onNo = () => finish(false);
    const release = () => finish(false);
    takeDialog(release);
    $id('askTitle').textContent = title == null ? '' : String(title);
    $id('askText').innerHTML = html == null ? '' : String(html);
    const ok = $id('askOk');
    const no = $id('askNo');
    ok.textContent = okLabel || 'OK';
    ok.className = 'btn ' + (danger ? 'danger' : 'dark');
    no.textContent = 'Cancel';
    ok.addEventListener('click', onOk);
    no.addEventListener('click', onNo);
    $id('ask').hidden = false;
    holdDialogFocus();
  });
}

// ---- messages for screen readers ----
// A live region's new text reaches assistive technology as an element added to the region: the
// web engine of the window (WebKitGTK) raises no event on the accessibility bus for a text that
// changes in place. So a message is written as a new line element in place of the old one.
function writeLive(region, text) {
  if (!region) return;
  const line = document.createElement('div');
  line.textContent = text;
  region.replaceChildren(line);
}

// A message that the page shows in place of others (an empty list, a note) and whose element
// cannot be a live region itself: screen readers hear it through the page's hidden one.
function announce(text) {
  writeLive($id('say'), text == null ? '' : String(text));
}

// ---- toast ----
let toastTimer = null;

function showToast(message) {
  const t = $id('toast');
  if (!t) return;
  // Written anew even when the text repeats: each toast is announced.
  writeLive(t, message == null ? '' : String(message));
  t.classList.add('on');
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toastTimer = null; t.classList.remove('on'); }, TOAST_MS);
}

// ---- tracker screen painters ----
function paintTrackState(state) {
  const on = state === 'on';
  const card = $id('tcard');
  if (card) card.classList.toggle('on', on);
  const pill = $id('tkState');
  if (pill) pill.textContent = on ? 'Tracking' : state === 'stopped' ? 'Stopped' : 'Ready';
  const btn = $id('startBtn');
  if (btn) {
    btn.classList.toggle('stop', on);
    btn.innerHTML = icon(on ? 'i-stop' : 'i-play') + '<span>' + (on ? 'Stop' : 'Start tracking') + '</span>';
  }
}

function minuteActive(m) {
  return (m.m || 0) > 0 || (m.k || 0) > 0 || (Array.isArray(m.q) && m.q.some((f) => !!f));
}

// The strip's ten cells are made once and then only change class: a cell that is remade
// restarts its animation (the `now` cell's dip would jump with every tick).
function stripCells(box) {
  if (box.children.length !== 10 || [...box.children].some((c) => c.tagName !== 'I')) {
    box.innerHTML = '<i></i>'.repeat(10);
  }
  return box.children;
}

function setCellClass(cell, cls) {
  if (cell.className !== cls) {
    if (cls) cell.className = cls;
    else cell.removeAttribute('class');
  }
}

function renderStrip() {
  const box = $id('bsCells');
  const info = $id('bsInfo');
  if (!box || !info) return;
  const cells = stripCells(box);
  const block = running ? currentBlock : null;
  if (!block) {
    for (const c of cells) setCellClass(c, '');
    setText(info, running ? 'Starting…' : 'Fills minute by minute while tracking');
    return;
  }
  const nowIdx = Math.max(0, Math.min(9, Math.floor(blockOffset(block, trackNow()) / 60000)));
  for (let i = 0; i < 10; i++) {
    const m = (Array.isArray(block.minutes) && block.minutes[i]) || { m: 0, k: 0, q: [0, 0, 0, 0] };
    let cls = '';
    if (m.x) cls = 'cut';
    else if (i < nowIdx) cls = minuteActive(m) ? 'act' : 'idle';
    else if (i === nowIdx) cls = 'now';
    setCellClass(cells[i], cls);
  }
  setText(info, 'Minute ' + (nowIdx + 1) + ' of 10 · ' + (block.shot_taken ? 'screenshot taken' : 'screenshot coming'));
}

function paintNowBar() {
  const bar = $id('nowBar');
  if (!bar) return;
  const shown = !!running && !!trackWs && !screenOn('s-login') && !(screenOn('s-tracker') && viewingTracked());
  if (bar.hidden !== !shown) {
    // The bar that goes (it opened the tracked workspace, say) hands the focus to the screen.
    const hadFocus = !shown && bar.contains(document.activeElement);
    bar.hidden = !shown;
    const screen = document.querySelector('.screen.on');
    if (hadFocus && screen && focusTraps.length === 0) focusScreen(screen);
  }
  document.body.classList.toggle('has-now', shown);
  if (shown) {
    putName($id('nowName'), trackWs.name);
    setText($id('nowTime'), fmt(secs));
  }
}

// The control that takes the keyboard focus is scrolled into view whole: above the foot of the
// screen (which the engine may leave half shown) and clear of the now-tracking bar, which lies
// over the foot of the screen. The member sees where the keyboard is.
const NOWBAR_CLEARANCE = 6;

function focusInView(e) {
  const el = e.target;
  if (!(el instanceof Element)) return;
  const screen = el.closest('.screen');
  if (!screen) return;
  const bar = $id('nowBar');
  const box = screen.getBoundingClientRect();
  const limit = bar && !bar.hidden ? Math.min(box.bottom, bar.getBoundingClientRect().top - NOWBAR_CLEARANCE) : box.bottom;
  const r = el.getBoundingClientRect();
  // Not what cannot stand there whole (the screen itself, a whole list).
  if (r.bottom <= limit || r.height > limit - box.top) return;
  screen.scrollTop += Math.ceil(r.bottom - limit);
}

function leaveTracker() {
  show('s-workspaces');
  renderWs();
  paintNowBar();
}

function openTracked() {
  if (!running || !trackWs) return;
  const entry = (Array.isArray(WS) && WS.find((w) => w && w.id === trackWs.id)) || trackWs;
  enterWs(entry);
}

// ---- the window's state ----
// The shell reports whether the window has the focus, is fully covered by other windows or is
// minimised; nothing that changes every second is painted while it is out of view (covered or
// minimised). Outside the shell (no reports) the document keeps none of these classes.
function paintWindowState(state) {
  const s = state && typeof state === 'object' ? state : {};
  const root = document.documentElement;
  root.classList.toggle('win-unfocused', s.focused === false);
  root.classList.toggle('win-obscured', s.obscured === true);
  root.classList.toggle('win-minimized', s.minimized === true);
  const wasOut = outOfView;
  outOfView = s.obscured === true || s.minimized === true;
  if (wasOut && !outOfView) paintTrackTexts();  // everything at once, back in view
  if (wasOut !== outOfView) armClock();
}

// ---- texts that change every second ----
// While the window is fully covered or minimised nobody can see the page: the texts that
// change every second (elapsed time, clocks, screenshot age, now-tracking bar) are left as they
// are, which spares the layout and drawing each change costs, and all of them are written at
// once when the window is in view again. Only the painting waits: the engine ticks as always.
let outOfView = false;

// The engine's tick: the elapsed time and the block strip of the screen showing the tracked
// workspace, the now-tracking bar elsewhere, the clocks and the screenshot's age. While
// tracking nothing else wakes the page each second: every text and pulse changes in this one
// frame.
function paintTrackTexts() {
  if (outOfView) return;
  if (viewingTracked()) {
    setElapsed(fmt(secs));
    renderStrip();
  }
  paintNowBar();
  callIf('tickClocks');
  callIf('paintAgo');
  stepPulses();
}

// The pulses beat once a second with the texts that change then (the style sheet keys them to
// the class `beat`), so they add no frame of their own: with the engine's tick while tracking,
// with the page's clock otherwise.
function stepPulses() {
  document.documentElement.classList.toggle('beat');
}

// ---- the page's clock, while not tracking ----
// The clocks show hours and minutes and the screenshot's age moves by the minute once it is a
// minute old, so the clock wakes the page on each new minute, and at least every AGO_IDLE_MS
// for the age's seconds. Only the connection dot may pulse then (while connecting, offline or
// not syncing): the clock beats every second for it while it does. It sleeps while tracking
// (the engine's tick paints) and while the window is out of view (everything is painted when
// it comes back).
const AGO_IDLE_MS = 20000;
let clockTimer = null;
let clockFast = false;  // armed for the next second, not the next minute

function connBeats() {
  const pill = $id('connPill');
  return !!pill && !pill.hidden && (pill.classList.contains('wait') || pill.classList.contains('bad'));
}

function armClock() {
  if (clockTimer) clearTimeout(clockTimer);
  clockTimer = null;
  if (running || outOfView) return;
  const now = Date.now();
  clockFast = connBeats();
  const wait = clockFast ? 1000 - (now % 1000) : Math.min(60000 - (now % 60000), AGO_IDLE_MS);
  clockTimer = setTimeout(clockTick, wait);
}

function clockTick() {
  clockTimer = null;
  if (running || outOfView) return;
  callIf('tickClocks');
  callIf('paintAgo');
  if (connBeats()) stepPulses();
  armClock();
}

// The connection pill's state changed: a dot that starts to pulse beats from the next second,
// not from the clock's next minute.
function connBeatMayHaveChanged() {
  if (clockTimer && connBeats() !== clockFast) armClock();
}

function watchWindowState() {
  const events = window.__SHELL__ && window.__SHELL__.event;
  if (!events || typeof events.listen !== 'function') return;
  try {
    const p = events.listen('window-state', (e) => paintWindowState(e && e.payload));
    if (p && typeof p.catch === 'function') p.catch((e) => console.warn('[window] state reports:', e));
  } catch (e) {
    console.warn('[window] state reports:', e);
  }
}

// ---- fixed wiring of the markup ----
function wireShell() {
  watchWindowState();
  installFocusKeys();
  document.addEventListener('focusin', focusInView);
  // The sign-in screen shows at start: typing goes to the tag field.
  if (screenOn('s-login')) focusScreen($id('s-login'));
  const form = $id('loginForm');
  if (form) form.addEventListener('submit', (e) => e.preventDefault());
  const focusIn = $id('focusIn');
  if (focusIn) focusIn.addEventListener('keydown', (e) => { if (e.key === 'Enter') focusIn.blur(); });
}
