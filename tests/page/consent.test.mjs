// The consent gate: the routing after sign-in, the consent screen's states, the agreement
// request, the local record, and the guide's HTML shown only in its safe form.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, proxyTo, startDevserver } from './harness.mjs';
import { settle } from './tracking.mjs';

const DEMO_PASSWORD = 'demo-pass-7305';
const CANT_REACH = 'Can’t reach Corvane. Check your internet connection and try again.';
const HINT_UNREAD = 'Read to the end — the button unlocks once you finish.';
const HINT_READ = '✓ Read to the end — confirm below.';
const LOAD_ERROR = 'Couldn\'t load the agreement. Check your connection, then close and reopen this screen.';
const LOADING = 'Loading the agreement…';

async function startSeededDevserver() {
  const dev = await startDevserver(['--seed', '--quiet', '--demo-password', DEMO_PASSWORD]);
  if (!dev) throw new Error('dev backend missing: build the target corvane-devserver');
  dev.fault = async (rule) => {
    await fetch(dev.url + '/__test/faults', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(rule) });
  };
  return dev;
}

const json = (status, body) => ({ status, json: body });
const screenOn = (page) => run(page, `document.querySelector('.screen.on').id`);
const waitScreen = (page, id) => page.waitForFunction((s) => document.querySelector('.screen.on').id === s, id);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const agreeDisabled = (page) => run(page, `document.getElementById('agreeBtn').disabled`);
const hintColor = (page) => run(page, `getComputedStyle(document.getElementById('consentHint')).color`);
const RED = 'rgb(210, 69, 63)';

function longGuide(version = '3.0') {
  const paras = Array.from({ length: 40 }, (_, i) => `<p>Paragraph ${i + 1} of the tracking guide.</p>`).join('');
  return { id: 'g1', version, content: '<h2>How it works</h2>' + paras, content_hash: 'hash-' + version };
}
const SHORT_GUIDE = { id: 'g2', version: '3.1', content: '<p>Short guide.</p>', content_hash: 'hash-short' };

// A signed-in page whose backend answers from `routes` (path fragment -> answer or function).
async function consentPage(routes, extra = {}) {
  const page = await suite.open({
    storage: Object.assign({ corvane_device_id: 'cdev-1', corvane_device: 'hdr-dev-1' }, extra.storage),
    backend: async (rec) => {
      for (const [frag, answer] of Object.entries(routes)) {
        if (rec.url.includes(frag)) return typeof answer === 'function' ? answer(rec) : answer;
      }
      return json(200, []);
    },
  });
  await run(page, `session = { access_token: 'acc-1', refresh_token: 'r', expires_at: null, user: { id: 'u-1', email: null } }`);
  return page;
}

// Scrolls the guide to `pct` % and waits until the box's scroll event has been handled (the
// page's own listener comes first).
async function scrollTo(page, pct) {
  await page.evaluate((p) => new Promise((resolve) => {
    const box = document.getElementById('policy');
    const was = box.scrollTop;
    box.addEventListener('scroll', () => resolve(), { once: true });
    box.scrollTop = (box.scrollHeight - box.clientHeight) * p / 100;
    if (box.scrollTop === was) resolve();
  }), pct);
}

// Waits until the screen's own fetch of the guide has put it on screen (the consent lookup has
// set activeGuide before, while the box still says "Loading the agreement…"), then lets the fit
// check (60 ms later) run.
const guideInBox = (page) => page.waitForFunction((t) => document.getElementById('policy').textContent !== t, LOADING);
async function guideShown(page) {
  await guideInBox(page);
  await page.clock.runFor(60);
}

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

describe('the consent screen', () => {
  test('reading to 98 %, the two boxes and the button', async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    let guideFetches = 0;
    const page = await consentPage({
      'consent_documents': async () => {
        // The lookup's own fetch answers at once; the screen's fetch waits for the release.
        guideFetches += 1;
        if (guideFetches > 1) await held;
        return json(200, [longGuide()]);
      },
      'tracking_consents': json(200, []),
    });
    await run(page, 'proceedAfterLogin()');
    assert.equal(await screenOn(page), 's-consent');
    assert.equal(await text(page, 'policy'), LOADING);
    assert.equal(await text(page, 'consentHint'), HINT_UNREAD);
    assert.equal(await agreeDisabled(page), true);
    release();
    await page.waitForFunction(() => document.getElementById('policy').textContent.includes('Paragraph 40'));
    await guideShown(page);   // a guide longer than the box is not read by the fit check
    assert.equal(await run(page, 'scrolledEnd'), false);
    assert.equal(await run(page, `document.getElementById('policy').scrollTop`), 0);

    // Boxes first: the button waits for the reading.
    await page.check('#ck1');
    await page.check('#ck2');
    assert.equal(await agreeDisabled(page), true);

    await scrollTo(page, 50);
    assert.equal(await run(page, `document.querySelector('#pbar > i').style.width`), '50%');
    await scrollTo(page, 96.5);
    assert.equal(await run(page, 'scrolledEnd'), false);
    assert.equal(await agreeDisabled(page), true);
    await scrollTo(page, 98);
    assert.equal(await run(page, 'scrolledEnd'), true);
    assert.equal(await text(page, 'consentHint'), HINT_READ);
    assert.equal(await agreeDisabled(page), false);

    // Scrolling back keeps it read; unticking a box locks the button again.
    await scrollTo(page, 0);
    assert.equal(await run(page, 'scrolledEnd'), true);
    assert.equal(await agreeDisabled(page), false);
    await page.uncheck('#ck2');
    assert.equal(await agreeDisabled(page), true);
    await page.check('#ck2');
    assert.equal(await agreeDisabled(page), false);
    await page.context().close();
  });

  test('a guide that fits in the box counts as read 60 ms after it is shown', async () => {
    const page = await consentPage({ 'consent_documents': json(200, [SHORT_GUIDE]), 'tracking_consents': json(200, []) });
    await run(page, 'proceedAfterLogin()');
    await guideInBox(page);
    await page.clock.runFor(59);
    assert.equal(await run(page, 'scrolledEnd'), false, 'not before the 60 ms');
    await page.clock.runFor(1);
    assert.equal(await run(page, 'scrolledEnd'), true);
    assert.equal(await run(page, `document.querySelector('#pbar > i').style.width`), '100%');
    assert.equal(await text(page, 'consentHint'), HINT_READ);
    assert.equal(await agreeDisabled(page), true);
    await page.check('#ck1');
    await page.check('#ck2');
    assert.equal(await agreeDisabled(page), false);
    await page.context().close();
  });

  const loadFailures = [
    ['status 500', json(500, { message: 'down' })],
    ['no active guide', json(200, [])],
    ['an answer that is not a list', json(200, { id: 'x' })],
    ['no network', 'abort'],
  ];
  for (const [name, answer] of loadFailures) {
    test(`the guide cannot be loaded (${name}): red load error, the button stays locked`, async () => {
      const page = await consentPage({ 'consent_documents': answer, 'tracking_consents': json(200, []) });
      await run(page, 'proceedAfterLogin()');
      await page.waitForFunction((t) => document.getElementById('policy').textContent === t, LOAD_ERROR);
      assert.equal(await run(page, `getComputedStyle(document.querySelector('#policy p')).color`), RED);
      assert.equal(await run(page, 'activeGuide'), null);
      await page.check('#ck1');
      await page.check('#ck2');
      assert.equal(await agreeDisabled(page), true);
      // Without a guide, the lookup asked for an agreement to any version.
      const lookup = page.backendRequests.find((r) => r.url.includes('tracking_consents'));
      assert.ok(!lookup.url.includes('guide_version'));
      await run(page, 'afterConsent()');
      assert.equal(await text(page, 'consentHint'), 'The agreement text didn’t load. Please close and reopen this screen.');
      assert.equal(await hintColor(page), RED);
      assert.equal(page.backendRequests.filter((r) => r.url.includes('/api/desktop/consent')).length, 0);
      await page.context().close();
    });
  }
});

describe('the agreement request', () => {
  async function readAndTick(page) {
    await run(page, 'proceedAfterLogin()');
    await guideShown(page);
    await page.waitForFunction(() => scrolledEnd === true);
    await page.check('#ck1');
    await page.check('#ck2');
  }

  const refusals = [
    ['refused with its own text', json(200, { ok: false, error: 'This device is blocked.' }), 'This device is blocked.'],
    ['a 2xx answer without ok', json(200, {}), 'Could not save your agreement. Please try again.'],
    ['status 500 with an unreadable body', { status: 500, body: 'oops' }, 'Could not save your agreement. Please try again.'],
    ['status 401 with an error text', json(401, { ok: false, error: 'Your sign-in has expired.' }), 'Your sign-in has expired.'],
    ['no network', 'abort', CANT_REACH],
  ];
  for (const [name, answer, message] of refusals) {
    test(`${name}: the error in red, the button usable again`, async () => {
      const page = await consentPage({ 'consent_documents': json(200, [SHORT_GUIDE]), 'tracking_consents': json(200, []), '/api/desktop/consent': answer });
      await readAndTick(page);
      await page.click('#agreeBtn');
      await page.waitForFunction((m) => document.getElementById('consentHint').textContent === m, message);
      assert.equal(await hintColor(page), RED);
      assert.equal(await agreeDisabled(page), false);
      assert.equal(await text(page, 'agreeBtn'), 'Agree & continue');
      assert.equal(await screenOn(page), 's-consent');
      assert.equal(await run(page, `localStorage.getItem(consentKey())`), null);
      await page.context().close();
    });
  }

  test('an accepted agreement: the request, the local record, the list, and a fresh button next time', async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    const page = await consentPage({
      'consent_documents': json(200, [SHORT_GUIDE]),
      'tracking_consents': json(200, []),
      '/api/desktop/consent': async () => { await held; return json(200, { ok: true }); },
    });
    await readAndTick(page);
    await page.click('#agreeBtn');
    await page.waitForFunction(() => document.getElementById('agreeBtn').textContent === 'Saving…');
    assert.equal(await agreeDisabled(page), true);
    release();
    await waitScreen(page, 's-workspaces');
    const sent = page.backendRequests.filter((r) => r.url.endsWith('/api/desktop/consent'));
    assert.equal(sent.length, 1);
    const body = JSON.parse(sent[0].body);
    assert.deepEqual(body, {
      access_token: 'acc-1', guide_version: '3.1', policy_version: '2.1', device_id: 'cdev-1',
      app_version: await run(page, 'APP_VERSION'), scroll_completed: true, shown_hash: 'hash-short',
    });
    assert.equal(sent[0].headers['content-type'], 'application/json');
    assert.equal(sent[0].headers.authorization, undefined);
    assert.equal(sent[0].headers.apikey, undefined);
    assert.equal(await run(page, `localStorage.getItem('corvane_consent_u-1_cdev-1')`), '3.1');
    assert.equal(await text(page, 'agreeBtn'), 'Agree & continue');

    // Preparing the screen again starts over.
    await run(page, `show('s-consent'); resetConsent(); 0`);
    assert.equal(await agreeDisabled(page), true);
    assert.equal(await run(page, `document.getElementById('ck1').checked || document.getElementById('ck2').checked`), false);
    assert.equal(await text(page, 'consentHint'), HINT_UNREAD);
    await page.context().close();
  });

  test('a guide without a version is agreed to as the draft version and recorded here as "1"', async () => {
    const guide = { id: 'g', content: '<p>x</p>', content_hash: 'h0' };
    const page = await consentPage({ 'consent_documents': json(200, [guide]), 'tracking_consents': json(200, []), '/api/desktop/consent': json(200, { ok: true }) });
    await readAndTick(page);
    await page.click('#agreeBtn');
    await waitScreen(page, 's-workspaces');
    const sent = page.backendRequests.find((r) => r.url.endsWith('/api/desktop/consent'));
    assert.equal(JSON.parse(sent.body).guide_version, '0.2-draft');
    assert.equal(await run(page, `localStorage.getItem('corvane_consent_u-1_cdev-1')`), '1');
    await page.context().close();
  });
});

describe('the consent device id', () => {
  test('made once, kept apart from the request device id, and remade while storage cannot be written', async () => {
    const page = await suite.open({ storage: { corvane_device: 'hdr-dev-9' } });
    const first = await run(page, 'getDeviceId()');
    assert.ok(first.length >= 8);
    assert.notEqual(first, 'hdr-dev-9');
    assert.equal(await run(page, 'getDeviceId()'), first);
    assert.equal(await run(page, `localStorage.getItem('corvane_device_id')`), first);
    assert.equal(await run(page, `localStorage.getItem('corvane_device')`), 'hdr-dev-9');
    assert.equal(await run(page, `session = { user: { id: 'u-7' } }; consentKey()`), 'corvane_consent_u-7_' + first);
    await run(page, `localStorage.removeItem('corvane_device_id'); Storage.prototype.setItem = function () { throw new Error('quota'); }`);
    const a = await run(page, 'getDeviceId()');
    const b = await run(page, 'getDeviceId()');
    assert.notEqual(a, b);
    await page.context().close();
  });
});

describe('hostile guide HTML is rendered inert', () => {
  const cases = [
    ['script element', '<p>A</p><script>window.__pwned = "script"</script>', '<p>A</p>'],
    ['event handler and style', '<p onclick="window.__pwned=1" style="position:fixed;inset:0" class="screen on" id="agreeBtn">Text</p>', '<p>Text</p>'],
    ['image with an error handler', '<p>B<img src="x" onerror="window.__pwned = \'img\'"></p>', '<p>B</p>'],
    ['javascript: link', '<a href="javascript:window.__pwned=\'link\'">go</a>', '<a>go</a>'],
    ['javascript: link hidden by white space', '<a href=" java\tscript:window.__pwned=1">go</a>', '<a>go</a>'],
    ['web link', '<a href="https://corvane.test/help" onmouseover="x()">help</a>', '<a href="https://corvane.test/help" target="_blank" rel="noopener noreferrer">help</a>'],
    ['frame', '<iframe srcdoc="<script>parent.__pwned=1</script>"></iframe><p>C</p>', '<p>C</p>'],
    ['form and controls keep their text only', '<form action="https://evil.test"><label>Name <input name="n"></label><button>Send</button></form>', 'Name '],
    ['style element', '<style>body { display: none }</style><p>D</p>', '<p>D</p>'],
    ['svg with onload', '<svg onload="window.__pwned=1"><text>E</text></svg><p>F</p>', '<p>F</p>'],
    ['unknown element unwrapped', '<center><font color="red">G</font></center>', 'G'],
    ['formatting kept', '<h3 title="t">H</h3><ul><li><b>i</b> <em>j</em></li></ul><ol start="3"><li>k</li></ol>', '<h3 title="t">H</h3><ul><li><b>i</b> <em>j</em></li></ul><ol start="3"><li>k</li></ol>'],
    ['comment dropped', '<p>L<!-- <script>x</script> --></p>', '<p>L</p>'],
    ['mXSS through noscript', '<noscript><p title="</noscript><img src=x onerror=window.__pwned=1>"></noscript><p>M</p>',
      '<p title="&lt;/noscript&gt;&lt;img src=x onerror=window.__pwned=1&gt;"></p><p>M</p>'],
  ];

  test('the sanitiser keeps formatting and text, and nothing that runs', async () => {
    const page = await suite.open({});
    for (const [name, input, expected] of cases) {
      const out = await page.evaluate((html) => {
        const box = document.createElement('div');
        box.appendChild(sanitizeHtml(html));
        document.body.appendChild(box);
        return box.innerHTML;
      }, input);
      assert.equal(out, expected, name);
    }
    // What was kept can run nothing later either (no element with a handler or a source).
    await settle(page);
    assert.equal(await run(page, 'window.__pwned'), undefined);
    await page.context().close();
  });

  test('on the consent screen a hostile guide runs nothing and takes no page element over', async () => {
    const content = cases.map((c) => c[1]).join('') + '<p>The end of the guide.</p>';
    const page = await consentPage({
      'consent_documents': json(200, [{ id: 'g', version: '9', content, content_hash: 'h9' }]),
      'tracking_consents': json(200, []),
    });
    await run(page, 'proceedAfterLogin()');
    await page.waitForFunction(() => document.getElementById('policy').textContent.includes('The end of the guide.'));
    await settle(page);
    assert.equal(await run(page, 'window.__pwned'), undefined);
    const found = await run(page, `(() => {
      const box = document.getElementById('policy');
      const all = [...box.querySelectorAll('*')];
      return {
        tags: [...new Set(all.map((e) => e.localName))].sort(),
        attrs: [...new Set(all.flatMap((e) => [...e.attributes].map((a) => a.name)))].sort(),
        agreeIsButton: document.getElementById('agreeBtn').localName,
        screens: document.querySelectorAll('.screen.on').length,
      };
    })()`);
    for (const t of found.tags) assert.ok(!['script', 'img', 'iframe', 'style', 'form', 'input', 'button', 'svg', 'noscript'].includes(t), t);
    for (const a of found.attrs) assert.ok(['href', 'target', 'rel', 'title', 'start'].includes(a), a);
    assert.equal(found.agreeIsButton, 'button');
    assert.equal(found.screens, 1);
    // Clicking the neutralised link does nothing to the page.
    await page.click('#policy a:not([href])');
    await settle(page);
    assert.equal(await run(page, 'window.__pwned'), undefined);
    assert.equal(await screenOn(page), 's-consent');
    await page.context().close();
  });
});

describe('routing against the dev backend', () => {
  let dev;
  before(async () => { dev = await startSeededDevserver(); });
  after(async () => { await dev.stop(); });

  // The dev backend behind the page, with some answers replaced.
  function backend(overrides = {}) {
    const pass = proxyTo(dev.url);
    return async (rec, route) => {
      for (const [frag, answer] of Object.entries(overrides)) if (rec.url.includes(frag)) return answer;
      return pass(rec, route);
    };
  }

  async function signIn(page) {
    await page.fill('#tag', 'demo');
    await page.fill('#pw', DEMO_PASSWORD);
    await page.click('#loginBtn');
    await page.waitForFunction(() => ['s-consent', 's-workspaces'].includes(document.querySelector('.screen.on').id)
      && document.getElementById('loginBtn').disabled === false);
  }

  test('agree once; the next sign-in goes straight to the list; a newer guide asks again; lookups that fail ask too', async () => {
    const storage = { corvane_device_id: 'cdev-e2e' };
    const page = await suite.open({ backend: backend(), storage, bridge: { answers: { save_refresh_token: null, clear_refresh_token: null } } });
    await signIn(page);
    assert.equal(await screenOn(page), 's-consent');
    await page.waitForFunction(() => document.getElementById('policy').textContent.includes('How Corvane Tracker works'));
    await page.evaluate(() => { const b = document.getElementById('policy'); b.scrollTop = b.scrollHeight; });
    await page.check('#ck1');
    await page.check('#ck2');
    await page.click('#agreeBtn');
    await waitScreen(page, 's-workspaces');
    const uid = await run(page, 'session.user.id');
    const key = `corvane_consent_${uid}_cdev-e2e`;
    assert.equal(await run(page, `localStorage.getItem('${key}')`), '1.0');
    const lookup = page.backendRequests.find((r) => r.url.includes('tracking_consents'));
    assert.ok(lookup.url.includes(`user_id=eq.${encodeURIComponent(uid)}&device_id=eq.cdev-e2e&surface=eq.desktop-first-launch&guide_version=eq.1.0&limit=1`), lookup.url);
    await page.context().close();

    // Signed in again on this computer: the agreement is found.
    const again = await suite.open({ backend: backend(), storage });
    await signIn(again);
    await waitScreen(again, 's-workspaces');
    await again.context().close();

    // A newer guide became active: asked again, and the local record goes.
    const newer = { id: 'g-new', version: '2.0', content: '<p>The new guide.</p>', content_hash: 'h2' };
    const asked = await suite.open({ backend: backend({ 'consent_documents': json(200, [newer]) }), storage: Object.assign({ [key]: '1.0' }, storage) });
    await signIn(asked);
    assert.equal(await screenOn(asked), 's-consent');
    assert.equal(await run(asked, `localStorage.getItem('${key}')`), null);
    await asked.waitForFunction(() => document.getElementById('policy').textContent === 'The new guide.');
    await asked.context().close();

    // The guide cannot be fetched during the lookup: an earlier agreement here counts, recorded as "1".
    const noGuide = await suite.open({ backend: backend({ 'consent_documents': json(503, {}) }), storage });
    await signIn(noGuide);
    await waitScreen(noGuide, 's-workspaces');
    assert.equal(await run(noGuide, `localStorage.getItem('${key}')`), '1');
    await noGuide.context().close();

    // The lookup itself fails for a member who did agree: the consent screen, the record removed.
    await dev.fault({ prefix: '/rest/v1/tracking_consents', count: 1, status: 500 });
    const failing = await suite.open({ backend: backend(), storage: Object.assign({ [key]: '1.0' }, storage) });
    await signIn(failing);
    assert.equal(await screenOn(failing), 's-consent');
    assert.equal(await run(failing, `localStorage.getItem('${key}')`), null);
    await failing.context().close();
  });
});
