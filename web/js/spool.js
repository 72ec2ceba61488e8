// The page's half of the offline queue: finished blocks waiting for the backend (mirrored in
// the host's spool file) and session records (mirrored in local storage).

const SESSIONS_KEY = 'corvane_sessions';
const SPOOL_RESET_KEY = 'corvane_spool_reset';
const SPOOL_RESET_MARK = 'v3';
const SESSIONS_KEPT = 50;

let pendingBlocks = [];
let pendingSessions = [];
let dbReady = false;

// Records and blocks that came from before this page run (storage or spool); the one-time
// reset retires only these, never what this run has recorded meanwhile.
let restoredSessions = new Set();

function loadPendingSessions() {
  let list = [];
  try {
    const text = localStorage.getItem(SESSIONS_KEY);
    const parsed = JSON.parse(text == null ? '[]' : text);
    if (Array.isArray(parsed)) list = parsed.filter((r) => r && typeof r === 'object');
  } catch (e) {
    list = [];
  }
  pendingSessions = list;
  restoredSessions = new Set(list);
}

function savePendingSessions() {
  try {
    localStorage.setItem(SESSIONS_KEY, JSON.stringify(pendingSessions.slice(-SESSIONS_KEPT)));
  } catch (e) { /* the list in memory stays */ }
}

// The spool's start-up (count, reload, one-time reset) while it runs or once it has ended.
let spoolOpening = null;

// Settles when the spool's start-up has ended, whatever its outcome: from then on
// `pendingBlocks` holds every block this computer still has to send.
function spoolSettled() {
  return spoolOpening ? spoolOpening.catch(() => {}) : Promise.resolve();
}

function initLocalDb() {
  spoolOpening = openLocalDb();
  return spoolOpening;
}

async function openLocalDb() {
  let count;
  try {
    count = await nativeInvoke('db_count_unsynced');
  } catch (e) {
    console.warn('[db] local spool unavailable (not in app, or error):', e);
    return;
  }
  dbReady = true;
  console.log('[db] local spool ready — ' + count + ' unsynced block(s) on disk.');
  const reloaded = await loadUnsyncedFromDb();

  try {
    if (localStorage.getItem(SPOOL_RESET_KEY) === SPOOL_RESET_MARK) return;
    const old = new Set(reloaded);
    const ids = pendingBlocks.filter((b) => old.has(b)).map((b) => b.local_id);
    if (ids.length > 0) {
      try { await nativeInvoke('db_mark_synced', { localIds: ids }); } catch (e) { /* ignored */ }
    }
    pendingBlocks = pendingBlocks.filter((b) => !old.has(b));
    pendingSessions = pendingSessions.filter((r) => !restoredSessions.has(r));
    savePendingSessions();
    localStorage.setItem(SPOOL_RESET_KEY, SPOOL_RESET_MARK);
    console.log('[db] one-time spool reset done (' + ids.length + ' old block(s) cleared).');
  } catch (e) { /* local storage unavailable: the reset runs at a later start */ }
}

function textOrNull(v) {
  return (v === undefined || v === null || v === '') ? null : String(v);
}

function wholeOr0(v) {
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) ? n : 0;
}

// The spool row of a block, built now: a later change to the block is not part of it. The
// block in progress is marked as such; its finalising save replaces that row.
function spoolRow(b, inProgress) {
  const row = {
    local_id: String(b.local_id),
    id: String(b.id),
    workspace_id: textOrNull(b.workspace_id),
    user_id: textOrNull(b.user_id) || textOrNull(signedInId()),
    started_at: String(b.started_at),
    focus: b.focus ? String(b.focus) : '',
    active_app: textOrNull(b.active_app),
    is_manual: !!b.is_manual,
    activity_pct: 0,
    mouse_pct: 0,
    keyboard_pct: 0,
    minutes: JSON.stringify(Array.isArray(b.minutes) ? b.minutes : []),
    tracked_secs: wholeOr0(b.tracked_secs),
    synced: !!b.synced,
    session_id: textOrNull(b.session_id),
    seq: wholeOr0(b.seq),
    gaps: JSON.stringify(Array.isArray(b.gaps) ? b.gaps : []),
    project_id: textOrNull(b.project_id),
  };
  if (inProgress) row.is_complete = false;
  // The moment on the session's time line up to which its seconds are counted (a running
  // session's blocks only): a resume after a crash credits from there.
  if (Number.isFinite(b.credited_to)) row.credited_to = Math.round(b.credited_to);
  return row;
}

async function dbSaveBlock(b, inProgress) {
  if (!dbReady) return;
  let block;
  try {
    block = spoolRow(b, inProgress);
  } catch (e) {
    console.error('[db] save failed:', e);
    return;
  }
  try {
    await nativeInvoke('db_save_block', { block });
  } catch (e) {
    console.error('[db] save failed:', e);
  }
}

// ---- reading stored rows ----
// Every block that comes back from the spool passes through here, and only here, before the
// page uses it: what is sure to be wrong is mended, what cannot be trusted is set aside, and
// either touches that one row alone.

// A count of a minute entry: a whole number, not negative.
function countOk(v) {
  return Number.isSafeInteger(v) && v >= 0;
}

// A minute entry of the usual shape, rebuilt from its own keys only; null for anything else.
function sureMinute(e) {
  if (!e || typeof e !== 'object' || Array.isArray(e)) return null;
  if (!countOk(e.m) || !countOk(e.k) || !Array.isArray(e.q) || e.q.length !== 4) return null;
  if (!e.q.every((f) => f === 0 || f === 1)) return null;
  const out = { m: e.m, k: e.k, q: e.q.slice() };
  if (e.x === true) out.x = true;
  if (e.a === true) out.a = true;
  return out;
}

function parsedOrNull(v) {
  if (typeof v !== 'string') return v;
  try { return JSON.parse(v); } catch (e) { return null; }
}

// A block's minutes as stored (JSON text, or a list): its ten entries, or, when they are not ten
// of the usual shape, ten empty ones; the block's seconds stay as they are.
function sureMinutes(v, notes) {
  const list = parsedOrNull(v);
  const out = Array.isArray(list) && list.length === 10 ? list.map(sureMinute) : null;
  if (out && out.every(Boolean)) return out;
  notes.push('minutes not ten of the usual shape');
  return emptyMinutes();
}

// A block's rewound spans as stored: those that are a {from, to} pair of times in order.
function sureGaps(v, notes) {
  const list = parsedOrNull(v);
  if (!Array.isArray(list)) return [];
  const out = list.filter((g) => g && typeof g.from === 'string' && typeof g.to === 'string' &&
    Date.parse(g.from) <= Date.parse(g.to)).map((g) => ({ from: g.from, to: g.to }));
  if (out.length !== list.length) notes.push('rewound spans dropped');
  return out;
}

// The block of a stored row. Throws when the row cannot be read as a block; `notes` (optional)
// collects what was mended.
function blockFromRow(r, notes = []) {
  if (!r || typeof r !== 'object') throw new Error('not a record');
  if (typeof r.local_id !== 'string' || r.local_id === '') throw new Error('no local id');
  if (typeof r.id !== 'string' || r.id === '') throw new Error('no block id');
  const start = typeof r.started_at === 'string' ? Date.parse(r.started_at) : NaN;
  if (!Number.isFinite(start)) throw new Error('its start is not a time');
  const stored = wholeOr0(r.tracked_secs);
  // A block never holds more than its slot.
  const tracked = Math.min(BLOCK_SECS_MAX, Math.max(0, stored));
  if (tracked !== stored) notes.push(stored + ' s held in a 600 s slot');
  const b = {
    local_id: r.local_id,
    synced: !!r.synced,
    block_start_ms: start,
    seq: wholeOr0(r.seq),
    session_id: textOrNull(r.session_id),
    tracked_secs: tracked,
    shot_at_sec: 0,
    gaps: sureGaps(r.gaps, notes),
    shot_taken: true,
    id: r.id,
    workspace_id: r.workspace_id == null ? null : r.workspace_id,
    user_id: textOrNull(r.user_id),
    started_at: r.started_at,
    focus: r.focus == null ? null : r.focus,
    project_id: textOrNull(r.project_id),
    active_app: r.active_app == null ? null : r.active_app,
    is_manual: !!r.is_manual,
    activity_pct: 0,
    mouse_pct: 0,
    keyboard_pct: 0,
    minutes: sureMinutes(r.minutes, notes),
  };
  // Left in progress by a run that ended: resumed, or from now on a finished block.
  if (r.is_complete === false) b.in_progress = true;
  if (Number.isFinite(r.credited_to)) b.credited_to = r.credited_to;
  return b;
}

// What the page knows at a reload to judge a row against: the session records, the running
// record found at start-up (whether or not it is used) and the wall clock.
function rowContext() {
  const sessions = new Map();
  for (const r of pendingSessions) if (r && typeof r.id === 'string') sessions.set(r.id, r);
  return { sessions, run: startRun, now: Date.now() };
}

// Mends or judges a reloaded block against its session. Answers why it is set aside, or null
// when it can be used (then mended where needed, with `notes` saying how).
function setAsideReason(b, ctx, notes) {
  // Owner unknown: it is nobody's to send, least of all whoever is signed in now.
  if (!b.user_id) return 'no member';
  const run = ctx.run && ctx.run.session_id === b.session_id ? ctx.run : null;
  // The latest moment the page can vouch for: the wall clock, or the last tick of the running
  // record when the clock was set back since.
  const now = Math.max(ctx.now, run ? run.tick_ms : -Infinity);
  const rec = b.session_id ? ctx.sessions.get(b.session_id) : null;
  const S = rec ? Date.parse(rec.started_at) : (run ? run.start_ms : NaN);
  // A block starts inside its session: no earlier than its slot (rewinds only move it later),
  // and not after what the page has lived through.
  const inside = (t) => t <= now && !(t < S + b.seq * BLOCK_MS);
  if (!inside(b.block_start_ms)) {
    // The running record that names this block knows where it starts on its time line.
    const at = run && run.shot && run.shot.block_id === b.id && run.start_ms === S
      ? run.start_ms + run.shift_ms - gapMsOf(b) + b.seq * BLOCK_MS : NaN;
    if (!Number.isFinite(at) || !inside(at)) return 'its start ' + b.started_at + ' lies outside its session';
    notes.push('start ' + b.started_at + ' put back to its slot');
    b.block_start_ms = at;
    b.started_at = isoMs(at);
  }
  // No block holds more seconds than have passed since its start (the tick's last credit may
  // round up one second): the block that a session resumed after a crash carries on with, no
  // more than up to the moment its credit is counted to (its own mark, or the record's last
  // tick, whichever is later and not past now), from which the tick credits the rest.
  const carried = run && resumePlan && run.shot && run.shot.block_id === b.id;
  const mark = Number.isFinite(b.credited_to) && b.credited_to <= now ? b.credited_to : -Infinity;
  const upTo = carried ? Math.max(run.tick_ms || run.start_ms, mark) : now;
  const most = Math.max(0, Math.ceil((upTo - b.block_start_ms) / 1000) + 1);
  if (b.tracked_secs > most) {
    notes.push(b.tracked_secs + ' s in ' + most + ' s since its start');
    b.tracked_secs = most;
  }
  return null;
}

// Reloads the spool's unsynced rows; answers the reloaded blocks (empty on failure). A row that
// cannot be read, or is set aside, stays unsynced on disk and holds back none of the others; a
// mended row is saved mended, so that a later start does not judge it afresh.
async function loadUnsyncedFromDb() {
  let rows;
  try {
    rows = await nativeInvoke('db_load_unsynced');
  } catch (e) {
    console.error('[db] load failed:', e);
    return [];
  }
  const ctx = rowContext();
  let blocks = [];
  for (const r of Array.isArray(rows) ? rows : []) {
    const name = r && typeof r.local_id === 'string' ? r.local_id : '?';
    const notes = [];
    let b;
    try {
      b = blockFromRow(r, notes);
      const why = setAsideReason(b, ctx, notes);
      if (why) { console.warn('[db] block ' + name + ' set aside: ' + why + '.'); continue; }
    } catch (e) {
      console.warn('[db] block ' + name + ' unreadable, skipped:', e);
      continue;
    }
    if (notes.length) {
      console.warn('[db] block ' + name + ' mended: ' + notes.join('; ') + '.');
      dbSaveBlock(b, b.in_progress === true).catch(() => {});
    }
    blocks.push(b);
  }
  const sorted = sortBlocksInProgress(blocks);
  blocks = sorted.keep;
  if (sorted.retire.length) {
    try { await nativeInvoke('db_mark_synced', { localIds: sorted.retire }); } catch (e) { /* sent again next time */ }
  }
  // Blocks finished in this run before the spool answered stay behind the reloaded ones.
  const seen = new Set(blocks.map((b) => b.local_id));
  pendingBlocks = blocks.concat(pendingBlocks.filter((b) => !seen.has(b.local_id)));
  if (blocks.length > 0) console.log('[db] reloaded ' + blocks.length + ' unsynced block(s) from disk.');
  reconstructSessionsFromBlocks(blocks);
  return blocks;
}

function reconstructSessionsFromBlocks(blocks) {
  const groups = new Map();
  for (const b of blocks || []) {
    if (!b || !b.session_id || !b.workspace_id) continue;
    const t = Date.parse(b.started_at);
    if (!Number.isFinite(t)) continue;
    let g = groups.get(b.session_id);
    if (!g) {
      g = { workspace_id: b.workspace_id, user_id: b.user_id || null, focus: b.focus || '', project_id: null, start: Infinity, end: -Infinity };
      groups.set(b.session_id, g);
    }
    g.start = Math.min(g.start, t - wholeOr0(b.seq) * BLOCK_MS);
    g.end = Math.max(g.end, t + Math.max(1, wholeOr0(b.tracked_secs)) * 1000);
    if (b.focus) g.focus = b.focus;
    // The project recorded with the session's blocks (the latest one named), so that sending
    // the rebuilt record does not clear the session's project on the backend.
    if (b.project_id) g.project_id = b.project_id;
  }
  let added = 0;
  for (const [id, g] of groups) {
    if (pendingSessions.some((r) => r && r.id === id)) continue;
    const rec = {
      id,
      workspace_id: g.workspace_id,
      user_id: g.user_id,
      started_at: isoMs(g.start),
      ended_at: isoMs(g.end),
      focus: g.focus,
      project_id: g.project_id,
      synced: false,
      dirty: true,
    };
    pendingSessions.push(rec);
    restoredSessions.add(rec);
    added++;
  }
  if (added > 0) savePendingSessions();
}
