// Time away: after 10 minutes or more without keyboard or mouse use the member is asked, on
// return, whether that time was work; they keep it, remove it, or remove its later half.
// Removed minutes are marked away in memory, in the spool and on the backend.

const IDLE_ASK_MS = 600000;
const AWAY_MIN_SLOTS = 5;
const AWAY_MINUTE_MS = 60000;

let idleAsking = false;

// The question on screen while its session runs, {session_id, from, to}: the running record
// keeps it (resume.js), so that a page loaded again after a crash asks it again.
let awayAsked = null;

// What the running record keeps of the open question: its span, and the finished blocks that
// hold its minutes (a block that the backend has confirmed is no longer in the spool, and the
// page loaded again would not know its minutes otherwise). Null when no question is open.
function awayToKeep() {
  const q = awayAsked;
  if (!q || !running || q.session_id !== sessionId) return null;
  const held = [];
  for (const s of awaySlots(q.from, q.to)) {
    if (s.block !== currentBlock && !held.includes(s.block)) held.push(s.block);
  }
  return { from: q.from, to: q.to, blocks: held.map((b) => spoolRow(b)) };
}

// The whole recorded minutes inside [from, to], earliest first.
function awaySlots(from, to) {
  const out = [];
  for (const b of recentBlocks) {
    if (!b || b.awayDropped) continue;
    const base = b.block_start_ms + (b.gap_ms || 0);
    const tracked = Number(b.tracked_secs) || 0;
    for (let i = 0; i < 10; i++) {
      const st = base + i * AWAY_MINUTE_MS;
      if (st < from || st + AWAY_MINUTE_MS > to) continue;
      const m = Array.isArray(b.minutes) ? b.minutes[i] : null;
      if (m && m.x) continue;
      if (!(i * 60 < tracked + 60)) continue;
      out.push({ block: b, i, st });
    }
  }
  // Array sort is stable: equal starts keep their order.
  out.sort((a, b) => a.st - b.st);
  return out;
}

function awayClock(ms) {
  return new Date(ms).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

// Show the page's window and give it the focus; failures are ignored.
async function bringWindowForward() {
  let win = null;
  try {
    const shell = window.__SHELL__;
    win = shell && shell.window && typeof shell.window.getCurrentWindow === 'function' ? shell.window.getCurrentWindow() : null;
  } catch (e) { win = null; }
  if (!win) return;
  try { await win.show(); } catch (e) { /* ignored */ }
  try { await win.setFocus(); } catch (e) { /* ignored */ }
}

async function askAway(from, to) {
  if (idleAsking) return;
  idleAsking = true;
  try {
    const slots = awaySlots(from, to);
    if (slots.length < AWAY_MIN_SLOTS) return;
    awayAsked = running ? { session_id: sessionId, from, to } : null;
    saveRunning();
    await bringWindowForward();
    const n = slots.length;
    const half = Math.floor(n / 2);
    const html = 'No keyboard or mouse use from <b>' + esc(awayClock(from)) + '</b> to <b>' + esc(awayClock(to)) +
      '</b> (<b>' + n + ' min</b>). ' +
      'If you were reading, on a call or watching something for work, keep it. If you were away, remove it — it stops counting and shows as “away”. Nobody is notified.';
    const choice = await askChoice('Welcome back — were you working?', html, [
      { label: 'Keep it — I was working', value: 'keep', cls: 'dark', cancel: true },
      { label: 'Remove ' + n + ' min', value: 'all', cls: 'ghost' },
      { label: 'Remove ' + (n - half) + ' min (keep ' + half + ')', value: 'half', cls: 'ghost' },
    ], { focusBox: true });
    awayAsked = null;
    saveRunning();
    if (choice !== 'all' && choice !== 'half') return;
    const picked = choice === 'all' ? slots : slots.slice(half);
    await removeAway(picked);
    showToast('Removed ' + picked.length + ' min as away');
  } finally {
    if (awayAsked) { awayAsked = null; saveRunning(); }
    idleAsking = false;
  }
}

function awayMinute() {
  return { m: 0, k: 0, q: [0, 0, 0, 0], x: true, a: true };
}

async function removeAway(slots) {
  const groups = [];
  const byBlock = new Map();
  for (const s of slots) {
    let g = byBlock.get(s.block);
    if (!g) {
      g = { b: s.block, idx: [] };
      byBlock.set(s.block, g);
      groups.push(g);
    }
    g.idx.push(s.i);
  }

  for (const { b, idx } of groups) {
    for (const i of idx) b.minutes[i] = awayMinute();
    const before = Number(b.tracked_secs) || 0;
    b.tracked_secs = Math.max(0, before - 60 * idx.length);
    // Only the running session's elapsed time shrinks (an answer given after a new Start
    // touches the old session's blocks alone).
    if (running && b.session_id === sessionId) secs = Math.max(0, secs - (before - b.tracked_secs));

    if (b === currentBlock) {
      if (viewingTracked()) {
        const el = document.getElementById('elapsed');
        if (el) el.textContent = fmt(secs);
      }
      pushLiveBlock().catch(() => {});
      continue;
    }

    const marked = b.minutes.filter((m) => m && m.x).length;
    const take = Math.min(10, Math.max(1, Math.round(b.tracked_secs / 60)) + marked);
    let counted = 0;
    for (let i = 0; i < take; i++) if (!(b.minutes[i] && b.minutes[i].x)) counted++;
    const emptied = counted === 0 || b.tracked_secs <= 30;

    if (emptied) {
      b.awayDropped = true;
      pendingBlocks = pendingBlocks.filter((x) => x !== b && !(x && x.local_id === b.local_id));
      try { await nativeInvoke('db_mark_synced', { localIds: [b.local_id] }); } catch (e) { /* ignored */ }
      // The flush must not upload this block's screenshot any more, nor still be sending it when
      // the backend deletes it.
      markShotDeleted(b.id, null);
      try { await nativeInvoke('shot_remove', { blockId: b.id }); } catch (e) { /* ignored */ }
    } else {
      dbSaveBlock(b).catch(() => {});
    }

    if (session && online) {
      await shotFlushSettled(b.id);
      await markAwayRemote(b.id, idx);
    }
  }

  renderStrip();
  paintNowBar();
  try { Promise.resolve(loadTotals()).catch(() => {}); } catch (e) { /* ignored */ }
}

async function markAwayRemote(blockId, idx) {
  try {
    const res = await fetch(SUPABASE_URL + '/rest/v1/rpc/mark_away', {
      method: 'POST',
      headers: backendHeaders(true),
      body: JSON.stringify({ p_block: blockId, p_idx: idx }),
    });
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    const paths = (data && Array.isArray(data.paths)) ? data.paths.filter((p) => typeof p === 'string' && p !== '') : [];
    if (paths.length === 0) return;
    await fetch(SUPABASE_URL + '/storage/v1/object/screenshots', {
      method: 'DELETE',
      headers: backendHeaders(true),
      body: JSON.stringify({ prefixes: paths }),
    });
  } catch (e) { /* sent once; never retried */ }
}

// ---- the choice dialog ----
// A choice takes the dialog over; a confirmation that was open waits underneath with its own
// buttons and handlers, and comes back, still answering its own caller, once the choice is
// answered. A confirmation asked while a choice is open waits for it (shell.js: dialogChoice);
// two choices take turns.
let choiceTurn = Promise.resolve();

// `how.focusBox`: the question comes by itself, so the dialog's box takes the focus rather
// than a choice (holdDialogFocus).
function askChoice(title, html, buttons, how) {
  const mine = choiceTurn.then(() => showChoice(title, html, buttons, how));
  choiceTurn = mine.catch(() => {});
  return mine;
}

function showChoice(title, html, buttons, how) {
  let answer;
  const done = new Promise((resolve) => { answer = resolve; });
  const ask = document.getElementById('ask');
  const titleEl = document.getElementById('askTitle');
  const textEl = document.getElementById('askText');
  const foot = ask.querySelector('.ask-foot');
  const kept = {
    hidden: ask.hidden,
    title: titleEl.textContent,
    html: textEl.innerHTML,
    foot: document.createDocumentFragment(),
  };
  while (foot.firstChild) kept.foot.appendChild(foot.firstChild);
  foot.classList.add('stack');
  titleEl.textContent = title == null ? '' : String(title);
  textEl.innerHTML = html == null ? '' : String(html);

  let answered = false;
  for (const entry of buttons || []) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'btn ' + ((entry && entry.cls) || 'ghost');
    btn.textContent = entry && entry.label != null ? String(entry.label) : '';
    // The choice that changes nothing answers Escape.
    if (entry && entry.cancel) btn.dataset.cancel = '';
    btn.addEventListener('click', () => {
      if (answered) return;
      answered = true;
      foot.textContent = '';
      foot.classList.remove('stack');
      foot.appendChild(kept.foot);
      titleEl.textContent = kept.title;
      textEl.innerHTML = kept.html;
      ask.hidden = kept.hidden;
      if (ask.hidden) releaseDialogFocus(); else holdDialogFocus();
      if (dialogChoice === done) dialogChoice = null;
      answer(entry ? entry.value : undefined);
    });
    foot.appendChild(btn);
  }
  dialogChoice = done;
  ask.hidden = false;
  holdDialogFocus(!!(how && how.focusBox));
  return done;
}
