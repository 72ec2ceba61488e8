// The workspace list, the member's profile, the tracker screen's workspace (clock, projects and
// totals), and the signed addresses through which stored pictures are shown.

const WS_ICON_DEFAULT = '🗂️';
const PAINT_DEFAULT = '#FFD208';
const WS_COLUMNS = 'id,name,emoji,logo_url,workspace_code,timezone,week_start_day';
const WS_SEARCH_FROM = 6;            // the search box shows from this many workspaces on
const SIGNED_URL_LIFETIME_SEC = 3600;
const TZ_OFFSET_PATTERN = /UTC\s*([+-]\d{1,2})(?::?(\d{2}))?/i;

let WS = [];
let me = null;
let cur = null;
let PROJECTS = [];

function signedInUserId() {
  const id = session && session.user && session.user.id;
  return (id == null || id === '') ? null : String(id);
}

function isWebAddress(value) {
  return typeof value === 'string' && /^https?:/i.test(value);
}

// ---- names cut at the end of their box ----
// A name too long for its box ends with an ellipsis at its own end: the left one for a
// right-to-left name. The engine cuts what is drawn at that edge, and in a name of both
// directions that may be the inside of a number or a word of the other direction ("סטודיו 2026"
// cut as "…026"): what is left would read as something else. So each such run (the
// characters the engine draws in the other direction, numbers among them) is set as one
// unbreakable box: a cut drops it whole, or the characters at the name's own end.
const NAME_RTL = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFC\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;
const NAME_NUM_JOIN = /^[.,:/+\-]$/;

function nameCharType(ch) {
  if (/\p{Nd}/u.test(ch)) return 'D';
  if (/\p{M}/u.test(ch)) return 'M';
  if (/\p{L}/u.test(ch)) return NAME_RTL.test(ch) ? 'R' : 'L';
  return 'N';
}

// The name as parts [text, direction of its own or null], in order: the runs drawn in the other
// direction than the name's (which its first letter sets, as dir="auto" does) get theirs.
function nameRuns(text) {
  const chars = Array.from(text);
  const t = chars.map(nameCharType);
  for (let i = 0; i < t.length; i++) if (t[i] === 'M') t[i] = i > 0 ? t[i - 1] : 'N';
  const first = t.find((x) => x === 'L' || x === 'R');
  const rtl = first === 'R';
  // Digits after a left-to-right letter (or at the start of a left-to-right name) go with it;
  // others are a number of their own, drawn left to right. A separator between two digits of a
  // number belongs to the number.
  let strong = rtl ? 'R' : 'L';
  for (let i = 0; i < t.length; i++) {
    if (t[i] === 'L' || t[i] === 'R') strong = t[i];
    else if (t[i] === 'D') t[i] = strong === 'L' ? 'L' : 'D';
  }
  for (let i = 1; i + 1 < t.length; i++) {
    if (t[i] === 'N' && t[i - 1] === 'D' && t[i + 1] === 'D' && NAME_NUM_JOIN.test(chars[i])) t[i] = 'D';
  }
  // Other characters go with their neighbours when both sides agree (a number counts as right
  // to left here), else with the name.
  const side = (x) => (x === 'D' ? 'R' : x);
  for (let i = 0; i < t.length;) {
    if (t[i] !== 'N') { i++; continue; }
    let j = i;
    while (j < t.length && t[j] === 'N') j++;
    const before = i > 0 ? side(t[i - 1]) : (rtl ? 'R' : 'L');
    const after = j < t.length ? side(t[j]) : (rtl ? 'R' : 'L');
    const to = before === after ? before : (rtl ? 'R' : 'L');
    for (let k = i; k < j; k++) t[k] = to === 'R' ? 'r' : 'l';
    i = j;
  }
  // The other direction: left-to-right letters and numbers in a right-to-left name; right-to-left
  // letters, and the numbers and characters that go with them, in a left-to-right one.
  const other = (x) => (rtl ? x === 'L' || x === 'D' || x === 'l' : x === 'R' || x === 'D' || x === 'r');
  const parts = [];
  for (let i = 0; i < chars.length; i++) {
    const own = other(t[i]);
    const last = parts[parts.length - 1];
    if (last && last.other === own) last.text += chars[i];
    else parts.push({ text: chars[i], other: own });
  }
  return parts.map((p) => [p.text, p.other ? (rtl ? 'ltr' : 'rtl') : null]);
}

// Puts a name into an element of a class that cuts it (see nameRuns).
function putName(el, name) {
  if (!el) return;
  const text = name == null ? '' : String(name);
  if (el.textContent === text && el.hasAttribute('data-runs')) return;
  el.setAttribute('data-runs', '');
  el.replaceChildren(...nameRuns(text).map(([part, dir]) => {
    if (!dir) return document.createTextNode(part);
    const run = document.createElement('bdi');
    run.className = 'run';
    run.dir = dir;
    run.textContent = part;
    return run;
  }));
}

function readRows(res) {
  return bodyJson(res, null).then((rows) => (Array.isArray(rows) ? rows : []));
}

// ---- signed picture addresses ----
function normStoragePath(bucket, value) {
  let path = (value == null ? '' : String(value)).replace(/^\/+/, '');
  if (path.startsWith(bucket + '/')) path = path.slice(bucket.length + 1);
  return path;
}

// A stored path is placed in the address as it is; one that would step out of the bucket's
// sign endpoint (dot segments, a query or a fragment) is not signed.
function storagePathUsable(path) {
  if (path === '' || /[?#\\]/.test(path)) return false;
  return !path.split('/').some((seg) => {
    let s = seg;
    try { s = decodeURIComponent(seg); } catch (e) { return true; }
    return s === '.' || s === '..';
  });
}

async function signStorageUrl(bucket, path) {
  if (!session || !session.access_token) return null;
  const rel = normStoragePath(bucket, path);
  if (!storagePathUsable(rel)) return null;
  try {
    const res = await fetch(SUPABASE_URL + '/storage/v1/object/sign/' + bucket + '/' + rel, {
      method: 'POST',
      headers: backendHeaders(true),
      body: JSON.stringify({ expiresIn: SIGNED_URL_LIFETIME_SEC }),
    });
    if (!httpOk(res)) return null;
    const data = await bodyJson(res, null);
    if (!data || typeof data.signedURL !== 'string' || data.signedURL === '') return null;
    return SUPABASE_URL + '/storage/v1' + data.signedURL;
  } catch (e) {
    return null;
  }
}

async function resolveImageUrl(bucket, value) {
  if (value == null || value === '') return null;
  if (isWebAddress(value)) return value;
  return signStorageUrl(bucket, value);
}

// ---- avatars ----
// A picture that fills its box; when it cannot load, `fallback(box)` replaces it.
function avatarImage(url, fallback) {
  const img = document.createElement('img');
  img.alt = '';
  img.addEventListener('error', () => {
    const box = img.parentNode;
    if (box) fallback(box, img);
  }, { once: true });
  img.src = url;
  return img;
}

function wsAvInner(entry) {
  const icon = entry && entry.icon ? String(entry.icon) : WS_ICON_DEFAULT;
  const url = entry && (entry.logo_resolved || (isWebAddress(entry.logo_url) ? entry.logo_url : null));
  if (!url) return document.createTextNode(icon);
  return avatarImage(url, (box, img) => img.replaceWith(document.createTextNode(icon)));
}

function avatarInner(profile) {
  const p = profile || {};
  const color = p.color ? String(p.color) : PAINT_DEFAULT;
  const url = p.photo_resolved || (isWebAddress(p.photo_url) ? p.photo_url : null);
  if (url) {
    return avatarImage(url, (box, img) => {
      box.style.backgroundColor = color;
      img.replaceWith(document.createTextNode(initials(p)));
    });
  }
  const fill = document.createElement('span');
  fill.style.cssText = 'display:flex;align-items:center;justify-content:center;width:100%;height:100%';
  fill.style.backgroundColor = PAINT_DEFAULT;
  fill.style.backgroundColor = color;   // a value the page cannot read as a colour keeps the default
  fill.textContent = initials(p);
  return fill;
}

function displayName(profile) {
  const p = profile || {};
  const full = (String(p.name == null ? '' : p.name) + ' ' + String(p.family == null ? '' : p.family)).trim();
  if (full) return full;
  if (p.tag != null && p.tag !== '') return String(p.tag);
  return 'user';
}

function initials(profile) {
  const p = profile || {};
  const a = Array.from(String(p.name == null ? '' : p.name).trim());
  const b = Array.from(String(p.family == null ? '' : p.family).trim());
  const out = (a[0] || '') + (b.length ? b[0] : (a[1] || ''));
  return out ? out.toUpperCase() : '?';
}

// ---- profile ----
async function loadMe() {
  const uid = signedInUserId();
  if (!uid) return;
  try {
    const res = await fetch(SUPABASE_URL + '/rest/v1/profiles?id=eq.' + encodeURIComponent(uid) +
      '&select=tag,name,family,color,photo_url&limit=1', { headers: backendHeaders(false) });
    const rows = httpOk(res) ? await readRows(res) : [];
    const row = rows[0];
    if (!row || typeof row !== 'object') return;
    me = row;
    renderMe();
    if (row.photo_url) {
      const url = await resolveImageUrl('avatars', row.photo_url);
      if (url && me === row) {
        row.photo_resolved = url;
        renderMe();
      }
    }
  } catch (e) {
    console.warn('[me] profile load failed:', e);
  }
}

function renderMe() {
  if (!me) return;
  const old = document.getElementById('meAv');
  if (old) {
    const av = document.createElement('span');
    av.id = 'meAv';
    av.className = 'av sm';
    av.appendChild(avatarInner(me));
    old.replaceWith(av);
  }
  const head = document.getElementById('menuMe');
  if (head) {
    const av = document.createElement('span');
    av.className = 'av sm';
    av.appendChild(avatarInner(me));
    const text = document.createElement('span');
    const name = document.createElement('div');
    name.className = 'mm-name';
    const bold = document.createElement('b');
    bold.textContent = displayName(me);
    name.appendChild(bold);
    const tag = document.createElement('div');
    tag.className = 'mm-tag small';
    tag.textContent = '@' + String(me.tag == null ? '' : me.tag).replace(/^@+/, '');
    text.append(name, tag);
    head.replaceChildren(av, text);
  }
  const hello = document.getElementById('hello');
  if (hello) {
    const first = String(me.name == null ? '' : me.name).trim();
    hello.textContent = 'Hi ' + (first || 'there');
  }
}

// ---- the workspace list ----
async function goWorkspaces() {
  show('s-workspaces');
  startQuietly(loadMe(), '[me]');
  paintConn();
  await loadWorkspaces();
  // A page loaded again after its process ended carries on with the session that was running
  // (before the sweep looks at the open sessions).
  try { await resumeAfterCrash(); } catch (e) { console.warn('[session] resume failed:', e); }
  startQuietly(sweepOrphanedSessions(), '[recovery]');
  startQuietly(syncAll(), '[sync]');
}

// After an offline start, once the backend answers: the greeting and avatar, the workspace
// list, the open workspace's totals and projects, and the sweep of sessions left open.
function reloadAfterOfflineStart() {
  startQuietly(loadMe(), '[me]');
  startQuietly(loadWorkspaces(), '[ws]');
  if (cur && screenOn('s-tracker')) {
    startQuietly(loadTotals(), '[totals]');
    startQuietly(loadProjects(cur), '[projects]');
  }
  startQuietly(sweepOrphanedSessions(), '[recovery]');
}

function wsEntry(ws, role, seat) {
  return {
    id: ws.id,
    name: ws.name,
    icon: ws.emoji ? ws.emoji : WS_ICON_DEFAULT,
    logo_url: ws.logo_url == null ? null : ws.logo_url,
    role,
    seat,
    timezone: ws.timezone == null ? null : ws.timezone,
    week_start_day: ws.week_start_day,
  };
}

// Owned workspaces first, in the backend's order, then the memberships not already listed.
function mergeWorkspaces(owned, memberships) {
  const out = [];
  const taken = new Set();
  for (const ws of owned) {
    if (!ws || typeof ws !== 'object' || ws.id == null || taken.has(ws.id)) continue;
    taken.add(ws.id);
    out.push(wsEntry(ws, 'owner', true));
  }
  for (const row of memberships) {
    const ws = row && row.workspaces;
    if (!ws || typeof ws !== 'object' || ws.id == null || taken.has(ws.id)) continue;
    taken.add(ws.id);
    out.push(wsEntry(ws, 'member', row.has_seat === true || row.has_seat === 1 || row.has_seat === 'true'));
  }
  return out;
}

function cacheableWs(list) {
  return list.map((w) => {
    const copy = Object.assign({}, w);
    delete copy.logo_resolved;
    return copy;
  });
}

function wsEmptyState() {
  const box = document.createElement('div');
  box.className = 'empty';
  const title = document.createElement('b');
  title.textContent = 'No workspaces yet';
  const text = document.createElement('p');
  text.textContent = 'Create a workspace, or join your team with the code your manager sent you. Then come back here.';
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'btn dark';
  let host = '';
  try { host = new URL(WEB_BASE).host; } catch (e) { host = ''; }
  btn.textContent = 'Open ' + host;
  btn.addEventListener('click', () => openWeb('/workspaces'));
  box.append(title, text, btn);
  return box;
}

async function loadWorkspaces() {
  const uid = signedInUserId();
  if (!uid) return;
  const list = document.getElementById('wsList');
  if (list) {
    const skel = () => { const d = document.createElement('div'); d.className = 'skel'; return d; };
    fillWsList(list, [skel(), skel()]);
  }
  const cacheKey = 'corvane_ws_' + uid;
  try {
    const headers = () => backendHeaders(false);
    const ownedRes = await fetch(SUPABASE_URL + '/rest/v1/workspaces?owner_id=eq.' + encodeURIComponent(uid) +
      '&select=' + WS_COLUMNS, { headers: headers() });
    const owned = httpOk(ownedRes) ? await readRows(ownedRes) : [];
    const memberRes = await fetch(SUPABASE_URL + '/rest/v1/workspace_members?user_id=eq.' + encodeURIComponent(uid) +
      '&select=has_seat,workspaces(' + WS_COLUMNS + ')', { headers: headers() });
    const memberships = httpOk(memberRes) ? await readRows(memberRes) : [];
    WS = mergeWorkspaces(owned, memberships);
    if (!httpOk(ownedRes) && !httpOk(memberRes)) {
      throw new Error('workspace reads answered ' + ownedRes.status + ' and ' + memberRes.status);
    }

    try {
      const free = await fetch(SUPABASE_URL + '/rest/v1/rpc/is_free_mode', {
        method: 'POST', headers: backendHeaders(true), body: '{}',
      });
      if (httpOk(free) && (await bodyJson(free, null)) === true) WS.forEach((w) => { w.seat = true; });
    } catch (e) { /* seats stay as read */ }

    lsWrite(cacheKey, JSON.stringify(cacheableWs(WS)));
    const wrap = document.getElementById('wsSearchWrap');
    if (wrap) wrap.hidden = WS.length < WS_SEARCH_FROM;
    if (WS.length === 0) {
      if (list) {
        fillWsList(list, [wsEmptyState()]);
        announce('No workspaces yet');
      }
      return;
    }
    renderWs();
    const shown = WS;
    resolveWsLogos().then(() => { if (WS === shown) renderWs(); }, () => {});
  } catch (e) {
    console.log('[ws] load failed:', e);
    let cached = null;
    try { cached = JSON.parse(lsRead(cacheKey) || 'null'); } catch (err) { cached = null; }
    const rows = Array.isArray(cached) ? cached.filter((w) => w && typeof w === 'object' && w.id != null) : [];
    if (rows.length > 0) {
      rows.forEach((w) => { delete w.logo_resolved; });
      WS = rows;
      renderWs();
      return;
    }
    if (list) {
      const line = document.createElement('div');
      line.style.cssText = 'padding:8px;font-size:12px;color:var(--red)';
      line.textContent = 'Couldn\'t load your workspaces. Check your connection and try again.';
      fillWsList(list, [line]);
      announce(line.textContent);
    }
  }
}

async function resolveWsLogos() {
  await Promise.all(WS.map(async (w) => {
    if (!w.logo_url || isWebAddress(w.logo_url)) return;
    try {
      const url = await resolveImageUrl('workspace-logos', w.logo_url);
      if (url) w.logo_resolved = url;
    } catch (e) { /* the emoji stays */ }
  }));
}

function wsRowClick(entry) {
  if (!entry.seat) {
    showToast('Ask the owner of ' + String(entry.name == null ? '' : entry.name) + ' to give you a seat first.');
    return;
  }
  enterWs(entry);
}

function wsRow(entry) {
  const tz = entry.timezone ? String(entry.timezone) : 'UTC';
  const tracking = !!running && !!trackWs && trackWs.id === entry.id;
  const chips = (tracking ? '<span class="chip live">Tracking</span>' : '') +
    (entry.role === 'owner' ? '<span class="chip own">Owner</span>' : '<span class="chip">Member</span>');
  const row = document.createElement('button');
  row.type = 'button';
  row.className = 'wsrow';
  row.innerHTML =
    '<span class="av"></span>' +
    '<span class="meta ws-main"><b class="ws-name" dir="auto"></b>' +
    '<span class="ws-sub">' + chips + icon('i-clock') +
    '<span class="wsRowClock" data-tz="' + esc(tz) + '">' + esc(wsClockStr(tz)) + '</span></span></span>' +
    icon('i-chev');
  row.dataset.id = String(entry.id);
  row.querySelector('.av').appendChild(wsAvInner(entry));
  putName(row.querySelector('.ws-name'), entry.name);
  // Its name for screen readers reads as sentences (the chips would run together, the time
  // would stand bare): "Demo Studio. Owner, tracking now. Local time 09:36."
  row.dataset.label = String(entry.name == null ? '' : entry.name) + '. ' + (entry.role === 'owner' ? 'Owner' : 'Member') +
    (tracking ? ', tracking now' : '') + '. Local time ';
  labelWsRow(row);
  row.addEventListener('click', () => wsRowClick(entry));
  return row;
}

// The card's name follows its clock.
function labelWsRow(row) {
  const clock = row.querySelector('.wsRowClock');
  row.setAttribute('aria-label', row.dataset.label + (clock ? clock.textContent : '') + '.');
}

// Whether the list says that no workspace matches the search (said once when it comes).
let wsNoneFound = false;

function renderWs() {
  const list = document.getElementById('wsList');
  if (!list) return;
  const search = document.getElementById('wsSearch');
  const q = String((search && search.value) || '').toLowerCase();
  const rows = [];
  for (const entry of WS) {
    if (!String(entry.name == null ? '' : entry.name).toLowerCase().includes(q)) continue;
    rows.push(wsRow(entry));
  }
  const none = rows.length === 0 && WS.length > 0;
  if (none) {
    const line = document.createElement('div');
    line.className = 'ws-none';
    line.textContent = 'No workspaces match “' + String(search.value) + '”. Check the spelling, or clear the search to see them all.';
    rows.push(line);
    if (!wsNoneFound) announce('No workspaces match your search.');
  }
  wsNoneFound = none;
  fillWsList(list, rows);
}

// The workspace whose card had the keyboard when the list was last repainted (a reload, the
// logos, Stop), until its new card has it again.
let wsFocusId = null;

// Repaints the list's content. A card that had the keyboard focus hands it to the new card of
// the same workspace; while there is none (the list is loading, or the search hides it) the
// list itself holds the focus, so that the next Tab goes on from there and not from the top.
function fillWsList(list, nodes) {
  const a = document.activeElement;
  const had = !!a && list.contains(a);
  if (had && a !== list) {
    const row = a.closest('.wsrow');
    wsFocusId = row ? row.dataset.id : null;
  } else if (!had) {
    wsFocusId = null;
  }
  list.replaceChildren(...nodes);
  if (!had) return;
  const back = wsFocusId == null ? null : [...list.querySelectorAll('.wsrow')].find((r) => r.dataset.id === wsFocusId);
  if (back) wsFocusId = null;
  (back || list).focus();
}

// ---- the workspace clock ----
function pad2(n) { return String(n).padStart(2, '0'); }

function wsOffsetMinutes(tz) {
  if (tz == null || tz === '') return 0;
  const m = TZ_OFFSET_PATTERN.exec(String(tz));
  if (!m) return 0;
  const sign = m[1][0] === '-' ? -1 : 1;
  const hours = parseInt(m[1].slice(1), 10);
  const minutes = m[2] ? parseInt(m[2], 10) : 0;
  return (sign * (hours * 60 + minutes)) || 0;
}

function wsParts(instant, tz) {
  const ms = instant instanceof Date ? instant.getTime() : Number(instant);
  const d = new Date(ms + wsOffsetMinutes(tz) * 60000);
  return {
    year: d.getUTCFullYear(),
    month: d.getUTCMonth() + 1,
    day: d.getUTCDate(),
    hours: d.getUTCHours(),
    minutes: d.getUTCMinutes(),
    weekday: d.getUTCDay(),
  };
}

function wsClockStr(tz) {
  const p = wsParts(Date.now(), tz);
  return pad2(p.hours) + ':' + pad2(p.minutes);
}

function tickClocks() {
  const clock = document.getElementById('wsclock');
  setText(clock, wsClockStr(cur ? cur.timezone : null));
  document.querySelectorAll('.wsRowClock').forEach((el) => {
    const text = wsClockStr(el.dataset.tz);
    if (el.textContent === text) return;
    el.textContent = text;
    const row = el.closest('.wsrow');
    if (row) labelWsRow(row);
  });
}

// ---- the tracker screen ----
function setTiles(today, week, month) {
  const put = (id, text) => { const el = document.getElementById(id); if (el) el.textContent = text; };
  put('tToday', today);
  put('tWeek', week);
  put('tMonth', month);
}

function enterWs(entry) {
  if (!entry) return;
  cur = entry;
  // The clocks turn by the minute: the header shows this workspace's time from the start.
  tickClocks();
  putName(document.getElementById('tkName'), entry.name);
  const role = document.getElementById('tkRole');
  if (role) role.textContent = entry.role === 'owner' ? 'Owner' : 'Member';
  const av = document.getElementById('tkAv');
  if (av) av.replaceChildren(wsAvInner(entry));
  const focusIn = document.getElementById('focusIn');
  const elapsed = document.getElementById('elapsed');
  if (viewingTracked()) {
    if (focusIn) focusIn.value = typeof focus === 'string' ? focus : '';
    if (elapsed) elapsed.textContent = fmt(secs);
    paintTrackState('on');
  } else {
    if (focusIn) focusIn.value = lsRead('corvane_focus_' + entry.id) || '';
    if (elapsed) elapsed.textContent = '00:00:00';
    paintTrackState('ready');
  }
  paintCurShot();
  paintAgo();
  renderStrip();
  setTiles('…', '…', '…');
  startQuietly(loadTotals(), '[totals]');
  startQuietly(loadProjects(entry), '[projects]');
  show('s-tracker');
  paintNowBar();
}

// ---- projects ----
function projKey(wsId) { return 'corvane_proj_' + (wsId == null ? '' : String(wsId)); }

// The workspace whose projects are on their way while the picker keeps its place for them.
let projWaitFor = null;

// Whether the workspace is expected to have projects: its cached list says so, or there is
// none yet to tell.
function projectsExpected(id) {
  let cached;
  try { cached = JSON.parse(lsRead('corvane_projects_' + id) || 'null'); } catch (e) { cached = null; }
  return !Array.isArray(cached) || cached.length > 0;
}

async function loadProjects(entry) {
  PROJECTS = [];
  // While the projects load, the picker's place stays taken (unseen) when the workspace is
  // expected to have some, so that Start does not move down under the member's pointer when
  // the picker appears.
  projWaitFor = entry && session && projectsExpected(entry.id) ? entry.id : null;
  paintProjects();
  if (!entry || !session) return;
  const id = entry.id;
  const cacheKey = 'corvane_projects_' + id;
  let rows = null;
  try {
    const res = await fetch(SUPABASE_URL + '/rest/v1/projects?select=id,name,client,color&archived=eq.false' +
      '&workspace_id=eq.' + encodeURIComponent(id) + '&order=name.asc', { headers: backendHeaders(false) });
    if (httpOk(res)) {
      const data = await bodyJson(res, undefined);
      if (data !== undefined) rows = Array.isArray(data) ? data.filter((p) => p && typeof p === 'object') : [];
    }
  } catch (e) { rows = null; }
  if (!cur || cur.id !== id) return;
  if (projWaitFor === id) projWaitFor = null;
  if (rows) {
    PROJECTS = rows;
    lsWrite(cacheKey, JSON.stringify(rows));
  } else {
    let cached = null;
    try { cached = JSON.parse(lsRead(cacheKey) || 'null'); } catch (e) { cached = null; }
    PROJECTS = Array.isArray(cached) ? cached.filter((p) => p && typeof p === 'object') : [];
  }
  paintProjects();
}

function curProjectId() {
  if (viewingTracked()) return project == null ? '' : String(project);
  if (!cur || cur.id == null) return '';
  return lsRead(projKey(cur.id)) || '';
}

function projectDot(color, none) {
  const dot = document.createElement('span');
  dot.className = none ? 'pj-dot none' : 'pj-dot';
  if (!none) {
    dot.style.backgroundColor = PAINT_DEFAULT;
    if (color) dot.style.backgroundColor = String(color);
  }
  return dot;
}

function projectOption(id, name, client, color, on) {
  const opt = document.createElement('button');
  opt.type = 'button';
  opt.className = on ? 'pj-it on' : 'pj-it';
  opt.setAttribute('role', 'option');
  opt.setAttribute('aria-selected', on ? 'true' : 'false');
  // The arrows move between the options; Tab leaves the list (projKeys).
  opt.tabIndex = -1;
  opt.dataset.id = id;
  opt.appendChild(projectDot(color, id === ''));
  const lbl = document.createElement('span');
  lbl.className = 'pj-lbl';
  const nm = document.createElement('b');
  nm.className = 'pj-name';
  nm.dir = 'auto';
  putName(nm, name);
  lbl.appendChild(nm);
  if (client) {
    const cl = document.createElement('span');
    cl.className = 'pj-client';
    cl.dir = 'auto';
    putName(cl, client);
    lbl.appendChild(cl);
  }
  opt.appendChild(lbl);
  if (on) opt.insertAdjacentHTML('beforeend', icon('i-check', 'pj-ok'));
  opt.addEventListener('click', () => { pickProject(id); closeProjMenu(true); });
  return opt;
}

function paintProjects() {
  const box = document.getElementById('projBox');
  if (!box) return;
  const waiting = PROJECTS.length === 0 && projWaitFor != null && !!cur && cur.id === projWaitFor;
  box.classList.toggle('wait', waiting);
  if (PROJECTS.length === 0) {
    box.hidden = !waiting;
    closeProjMenu();
    return;
  }
  box.hidden = false;
  const chosenId = curProjectId();
  const shown = chosenId ? PROJECTS.find((p) => String(p.id) === chosenId) : null;
  putName(document.getElementById('projName'), shown ? shown.name : 'No project');
  putName(document.getElementById('projClient'), shown && shown.client ? shown.client : '');
  const dot = document.getElementById('projDot');
  if (dot) {
    dot.style.backgroundColor = '';
    if (shown) {
      dot.classList.remove('none');
      dot.style.backgroundColor = PAINT_DEFAULT;
      if (shown.color) dot.style.backgroundColor = String(shown.color);
    } else {
      dot.classList.add('none');
      dot.style.backgroundColor = 'transparent';
    }
  }
  box.classList.toggle('set', !!shown);
  const menu = document.getElementById('projMenu');
  if (!menu) return;
  const head = document.createElement('div');
  head.className = 'pj-head';
  head.textContent = 'Project';
  const opts = [projectOption('', 'No project', '', null, !shown)];
  for (const p of PROJECTS) {
    const pid = String(p.id);
    opts.push(projectOption(pid, String(p.name == null ? '' : p.name), p.client ? String(p.client) : '', p.color, !!shown && shown === p));
  }
  menu.replaceChildren(head, ...opts);
}

let projOutsideTimer = null;

function projOutside(e) {
  const box = document.getElementById('projBox');
  if (box && !box.contains(e.target)) closeProjMenu();
}

// Escape closes the menu (unless a dialog over it took the key), and the picker keeps the focus.
function projEsc(e) {
  if (e.key === 'Escape' && !e.defaultPrevented) closeProjMenu(true);
}

function projOptions() {
  const menu = document.getElementById('projMenu');
  return menu ? [...menu.querySelectorAll('.pj-it')] : [];
}

// The keys of the picker: on its button, the arrows open the menu; in the open menu they move
// between the projects (Home and End to the first and the last).
function projKeys(e) {
  const menu = document.getElementById('projMenu');
  const btn = document.getElementById('projBtn');
  if (!menu || !btn || e.defaultPrevented) return;
  const move = { ArrowDown: 1, ArrowUp: -1, Home: 'first', End: 'last' }[e.key];
  if (move === undefined) return;
  if (e.target === btn) {
    if (typeof move !== 'number') return;
    e.preventDefault();
    if (menu.hidden) openProjMenu();
    else focusProjOption(move > 0 ? 0 : -1);
    return;
  }
  const opts = projOptions();
  const at = opts.indexOf(document.activeElement);
  if (menu.hidden || at < 0) return;
  e.preventDefault();
  if (move === 'first') focusProjOption(0);
  else if (move === 'last') focusProjOption(-1);
  else focusProjOption(Math.max(0, Math.min(opts.length - 1, at + move)));
}

// `at`: an option's place (negative counts from the end); none: the chosen one.
function focusProjOption(at) {
  const opts = projOptions();
  const opt = at === undefined ? (opts.find((o) => o.classList.contains('on')) || opts[0]) : opts[at < 0 ? opts.length + at : at];
  if (opt) opt.focus({ preventScroll: false });
}

// The focus leaving the picker (Tab on to Start, say) closes its menu.
function projFocusOut(e) {
  const box = document.getElementById('projBox');
  if (box && e.relatedTarget && !box.contains(e.relatedTarget)) closeProjMenu();
}

function installProjKeys() {
  const box = document.getElementById('projBox');
  if (!box) return;
  box.addEventListener('keydown', projKeys);
  box.addEventListener('focusout', projFocusOut);
}

// The menu opens with the focus on the chosen project.
function openProjMenu() {
  const menu = document.getElementById('projMenu');
  const btn = document.getElementById('projBtn');
  if (!menu) return;
  menu.hidden = false;
  if (btn) btn.setAttribute('aria-expanded', 'true');
  focusProjOption();
  document.removeEventListener('pointerdown', projOutside);
  document.removeEventListener('keydown', projEsc);
  if (projOutsideTimer) clearTimeout(projOutsideTimer);
  // One event turn later, so that the click that opened the menu does not count as outside.
  projOutsideTimer = setTimeout(() => {
    projOutsideTimer = null;
    document.addEventListener('pointerdown', projOutside);
  }, 0);
  document.addEventListener('keydown', projEsc);
}

// `refocus`: the picker's button takes the focus when the menu or nothing had it (after a
// choice, whose repaint replaced the options, or Escape).
function closeProjMenu(refocus) {
  const menu = document.getElementById('projMenu');
  const btn = document.getElementById('projBtn');
  const box = document.getElementById('projBox');
  const inMenu = !!menu && !menu.hidden && menu.contains(document.activeElement);
  if (menu) menu.hidden = true;
  if (refocus && btn && box && !box.hidden && (inMenu || focusNowhere())) btn.focus({ preventScroll: true });
  if (btn) btn.setAttribute('aria-expanded', 'false');
  if (projOutsideTimer) { clearTimeout(projOutsideTimer); projOutsideTimer = null; }
  document.removeEventListener('pointerdown', projOutside);
  document.removeEventListener('keydown', projEsc);
}

function toggleProjMenu() {
  const menu = document.getElementById('projMenu');
  if (menu && menu.hidden) openProjMenu();
  else closeProjMenu();
}

function pickProject(id) {
  const pid = (id == null || id === '') ? null : String(id);
  if (cur && cur.id != null) lsWrite(projKey(cur.id), pid || '');
  if (!viewingTracked()) {
    paintProjects();
    return;
  }
  project = pid;
  if (currentBlock) currentBlock.project_id = pid;
  if (sessionRow) {
    sessionRow.project_id = pid;
    sessionRow.dirty = true;
    savePendingSessions();
    startQuietly(syncSessions(), '[sync]');
  }
  startQuietly(pushLiveBlock(), '[sync]');
  const chosen = pid ? PROJECTS.find((p) => String(p.id) === pid) : null;
  showToast(chosen ? 'Now on ' + String(chosen.name == null ? '' : chosen.name) : 'No project');
  paintProjects();
}

// ---- totals ----
function hmMin(minutes) {
  const n = Math.max(0, Math.trunc(Number(minutes)) || 0);
  return Math.floor(n / 60) + 'h ' + (n % 60) + 'm';
}

function wholeMinutes(v) {
  if (typeof v === 'boolean' || v == null || v === '') return 0;
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) ? n : 0;
}

async function loadTotals() {
  if (!cur || cur.id == null || !signedInUserId()) {
    setTiles('0h 0m', '0h 0m', '0h 0m');
    return;
  }
  const wsId = cur.id;
  try {
    const res = await fetch(SUPABASE_URL + '/rest/v1/rpc/my_workspace_totals', {
      method: 'POST',
      headers: backendHeaders(true),
      body: JSON.stringify({ p_workspace: wsId }),
    });
    if (!httpOk(res)) return;
    const data = await bodyJson(res, null);
    const row = Array.isArray(data) ? data[0] : data;
    if (!row || typeof row !== 'object') return;
    // Totals that arrive after the member moved to another workspace belong to that one.
    if (!cur || cur.id !== wsId) return;
    setTiles(hmMin(wholeMinutes(row.today_minutes)), hmMin(wholeMinutes(row.week_minutes)),
      hmMin(wholeMinutes(row.month_minutes)));
  } catch (e) {
    /* the tiles stay */
  }
}
