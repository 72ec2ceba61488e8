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

async function signIn() {
  if (signInBusy) return;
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
      session = newSessionFrom(data, null);
      clearPassword();
      // Fresh tokens: whatever sign-in died before, this one is alive.
      needsReauth = false;
      saveRefreshQuietly(session.refresh_token);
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

// The offline start, from the last member who signed in here. `pending`, when given, is the
// token request still under way with the stored token: it becomes the session's refresh in
// flight, so that its answer, however late, gives the session its tokens. Answers whether the
// page started offline.
async function startOffline(stored, pending) {
  const last = readLastUser();
  if (!last || session) return false;
  // offline_start: what could not be loaded now is loaded once the backend answers.
  session = { access_token: null, refresh_token: stored, expires_at: null, user: last, offline_start: true };
  if (pending) adoptPendingRefresh(session, stored, pending);
  setOnline(false);
  await proceedAfterLogin();
  return true;
}

async function tryAutoLogin() {
  try {
    let stored;
    try { stored = await nativeInvoke('load_refresh_token'); } catch (e) { return; }
    if (typeof stored !== 'string' || stored === '') return;

    // The request is never abandoned: past the time limit the page starts offline, but the
    // backend may still complete the refresh, and the token it rotates is then the only one
    // that still works.
    const answer = (async () => {
      const res = await postTokenRefresh(stored);
      return { res, data: await answerObject(res) };
    })();
    let got;
    try {
      got = await withinSignInLimit(answer);
    } catch (e) {
      // No network: the offline start; the stored token stays.
      await startOffline(stored, null);
      return;
    }
    if (got === PAST_LIMIT) {
      if (await startOffline(stored, answer)) return;
      // No member to start offline with: the sign-in screen stays, and an answer that still
      // comes signs in as it would have in time.
      try { got = await answer; } catch (e) { return; }
    }

    const { res, data } = got;
    if (!httpOk(res) || !data.access_token) {
      // Not when the member has signed in by hand meanwhile: the keychain holds their token.
      if ((res.status === 400 || res.status === 401) && !session) nativeInvoke('clear_refresh_token').catch(() => {});
      return;
    }
    // The member signed in by hand while this ran: that sign-in stands.
    if (session) return;
    session = newSessionFrom(data, stored);
    needsReauth = false;
    saveRefreshQuietly(session.refresh_token);
    await proceedAfterLogin();
  } catch (e) {
    console.warn('[auth] automatic sign-in failed:', e);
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
    session = null;
    needsReauth = false;
    setLinked(null);
    try { await nativeInvoke('clear_refresh_token'); } catch (e) { /* the next start may sign in again */ }
    setLoginError('');
    clearPassword();
    show('s-login');
  } catch (e) {
    console.warn('[auth] sign-out failed:', e);
  } finally {
    signOutBusy = false;
  }
}
