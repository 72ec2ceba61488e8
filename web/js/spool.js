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

function parseList(v, strict) {
  if (typeof v !== 'string') return Array.isArray(v) ? v : (v == null ? [] : v);
  if (v === '') return [];
  if (strict) return JSON.parse(v);
  try {
    const out = JSON.parse(v);
    return Array.isArray(out) ? out : [];
  } catch (e) {
    return [];
  }
}

function blockFromRow(r) {
  const b = {
    local_id: r.local_id,
    synced: !!r.synced,
    block_start_ms: Date.parse(r.started_at),
    seq: wholeOr0(r.seq),
    session_id: textOrNull(r.session_id),
    // A block never holds more than its slot, whatever a damaged row says.
    tracked_secs: Math.min(BLOCK_SECS_MAX, Math.max(0, wholeOr0(r.tracked_secs))),
    shot_at_sec: 0,
    gaps: parseList(r.gaps, false),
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
    minutes: parseList(r.minutes, true),
  };
  // Left in progress by a run that ended: resumed, or from now on a finished block.
  if (r.is_complete === false) b.in_progress = true;
  if (Number.isFinite(r.credited_to)) b.credited_to = r.credited_to;
  return b;
}

// Reloads the spool's unsynced rows; answers the reloaded blocks (empty on failure).
async function loadUnsyncedFromDb() {
  let blocks;
  try {
    const rows = await nativeInvoke('db_load_unsynced');
    blocks = (Array.isArray(rows) ? rows : []).map(blockFromRow);
  } catch (e) {
    console.error('[db] load failed:', e);
    return [];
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
