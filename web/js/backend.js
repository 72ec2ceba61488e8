// Backend access: settings, the error reporter, the device record and request wrapper, the
// native bridge, the sign-in session with its token upkeep, and the connection state.

// ---- settings ----
// Inside the installed application the page comes from the shell's own scheme (app://localhost).
// A variable rather than a constant: the page tests of the installed-only paths set it.
let IS_PACKAGED = (() => {
  try { return window.location.protocol === 'app:'; } catch (e) { return false; }
})();
const FORCE_PRODUCTION = false;
const API_BASE = (IS_PACKAGED || FORCE_PRODUCTION) ? WEB_BASE : API_BASE_DEV;
let APP_VERSION = '0.4.3';

const DEVICE_NAME_MAX = 80;
const REPORT_SEEN_MAX = 21;
const WATCHDOG_MARGIN_SEC = 120;

// ---- shared state ----
let session = null;
let online = (typeof navigator !== 'undefined' && typeof navigator.onLine === 'boolean') ? navigator.onLine : true;
let linked = null;
let needsReauth = false;
let refreshInFlight = null;

// The sign-in generation: every sign-in and every sign-out starts a new one, here and nowhere
// else. A token answer is taken only by the generation that asked for it; one that comes after a
// later sign-in or sign-out is dropped, never saved.
let signInEpoch = 0;
function newSignInEpoch() { return ++signInEpoch; }

const DEVICE = { id: '', name: '', os: '' };

// ---- native bridge ----
function nativeInvoke(cmd, args) {
  const shell = window.__SHELL__;
  if (!shell || typeof shell.invoke !== 'function') return Promise.reject(new Error('not in app'));
  try {
    return Promise.resolve(shell.invoke(cmd, args === undefined ? {} : args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Asks the shell for the application's version, then writes the version lines.
function loadAppVersion() {
  const shell = window.__SHELL__;
  const paint = () => {
    for (const id of ['verLogin', 'verWs']) {
      const el = document.getElementById(id);
      if (el) el.textContent = 'Corvane Tracker ' + APP_VERSION;
    }
  };
  if (!shell || !shell.app || typeof shell.app.getVersion !== 'function') { paint(); return; }
  Promise.resolve()
    .then(() => shell.app.getVersion())
    .then((v) => { if (typeof v === 'string' && v) APP_VERSION = v; })
    .catch(() => {})
    .then(paint);
}

// ---- error reporter ----
const seen = new Set();
const QUIET_ERRORS = /ResizeObserver loop|Failed to fetch|NetworkError|Load failed/i;

function rep(msg, stack) {
  try {
    const text = msg == null ? '' : String(msg);
    if (text === '' || seen.has(text) || seen.size >= REPORT_SEEN_MAX) return;
    seen.add(text);
    if (QUIET_ERRORS.test(text)) return;
    const token = session && session.access_token;
    const screen = document.querySelector('.screen.on');
    const body = {
      p_source: 'tracker',
      p_message: text.slice(0, 500),
      p_stack: (stack == null ? '' : String(stack)).slice(0, 4000),
      p_url: (screen && screen.id) || '',
      p_app: 'tracker ' + APP_VERSION + ' ' + ((navigator && navigator.platform) || ''),
    };
    fetch(SUPABASE_URL + '/rest/v1/rpc/report_error', {
      method: 'POST',
      headers: {
        apikey: SUPABASE_ANON_KEY,
        Authorization: 'Bearer ' + (token || SUPABASE_ANON_KEY),
        'Content-Type': 'application/json',
      },
      body: JSON.stringify(body),
    }).catch(() => {});
  } catch (e) { /* the reporter never fails outward */ }
}

function installErrorReporter() {
  window.corvaneReportError = rep;
  window.addEventListener('error', (e) => {
    const err = e && e.error;
    rep((e && e.message) || (err && err.message), err && err.stack);
  });
  window.addEventListener('unhandledrejection', (e) => {
    const r = e && e.reason;
    const msg = typeof r === 'string' ? r : (r && r.message) || String(r);
    rep(msg, r && r.stack);
  });
}

// ---- device record and request wrapper ----
function newDeviceId() {
  try {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  } catch (e) { /* fall through */ }
  return String(Date.now()) + Math.random().toString(16).slice(2);
}

// The first 80 UTF-16 code units, without a half of a surrogate pair at the cut: a lone
// surrogate cannot be URI-encoded and would cost every device header of the run.
function cutName(text) {
  let s = String(text).slice(0, DEVICE_NAME_MAX);
  const last = s.charCodeAt(s.length - 1);
  if (last >= 0xD800 && last <= 0xDBFF) s = s.slice(0, -1);
  return s;
}

function readDeviceId() {
  let id;
  try { id = localStorage.getItem('corvane_device') || ''; } catch (e) { return ''; }
  if (id) return id;
  id = newDeviceId();
  try { localStorage.setItem('corvane_device', id); } catch (e) { /* this run only */ }
  return id;
}

function deviceHeaders(base) {
  const h = new Headers(base || undefined);
  h.set('x-corvane-device', DEVICE.id);
  h.set('x-corvane-app', 'tracker ' + APP_VERSION);
  if (DEVICE.name) h.set('x-corvane-device-name', encodeURIComponent(DEVICE.name));
  if (DEVICE.os) h.set('x-corvane-os', DEVICE.os);
  return h;
}

// The web engine's own fetch, kept when the request wrapper is installed.
let engineFetch = null;

// A backend request that gets no answer within this time counts as failed; the link ping's own
// limit is the ping period, so a link shown as working has answered within it. A request body
// adds its size at REQUEST_MIN_RATE, so a slow but working upload never meets the limit.
const REQUEST_LIMIT_MS = 60000;
const PING_LIMIT_MS = 15000;
const REQUEST_MIN_RATE = 2048;   // bytes per second

function bodyBytes(body) {
  if (body == null) return 0;
  if (typeof body === 'string') return body.length * 2;
  if (typeof body.size === 'number') return body.size;
  if (typeof body.byteLength === 'number') return body.byteLength;
  return 0;
}

// The time that has really passed, in ms from an arbitrary origin: an event's stamp comes from
// the engine's own monotonic clock, which neither a step of the wall clock nor a script's
// replacement of the timers moves.
let elapsedNow = () => new Event('t').timeStamp;

// Calls `fn` once the page has run `ms` more, counted a second at a time, each second only after
// the page's event loop has turned since the last, and once `ms` have really passed: a page held
// still (a suspended computer, a paused clock) or timers run ahead of the time gives up no request
// for time in which it could not have received an answer. Answers a function that cancels it.
function afterRunning(ms, fn) {
  let left = Math.ceil(ms / 1000);
  const since = elapsedNow();
  let timer = null;
  let over = false;
  const step = () => {
    if (over) return;
    timer = setTimeout(() => {
      if (over) return;
      if (--left <= 0 && elapsedNow() - since >= ms) { over = true; fn(); return; }
      const ch = new MessageChannel();
      ch.port1.onmessage = () => { ch.port1.close(); step(); };
      ch.port2.postMessage(0);
    }, 1000);
  };
  step();
  return () => { over = true; clearTimeout(timer); };
}

// Statuses whose answer has no body.
const NO_BODY = new Set([101, 204, 205, 304]);

// Sends a request that is safe to repeat with a time limit: the request is aborted (and fails as
// a network failure does) when its answer has not come, whole, within the limit for its size; the
// answer's body is read within the limit for an answer, so no later read can hang either.
async function boundedFetch(input, init) {
  const ctl = new AbortController();
  const outer = init && init.signal;
  if (outer) {
    if (outer.aborted) ctl.abort();
    else outer.addEventListener('abort', () => ctl.abort(), { once: true });
  }
  const limit = (init && init.limitMs) || REQUEST_LIMIT_MS;
  const sending = bodyBytes(init && init.body) * 1000 / REQUEST_MIN_RATE;
  let cancel = afterRunning(limit + sending, () => ctl.abort());
  try {
    const res = await engineFetch(input, Object.assign({}, init, { signal: ctl.signal }));
    cancel();
    cancel = afterRunning(limit, () => ctl.abort());
    const body = NO_BODY.has(res.status) ? null : await res.arrayBuffer();
    return new Response(body, { status: res.status, statusText: res.statusText, headers: res.headers });
  } finally {
    cancel();
  }
}

// The token request is the one backend request never aborted: the backend rotates the token it
// trades, so an answer given up on would spend the only token that still works.
function isTokenRequest(url) {
  return url.startsWith(SUPABASE_URL + '/auth/v1/token');
}

function installRequestWrapper() {
  engineFetch = window.fetch.bind(window);
  window.fetch = function (input, init) {
    let url = '';
    try { url = (input instanceof Request) ? input.url : String(input); } catch (e) { url = ''; }
    if (!url.startsWith(SUPABASE_URL)) return engineFetch(input, init);
    let sent = init;
    try {
      const own = (init && init.headers) || ((input instanceof Request) ? input.headers : undefined);
      sent = Object.assign({}, init, { headers: deviceHeaders(own) });
    } catch (e) { sent = init; }
    if (isTokenRequest(url) || typeof AbortController !== 'function') return engineFetch(input, sent);
    return boundedFetch(input, sent);
  };
}

// A request to the website's desktop API (sign-in, consent). It carries only the headers its
// caller sets, never the device headers, wherever the website lives: in the dev build it
// shares the backend's address, so the address cannot tell the two apart.
function websiteFetch(path, init) {
  return (engineFetch || window.fetch.bind(window))(API_BASE + path, init);
}

function initDevice() {
  DEVICE.id = readDeviceId();
  setTimeout(() => {
    nativeInvoke('device_info').then((info) => {
      if (!info || typeof info !== 'object') return;
      DEVICE.name = cutName(info.name == null ? '' : info.name);
      DEVICE.os = String(info.os == null ? '' : info.os) + ' ' + String(info.arch == null ? '' : info.arch);
    }).catch(() => {});
  }, 0);
  installRequestWrapper();
}

// ---- requests ----
// The two headers every backend request carries; the bearer is read now, so a refresh takes
// effect from the next request on.
function backendHeaders(json) {
  const h = {
    apikey: SUPABASE_ANON_KEY,
    Authorization: 'Bearer ' + currentAccessToken(),
  };
  if (json) h['Content-Type'] = 'application/json';
  return h;
}

// The refresh-and-repeat rule: `send` builds and sends the request (reading the token anew).
// On 401/403 one refresh; "ok" repeats once, "dead" marks the sign-in dead when `onDead` is
// set, "retry" keeps the first answer. `info.refreshed` tells whether the answer came with a
// fresh token.
async function sendWithRefresh(send, onDead = true, info = null) {
  const used = currentAccessToken();
  const first = await send();
  if (first.status !== 401 && first.status !== 403) return first;
  const outcome = await renewAfterRefusal(used);
  if (outcome === 'ok') {
    if (info) info.refreshed = true;
    return send();
  }
  if (outcome === 'dead' && onDead) handleDeadSession();
  return first;
}

// ---- tokens ----
function currentAccessToken() {
  return (session && session.access_token) || '';
}

// The refresh for a request refused (401/403) that was sent with the token `used`: when another
// request's refresh has renewed the token since, the repeat goes with the new one and needs no
// refresh of its own (two would only spend a second refresh token on the same renewal).
function renewAfterRefusal(used) {
  const now = currentAccessToken();
  if (now && now !== used) return Promise.resolve('ok');
  return refreshSession();
}

function tokenExpiryMs() {
  if (!session) return 0;
  if (session.expires_at != null && session.expires_at !== 0) {
    const n = Number(session.expires_at);
    if (Number.isFinite(n) && n !== 0) return n > 1e12 ? n : n * 1000;
  }
  if (session._expires_at_ms) return Number(session._expires_at_ms) || 0;
  return 0;
}

// Trades a refresh token for new tokens; it carries the publishable key as its bearer. The
// request is never aborted: the backend rotates the token it trades, so an answer given up on
// would lose the only token that still works.
function postTokenRefresh(refreshToken) {
  return fetch(SUPABASE_URL + '/auth/v1/token?grant_type=refresh_token', {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      apikey: SUPABASE_ANON_KEY,
      Authorization: 'Bearer ' + SUPABASE_ANON_KEY,
    },
    body: JSON.stringify({ refresh_token: refreshToken }),
  });
}

// The device headers as a plain object, for a request that the host sends for the page.
function deviceHeaderObject() {
  const out = {};
  try { deviceHeaders().forEach((v, k) => { out[k] = v; }); } catch (e) { /* none */ }
  return out;
}

// Trades `refreshToken` for new tokens. Inside the application the host makes the trade and
// keeps the rotated token in the keychain before it answers, so the trade outlives a page that
// dies meanwhile, and a page loaded again that asks with the same token is given that same
// answer instead of spending the token twice. Outside it (a page in a browser) the page sends
// the request itself. Answers {status, data, stored}: data is the answer's JSON object, stored
// tells whether the rotated token is in the keychain already. Fails as the request failed; an
// answer the host waited for in vain counts as a refusal of the token (status 0, `lost`): its
// token may be spent, and no request goes out with it again.
async function tradeRefreshToken(refreshToken) {
  let out;
  try {
    out = await nativeInvoke('exchange_refresh_token', { token: refreshToken, headers: deviceHeaderObject() });
  } catch (e) {
    const text = String((e && e.message) || e);
    if (text !== 'not in app' && text !== 'command exchange_refresh_token not found') throw e;
    const res = await postTokenRefresh(refreshToken);
    return { status: res.status, data: await answerObject(res), stored: false };
  }
  if (!out || typeof out !== 'object') throw new Error('no answer from the host');
  const data = out.body && typeof out.body === 'object' && !Array.isArray(out.body) ? out.body : {};
  return { status: Number(out.status) || 0, data, stored: out.stored === true, lost: !!out.lost };
}

// Whether the refresh in flight has gone a ping period without an answer.
let refreshSlow = false;

// The session the refresh in flight serves: a session signed in anew meanwhile does not wait
// for the refresh of one that has ended.
let refreshServes = null;

// A refresh still without an answer after this long is shown as a dead sign-in (the request
// itself runs on: its answer, however late, is still taken), so that the member, told to sign
// out and in again, has a way out while the backend answers everything else.
const REFRESH_STUCK_MS = 120000;

function refreshSession() {
  if (refreshInFlight && (!session || refreshServes === session)) return refreshInFlight;
  // The refresh token was refused: only a new sign-in (a new session) brings tokens again.
  if (session && session.refresh_refused) return Promise.resolve('dead');
  return holdRefresh(session, runRefresh);
}

// Runs `work` as the refresh in flight for the session `own` until it has ended. While it waits
// longer than a ping period the link shows as lost, however other requests fare.
function holdRefresh(own, work) {
  const still = () => refreshInFlight === run && session === own && !!own;
  const slow = setTimeout(() => { if (still()) { refreshSlow = true; paintConn(); } }, PING_LIMIT_MS);
  const stuck = setTimeout(() => { if (still()) handleDeadSession(); }, REFRESH_STUCK_MS);
  const run = (async () => {
    try { return await work(); } catch (e) { return 'retry'; } finally {
      clearTimeout(slow);
      clearTimeout(stuck);
      if (refreshInFlight === run) {
        refreshInFlight = null;
        refreshServes = null;
        if (refreshSlow) { refreshSlow = false; paintConn(); }
      }
    }
  })();
  refreshInFlight = run;
  refreshServes = own;
  return run;
}

// Makes an already sent token request the refresh in flight of the session `own`: the one the
// automatic sign-in stopped waiting for at its time limit, which the backend may still complete.
// Until its answer is in, nobody sends the same refresh token again (the backend rotates it: a
// second use would be taken for a stolen token), and the tokens it brings become the session's.
// `answer` resolves as tradeRefreshToken does. Once the session holds tokens, the link is
// checked as the ping does after an offline start.
function adoptPendingRefresh(own, token, answer) {
  const run = holdRefresh(own, async () => {
    let got;
    try { got = await answer; } catch (e) { return 'retry'; }
    return takeRefreshAnswer(own, token, got);
  });
  run.then((outcome) => {
    if (session !== own) return;
    if (outcome === 'ok') pingBackend();
    else if (outcome === 'dead') handleDeadSession();
  });
  return run;
}

async function runRefresh() {
  const own = session;   // the session this refresh serves; a sign-out meanwhile ends it
  if (!own) return 'dead';
  let token = own.refresh_token;
  if (!token) {
    try { token = await nativeInvoke('load_refresh_token'); } catch (e) { token = null; }
  }
  if (typeof token !== 'string' || token === '') return refreshRefused(own);
  let got;
  try {
    got = await tradeRefreshToken(token);
  } catch (e) {
    return 'retry';
  }
  return takeRefreshAnswer(own, token, got);
}

// The outcome of a token request sent with `token` for the session `own`, from its answer `got`
// (as tradeRefreshToken gives it); on "ok" the session holds the new tokens.
function takeRefreshAnswer(own, token, got) {
  // Signed out (or signed in anew) while the request ran: never bring that session back.
  if (session !== own) return 'retry';
  const data = got.data;
  if (got.status >= 200 && got.status < 300) {
    if (!data.access_token) return 'retry';
    // Tokens of another member than the one this session stands for are never used for it.
    const them = data.user && typeof data.user === 'object' ? data.user.id : null;
    if (them && own.user && own.user.id && them !== own.user.id) return refreshRefused(own);
    own.access_token = data.access_token;
    own.refresh_token = (typeof data.refresh_token === 'string' && data.refresh_token) ? data.refresh_token : token;
    own.expires_at = data.expires_at != null ? data.expires_at : null;
    own._expires_at_ms = data.expires_in != null ? Date.now() + Number(data.expires_in) * 1000 : null;
    if (!(own.user && own.user.id) && data.user) own.user = data.user;
    if (!got.stored) nativeInvoke('save_refresh_token', { token: own.refresh_token }).catch(() => {});
    needsReauth = false;
    paintConn();
    const exp = tokenExpiryMs();
    const mins = exp ? Math.round((exp - Date.now()) / 60000) : 0;
    console.log('[auth] access token refreshed ✓' + (mins !== 0 ? ' (valid ~' + mins + ' min)' : ''));
    return 'ok';
  }
  if (got.lost || got.status === 400 || got.status === 401) return refreshRefused(own);
  return 'retry';
}

// Marks the session's refresh token as refused, so that no later refresh asks again with it.
function refreshRefused(own) {
  if (session === own) own.refresh_refused = true;
  return 'dead';
}

async function ensureFreshToken(marginSec) {
  try {
    if (!session) return false;
    if (!session.access_token) return await refreshOrDie();
    const exp = tokenExpiryMs();
    if (exp === 0) return true;
    const margin = (marginSec == null ? WATCHDOG_MARGIN_SEC : Number(marginSec)) * 1000;
    if (exp - Date.now() > margin) return true;
    return await refreshOrDie();
  } catch (e) {
    return false;
  }
}

async function refreshOrDie() {
  const outcome = await refreshSession();
  if (outcome === 'dead') handleDeadSession();
  return outcome === 'ok';
}

// One toast per loss of the sign-in: every caller that meets the dead sign-in comes here, and
// the pill says "Sign in again" for as long as it lasts.
function handleDeadSession() {
  const first = !needsReauth;
  needsReauth = true;
  setLinked(false);
  if (!first) return;
  try { showToast('Sign-in expired — your time is still saved on this computer.'); } catch (e) { /* ignored */ }
}

function tokenWatchdog() {
  if (session && !needsReauth) ensureFreshToken(WATCHDOG_MARGIN_SEC);
}

// ---- connection state ----
const CONN_STATES = [
  { when: () => online === false, cls: 'bad', text: 'Offline',
    tip: 'No internet — tracking keeps running and syncs when you reconnect.' },
  { when: () => needsReauth === true, cls: 'bad', text: 'Sign in again',
    tip: 'Your sign-in expired. Time is still saved on this computer — sign out and in again to resume syncing.' },
  { when: () => linked === false || (refreshSlow && !!refreshServes && refreshServes === session), cls: 'bad', text: 'Can’t reach Corvane',
    tip: 'Your time is saved here and syncs when the connection returns.' },
  { when: () => linked === null, cls: 'wait', text: 'Connecting…',
    tip: 'Checking the connection to Corvane…' },
  { when: () => refusedWaiting() !== null, cls: 'bad', text: 'Not syncing', tip: refusedText },
  { when: () => true, cls: '', text: 'Connected',
    tip: 'Connected to Corvane — your time syncs as you work.' },
];

// What the member reads while the backend refuses some of their time: how much waits, that it
// is safe, and what to do.
function refusedText() {
  const waiting = refusedWaiting();
  const n = waiting ? waiting.blocks : 0;
  const what = n > 0 ? n + ' block(s) of your time haven’t uploaded yet' : 'Your time isn’t uploading';
  return what + ': Corvane refused them. They stay safely on this computer and are sent again every hour. ' +
    'Sign out and in again; if they still don’t upload, ask your workspace’s admin.';
}

let offlineNoteText = null;
let offlineNoteSaid = null;
// While the sign-in is dead nothing syncs until the member signs in again, online or not.
const SIGNIN_NOTE_TEXT = 'Sign-in expired — sign out and in again to sync. Tracking continues and is saved on this computer.';

function paintConn() {
  const pill = document.getElementById('connPill');
  const state = CONN_STATES.find((s) => s.when());
  const tip = typeof state.tip === 'function' ? state.tip() : state.tip;
  if (pill) {
    pill.hidden = !session;
    // Toggled, not removed and added again: a repaint that keeps the state keeps the blink going.
    pill.classList.toggle('wait', state.cls === 'wait');
    pill.classList.toggle('bad', state.cls === 'bad');
    if (pill.title !== tip) pill.title = tip;
    const text = document.getElementById('connText');
    if (text && text.textContent !== state.text) writeLive(text, state.text);
    connBeatMayHaveChanged();
  }
  const note = document.getElementById('offlineNote');
  if (note) {
    const away = online === false || linked === false;
    const refused = !away && !!session && state.tip === refusedText;
    note.style.display = (away || refused) ? 'flex' : 'none';
    // The note tells a dead sign-in and the refused rows apart from a lost connection in its own
    // words. Where the window has no room for all of them the style sheet cuts the lines short;
    // the whole text stays in the note for screen readers and in its tooltip.
    const line = note.querySelector('span');
    if (line) {
      if (offlineNoteText === null) offlineNoteText = line.textContent;
      const dead = !!session && needsReauth === true;
      const text = dead ? SIGNIN_NOTE_TEXT : refused ? tip : offlineNoteText;
      setText(line, text);
      if (note.title !== text) note.title = text;
      // A note that comes, or changes its words, while the member is on the screen is said.
      const said = (away || refused) ? text : null;
      if (said !== offlineNoteSaid) {
        offlineNoteSaid = said;
        if (said && screenOn('s-tracker')) announce(said);
      }
    }
  }
}

function setOnline(v) { online = v; paintConn(); }
function setLinked(v) { linked = v; paintConn(); }

// The web engine's online and offline events so far. The outcome of a request speaks for the
// connection only when no such event came after the request was sent: an answer to a request
// sent before the engine said "offline" says nothing about the connection now, nor does a
// failure of one sent before it said "online".
let connEvents = 0;

// Counts the engine's connection events; registered before every other handler of them, so
// that a request sent by one of those handlers already counts as sent after the event.
function countConnectionEvents() {
  const count = () => { connEvents++; };
  window.addEventListener('online', count);
  window.addEventListener('offline', count);
}

// `setOnline(v)` for the outcome of a request sent when `connEvents` was `sentAt`.
function setOnlineFrom(sentAt, v) {
  if (sentAt === connEvents) setOnline(v);
}

async function pingBackend() {
  // The session this ping checks: an answer that comes after a sign-out (or a new sign-in)
  // speaks for a link that is no longer shown.
  let own = session;
  try {
    if (!session) { setLinked(null); return; }
    // After an offline start the session has no access token until a refresh gets one; the
    // ping asks for it, so that the link comes back by itself once the backend answers.
    if (!session.access_token) {
      const outcome = await refreshSession();
      if (outcome === 'dead' && session === own) handleDeadSession();
      if (outcome !== 'ok' || !session || !session.access_token) { if (outcome !== 'dead') setLinked(null); return; }
    }
    own = session;
    let sentAt = connEvents;
    const send = () => {
      sentAt = connEvents;
      return fetch(SUPABASE_URL + '/rest/v1/profiles?select=id&limit=1', {
        headers: backendHeaders(false),
        cache: 'no-store',
        limitMs: PING_LIMIT_MS,
      });
    };
    const res = await sendWithRefresh(send, true);
    if (session !== own) return;
    const ok = res.status >= 200 && res.status < 300;
    setLinked(ok);
    if (!ok) return;
    // The backend answered: the computer is online, whatever an earlier failure said (unless
    // the engine has said "offline" since the ping went).
    if (online !== true) setOnlineFrom(sentAt, true);
    if (own.offline_start) {
      own.offline_start = false;
      if (typeof reloadAfterOfflineStart === 'function') reloadAfterOfflineStart();
    }
  } catch (e) {
    if (session === own) setLinked(false);
  }
}
