// The consent gate: after every way in, the member reaches the workspace list only once they
// have agreed, on this computer, to the tracking guide that is active on the backend.

const POLICY_VERSION = '2.1';
const GUIDE_VERSION = '0.2-draft';
const CONSENT_SURFACE = 'desktop-first-launch';
const CONSENT_DEVICE_KEY = 'corvane_device_id';
const CONSENT_READ_PCT = 98;
const CONSENT_FIT_SLACK_PX = 4;
const CONSENT_FIT_CHECK_MS = 60;
const HINT_UNREAD = 'Read to the end — the button unlocks once you finish.';
const HINT_READ = '✓ Read to the end — confirm below.';

let activeGuide = null;
let scrolledEnd = false;
let consentPrepGen = 0;   // the newest preparation of the consent screen; older guide answers are dropped

function newConsentDeviceId() {
  try {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  } catch (e) { /* fall through */ }
  return 'dev-' + Date.now() + '-' + Math.random().toString(16).slice(2);
}

function getDeviceId() {
  const stored = lsRead(CONSENT_DEVICE_KEY);
  if (stored) return stored;
  const id = newConsentDeviceId();
  lsWrite(CONSENT_DEVICE_KEY, id);
  return id;
}

function consentKey() {
  const uid = (session && session.user && session.user.id != null) ? String(session.user.id) : '';
  return 'corvane_consent_' + uid + '_' + getDeviceId();
}

// The version an agreement is recorded and looked up under.
function guideVersionOf(guide) {
  return (guide && guide.version != null && guide.version !== '') ? String(guide.version) : GUIDE_VERSION;
}

// The local record: the guide version agreed to, or "1" when none was known.
function storeLocalConsent() {
  const v = activeGuide && activeGuide.version != null && activeGuide.version !== '' ? String(activeGuide.version) : '1';
  lsWrite(consentKey(), v);
}

async function fetchActiveGuide() {
  const res = await fetch(SUPABASE_URL + '/rest/v1/consent_documents' +
    '?surface=eq.desktop-tracker&doc_type=eq.guide&is_active=eq.true' +
    '&select=id,version,content,content_hash&limit=1', { headers: backendHeaders(false) });
  if (!httpOk(res)) throw new Error('guide fetch ' + res.status);
  const rows = await bodyJson(res, null);
  if (!Array.isArray(rows) || rows.length === 0 || !rows[0] || typeof rows[0] !== 'object') throw new Error('no active guide');
  return rows[0];
}

async function hasConsented() {
  try {
    const uid = session && session.user && session.user.id;
    if (!uid || !session.access_token) return false;
    if (activeGuide == null) {
      // A guide that arrives after a sign-out is not kept for the next member.
      const asked = session;
      let guide = null;
      try { guide = await fetchActiveGuide(); } catch (e) { guide = null; }
      if (session !== asked) return false;
      activeGuide = guide;
    }
    let url = SUPABASE_URL + '/rest/v1/tracking_consents?select=id' +
      '&user_id=eq.' + encodeURIComponent(uid) +
      '&device_id=eq.' + encodeURIComponent(getDeviceId()) +
      '&surface=eq.' + CONSENT_SURFACE;
    // Without a known guide, an agreement of this member on this computer to any version counts.
    if (activeGuide) url += '&guide_version=eq.' + encodeURIComponent(guideVersionOf(activeGuide));
    url += '&limit=1';
    const res = await fetch(url, { headers: backendHeaders(false) });
    if (!httpOk(res)) return false;
    const rows = await bodyJson(res, []);
    return Array.isArray(rows) && rows.length > 0;
  } catch (e) {
    return false;
  }
}

async function proceedAfterLogin() {
  rememberUser();
  pingBackend();
  if (!session.access_token) {
    // Offline start: nothing can be looked up, so an earlier agreement recorded here decides.
    const rec = lsRead(consentKey());
    if (rec) {
      await goWorkspaces();
      showToast(online === false ? 'Offline — your time is saved on this computer and syncs later.'
        : 'Can’t reach Corvane yet — your time is saved on this computer and syncs later.');
    } else {
      show('s-login');
    }
    return;
  }
  if (await hasConsented()) {
    storeLocalConsent();
    await goWorkspaces();
  } else {
    lsRemove(consentKey());
    startQuietly(resetConsent(), '[consent]');
    show('s-consent');
  }
}

function consentHintNormal(text) {
  const hint = document.getElementById('consentHint');
  if (!hint) return;
  hint.style.color = '';
  if (hint.textContent !== text) writeLive(hint, text);
}

function setConsentError(msg) {
  if (!msg) return;
  const hint = document.getElementById('consentHint');
  if (!hint) return;
  writeLive(hint, String(msg));
  hint.style.color = 'var(--red)';
}

function setReadProgress(pct) {
  const bar = document.querySelector('#pbar > i') || document.getElementById('pbar');
  if (bar) bar.style.width = pct + '%';
}

function policyNote(text, red) {
  const p = document.createElement('p');
  p.textContent = text;
  if (red) p.style.color = 'var(--red)';
  else p.className = 'muted';
  return p;
}

async function resetConsent() {
  const gen = ++consentPrepGen;
  const ck1 = document.getElementById('ck1');
  const ck2 = document.getElementById('ck2');
  if (ck1) ck1.checked = false;
  if (ck2) ck2.checked = false;
  scrolledEnd = false;
  setReadProgress(0);
  consentHintNormal(HINT_UNREAD);
  syncConsent();
  const box = document.getElementById('policy');
  if (!box) return;
  box.replaceChildren(policyNote('Loading the agreement…', false));
  let guide;
  const asked = session;
  try {
    guide = await fetchActiveGuide();
  } catch (e) {
    if (gen !== consentPrepGen || session !== asked) return;
    activeGuide = null;
    const note = policyNote('Couldn\'t load the agreement. Check your connection, then close and reopen this screen.', true);
    box.replaceChildren(note);
    announce(note.textContent);
    return;
  }
  if (gen !== consentPrepGen || session !== asked) return;
  activeGuide = guide;
  // The guide is the backend's HTML; it is shown as the guide's text in its safe form.
  box.replaceChildren(sanitizeHtml(guide.content));
  box.scrollTop = 0;
  setTimeout(() => {
    if (gen !== consentPrepGen) return;
    if (box.scrollHeight <= box.clientHeight + CONSENT_FIT_SLACK_PX) onScroll();
  }, CONSENT_FIT_CHECK_MS);
}

function onScroll() {
  const box = document.getElementById('policy');
  if (!box) return;
  const room = box.scrollHeight - box.clientHeight;
  const pct = room <= CONSENT_FIT_SLACK_PX ? 100 : Math.min(100, Math.round(box.scrollTop / room * 100));
  setReadProgress(pct);
  if (pct >= CONSENT_READ_PCT) {
    scrolledEnd = true;
    consentHintNormal(HINT_READ);
    syncConsent();
  }
}

function syncConsent() {
  const btn = document.getElementById('agreeBtn');
  if (!btn) return;
  const ck1 = document.getElementById('ck1');
  const ck2 = document.getElementById('ck2');
  btn.disabled = !(scrolledEnd && ck1 && ck1.checked && ck2 && ck2.checked);
}

async function afterConsent() {
  const btn = document.getElementById('agreeBtn');
  const label = btn ? btn.innerHTML : '';
  const giveBack = (enable) => {
    if (!btn) return;
    btn.innerHTML = label;
    if (enable) btn.disabled = false;
  };
  if (!activeGuide) {
    setConsentError('The agreement text didn’t load. Please close and reopen this screen.');
    return;
  }
  if (btn) { btn.disabled = true; btn.textContent = 'Saving…'; }
  try {
    const res = await websiteFetch('/api/desktop/consent', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        access_token: session ? session.access_token : null,
        guide_version: guideVersionOf(activeGuide),
        policy_version: POLICY_VERSION,
        device_id: getDeviceId(),
        app_version: APP_VERSION,
        scroll_completed: scrolledEnd,
        shown_hash: activeGuide.content_hash == null ? null : activeGuide.content_hash,
      }),
    });
    const data = await answerObject(res);
    if (!httpOk(res) || !data.ok) {
      setConsentError((typeof data.error === 'string' && data.error) ? data.error : 'Could not save your agreement. Please try again.');
      giveBack(true);
      return;
    }
    storeLocalConsent();
    giveBack(false);
    await goWorkspaces();
  } catch (e) {
    console.warn('[consent] saving the agreement failed:', e);
    setConsentError(MSG_CANT_REACH);
    giveBack(true);
  }
}
