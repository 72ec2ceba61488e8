// Sign-in: the form, the automatic sign-in at start (with the offline start), and sign-out.

const LAST_USER_KEY = 'corvane_last_user';
const SIGNOUT_SYNC_WAIT_MS = 3000;
const MSG_CANT_REACH = 'Can’t reach Corvane. Check your internet connection and try again.';
// A sign-in request that gets no answer within this time counts as a failed one.
const SIGNIN_LIMIT_MS = 20000;

// ---- small helpers shared by the sign-in, consent and workspace code ----
// Guarded local storage: a storage error reads as absent, a failed write is ignored.
function lsRead(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}
function lsWrite(key, value) {
  try { localStorage.setItem(key, value); return true; } catch (e) { return false; }
}
function lsRemove(key) {
  try { localStorage.removeItem(key); return true; } catch (e) { return false; }
}

function httpOk(res) { return !!res && res.status >= 200 && res.status < 300; }

// The answer's JSON, or `fallback` when the body cannot be read as JSON.
async function bodyJson(res, fallback) {
  try { return await res.json(); } catch (e) { return fallback; }
}

// An answer object: a body that is not a JSON object counts as an empty one.
async function answerObject(res) {
  const data = await bodyJson(res, {});
  return (data && typeof data === 'object' && !Array.isArray(data)) ? data : {};
}

// Starts a promise-returning call without waiting; its failure is logged, not reported as an
// unhandled rejection.
function startQuietly(promise, label) {
  if (promise && typeof promise.catch === 'function') promise.catch((e) => console.warn(label || '[page]', e));
}

// Runs `request(signal)` with the sign-in time limit: past it the request is aborted and the
// call fails as a network failure does. The limit ends when the answer has been read.
async function withSignInLimit(request) {
  const ctl = typeof AbortController === 'function' ? new AbortController() : null;
  const timer = setTimeout(() => { if (ctl) ctl.abort(); }, SIGNIN_LIMIT_MS);
  try {
    const out = await request(ctl ? ctl.signal : undefined);
    // Aborted while the body was read: the answer is not whole.
    if (ctl && ctl.signal.aborted) throw new Error('no answer within the time limit');
    return out;
  } finally {
    clearTimeout(timer);
  }
}

// ---- the form ----
function setLoginError(msg) {
  const el = document.getElementById('loginErr');
  if (!el) return;
  // Written as a new line, so that screen readers hear it (writeLive); none clears the line.
  if (msg) writeLive(el, String(msg));
  else el.replaceChildren();
}

// The last-user record, or null when it is missing, unreadable or holds no member id.
function readLastUser() {
  const text = lsRead(LAST_USER_KEY);
  if (!text) return null;
  try {
    const rec = JSON.parse(text);
    if (!rec || typeof rec !== 'object' || typeof rec.id !== 'string' || rec.id === '') return null;
    return { id: rec.id, email: typeof rec.email === 'string' ? rec.email : null };
  } catch (e) {
    return null;
  }
}

function rememberUser() {
  const user = session && session.user;
  if (!user || user.id == null || user.id === '') return;
  lsWrite(LAST_USER_KEY, JSON.stringify({ id: user.id, email: user.email == null ? null : user.email }));
}

function newSessionFrom(data, fallbackRefresh) {
  const refresh = (typeof data.refresh_token === 'string' && data.refresh_token) ? data.refresh_token : (fallbackRefresh || null);
  return {
    access_token: data.access_token,
    refresh_token: refresh,
    expires_at: data.expires_at == null ? null : data.expires_at,
    user: data.user && typeof data.user === 'object' ? data.user : null,
  };
}

function saveRefreshQuietly(token) {
  if (typeof token !== 'string' || token === '') return;
  nativeInvoke('save_refresh_token', { token }).catch(() => {});
}

let signInBusy = false;
// The sign-in by hand under way (its promise), or null.
let signInRun = null;

// The form's submit; while a sign-in is under way it does nothing.
function signIn() {
  if (signInBusy) return undefined;
  signInRun = signInByHand().finally(() => { signInRun = null; });
  return signInRun;
}

async function signInByHand() {
  const tagEl = document.getElementById('tag');
  const pwEl = document.getElementById('pw');
  const btn = document.getElementById('loginBtn');
  const tag = String((tagEl && tagEl.value) || '').trim();
  const password = String((pwEl && pwEl.value) || '');
  setLoginError('');
  if (tag === '' || password === '') {
    setLoginError('Enter your tag and password.');
    return;
  }
  signInBusy = true;
  const label = btn ? btn.innerHTML : '';
  if (btn) { btn.disabled = true; btn.textContent = 'Checking…'; }
  try {
    let res;
    const data = await withSignInLimit(async (signal) => {
      res = await websiteFetch('/api/desktop/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ tag, password }),
        signal,
      });
      return answerObject(res);
    });
    if (!httpOk(res) || !data.ok) {
      setLoginError((typeof data.error === 'string' && data.error) ? data.error : 'Incorrect tag or password.');
    } else {
      newSignInEpoch();
      session = newSessionFrom(data, null);
      setSignInNote('');
      clearPassword();
      // Fresh tokens: whatever sign-in died before, this one is alive.
      needsReauth = false;
      saveRefreshQuietly(session.refresh_token);
      // Signing in again is what the note on refused rows advises: they are sent again now.
      liftRefusalHolds();
      await proceedAfterLogin();
    }
  } catch (e) {
    console.warn('[auth] sign-in failed:', e);
    setLoginError(MSG_CANT_REACH);
  } finally {
    signInBusy = false;
    if (btn) { btn.disabled = false; btn.innerHTML = label; }
  }
}

// ---- automatic sign-in at start ----
// What `withinSignInLimit` answers when the time limit has passed first.
const PAST_LIMIT = Object.freeze({ pastLimit: true });

// Waits for `promise` at most the sign-in time limit: its value (or its failure), or PAST_LIMIT.
// The promise itself runs on.
function withinSignInLimit(promise) {
  let timer;
  const limit = new Promise((resolve) => { timer = setTimeout(() => resolve(PAST_LIMIT), SIGNIN_LIMIT_MS); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The offline start, for `owner`, the member the stored token belongs to (read with the token).
// `pending`, when given, is the token request still under way with the stored token: it becomes
// the session's refresh in flight, so that its answer, however late, gives the session its
// tokens. `offline`: the request failed (no network), rather than being slow. `ours()` tells
// whether the automatic sign-in still stands (no sign-in or sign-out since it began). Answers
// whether the page started offline.
async function startOffline(stored, owner, pending, offline, ours) {
  if (!owner) return false;
  await untilFormIdle();
  if (!ours()) return false;
  newSignInEpoch();
  // offline_start: what could not be loaded now is loaded once the backend answers.
  session = { access_token: null, refresh_token: stored, expires_at: null, user: owner, offline_start: true };
  if (pending) adoptPendingRefresh(session, stored, pending);
  if (offline) setOnline(false); else setLinked(false);
  setSignInNote('');
  await proceedAfterLogin();
  return true;
}

// What the sign-in screen says while the stored sign-in is tried.
const AUTO_SIGNIN_NOTE = 'Signing you in with your saved sign-in…';
// A member who typed into the sign-in form this recently is still typing: the automatic sign-in
// waits for the pause before it moves the page on.
const TYPING_PAUSE_MS = 2000;
let formTypedAt = 0;

function setSignInNote(text) {
  const el = document.getElementById('loginNote');
  if (el) setText(el, text);
}

function watchFormTyping() {
  const form = document.getElementById('loginForm');
  if (form) form.addEventListener('input', () => { formTypedAt = Date.now(); });
}

// Resolves once the member is not typing into the sign-in form: no field of it has the focus,
// or nothing was typed for TYPING_PAUSE_MS, and no sign-in by hand is under way.
async function untilFormIdle() {
  for (;;) {
    if (signInRun) { await signInRun.catch(() => {}); continue; }
    const a = document.activeElement;
    const inForm = !!a && screenOn('s-login') && (a.id === 'tag' || a.id === 'pw');
    const left = formTypedAt + TYPING_PAUSE_MS - Date.now();
    if (!inForm || left <= 0) return;
    await new Promise((resolve) => setTimeout(resolve, left));
  }
}

async function tryAutoLogin() {
  try {
    let stored;
    try { stored = await nativeInvoke('load_refresh_token'); } catch (e) { return; }
    if (typeof stored !== 'string' || stored === '') return;
    // The member this token belongs to, read now: a sign-in by hand meanwhile rewrites the record.
    const owner = readLastUser();
    // The answer belongs to this generation: a sign-in or sign-out meanwhile makes it nobody's.
    const epoch = signInEpoch;
    const ours = () => epoch === signInEpoch && !session;
    watchFormTyping();
    setSignInNote(AUTO_SIGNIN_NOTE);

    // The request is never abandoned: past the time limit the page starts offline, but the
    // backend may still complete the refresh, and the token it rotates is then the only one
    // that still works.
    const answer = tradeRefreshToken(stored);
    let got;
    try {
      got = await withinSignInLimit(answer);
    } catch (e) {
      // No network: the offline start; the stored token stays.
      await startOffline(stored, owner, null, true, ours);
      return;
    }
    if (got === PAST_LIMIT) {
      if (await startOffline(stored, owner, answer, false, ours)) return;
      // No member to start offline with: the sign-in screen stays, and an answer that still
      // comes signs in as it would have in time.
      try { got = await answer; } catch (e) { return; }
    }

    if (!ours()) {
      console.log('[auth] the start-up sign-in was overtaken by a sign-in or sign-out: its answer is dropped');
      return;
    }
    if (!httpOk(got) || !got.data.access_token) {
      if (got.status === 400 || got.status === 401) nativeInvoke('clear_refresh_token').catch(() => {});
      return;
    }
    await untilFormIdle();
    if (!ours()) return;
    newSignInEpoch();
    session = newSessionFrom(got.data, stored);
    needsReauth = false;
    if (!got.stored) saveRefreshQuietly(session.refresh_token);
    setSignInNote('');
    await proceedAfterLogin();
  } catch (e) {
    console.warn('[auth] automatic sign-in failed:', e);
  } finally {
    setSignInNote('');
  }
}

// ---- sign-out ----
function unsyncedBlockCount() {
  if (!Array.isArray(pendingBlocks)) return 0;
  return pendingBlocks.filter((b) => b && !b.synced).length;
}

function waitAtMost(promise, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    Promise.resolve(promise).catch(() => {}).then(() => { clearTimeout(timer); resolve(); });
  });
}

let signOutBusy = false;

async function signOut() {
  if (signOutBusy) return;
  try {
    closeMenu();
    const n = unsyncedBlockCount();
    if (n > 0) {
      // One question: while tracking it also says that signing out stops it.
      const stops = running ? ' Signing out also stops tracking in <b>' + esc(trackWs ? trackWs.name : '') + '</b>.' : '';
      const go = await askModal('Sign out?',
        n + ' block(s) of your time haven’t uploaded yet. They stay safely on this computer and upload the next time you sign in here.' + stops,
        running ? 'Stop and sign out' : 'Sign out');
      if (!go) return;
    } else if (running) {
      const name = trackWs ? trackWs.name : '';
      const go = await askModal('Sign out?', 'This stops tracking in <b>' + esc(name) + '</b>.', 'Stop and sign out');
      if (!go) return;
    }
    signOutBusy = true;
    if (running) {
      try { await stopTracking(); } catch (e) { console.warn('[auth] stop before sign-out failed:', e); }
    }
    let last;
    try { last = syncAll(); } catch (e) { last = null; }
    await waitAtMost(last, SIGNOUT_SYNC_WAIT_MS);

    activeGuide = null;
    newSignInEpoch();
    session = null;
    needsReauth = false;
    setLinked(null);
    try { await nativeInvoke('clear_refresh_token'); } catch (e) { /* the next start may sign in again */ }
    setLoginError('');
    // An automatic sign-in still waiting for its answer no longer counts.
    setSignInNote('');
    clearPassword();
    show('s-login');
  } catch (e) {
    console.warn('[auth] sign-out failed:', e);
  } finally {
    signOutBusy = false;
  }
}
