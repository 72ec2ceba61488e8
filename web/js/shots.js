// Screenshots in the page: the capture at a block's moment, the chime, the thumbnail on screen
// and its memory per member and workspace, delete-and-rewind of the last screenshot, and the
// upload of every screenshot waiting on disk once its block row is on the backend.

const SHOT_KEEP_MS = 35 * 24 * 3600 * 1000;
const SHOT_REWIND_LAST = 590;
const SHOT_BLOCKED_TEXT = 'Screenshots are blocked. Allow screen recording for Corvane Tracker in your system settings.';
const SHOT_PLACEHOLDER = 'One screenshot at a random moment in each block';

let shownShot = null;
let shotAt = null;
let flushingShots = false;

// Screenshots deleted by a delete-and-rewind in this run, as block id -> capture moments (ms).
// The flush never sends anything of these, even when it listed or read them before the deletion.
const deletedShots = new Map();
// The screenshot the flush is working on: {blockId, at, done}; `done` settles once the flush
// has stopped sending requests for it.
let shotInFlight = null;
// Blocks whose remote screenshot copies are being deleted: a new screenshot of such a block
// (same object paths) waits until the deletions are done.
const shotRemoteDeleting = new Set();

function shotTimeMs(text) {
  const t = Date.parse(text == null ? '' : String(text));
  return Number.isFinite(t) ? t : null;
}

function markShotDeleted(blockId, atMs) {
  const list = deletedShots.get(blockId) || [];
  list.push(atMs);
  deletedShots.set(blockId, list);
}

// atMs null stands for every screenshot of the block.
function shotDeleted(blockId, capturedAt) {
  const list = deletedShots.get(blockId);
  if (!list) return false;
  const at = shotTimeMs(capturedAt);
  return list.some((x) => x === null || x === at);
}

// Settles once the flush has stopped sending requests for the block's screenshot.
function shotFlushSettled(blockId) {
  const f = shotInFlight;
  return (f && f.blockId === blockId) ? f.done : Promise.resolve();
}

function shotErrorText(e) {
  if (e == null) return '';
  if (typeof e === 'string') return e;
  return (e && e.message) ? String(e.message) : String(e);
}

// ---- capture ----
async function captureScreenshot(blockId) {
  if (!blockId) return;
  // On the session's time line, like the block it belongs to.
  const at = trackNow();
  let thumb;
  try {
    thumb = await nativeInvoke('capture_screenshot', { blockId, capturedAt: new Date(at).toISOString() });
  } catch (e) {
    console.warn('[shot] capture failed:', e);
    if (/allow|permission|denied|not allowed/i.test(shotErrorText(e))) showToast(SHOT_BLOCKED_TEXT);
    return;
  }
  // An answer that comes after a new Start belongs to the session before it: it is uploaded like
  // any other, but it is neither this session's last screenshot nor the new workspace's.
  const stale = running && !recentBlocks.some((b) => b && b.id === blockId);
  if (!stale) {
    lastShotDataUrl = typeof thumb === 'string' ? thumb : null;
    lastShotBlockId = blockId;
    lastShotAt = at;
    if (trackWs && lastShotDataUrl) rememberShot(trackWs.id, lastShotDataUrl, at, blockId);
    if (viewingTracked()) {
      paintCurShot();
      paintAgo();
    }
  }
  playChime();
  showToast(shotTakenText(blockId));
  flushShots().catch(() => {});
}

// The toast of a screenshot just taken says where the member can see it and delete it: below,
// on the screen of the workspace being tracked, while its block is still recording; once the
// block has ended (the capture at Stop, also at a sign-out) only in My Activity on the web.
function shotTakenText(blockId) {
  const deletable = !!(running && currentBlock && currentBlock.id === blockId);
  if (deletable && viewingTracked() && screenOn('s-tracker')) return 'Screenshot taken · you can delete it below';
  if (deletable && trackWs) return 'Screenshot taken · open ' + String(trackWs.name == null ? '' : trackWs.name) + ' to see or delete it';
  return 'Screenshot taken · you can see or delete it in My Activity on the web';
}

function playChime() {
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return;
    const ctx = new Ctx();
    const t0 = ctx.currentTime;
    const note = (freq, s) => {
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0.0001, s);
      gain.gain.linearRampToValueAtTime(0.22, s + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, s + 0.38);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(s);
      osc.stop(s + 0.42);
    };
    note(880, t0);
    note(1318.5, t0 + 0.12);
    setTimeout(() => { try { Promise.resolve(ctx.close()).catch(() => {}); } catch (e) { /* ignored */ } }, 800);
  } catch (e) { /* no sound */ }
}

// ---- the remembered last screenshot ----
function shotKey(wsId) {
  const me = (session && session.user && session.user.id) || '';
  return 'corvane_lastshot_' + me + '_' + (wsId == null ? '' : wsId);
}

function rememberShot(wsId, thumb, at, blockId) {
  try { localStorage.setItem(shotKey(wsId), JSON.stringify({ thumb, at, blockId })); } catch (e) { /* ignored */ }
}

function forgetShot(wsId) {
  try { localStorage.removeItem(shotKey(wsId)); } catch (e) { /* ignored */ }
}

function storedShot(wsId) {
  try {
    const text = localStorage.getItem(shotKey(wsId));
    if (text == null) return null;
    const v = JSON.parse(text);
    return (v && typeof v === 'object') ? v : null;
  } catch (e) {
    return null;
  }
}

// ---- display ----
function paintCurShot() {
  let pick = null;
  if (viewingTracked() && lastShotDataUrl) {
    pick = { thumb: lastShotDataUrl, at: lastShotAt, blockId: lastShotBlockId };
  } else if (typeof cur !== 'undefined' && cur) {
    pick = storedShot(cur.id);
  }
  // Only an image data URL is shown; anything else read back from storage counts as none.
  const ok = !!(pick && typeof pick.thumb === 'string' && pick.thumb.startsWith('data:image/'));
  shownShot = ok ? { thumb: pick.thumb, at: pick.at, blockId: pick.blockId } : null;
  const at = ok ? Number(pick.at) : NaN;
  shotAt = Number.isFinite(at) ? at : null;
  paintShot(ok ? pick.thumb : null);
}

function pictureOf(dataUrl, alt) {
  const img = document.createElement('img');
  img.alt = alt;
  img.src = dataUrl;
  return img;
}

function paintShot(dataUrl) {
  const box = document.getElementById('shotImg');
  if (box) {
    box.textContent = '';
    if (dataUrl) {
      box.appendChild(pictureOf(dataUrl, 'Last screenshot'));
    } else {
      box.innerHTML = icon('i-camera');
      const span = document.createElement('span');
      span.textContent = SHOT_PLACEHOLDER;
      box.appendChild(span);
    }
  }
  const big = document.querySelector('#shotOverlay .shotbig');
  if (big) {
    big.textContent = '';
    if (dataUrl) big.appendChild(pictureOf(dataUrl, 'Screenshot'));
  }
  const del = document.getElementById('shotDel');
  if (del) {
    del.hidden = !dataUrl;
    const live = !!(shownShot && lastShotBlockId && shownShot.blockId === lastShotBlockId && canDeleteLastShot());
    del.classList.toggle('off', !live);
    del.title = live ? 'Delete this screenshot' : 'Its block is complete — delete it in My Activity on the web';
  }
}

function paintAgo() {
  const el = document.getElementById('shotAgo');
  setText(el, shotAt == null ? '—' : ago(shotAt));
}

function openShot() {
  if (shotAt == null) return;
  const agoEl = document.getElementById('shotBigAgo');
  if (agoEl) agoEl.textContent = 'Captured ' + ago(shotAt);
  const ov = document.getElementById('shotOverlay');
  if (!ov) return;
  ov.classList.add('on');
  // The overlay holds the keyboard: the focus on its close button, Escape closes it.
  holdFocus(ov, ov.querySelector('.modal-head .icon-btn'), () => closeShot());
}

function closeShot(e) {
  const ov = document.getElementById('shotOverlay');
  if (!ov) return;
  if (e && e.target !== ov) return;
  ov.classList.remove('on');
  releaseFocus(ov);
}

// ---- delete and rewind ----
function canDeleteLastShot() {
  return !!(lastShotBlockId && lastShotAt != null && running && currentBlock && currentBlock.id === lastShotBlockId);
}

function lostText(lost) {
  const mm = Math.floor(lost / 60);
  const ss = lost % 60;
  return (mm !== 0 ? mm + ' min ' : '') + ss;
}

async function deleteLastShot() {
  if (!(lastShotBlockId && shownShot && shownShot.blockId === lastShotBlockId && canDeleteLastShot())) {
    const open = await askModal('This block is complete',
      'You can delete a screenshot here only while its 10-minute block is still recording. This one is already saved in Corvane, so delete it in <b>My Activity</b> on the website (within 3 days). Your workspace decides what it removes: the whole block or only that minute.',
      'Open My Activity');
    if (open && typeof cur !== 'undefined' && cur && cur.id) openWeb('/workspaces/' + encodeURIComponent(cur.id) + '/myactivity');
    return;
  }
  const at = lastShotAt;
  const bid = lastShotBlockId;
  const asked = Math.max(0, Math.round((trackNow() - at) / 1000));
  const ok = await askModal('Delete this screenshot?',
    'Corvane goes back to the moment it was taken: the last <b>' + lostText(asked) +
    ' s</b> are removed and the timer rewinds. Your block then continues until it has its full 10 minutes, and a new screenshot is taken later. Your managers are told.',
    'Delete and rewind', true);
  if (!ok) return;
  // The block may have ended, tracking stopped, or the screenshot gone while the dialog was open.
  if (!(lastShotBlockId === bid && lastShotAt === at && canDeleteLastShot())) return;
  // The rewind reaches the moment Delete was confirmed: the engine kept crediting while the
  // dialog was open, so those seconds are removed and recorded in the gap like the rest.
  const now = trackNow();
  const lost = Math.max(0, Math.round((now - at) / 1000));

  // From here on the flush sends nothing more of this screenshot.
  markShotDeleted(bid, at);
  shotRemoteDeleting.add(bid);
  // Sent before the rewind: a capture that the rewind makes due at once reaches the host after it.
  const localRemoval = nativeInvoke('shot_remove', { blockId: bid }).catch(() => {});

  const b = currentBlock;
  const offAt = Math.max(0, at - b.block_start_ms - (b.gap_ms || 0));
  const idx = Math.min(9, Math.floor(offAt / 60000));
  for (let i = idx + 1; i < 10; i++) b.minutes[i] = { m: 0, k: 0, q: [0, 0, 0, 0] };
  const removed = now - at;
  b.gap_ms = (b.gap_ms || 0) + removed;
  if (!Array.isArray(b.gaps)) b.gaps = [];
  b.gaps.push({ from: new Date(at).toISOString(), to: new Date(now).toISOString() });
  shiftMs += removed;
  const before = b.tracked_secs;
  b.tracked_secs = Math.max(0, Math.min(600, Math.round(offAt / 1000)));
  secs = Math.max(0, secs - (before - b.tracked_secs));
  b.shot_taken = false;
  const t = b.tracked_secs;
  b.shot_at_sec = Math.min(SHOT_REWIND_LAST, t + 30 + Math.floor(Math.random() * Math.max(1, 560 - t)));
  if (viewingTracked()) {
    const el = document.getElementById('elapsed');
    if (el) el.textContent = fmt(secs);
  }

  // The page forgets the screenshot before any network wait, so that a new capture made
  // meanwhile is not forgotten with it.
  lastShotDataUrl = null;
  lastShotBlockId = null;
  lastShotAt = null;
  shotAt = null;
  if (trackWs) {
    const kept = storedShot(trackWs.id);
    if (!kept || kept.blockId === bid) forgetShot(trackWs.id);
  }
  paintCurShot();
  paintAgo();
  closeShot();
  renderStrip();
  showToast('Screenshot deleted · rewound ' + lostText(lost) + ' s');
  pushLiveBlock().catch(() => {});

  try {
    await localRemoval;
    // The remote copies go only once the flush has stopped sending this screenshot, so nothing
    // it had in flight can land after the deletions.
    await shotFlushSettled(bid);
    await deleteShotRemote(bid);
  } finally {
    shotRemoteDeleting.delete(bid);
  }
}

async function deleteShotRemote(bid) {
  if (!session) return;
  try {
    await fetch(SUPABASE_URL + '/storage/v1/object/screenshots', {
      method: 'DELETE',
      headers: backendHeaders(true),
      body: JSON.stringify({ prefixes: [bid + '/image.jpg', bid + '/thumb.jpg'] }),
    });
  } catch (e) {
    return;   // the backend was not reached: the row request is not sent either
  }
  try {
    await fetch(SUPABASE_URL + '/rest/v1/screenshots?block_id=eq.' + encodeURIComponent(bid), {
      method: 'DELETE',
      headers: backendHeaders(false),
    });
  } catch (e) { /* ignored */ }
}

// ---- upload ----
function b64ToBlob(b64, type) {
  const bin = atob(b64 == null ? '' : String(b64));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes], { type: type || '' });
}

async function uploadToStorage(path, bytes) {
  const url = SUPABASE_URL + '/storage/v1/object/screenshots/' + String(path).split('/').map(encodeURIComponent).join('/');
  const send = () => {
    const headers = backendHeaders(false);
    headers['Content-Type'] = (bytes && bytes.type) || 'image/jpeg';
    headers['x-upsert'] = 'true';
    return fetch(url, { method: 'POST', headers, body: bytes });
  };
  // A dead sign-in is reported by the ping and the watchdog, not from here.
  const info = { refreshed: false };
  const res = await sendWithRefresh(send, false, info);
  if (!(res.status >= 200 && res.status < 300)) throw await shotRefusal('storage', res, info.refreshed);
}

// The error of a refused upload or row insert; `refused` marks a refusal for good.
async function shotRefusal(what, res, refreshed) {
  let text = '';
  try { text = await res.text(); } catch (e) { text = ''; }
  const err = new Error(what + ' ' + res.status + ' ' + text);
  err.refused = refusedForGood(res.status, refreshed);
  err.status = res.status;
  err.text = text;
  return err;
}

// `wanted`, when given, is asked again before the insert: false ends here without it.
async function insertScreenshotRow(blockId, imagePath, thumbPath, capturedAt, wanted) {
  try {
    const res = await fetch(SUPABASE_URL + '/rest/v1/screenshots?select=id&block_id=eq.' + encodeURIComponent(blockId) + '&limit=1', {
      headers: backendHeaders(false),
    });
    if (res.status >= 200 && res.status < 300) {
      const rows = await res.json();
      if (Array.isArray(rows) && rows.length > 0) return;
    }
  } catch (e) { /* a failed check does not stop the insert */ }
  if (wanted && !wanted()) return;
  const headers = backendHeaders(true);
  headers.Prefer = 'return=minimal';
  const res = await fetch(SUPABASE_URL + '/rest/v1/screenshots', {
    method: 'POST',
    headers,
    body: JSON.stringify({ block_id: blockId, image_path: imagePath, thumb_path: thumbPath, captured_at: capturedAt }),
  });
  if (!(res.status >= 200 && res.status < 300)) throw await shotRefusal('screenshots row', res, false);
}

// Whether a screenshot's block is not on the backend yet.
function shotHeldBack(blockId) {
  if (shotRemoteDeleting.has(blockId)) return true;
  if (pendingBlocks.some((b) => b && b.id === blockId && !b.synced)) return true;
  return !!(currentBlock && currentBlock.id === blockId && liveBlockId !== blockId);
}

async function flushShots() {
  if (flushingShots || !session || !online) return;
  flushingShots = true;
  const own = session;
  try {
    let list;
    try {
      list = await nativeInvoke('shots_pending');
    } catch (e) {
      return;
    }
    if (!Array.isArray(list)) return;
    for (const s of list) {
      if (session !== own) return;   // signed out meanwhile: the rest waits for the next sign-in
      if (!s || typeof s.block_id !== 'string' || s.block_id === '') continue;
      await flushOneShot(s);
    }
  } finally {
    flushingShots = false;
  }
}

async function flushOneShot(s) {
  const id = s.block_id;
  const at = shotTimeMs(s.captured_at);
  if (at !== null && Date.now() - at > SHOT_KEEP_MS) {
    try { await nativeInvoke('shot_remove', { blockId: id }); } catch (e) { /* ignored */ }
    clearRefusal('shot', id);
    return;
  }
  if (shotHeldBack(id) || heldBack('shot', id)) return;
  if (shotDeleted(id, s.captured_at)) return;

  let settle;
  const item = { blockId: id, at, done: new Promise((r) => { settle = r; }) };
  shotInFlight = item;
  const gone = () => shotDeleted(id, s.captured_at);
  try {
    const image = b64ToBlob(await nativeInvoke('shot_read', { blockId: id, kind: 'image' }), 'image/jpeg');
    const thumb = b64ToBlob(await nativeInvoke('shot_read', { blockId: id, kind: 'thumb' }), 'image/jpeg');
    const imagePath = id + '/image.jpg';
    const thumbPath = id + '/thumb.jpg';
    if (gone()) return;
    await uploadToStorage(imagePath, image);
    if (gone()) return;
    await uploadToStorage(thumbPath, thumb);
    if (gone()) return;
    await insertScreenshotRow(id, imagePath, thumbPath, s.captured_at, () => !gone());
    // Deleted meanwhile: the folder may already hold the block's next screenshot; leave it.
    if (gone()) return;
    try { await nativeInvoke('shot_remove', { blockId: id }); } catch (e) { /* ignored */ }
    clearRefusal('shot', id);
    console.log('[shot] uploaded ' + id + ' ✓');
  } catch (e) {
    console.warn('[shot] will retry:', shotErrorText(e).slice(0, 140));
    // Refused for good (no block row, say): tried again after the hold, reported once.
    if (e && e.refused) holdBack('shot', id, e);
  } finally {
    if (shotInFlight === item) shotInFlight = null;
    settle();
  }
}
