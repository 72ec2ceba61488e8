// Rows the backend refuses for good: a session or block row (row security once the member has
// left the workspace, a row it cannot take, a 401 that a fresh token met again) or a screenshot
// whose upload storage keeps refusing. Such a row stays where it is (its list, the spool, the
// screenshot folder), holds back none of the others, is reported once and is tried again only
// after REFUSED_HOLD_MS, or once the member has signed in again by hand. The hold and the "reported" mark are kept in local storage with the
// row's kind and id, so that a page start neither resends the row at once nor reports it again.

const REFUSED_HOLD_MS = 3600000;
const REFUSED_KEY = 'corvane_refused';
// A mark whose row has not been refused again for this long is forgotten: the row is gone (its
// block and screenshot are kept 35 days at most) or has been accepted by a run that lost the mark.
const REFUSED_KEEP_MS = 40 * 24 * 3600 * 1000;

// kind + ':' + id -> { until: epoch ms, reported: boolean }
let refusals = null;

function refusalKey(kind, id) { return kind + ':' + String(id); }

function refusalMap() {
  if (refusals) return refusals;
  refusals = new Map();
  let stored = null;
  try { stored = JSON.parse(localStorage.getItem(REFUSED_KEY) || 'null'); } catch (e) { stored = null; }
  if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
    const oldest = Date.now() - REFUSED_KEEP_MS;
    for (const [k, v] of Object.entries(stored)) {
      const until = v && Number(v.until);
      if (!Number.isFinite(until) || until - REFUSED_HOLD_MS < oldest) continue;
      refusals.set(k, { until, reported: !!v.reported });
    }
  }
  return refusals;
}

function saveRefusals() {
  const out = {};
  for (const [k, v] of refusalMap()) out[k] = v;
  try { localStorage.setItem(REFUSED_KEY, JSON.stringify(out)); } catch (e) { /* kept for this run */ }
}

// Whether the row was refused and has not been accepted since (held or due for its retry).
function wasRefused(kind, id) {
  return id != null && refusalMap().has(refusalKey(kind, id));
}

// Whether the row waits out its hold now.
function heldBack(kind, id) {
  const rec = id == null ? undefined : refusalMap().get(refusalKey(kind, id));
  return !!rec && Date.now() < rec.until;
}

function holdBack(kind, id, answer) {
  const key = refusalKey(kind, id);
  const rec = refusalMap().get(key) || { until: 0, reported: false };
  const first = !rec.reported;
  rec.until = Date.now() + REFUSED_HOLD_MS;
  rec.reported = true;
  refusalMap().set(key, rec);
  saveRefusals();
  const text = String((answer && answer.text) || '').slice(0, 300);
  const status = answer ? answer.status : '';
  console.warn('[sync] ' + kind + ' ' + id + ' refused ' + status + ' — held back. ' + text);
  if (!first) return;
  try {
    if (typeof window.corvaneReportError === 'function') {
      window.corvaneReportError('[sync] ' + kind + ' refused ' + status + ': ' + text, kind + ' ' + id);
    }
  } catch (e) { /* the report is best effort */ }
  paintConn();
}

// A new sign-in ends every hold: the rows go again with the next sync. A row refused again is
// held again, but not reported a second time.
function liftRefusalHolds() {
  const now = Date.now();
  let lifted = false;
  for (const rec of refusalMap().values()) {
    if (rec.until > now) { rec.until = now; lifted = true; }
  }
  if (!lifted) return;
  saveRefusals();
  paintConn();
}

// The row was accepted (or left the computer): its mark goes.
function clearRefusal(kind, id) {
  if (id == null || !refusalMap().delete(refusalKey(kind, id))) return;
  saveRefusals();
  paintConn();
}

// The signed-in member's blocks that wait because the backend refused them or their session:
// the finished ones not yet confirmed, and the block in progress. Null when nothing of this
// member is refused.
function refusedWaiting() {
  const me = session && session.user && session.user.id;
  if (!me || refusalMap().size === 0) return null;
  const mine = (x) => x && (!x.user_id || x.user_id === me);
  const sessionRefused = (sid) => !!sid && wasRefused('session', sid);
  let any = (Array.isArray(pendingSessions) ? pendingSessions : [])
    .some((r) => mine(r) && (!r.synced || r.dirty) && wasRefused('session', r.id));
  let blocks = 0;
  for (const b of (Array.isArray(pendingBlocks) ? pendingBlocks : [])) {
    if (!mine(b) || b.synced) continue;
    if (wasRefused('block', b.id) || sessionRefused(b.session_id)) blocks++;
  }
  if (running && currentBlock && (wasRefused('block', currentBlock.id) || sessionRefused(currentBlock.session_id))) blocks++;
  if (blocks > 0) any = true;
  return any ? { blocks } : null;
}
