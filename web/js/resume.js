// Carrying on after the page's process ended. While a session runs, the page keeps beside the
// block in progress (in the spool, marked as in progress) a record of what the engine needs to
// carry on with the session (in local storage). When the shell loads the page again because its
// process ended, it says so in the address ("?after=crash"): that page resumes the session once
// the member is signed in again, with no click and no second session. A launch of the program
// does not: the record is dropped, the session's last block goes up as a finished block and the
// crash-recovery sweep closes the session.

const RUNNING_KEY = 'corvane_running';

// {run, record, block}: a session to resume once the member is signed in, with its block in
// progress once the spool has given it back; null when there is none.
let resumePlan = null;
// The running record as start-up found it, used or not: the spool's reload judges the rows of
// its session against it.
let startRun = null;

function loadedAfterCrash() {
  try { return new URLSearchParams(window.location.search).get('after') === 'crash'; } catch (e) { return false; }
}

// The running record: written at Start, at each slot change and with each save of the block in
// progress; removed at Stop.
function saveRunning() {
  if (!running || !sessionId || !sessionRow) return;
  const b = currentBlock;
  const run = {
    session_id: sessionId,
    user_id: sessionRow.user_id || signedInId(),
    workspace_id: trackWs && trackWs.id,
    start_ms: sessionStartMs,
    shift_ms: shiftMs,
    skew_ms: clockSkewMs,
    secs,
    tick_ms: creditedMs,
    block_from: b ? b.credited_from : null,
    active_ms: lastActiveMs,
    input: lastInput,
    shot: b ? { block_id: b.id, at_sec: b.shot_at_sec, taken: !!b.shot_taken } : null,
    away: awayToKeep(),
  };
  try { localStorage.setItem(RUNNING_KEY, JSON.stringify(run)); } catch (e) { /* no resume after a crash */ }
}

function clearRunning() {
  try { localStorage.removeItem(RUNNING_KEY); } catch (e) { /* ignored */ }
}

function readRunning() {
  let run;
  try { run = JSON.parse(localStorage.getItem(RUNNING_KEY) || 'null'); } catch (e) { return null; }
  if (!run || typeof run !== 'object' || typeof run.session_id !== 'string') return null;
  for (const k of ['start_ms', 'shift_ms', 'skew_ms', 'secs', 'tick_ms', 'active_ms']) {
    if (!Number.isFinite(run[k])) return null;
  }
  return run;
}

// At start-up, once the session list is loaded: a page loaded again after a crash plans to
// resume the session that was running; a launch drops the record.
function planResume() {
  resumePlan = null;
  const run = readRunning();
  startRun = run;
  const record = run && loadedAfterCrash()
    ? pendingSessions.find((r) => r && r.id === run.session_id && r.workspace_id && !r.ended_at)
    : null;
  if (!record) { clearRunning(); return; }
  resumePlan = { run, record, block: null };
}

// Sorts the blocks reloaded from the spool: the block in progress of the session to resume is
// set aside for it (never sent as a finished block, nor resumed twice); any other block left in
// progress by a run that ended is a finished block from now on. Answers the blocks that wait
// for the backend and the local ids to retire (blocks in progress emptied by time away).
function sortBlocksInProgress(blocks) {
  const keep = [];
  const retire = [];
  const finished = (b) => {
    delete b.in_progress;
    if (b.tracked_secs > 0) keep.push(b); else retire.push(b.local_id);
  };
  for (const b of blocks) {
    if (!b.in_progress) { keep.push(b); continue; }
    const plan = resumePlan;
    if (plan && b.session_id === plan.record.id) {
      const prev = plan.block;
      if (!prev || b.seq > prev.seq) { plan.block = b; if (prev) finished(prev); continue; }
    }
    finished(b);
  }
  return { keep, retire };
}

// The time rewound inside a reloaded block, from its rewound spans.
function gapMsOf(b) {
  return (Array.isArray(b.gaps) ? b.gaps : []).reduce((n, g) => {
    const d = Date.parse(g && g.to) - Date.parse(g && g.from);
    return n + (Number.isFinite(d) && d > 0 ? d : 0);
  }, 0);
}

// The block in progress as the engine keeps it, from its reloaded form.
function blockToResume(b, run) {
  delete b.in_progress;
  b.synced = false;
  b.spooled = true;
  b.gap_ms = gapMsOf(b);
  b.apps = Object.create(null);
  b.appOrder = [];
  const shot = run.shot && run.shot.block_id === b.id ? run.shot : null;
  b.shot_at_sec = shot && Number.isFinite(shot.at_sec) ? shot.at_sec : SHOT_MIN_SECS + Math.floor(Math.random() * 540);
  b.shot_taken = shot ? !!shot.taken : false;
  return b;
}

// The moment up to which the session's blocks on disk hold their credit. A session's saves go
// to two places, its blocks to the spool and the running record to local storage, and a crash
// may land one without the other; the spool holds the credit itself, so it decides. Its block in
// progress is the latest the session wrote there: its own mark. Without one, the record's block
// is either on disk, finished (the spool's latest mark), or never reached it: its credit is
// counted again from the moment the block began. Marks outside the session's time are not used.
function creditedOnDisk(plan) {
  const r = plan.run;
  const usable = (t) => Number.isFinite(t) && t >= r.start_ms && t <= Date.now() + r.skew_ms + TICK_MS;
  const b = plan.block;
  if (b && usable(b.credited_to)) return b.credited_to;
  const own = pendingBlocks.filter((p) => p && p.session_id === plan.record.id && usable(p.credited_to));
  const latest = own.reduce((t, p) => Math.max(t, p.credited_to), -Infinity);
  const recorded = r.shot && r.shot.block_id;
  if (own.some((p) => p.id === recorded)) return latest;
  return Math.max(usable(r.block_from) ? r.block_from : (r.tick_ms || r.start_ms), latest);
}

// Whether a running record can carry its session on for the signed-in member `me`: it is
// theirs, of their own session record, and its times are those a running session writes: its
// Start is its session's, and its last tick (none yet: 0) and last input lie between that Start
// and now on the record's time line, whose lead, like the time rewound, is never negative; that
// time line never goes back, so a clock set back while the page was gone leaves it at its last
// tick. The lead is bounded by the session's own blocks: the block it carries on (`block`, the
// one on disk, else the one the record names) lies between the slot of the last tick and the
// slot of now. A damaged record would otherwise resume another member's session, or credit and
// stamp absurd time.
function runUsable(run, rec, me, block) {
  if (!me || run.user_id !== me || (rec.user_id && rec.user_id !== me)) return false;
  const start = run.start_ms;
  const last = run.tick_ms || start;
  const now = Math.max(Date.now() + run.skew_ms, last);
  const within = (t) => t >= start && t <= now;
  const ok = start === Date.parse(rec.started_at) && run.skew_ms >= 0 &&
    (run.tick_ms === 0 || within(run.tick_ms)) && within(run.active_ms) &&
    run.shift_ms >= 0 && run.shift_ms <= Math.max(0, run.tick_ms - start) && run.secs >= 0;
  if (!ok) return false;
  const slot = (t) => Math.floor((t - start - run.shift_ms) / BLOCK_MS);
  const from = slot(last);
  const span = slot(now) - from;
  // The block on disk may be one slot behind the record: a crash can land the record of a tick
  // that opened a new slot before the spool's write of that slot's block.
  if (block) return block.seq >= from - 1 && block.seq - from <= span;
  const named = run.shot && typeof run.shot.block_id === 'string' ? run.shot.block_id : null;
  if (!named) return true;
  // The record names its block by id, which holds the low 16 bits of its index.
  const idx = parseInt(named.slice(-4), 16);
  return named === blockId(rec.id, idx) && (span >= 0xffff || (((idx - from) % 0x10000) + 0x10000) % 0x10000 <= span);
}

// Asks the time-away question again that was open when the page's process ended (`q`: what the
// running record kept of it), with the finished blocks holding its minutes that the page no
// longer holds (the backend confirmed them) put back among the session's recent blocks, and
// every reloaded block's minutes where they were (after its rewinds).
function askAwayAgain(q) {
  if (!q || typeof q !== 'object' || !Number.isFinite(q.from) || !Number.isFinite(q.to) || !(q.from < q.to)) return;
  for (const row of Array.isArray(q.blocks) ? q.blocks : []) {
    if (!row || row.session_id !== sessionId || recentBlocks.some((b) => b.local_id === row.local_id)) continue;
    let b;
    try { b = blockFromRow(row); } catch (e) { continue; }
    if (!Number.isFinite(b.block_start_ms)) continue;
    delete b.in_progress;
    // Not in the spool any more: the backend has it.
    b.synced = true;
    recentBlocks.push(b);
  }
  for (const b of recentBlocks) if (b.gap_ms === undefined) b.gap_ms = gapMsOf(b);
  recentBlocks.sort((a, b) => a.block_start_ms - b.block_start_ms);
  callIf('askAway', q.from, q.to);
}

// Once the member is signed in and the workspace list is there (before the sweep looks at the
// open sessions): resumes the planned session, or gives it up when it can no longer be resumed
// (another member, its workspace gone, its record ended or damaged, no spool). Answers whether
// it resumed.
async function resumeAfterCrash() {
  if (!resumePlan) return false;
  await spoolSettled();
  const plan = resumePlan;
  resumePlan = null;
  if (!plan) return false;
  try {
    const me = signedInId();
    const ws = (Array.isArray(WS) ? WS : []).find((w) => w && w.id === plan.record.workspace_id);
    const ok = !running && dbReady && runUsable(plan.run, plan.record, me, plan.block) && ws &&
      !plan.record.ended_at && pendingSessions.includes(plan.record);
    if (ok) {
      resumeTracking(plan, ws);
      enterWs(ws);
      askAwayAgain(plan.run.away);
      return true;
    }
  } catch (e) {
    console.warn('[session] resume failed:', e);
    if (running) return true;
  }
  clearRunning();
  const b = plan.block;
  if (b) {
    // Not resumed: a finished block that waits for the backend like any other.
    delete b.in_progress;
    if (!(b.tracked_secs > 0)) nativeInvoke('db_mark_synced', { localIds: [b.local_id] }).catch(() => {});
    else if (!pendingBlocks.includes(b)) pendingBlocks.push(b);
  }
  return false;
}
