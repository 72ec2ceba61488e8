// The tracker engine: one session from Start to Stop, cut into 10-minute blocks anchored to the
// Start moment, with per-minute input counts, 15-second input flags, frontmost-application
// samples and one random screenshot moment per block. It records raw data and decides nothing.

const BLOCK_MS = 600000;
const MAX_GAP_MS = 90000;
const TICK_MS = 1000;
const APP_SAMPLE_MS = 15000;
const LIVE_PUSH_MS = 12000;
const BLOCK_SECS_MAX = 600;
const RECENT_MAX = 14;
const SHOT_MIN_SECS = 60;

// ---- engine state ----
let running = false;
let trackWs = null;
let sessionId = null;
let sessionStartedAt = null;
let sessionStartMs = null;
let sessionStoppedAt = null;
let sessionRow = null;
let shiftMs = 0;
let clockSkewMs = 0;
let currentBlock = null;
let recentBlocks = [];
let secs = 0;
let focus = null;
let project = null;
let lastInput = { mouse: 0, key: 0, any: 0 };
let lastTickMs = 0;
// The monotonic clock (performance.now()) at the previous tick, or at the Start before the first
// one; null after a resume, whose first tick has only the time line to measure its gap by.
let lastTickMono = null;
// Credited time not yet a whole second of a block (between -0.5 and 1 s): carried to the next
// credit, so that the rounding of each tick adds up to nothing.
let creditCarryMs = 0;
// The moment on the time line up to which the blocks hold the credit in whole seconds (the tick
// after it may still wait for its input read): what the blocks on disk hold is counted up to here.
let creditedMs = 0;
let lastAppMs = 0;
let lastActiveMs = 0;
let engineBusy = false;
let timer = null;
let liveTimer = null;
let lastShotDataUrl = null;
let lastShotBlockId = null;
let lastShotAt = null;

// The session's own time line: the wall clock, except that it never runs backwards. Elapsed time
// is measured on the monotonic clock, which steps of the wall clock do not move; the time line
// only places the seconds. When the wall clock is set back while tracking (a time service
// correcting it, a manual change), the time line runs on by the elapsed time and keeps that lead:
// a slot once left is never reopened, no block starts before the end of the one before it, and
// every second goes to a block that can hold it. The next forward jump of the wall clock (the
// step corrected, a sleep) takes the lead back as far as it can.
function trackNow() {
  return Date.now() + clockSkewMs;
}

function monoNow() {
  return performance.now();
}

// The workspace on screen; the workspaces code owns it.
function screenWs() {
  return (typeof cur !== 'undefined' && cur) ? cur : null;
}

function isoMs(ms) {
  return new Date(ms).toISOString();
}

function newUUID() {
  try {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  } catch (e) { /* fall through */ }
  let hex = '';
  for (let i = 0; i < 16; i++) hex += Math.floor(Math.random() * 16).toString(16);
  return 'x' + Date.now() + hex;
}

function blockId(sid, seq) {
  const digits = String(sid == null ? '' : sid).replace(/[^0-9a-fA-F]/g, '').toLowerCase()
    .padEnd(32, '0').slice(0, 32);
  const idx = ((Number(seq) >>> 0) & 0xffff).toString(16).padStart(4, '0');
  const h = digits.slice(0, 28) + idx;
  return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20, 32);
}

function emptyMinutes() {
  const out = [];
  for (let i = 0; i < 10; i++) out.push({ m: 0, k: 0, q: [0, 0, 0, 0] });
  return out;
}

function makeBlockRecord(blockStartMs, seq) {
  const ws = trackWs;
  return {
    local_id: newUUID(),
    synced: false,
    block_start_ms: blockStartMs,
    seq,
    session_id: sessionId,
    tracked_secs: 0,
    shot_at_sec: SHOT_MIN_SECS + Math.floor(Math.random() * 540),
    gap_ms: 0,
    gaps: [],
    shot_taken: false,
    id: blockId(sessionId, seq),
    workspace_id: (ws && ws.id) || null,
    user_id: signedInId(),
    // Keyed by application name; no prototype, so a name such as "constructor" counts like any other.
    apps: Object.create(null),
    appOrder: [],
    started_at: isoMs(blockStartMs),
    focus: '',
    project_id: project || null,
    active_app: null,
    is_manual: false,
    activity_pct: 0,
    mouse_pct: 0,
    keyboard_pct: 0,
    minutes: emptyMinutes(),
  };
}

function openBlock(seq) {
  const b = makeBlockRecord(sessionStartMs + shiftMs + seq * BLOCK_MS, seq);
  // The session's credit before this block is in the blocks before it.
  b.credited_from = creditedMs || sessionStartMs;
  currentBlock = b;
  recentBlocks.push(b);
  while (recentBlocks.length > RECENT_MAX) recentBlocks.shift();
  return b;
}

function blockOffset(b, now) {
  return now - b.block_start_ms - (b.gap_ms || 0);
}

// ---- input ----
function countsOf(v) {
  const n = (x) => { const k = Number(x); return Number.isFinite(k) ? k : 0; };
  return { mouse: n(v && v.mouse), key: n(v && v.key), any: n(v && v.any) };
}

async function primeInput() {
  try {
    lastInput = countsOf(await nativeInvoke('poll_input'));
  } catch (e) {
    lastInput = { mouse: 0, key: 0, any: 0 };
  }
}

async function sampleInput() {
  let now;
  try {
    now = countsOf(await nativeInvoke('poll_input'));
  } catch (e) {
    return { dM: 0, dK: 0, dA: 0 };
  }
  const d = (k) => Math.max(0, now[k] - lastInput[k]);
  const out = { dM: d('mouse'), dK: d('key'), dA: d('any') };
  lastInput = now;
  return out;
}

// The most sampled application; among equal counts the one counted first. The names are
// walked in the order they were first counted (appOrder): an object's own keys put
// integer-like names such as "2048" first whatever their order of arrival.
function topApp(b) {
  let best = null;
  let bestN = 0;
  const apps = (b && b.apps) || {};
  const order = (b && Array.isArray(b.appOrder)) ? b.appOrder : Object.keys(apps);
  for (const name of order) {
    const n = Number(apps[name]) || 0;
    if (n > bestN) { best = name; bestN = n; }
  }
  if (best !== null) return best;
  return (b && b.active_app) || null;
}

function viewingTracked() {
  const c = screenWs();
  return !!(running && c && trackWs && c.id === trackWs.id);
}

function setElapsed(text) {
  const el = document.getElementById('elapsed');
  if (el) el.textContent = text;
}

function callIf(name, ...args) {
  const fn = window[name];
  if (typeof fn !== 'function') return undefined;
  try {
    const r = fn(...args);
    if (r && typeof r.catch === 'function') r.catch((e) => console.warn('[' + name + ']', e));
    return r;
  } catch (e) {
    console.warn('[' + name + ']', e);
    return undefined;
  }
}

// ---- Start ----
function startTracking() {
  const ws = screenWs();
  if (running || !ws) return;
  running = true;
  trackWs = ws;
  secs = 0;
  liveBlockId = null;
  shiftMs = 0;
  clockSkewMs = 0;

  try {
    const stored = localStorage.getItem('corvane_focus_' + ws.id);
    focus = stored == null ? null : stored;
  } catch (e) { /* the focus keeps its value */ }

  project = null;
  try {
    if (typeof projKey === 'function') {
      const stored = localStorage.getItem(projKey(ws.id));
      project = stored || null;
      const list = (typeof PROJECTS !== 'undefined' && Array.isArray(PROJECTS)) ? PROJECTS : [];
      if (project && list.length > 0 && !list.some((p) => p && p.id === project)) project = null;
    }
  } catch (e) { project = null; }

  const now = Date.now();
  sessionStartMs = now;
  sessionStartedAt = isoMs(now);
  sessionStoppedAt = null;
  sessionId = newUUID();
  const sid = sessionId;

  sessionRow = {
    id: sessionId,
    workspace_id: ws.id,
    user_id: signedInId(),
    started_at: sessionStartedAt,
    ended_at: null,
    focus: focus || '',
    project_id: project || null,
    synced: false,
    dirty: true,
  };
  pendingSessions.push(sessionRow);
  savePendingSessions();
  console.log('[session] STARTED at ' + sessionStartedAt);

  saveFocus(true);

  lastShotDataUrl = null;
  lastShotBlockId = null;
  lastShotAt = null;
  paintTrackState('on');
  callIf('paintCurShot');

  creditedMs = 0;
  openBlock(0);
  lastTickMs = 0;
  lastTickMono = monoNow();
  creditCarryMs = 0;
  lastAppMs = 0;
  lastActiveMs = now;
  recentBlocks = [currentBlock];
  saveRunning();

  runSession(sid, primeInput());
  renderStrip();
}

// The timers of a running session, and its first syncs: the tick once the input counters have
// a baseline (`primed`; it paints the texts and pulses too, so the page's clock sleeps), and
// every live-push interval the block in progress to disk and to the backend.
function runSession(sid, primed, resumed) {
  primed.then(() => {
    if (!running || sessionId !== sid || timer) return;
    timer = setInterval(engineTick, TICK_MS);
    // A resumed session ticks at once and saves what that tick credited: a crash that follows
    // soon measures its gap from this tick, not from the older one that the record held (a
    // chain of crashes would otherwise measure every gap from that one tick, and count a
    // single second once the chain outlasts the longest gap credited).
    if (resumed) engineTick().then(() => { if (running && sessionId === sid) saveBlockInProgress(); });
  });
  armClock();
  liveTimer = setInterval(() => {
    saveBlockInProgress();
    pushLiveBlock().catch(() => {});
  }, LIVE_PUSH_MS);
  syncSessions().catch(() => {}).then(() => pushLiveBlock()).catch(() => {});
}

// Keeps the block in progress on disk, marked as such, with what the engine needs to carry on
// with it after the page is loaded again: a crash loses at most one live-push interval.
function saveBlockInProgress() {
  const b = currentBlock;
  if (!running || !b) return;
  // A block emptied by time away after it went to disk is saved too: its record must not keep
  // the seconds removed.
  if (b.tracked_secs > 0 || b.spooled) {
    b.focus = focus || '';
    b.active_app = topApp(b);
    b.spooled = true;
    b.credited_to = Math.round(creditedMs);
    dbSaveBlock(b, true).catch(() => {});
  }
  saveRunning();
}

// Carries on with a session that was running when the page's process ended: the same session,
// workspace, project, focus text and block, with its time line; the seconds since the last
// tick on disk are credited by the tick's own gap rules. `plan`: the running record and the
// session's block in progress (or none), as the page found them at start-up.
function resumeTracking(plan, ws) {
  const r = plan.run;
  const rec = plan.record;
  running = true;
  trackWs = ws;
  sessionId = rec.id;
  sessionRow = rec;
  sessionStartMs = r.start_ms;
  sessionStartedAt = rec.started_at;
  sessionStoppedAt = null;
  shiftMs = r.shift_ms;
  clockSkewMs = r.skew_ms;
  focus = rec.focus ? String(rec.focus) : null;
  project = rec.project_id || null;
  liveBlockId = null;
  lastShotDataUrl = null;
  lastShotBlockId = null;
  lastShotAt = null;
  currentBlock = plan.block ? blockToResume(plan.block, r) : null;
  recentBlocks = pendingBlocks.filter((b) => b.session_id === rec.id).concat(currentBlock ? [currentBlock] : []).slice(-RECENT_MAX);
  // What the session's blocks on disk hold is counted up to `base` (the Start before its first
  // tick); the first tick credits from there, on the time line: the monotonic clock of the page
  // that ended does not carry over.
  const base = creditedOnDisk(plan);
  secs = Math.max(0, r.secs + Math.round((base - (r.tick_ms || r.start_ms)) / 1000));
  lastTickMs = base;
  lastTickMono = null;
  creditCarryMs = 0;
  creditedMs = base;
  lastAppMs = 0;
  lastActiveMs = r.active_ms;
  // Input made while the page was gone counts at the first tick: the host's counters ran on.
  lastInput = countsOf(r.input);
  console.log('[session] RESUMED ' + sessionId + ' after the page was loaded again');
  // Its row goes up again (the same row): its answer also tells a page that came up offline
  // when the backend is back, so that the live pushes resume.
  rec.dirty = true;
  savePendingSessions();
  saveRunning();
  runSession(sessionId, Promise.resolve(), true);
}

// ---- Stop ----
function stopTracking(quiet) {
  if (!running) return Promise.resolve();
  running = false;
  const now = trackNow();
  sessionStoppedAt = isoMs(now);
  if (sessionRow) {
    sessionRow.ended_at = sessionStoppedAt;
    sessionRow.dirty = true;
  }
  savePendingSessions();
  console.log('[session] STOPPED at ' + sessionStoppedAt);

  clearInterval(timer); timer = null;
  clearInterval(liveTimer); liveTimer = null;
  clearRunning();
  armClock();

  // No session to carry on any more: its last block goes to disk as a plain finished block.
  if (currentBlock) delete currentBlock.credited_to;
  finalizeCurrentBlock();
  const done = syncAll();

  const was = trackWs;
  trackWs = null;
  secs = 0;
  sessionId = null;
  sessionRow = null;
  sessionStartMs = null;

  const c = screenWs();
  if (was && c && c.id === was.id) {
    paintTrackState('stopped');
    setElapsed('00:00:00');
  }
  renderStrip();
  paintNowBar();
  callIf('renderWs');
  callIf('paintCurShot');
  callIf('paintAgo');
  callIf('loadTotals');
  if (!quiet) showToast('Tracking stopped · ' + ((was && was.name) || ''));
  return done;
}

async function toggleTrack() {
  if (!running) { startTracking(); return; }
  const c = screenWs();
  if (c && trackWs && c.id === trackWs.id) { await stopTracking(); return; }
  const html = 'You’re tracking in <b>' + esc(trackWs && trackWs.name) + '</b> (' + fmt(secs) +
    '). Stop it and start tracking in <b>' + esc(c && c.name) + '</b>?';
  const ok = await askModal('Switch workspace?', html, 'Stop and start here');
  if (!ok || !running) return;
  await stopTracking(true);
  startTracking();
}

// ---- the tick ----
async function engineTick() {
  if (engineBusy) return;
  engineBusy = true;
  try {
    await tickOnce();
  } catch (e) {
    console.warn('[block] tick failed:', e);
  } finally {
    engineBusy = false;
  }
}

async function tickOnce() {
  if (!running || sessionStartMs == null) return;
  const sid = sessionId;
  const wall = Date.now();
  const mono = monoNow();
  const prev = lastTickMs || sessionStartMs;
  // The real time since the previous tick, on the monotonic clock: a step of the wall clock is
  // no elapsed time. After a resume the page's monotonic clock starts afresh, and only the time
  // line measures the gap since the last tick on disk.
  const elapsed = lastTickMono === null ? wall + clockSkewMs - prev : mono - lastTickMono;
  lastTickMono = mono;
  // The time line follows the wall clock, but never runs behind the previous tick plus the time
  // elapsed since: a step back becomes a lead, which a later jump forward (the step corrected, a
  // sleep the monotonic clock did not count) takes back.
  let now = wall + clockSkewMs;
  const least = prev + Math.max(0, elapsed);
  if (now < least) {
    clockSkewMs += least - now;
    now = least;
  } else if (clockSkewMs > 0) {
    const back = Math.min(clockSkewMs, now - least);
    clockSkewMs -= back;
    now -= back;
  }
  lastTickMs = now;
  // A gap longer than any stalled timer (the process did not run: a sleep) is no work and counts
  // one second; otherwise the elapsed time is credited whole, to the millisecond, with the
  // remainder carried to the next tick.
  let credit = elapsed > MAX_GAP_MS ? TICK_MS : Math.max(0, elapsed);

  // Slots only move forward: a block once finalised is never opened again.
  let seq = Math.floor((now - sessionStartMs - shiftMs) / BLOCK_MS);
  if (currentBlock && seq < currentBlock.seq) seq = currentBlock.seq;
  if (!currentBlock) {
    openBlock(seq);
  } else if (currentBlock.seq !== seq) {
    // The credit covers the time just before this tick: what of it lies before the new slot's
    // start belongs to the block being left, which gets it before it is finalised.
    const left = currentBlock;
    const into = Math.max(0, now - (sessionStartMs + shiftMs + seq * BLOCK_MS));
    const before = Math.max(0, credit - into);
    if (before > 0) creditBlock(left, before);
    credit -= before;
    creditedMs = now - credit - creditCarryMs;
    left.credited_to = Math.round(creditedMs);
    finalizeCurrentBlock();
    openBlock(seq);
    saveRunning();
    syncAll().catch(() => {});
    if (viewingTracked()) callIf('paintCurShot');
  }

  const { dM, dK, dA } = await sampleInput();
  const b = currentBlock;
  if (!b || sessionId !== sid) return;
  const input = dM > 0 || dK > 0 || dA > 0;

  if (input) {
    if (running && lastActiveMs !== 0 && typeof askAway === 'function' &&
        now - lastActiveMs >= (typeof IDLE_ASK_MS !== 'undefined' ? IDLE_ASK_MS : 600000) &&
        !(typeof idleAsking !== 'undefined' && idleAsking)) {
      callIf('askAway', lastActiveMs, now);
    }
    lastActiveMs = now;
  }

  if (now - lastAppMs >= APP_SAMPLE_MS) {
    lastAppMs = now;
    nativeInvoke('active_app').then((name) => {
      if (typeof name !== 'string' || name === '' || !currentBlock) return;
      const apps = currentBlock.apps || (currentBlock.apps = Object.create(null));
      if (!apps[name]) (currentBlock.appOrder || (currentBlock.appOrder = [])).push(name);
      apps[name] = (apps[name] || 0) + 1;
    }).catch(() => {});
  }

  const offset = blockOffset(b, now);
  const mi = Math.max(0, Math.min(9, Math.floor(offset / 60000)));
  const qi = Math.max(0, Math.min(3, Math.floor((((Math.floor(offset / 1000) % 60) + 60) % 60) / 15)));
  const minute = b.minutes[mi];
  minute.m += dM;
  minute.k += dK;
  if (input) minute.q[qi] = 1;

  // The rest of the credit (what belonged to the block left at a slot change went to it above)
  // lies inside this block.
  creditBlock(b, credit);
  creditedMs = now - creditCarryMs;

  paintTrackTexts();

  if (running && !b.shot_taken && b.tracked_secs >= b.shot_at_sec) {
    b.shot_taken = true;
    callIf('captureScreenshot', b.id);
  }
}

// Adds `ms` of credit to block `b` in whole seconds, rounded, up to the block's 600; what is left
// over is carried to the next credit (at most a second of it, so that nothing piles up).
function creditBlock(b, ms) {
  const total = creditCarryMs + ms;
  const have = Number(b.tracked_secs) || 0;
  const add = Math.max(0, Math.min(BLOCK_SECS_MAX - have, Math.floor(total / 1000 + 0.5)));
  b.tracked_secs = have + add;
  secs += add;
  creditCarryMs = Math.min(TICK_MS, total - add * 1000);
}

// ---- finalise ----
function finalizeCurrentBlock() {
  const b = currentBlock;
  currentBlock = null;
  if (b && !(b.tracked_secs > 0) && b.spooled) {
    // Kept on disk while in progress, then emptied (time away): its record is retired.
    nativeInvoke('db_mark_synced', { localIds: [b.local_id] }).catch(() => {});
  }
  if (!b || !(b.tracked_secs > 0)) return;
  if (b.tracked_secs >= SHOT_MIN_SECS && !b.shot_taken) {
    b.shot_taken = true;
    callIf('captureScreenshot', b.id);
  }
  b.focus = focus || '';
  b.active_app = topApp(b);
  pendingBlocks.push(b);
  dbSaveBlock(b).catch(() => {});
  console.log('[block] finalized → ' + new Date(b.block_start_ms).toLocaleTimeString() + ' | seq ' + b.seq +
    ' | tracked ' + b.tracked_secs + 's | focus: ' + (b.focus || '(none)'));
  finalizeBlockToDb(b).catch(() => {});
}

// ---- focus ----
function saveFocus(quiet) {
  const field = document.getElementById('focusIn');
  if (!field) return;
  const text = String(field.value || '').trim().slice(0, FOCUS_MAX);
  const c = screenWs();
  const store = (v) => {
    if (!c) return;
    try { localStorage.setItem('corvane_focus_' + c.id, v); } catch (e) { /* ignored */ }
  };
  if (running && !viewingTracked()) { store(text); return; }
  if (text === (focus == null ? '' : focus)) return;
  focus = text === '' ? null : text;
  store(text);
  if (sessionRow) {
    sessionRow.focus = text;
    sessionRow.dirty = true;
    savePendingSessions();
    if (running) syncSessions().catch(() => {});
  }
  if (!quiet && running) showToast('Focus updated');
}

// ---- formats ----
function fmt(t) {
  const s = Math.max(0, Math.floor(Number(t) || 0));
  const two = (n) => String(n).padStart(2, '0');
  return two(Math.floor(s / 3600)) + ':' + two(Math.floor((s % 3600) / 60)) + ':' + two(s % 60);
}

function ago(ts) {
  const d = Math.floor((Date.now() - ts) / 1000);
  if (d < 5) return 'just now';
  if (d < 60) return d + ' sec ago';
  if (d < 3600) return Math.floor(d / 60) + ' min ago';
  if (d < 86400) return Math.floor(d / 3600) + ' hr ago';
  return Math.floor(d / 86400) + ' days ago';
}
