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

async function sweepOrphanedSessions() {
  try {
    const me = signedInId();
    if (!me || online !== true) return;
    const open = await sweepGetList('/rest/v1/tracking_sessions?user_id=eq.' + encodeURIComponent(me) +
      '&ended_at=is.null&select=id,workspace_id,started_at');
    if (!open || open.length === 0) return;
    const now = Date.now();
    for (const s of open) {
      if (!s || s.id == null) continue;
      const blocks = await sweepGetList('/rest/v1/activity_blocks?session_id=eq.' + encodeURIComponent(s.id) +
        '&select=id,started_at,duration_seconds,is_complete,seq&order=started_at.asc');
      if (!blocks) return;
      const last = blocks.length ? blocks[blocks.length - 1] : null;
      const end = last
        ? Date.parse(last.started_at) + Math.max(1, Math.trunc(Number(last.duration_seconds)) || 0) * 1000
        : Date.parse(s.started_at);
      // A start the page cannot read gives no end: the session is left for a later look.
      if (!Number.isFinite(end)) continue;
      if (now - end < SAFE_MS) continue;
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
