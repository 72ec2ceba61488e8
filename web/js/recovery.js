// Crash recovery: closes the member's sessions that the backend still shows open although
// their last recorded activity is at least 11 minutes old, at the end of that activity.

const SAFE_MS = 660000;

async function sweepGetList(path) {
  const res = await fetch(SUPABASE_URL + path, { headers: backendHeaders(false) });
  if (!is2xx(res)) return null;
  let data;
  try { data = JSON.parse(await res.text()); } catch (e) { data = null; }
  return Array.isArray(data) ? data : null;
}

async function sweepPatch(path, body) {
  try {
    const h = backendHeaders(true);
    h.Prefer = 'return=minimal';
    await fetch(SUPABASE_URL + path, { method: 'PATCH', headers: h, body: JSON.stringify(body) });
  } catch (e) { /* ignored: the next sweep looks again */ }
}

// The latest end that this computer knows of a session from what it still holds: its blocks
// not yet confirmed by the backend (they may still be on their way there) and its own record's
// end. -Infinity when it holds nothing of the session.
function localSessionEnd(sid) {
  let end = -Infinity;
  for (const b of pendingBlocks) {
    if (!b || b.synced || b.session_id !== sid) continue;
    const t = Date.parse(b.started_at) + Math.max(1, Math.trunc(Number(b.tracked_secs)) || 0) * 1000;
    if (Number.isFinite(t)) end = Math.max(end, t);
  }
  const rec = pendingSessions.find((r) => r && r.id === sid);
  const t = rec && rec.ended_at ? Date.parse(rec.ended_at) : NaN;
  if (Number.isFinite(t)) end = Math.max(end, t);
  return end;
}

// Whether the session was recorded on this computer: its record stays in the pending sessions
// until the backend holds its end, and blocks of it may still wait in the spool. Another
// computer's session, or one whose record this computer no longer keeps, is judged by its
// pushed activity alone.
function sessionRecordedHere(sid) {
  return pendingSessions.some((r) => r && r.id === sid) ||
    pendingBlocks.some((b) => b && !b.synced && b.session_id === sid);
}

async function sweepOrphanedSessions() {
  try {
    const me = signedInId();
    if (!me || online !== true) return;
    // Blocks of a session that crashed here may still be in the spool: they count too.
    await spoolSettled();
    if (signedInId() !== me) return;
    const open = await sweepGetList('/rest/v1/tracking_sessions?user_id=eq.' + encodeURIComponent(me) +
      '&ended_at=is.null&select=id,workspace_id,started_at');
    if (!open || open.length === 0) return;
    const now = Date.now();
    for (const s of open) {
      if (!s || s.id == null) continue;
      // The session being tracked here is not orphaned, however long ago its last block went up.
      if (running && s.id === sessionId) continue;
      // Taken before the backend's blocks are asked for: a block confirmed after this look is
      // counted here, one confirmed before it is in the answer.
      const held = localSessionEnd(s.id);
      const blocks = await sweepGetList('/rest/v1/activity_blocks?session_id=eq.' + encodeURIComponent(s.id) +
        '&select=id,started_at,duration_seconds,is_complete,seq&order=started_at.asc');
      if (!blocks) return;
      const last = blocks.length ? blocks[blocks.length - 1] : null;
      const seen = last
        ? Date.parse(last.started_at) + Math.max(1, Math.trunc(Number(last.duration_seconds)) || 0) * 1000
        : Date.parse(s.started_at);
      let end = Number.isFinite(seen) ? Math.max(seen, held) : seen;
      // A start the page cannot read gives no end: the session is left for a later look.
      if (!Number.isFinite(end)) continue;
      // An end of a session recorded here further ahead of the clock than a running session's
      // could be was stamped on a time line that ran ahead of the wall clock (set back while
      // tracking): it counts as now, and the session ends now instead of staying open until the
      // clock catches up. Another computer's end ahead of this clock may be that computer's
      // clock running fast while it still tracks: that session is left open. A now before the
      // session's own start (its whole session stamped by a clock that ran fast) would end it
      // before it began: it ends at the end of its activity instead.
      const ahead = end - now > SAFE_MS && sessionRecordedHere(s.id);
      if (!ahead && now - end < SAFE_MS) continue;
      if (ahead && !(now < Date.parse(s.started_at))) end = now;
      if (last && last.is_complete === false) {
        await sweepPatch('/rest/v1/activity_blocks?id=eq.' + encodeURIComponent(last.id), { is_complete: true });
      }
      const endIso = new Date(end).toISOString();
      await sweepPatch('/rest/v1/tracking_sessions?id=eq.' + encodeURIComponent(s.id), { ended_at: endIso });
      console.log('[recovery] closed orphaned session ' + s.id + ' at ' + endIso + ' ✓');
    }
  } catch (e) {
    console.warn('[recovery] sweep skipped:', e);
  }
}
