// Block and session sync: session rows first, then block rows (live, finalising, retry), with
// the periodic retries and the connection flag that their outcomes set.

const FULL_SYNC_MS = 60000;
const CATCH_UP_MS = 8000;
const SESSION_TOKEN_MARGIN_SEC = 30;

let sessSyncing = false;
let syncing = false;
let liveBlockId = null;
// Live pushes in flight, each with its block: a complete row of that block is sent only once
// they have ended, so an incomplete row can never land after the complete one.
const livePushes = new Set();

function signedInId() {
  return (session && session.user && session.user.id) ? session.user.id : null;
}

function is2xx(res) {
  return !!res && res.status >= 200 && res.status < 300;
}

async function answerText(res) {
  try { return await res.text(); } catch (e) { return ''; }
}

function upsertHeaders() {
  const h = backendHeaders(true);
  h.Prefer = 'resolution=merge-duplicates,return=minimal';
  return h;
}

function sessionPayload(r) {
  return {
    id: r.id,
    workspace_id: r.workspace_id,
    user_id: signedInId(),
    started_at: r.started_at,
    ended_at: r.ended_at || null,
    focus: r.focus || '',
    project_id: r.project_id || null,
  };
}

function wholeSecs(v) {
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) ? n : 0;
}

// variant: 'live', 'final' or 'retry'.
function blockPayload(b, variant) {
  const secsOf = wholeSecs(b.tracked_secs);
  return {
    id: b.id,
    workspace_id: b.workspace_id,
    user_id: signedInId(),
    started_at: b.started_at,
    focus: variant === 'live' ? (focus || '') : (b.focus || ''),
    project_id: b.project_id || null,
    is_manual: variant === 'retry' ? !!b.is_manual : false,
    duration_seconds: variant === 'retry' ? secsOf : Math.min(BLOCK_SECS_MAX, Math.max(1, secsOf)),
    is_complete: variant !== 'live',
    session_id: b.session_id || null,
    seq: wholeSecs(b.seq),
    active_app: variant === 'live' ? topApp(b) : (b.active_app || null),
    gaps: Array.isArray(b.gaps) ? b.gaps : [],
    minutes: Array.isArray(b.minutes) ? b.minutes : [],
  };
}

function sendBlocks(arr) {
  return fetch(SUPABASE_URL + '/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at', {
    method: 'POST',
    headers: upsertHeaders(),
    body: JSON.stringify(arr),
  });
}

function sendSessions(arr) {
  return fetch(SUPABASE_URL + '/rest/v1/tracking_sessions?on_conflict=id', {
    method: 'POST',
    headers: upsertHeaders(),
    body: JSON.stringify(arr),
  });
}

// One upsert, with the one refresh-and-repeat on 401/403 (once per `ctx`). The outcome:
// 'ok'; 'unreachable' (no answer, 5xx, 429: nothing is known about the rows); 'auth' (the
// sign-in is the trouble, not the rows: 401/403 whose refresh did not succeed); 'refused' (any
// other 4xx, and a 401 or 403 that a fresh token met again: the rows themselves are refused).
// `ctx.sentAt` keeps the count of connection events when the request that counts was sent.
async function upsertOnce(send, payloads, ctx) {
  let res;
  const used = currentAccessToken();
  ctx.sentAt = connEvents;
  try { res = await send(payloads); } catch (error) { return { kind: 'unreachable', error }; }
  if ((res.status === 401 || res.status === 403) && !ctx.refreshed) {
    const outcome = await renewAfterRefusal(used);
    if (outcome !== 'ok') {
      if (outcome === 'dead') handleDeadSession();
      return { kind: 'auth', status: res.status, text: await answerText(res) };
    }
    ctx.refreshed = true;
    ctx.sentAt = connEvents;
    try { res = await send(payloads); } catch (error) { return { kind: 'unreachable', error }; }
  }
  if (is2xx(res)) return { kind: 'ok', status: res.status };
  const text = await answerText(res);
  let kind = 'unreachable';
  if (refusedForGood(res.status, ctx.refreshed)) kind = 'refused';
  else if (res.status === 401 || res.status === 403) kind = 'auth';
  return { kind, status: res.status, text };
}

// Whether an answer refuses the row itself: a 4xx other than a timeout or a rate limit, where a
// 401 or 403 counts only once a fresh token met it.
function refusedForGood(status, refreshed) {
  if (status < 400 || status >= 500 || status === 408 || status === 429) return false;
  return refreshed || (status !== 401 && status !== 403);
}

// Sends the items' rows as one upsert; when the backend refuses the batch, one row at a time,
// so that a row refused for good holds back none of the others. Answers the items accepted,
// those refused (each with its answer), the failure that ended the attempt, if any, and in
// `ctx.sentAt` the count of connection events when the last request was sent.
async function upsertEach(send, items) {
  const ctx = { refreshed: false, sentAt: connEvents };
  const out = { accepted: [], refused: [], failure: null, ctx };
  const all = await upsertOnce(send, items.map((x) => x.p), ctx);
  if (all.kind === 'ok') { out.accepted = items.slice(); return out; }
  if (all.kind !== 'refused') { out.failure = all; return out; }
  if (items.length === 1) { out.refused.push({ item: items[0], answer: all }); return out; }
  for (const item of items) {
    const one = await upsertOnce(send, [item.p], ctx);
    if (one.kind === 'ok') out.accepted.push(item);
    else if (one.kind === 'refused') out.refused.push({ item, answer: one });
    else { out.failure = one; break; }
  }
  return out;
}

async function markSynced(localIds) {
  if (!localIds.length) return;
  try { await nativeInvoke('db_mark_synced', { localIds }); } catch (e) { /* stays unsynced on disk; re-sent later */ }
}

function dropSyncedBlocks() {
  pendingBlocks = pendingBlocks.filter((b) => !b.synced);
}

async function liveDone(blocks) {
  const waits = [...livePushes].filter((e) => blocks.includes(e.b)).map((e) => e.p);
  if (waits.length) await Promise.all(waits);
}

function startAfterConfirm() {
  if (typeof loadTotals === 'function') { try { Promise.resolve(loadTotals()).catch(() => {}); } catch (e) { /* ignored */ } }
  if (typeof flushShots === 'function') { try { Promise.resolve(flushShots()).catch(() => {}); } catch (e) { /* ignored */ } }
}

// ---- sessions ----
async function syncSessions() {
  if (sessSyncing || !signedInId()) return;
  try { await ensureFreshToken(SESSION_TOKEN_MARGIN_SEC); } catch (e) { /* the sync goes on */ }
  const me = signedInId();
  if (!me) return;
  const chosen = pendingSessions.filter((r) => r && r.workspace_id && (!r.synced || r.dirty) &&
    (!r.user_id || r.user_id === me) && !heldBack('session', r.id));
  if (chosen.length === 0) return;
  sessSyncing = true;
  try {
    const sent = chosen.map((r) => ({ r, p: sessionPayload(r) }));
    const out = await upsertEach(sendSessions, sent);
    for (const { item, answer } of out.refused) holdBack('session', item.r.id, answer);
    if (out.accepted.length > 0) {
      for (const { r, p } of out.accepted) {
        r.synced = true;
        const same = (r.ended_at || null) === p.ended_at && (r.focus || '') === p.focus &&
          (r.project_id || null) === p.project_id;
        if (same) r.dirty = false;
        clearRefusal('session', r.id);
      }
      savePendingSessions();
      setOnlineFrom(out.ctx.sentAt, true);
      console.log('[sync] sent ' + out.accepted.length + ' session(s) ✓');
      const waiting = new Set(pendingBlocks.filter((b) => !b.synced && b.session_id).map((b) => b.session_id));
      // A record still holding an unsent change is never pruned, whoever's it is.
      pendingSessions = pendingSessions.filter((r) => !(r && r.synced && r.ended_at && !r.dirty && !waiting.has(r.id)));
      savePendingSessions();
    }
    const f = out.failure;
    if (f && f.error !== undefined) {
      console.warn('[sync] session offline — will retry.', f.error);
      setOnlineFrom(out.ctx.sentAt, false);
    } else if (f) {
      console.warn('[sync] session sync failed ' + f.status + ' — will retry. ' + f.text);
      // Only an unreachable backend is "offline"; a sign-in problem shows as such on its own.
      if (f.kind === 'unreachable') setOnlineFrom(out.ctx.sentAt, false);
    }
  } finally {
    sessSyncing = false;
  }
}

// ---- retry of finished blocks ----
async function syncPending() {
  if (syncing || !signedInId()) return;
  const orphans = pendingBlocks.filter((b) => !b.synced && !b.workspace_id);
  if (orphans.length) {
    for (const b of orphans) b.synced = true;
    await markSynced(orphans.map((b) => b.local_id));
    dropSyncedBlocks();
  }
  const me = signedInId();
  if (!me) return;
  const ready = pendingBlocks.filter((b) => !b.synced && b.workspace_id && (!b.user_id || b.user_id === me) &&
    !heldBack('block', b.id) && (!b.session_id || pendingSessions.some((r) => r && r.id === b.session_id && r.synced)));
  if (ready.length === 0) return;
  syncing = true;
  try {
    // One row per workspace and start: the block with the most seconds (the later among equals)
    // goes, and the others of its key share its fate.
    const groups = new Map();
    for (const b of ready) {
      const key = b.workspace_id + '|' + b.started_at;
      let g = groups.get(key);
      if (!g) { g = { b, all: [] }; groups.set(key, g); }
      g.all.push(b);
      if (wholeSecs(b.tracked_secs) >= wholeSecs(g.b.tracked_secs)) g.b = b;
    }
    await liveDone(ready);
    const items = [...groups.values()].map((g) => ({ g, p: blockPayload(g.b, 'retry') }));
    const out = await upsertEach(sendBlocks, items);
    for (const { item, answer } of out.refused) {
      for (const b of item.g.all) holdBack('block', b.id, answer);
    }
    if (out.accepted.length > 0) {
      const done = out.accepted.flatMap((x) => x.g.all);
      for (const b of done) { b.synced = true; clearRefusal('block', b.id); }
      await markSynced(done.map((b) => b.local_id));
      dropSyncedBlocks();
      console.log('[sync] sent ' + out.accepted.length + ' block(s) to Supabase ✓');
      setOnlineFrom(out.ctx.sentAt, true);
      startAfterConfirm();
    }
    const f = out.failure;
    if (f && f.error !== undefined) {
      console.warn('[sync] offline / unreachable — will retry.', f.error);
      setOnlineFrom(out.ctx.sentAt, false);
    } else if (f) {
      console.warn('[sync] failed ' + f.status + ' — will retry. ' + f.text);
    }
  } finally {
    syncing = false;
  }
}

// ---- live push ----
async function pushLiveBlock() {
  if (!running || !currentBlock || online !== true || !signedInId()) return;
  if (!sessionRow || !sessionRow.synced) {
    await syncSessions();
    if (!sessionRow || !sessionRow.synced) return;
  }
  const b = currentBlock;
  if (!b || !running || heldBack('block', b.id)) return;
  const row = blockPayload(b, 'live');
  const run = (async () => {
    try {
      // postActivityBlocks' rule, except that the repeat after a refresh is skipped once the
      // block has been finalised meanwhile (its complete row is then on its way).
      // A row that a fresh token meets with 401 or 403 again, or any other 4xx, is refused
      // for good: held back like the retry's refused rows, not refreshed for every 12 s.
      const used = currentAccessToken();
      let sentAt = connEvents;
      let res = await sendBlocks([row]);
      let refreshed = false;
      if (res.status === 401 || res.status === 403) {
        const outcome = await renewAfterRefusal(used);
        if (outcome === 'ok' && b === currentBlock) { sentAt = connEvents; res = await sendBlocks([row]); refreshed = true; }
        else if (outcome === 'dead') handleDeadSession();
      }
      if (is2xx(res)) {
        liveBlockId = b.id;
        clearRefusal('block', b.id);
        setOnlineFrom(sentAt, true);
      } else if (refusedForGood(res.status, refreshed)) {
        holdBack('block', b.id, { status: res.status, text: await answerText(res) });
      }
    } catch (e) { /* the block goes up complete when it is finalised */ }
  })();
  const entry = { b, p: run };
  livePushes.add(entry);
  try { await run; } finally { livePushes.delete(entry); }
}

// ---- finalising push ----
async function finalizeBlockToDb(b) {
  if (!signedInId()) return;
  if (online === false) { syncPending().catch(() => {}); return; }
  if (b.session_id) {
    const rec = pendingSessions.find((r) => r && r.id === b.session_id);
    // The backend refused this session's row: its blocks wait with it.
    if (rec && heldBack('session', rec.id)) return;
    if (rec && (!rec.synced || rec.dirty)) {
      await syncSessions();
      // Its row is not confirmed yet (another sync may still be sending it): the block waits in
      // the pending list, and the retry sends it once the session row is on the backend.
      if (!rec.synced) return;
    }
  }
  // Its live row was refused: the block waits out the hold in the retry's hands.
  if (heldBack('block', b.id)) return;
  await liveDone([b]);
  const ctx = { refreshed: false };
  const one = await upsertOnce(sendBlocks, [blockPayload(b, 'final')], ctx);
  if (one.error !== undefined) {
    console.warn('[done] block seq ' + b.seq + ' errored — handing to retry.', one.error);
    setOnlineFrom(ctx.sentAt, false);
    syncPending().catch(() => {});
    return;
  }
  if (one.kind === 'refused') {
    holdBack('block', b.id, one);
    return;
  }
  if (one.kind !== 'ok') {
    console.warn('[done] block seq ' + b.seq + ' failed ' + one.status + ' — handing to retry. ' + one.text);
    syncPending().catch(() => {});
    return;
  }
  clearRefusal('block', b.id);
  b.synced = true;
  await markSynced([b.local_id]);
  dropSyncedBlocks();
  console.log('[done] block seq ' + b.seq + ' → complete ✓');
  setOnlineFrom(ctx.sentAt, true);
  startAfterConfirm();
}

// ---- full sync ----
async function syncAll() {
  try { await syncSessions(); } catch (e) { console.warn('[sync]', e); }
  try { await syncPending(); } catch (e) { console.warn('[sync]', e); }
  if (typeof flushShots === 'function') {
    try { await flushShots(); } catch (e) { console.warn('[shot]', e); }
  }
}

// The periodic syncs and the connection events, registered once at page start in this order:
// the full sync, online, offline, visibility, then the catch-up.
function startSyncLoops() {
  setInterval(() => { if (session) syncAll(); }, FULL_SYNC_MS);
  window.addEventListener('online', () => { setOnline(true); if (session) syncAll(); });
  window.addEventListener('offline', () => { setOnline(false); });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible' || !session) return;
    pingBackend();
    syncAll();
    pushLiveBlock().catch(() => {});
  });
  setInterval(() => {
    if (session && pendingBlocks.some((b) => !b.synced)) {
      syncSessions().catch(() => {}).then(() => syncPending()).catch(() => {});
    }
  }, CATCH_UP_MS);
}
