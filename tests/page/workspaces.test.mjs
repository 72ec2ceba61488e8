// The workspace list (merge, seats, free mode, cache, search, empty state), signed pictures,
// the profile, the workspace clock, and the tracker screen's projects and totals.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run, until, proxyTo, startDevserver, BACKEND, countPixels } from './harness.mjs';
import { settle } from './tracking.mjs';

const DEMO_PASSWORD = 'demo-pass-3390';
const json = (status, body) => ({ status, json: body });
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const screenOn = (page) => run(page, `document.querySelector('.screen.on').id`);
const rowsOf = (page) => page.evaluate(() => [...document.querySelectorAll('#wsList .wsrow')].map((r) => ({
  name: r.querySelector('.meta b').textContent,
  chips: [...r.querySelectorAll('.chip')].map((c) => c.textContent),
  tz: r.querySelector('.wsRowClock').dataset.tz,
  av: r.querySelector('.av').innerHTML,
})));

// Enters each workspace in turn (as enterWs does) and waits until the totals and projects each
// entry starts have settled; `meanwhile` runs before that wait.
async function enter(page, ...entries) {
  const meanwhile = typeof entries.at(-1) === 'function' ? entries.pop() : null;
  await page.evaluate((list) => {
    const wrap = (name) => {
      const inner = window[name];
      return (...a) => { const p = inner(...a); window.__loads.push(p); return p; };
    };
    window.__loads = [];
    if (!window.__wrapped) { window.__wrapped = true; loadTotals = wrap('loadTotals'); loadProjects = wrap('loadProjects'); }
    for (const e of list) enterWs(e);
  }, entries);
  if (meanwhile) await meanwhile();
  await page.evaluate(() => Promise.allSettled(window.__loads));
}

const ws = (id, name, extra = {}) => Object.assign({ id, name, emoji: null, logo_url: null, workspace_code: 'C' + id, timezone: null, week_start_day: 1 }, extra);

// A signed-in page whose backend answers from `routes` (path fragment -> answer or function of the
// request); anything else is refused with 404.
async function listPage(routes, opts = {}) {
  const page = await suite.open({
    storage: opts.storage,
    backend: async (rec) => {
      for (const [frag, answer] of Object.entries(routes)) {
        if (rec.url.includes(frag)) return typeof answer === 'function' ? answer(rec) : answer;
      }
      return opts.fallback || json(404, {});
    },
  });
  await run(page, `session = { access_token: 'acc-1', refresh_token: 'r', expires_at: null, user: { id: 'u-1', email: null } }; show('s-workspaces')`);
  return page;
}
const load = (page) => run(page, 'loadWorkspaces()');

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

describe('the workspace list', () => {
  test('owned and member workspaces merge by id, owned first; names stay text', async () => {
    const page = await listPage({
      '/rest/v1/workspaces?owner_id=eq.u-1': json(200, [ws('a', 'Alpha <img src=x onerror="window.__pwned=1">', { emoji: '🦊', timezone: 'UTC+02:00' }), ws('b', 'Beta')]),
      '/rest/v1/workspace_members?user_id=eq.u-1': json(200, [
        { has_seat: true, workspaces: ws('b', 'Beta again') },
        { has_seat: null, workspaces: ws('c', 'Gamma', { timezone: 'UTC-05:00' }) },
        { has_seat: true, workspaces: null },
        { has_seat: true, workspaces: ws('d', 'Delta') },
      ]),
      '/rest/v1/rpc/is_free_mode': json(200, false),
    });
    await load(page);
    assert.deepEqual(await run(page, 'WS.map((w) => [w.id, w.role, w.seat, w.icon])'),
      [['a', 'owner', true, '🦊'], ['b', 'owner', true, '🗂️'], ['c', 'member', false, '🗂️'], ['d', 'member', true, '🗂️']]);
    const rows = await rowsOf(page);
    assert.deepEqual(rows.map((r) => [r.name, r.chips, r.tz]), [
      ['Alpha <img src=x onerror="window.__pwned=1">', ['Owner'], 'UTC+02:00'],
      ['Beta', ['Owner'], 'UTC'],
      ['Gamma', ['Member'], 'UTC-05:00'],
      ['Delta', ['Member'], 'UTC'],
    ]);
    assert.equal(await run(page, `document.querySelectorAll('#wsList img').length`), 0);
    assert.equal(await run(page, 'window.__pwned'), undefined);
    // The reads: the column list, the member id, no content type.
    const owned = page.backendRequests.find((r) => r.url.includes('/rest/v1/workspaces?'));
    assert.equal(owned.url, BACKEND + '/rest/v1/workspaces?owner_id=eq.u-1&select=id,name,emoji,logo_url,workspace_code,timezone,week_start_day');
    assert.equal(owned.headers.authorization, 'Bearer acc-1');
    assert.equal(owned.headers['content-type'], undefined);
    const cached = JSON.parse(await run(page, `localStorage.getItem('corvane_ws_u-1')`));
    assert.deepEqual(cached.map((w) => w.id), ['a', 'b', 'c', 'd']);

    // A seatless row asks for a seat and stays; a row with a seat opens the workspace.
    await page.click('.wsrow:nth-child(3)');
    assert.equal(await text(page, 'toast'), 'Ask the owner of Gamma to give you a seat first.');
    assert.notEqual(await screenOn(page), 's-tracker');
    await page.click('.wsrow:nth-child(4)');
    assert.equal(await screenOn(page), 's-tracker');
    assert.equal(await text(page, 'tkName'), 'Delta');
    assert.equal(await text(page, 'tkRole'), 'Member');
    await page.context().close();
  });

  const freeModes = [
    ['the JSON value true gives every row a seat', json(200, true), true],
    ['the text "true" changes nothing', json(200, 'true'), false],
    ['false changes nothing', json(200, false), false],
    ['a failing request changes nothing', json(500, true), false],
    ['no answer changes nothing', 'abort', false],
  ];
  for (const [name, answer, seated] of freeModes) {
    test(`free mode: ${name}`, async () => {
      const page = await listPage({
        '/rest/v1/workspaces?': json(200, []),
        '/rest/v1/workspace_members?': json(200, [{ has_seat: false, workspaces: ws('c', 'Gamma') }]),
        '/rest/v1/rpc/is_free_mode': answer,
      });
      await load(page);
      assert.equal(await run(page, 'WS[0].seat'), seated);
      const req = page.backendRequests.find((r) => r.url.endsWith('/rest/v1/rpc/is_free_mode'));
      assert.equal(req.method, 'POST');
      assert.equal(req.body, '{}');
      assert.equal(req.headers['content-type'], 'application/json');
      await page.context().close();
    });
  }

  const cachedList = [{ id: 'k', name: 'Kept Studio', icon: '🧭', logo_url: 'k/logo.png', role: 'owner', seat: true, timezone: null, week_start_day: 1 }];
  const failures = [
    { name: 'one read failing shows and caches the other part', owned: json(500, {}), members: json(200, [{ has_seat: true, workspaces: ws('m', 'Member Co') }]), cache: cachedList, rows: ['Member Co'], cachedAfter: ['m'] },
    { name: 'an unreadable body counts as an empty list', owned: { status: 200, body: 'not json' }, members: json(200, [{ has_seat: true, workspaces: ws('m', 'Member Co') }]), cache: null, rows: ['Member Co'], cachedAfter: ['m'] },
    { name: 'both reads failing show the cache', owned: json(500, {}), members: json(503, {}), cache: cachedList, rows: ['Kept Studio'], cachedAfter: ['k'] },
    { name: 'no network shows the cache', owned: 'abort', members: 'abort', cache: cachedList, rows: ['Kept Studio'], cachedAfter: ['k'] },
    { name: 'both reads failing without a cache show the error line', owned: json(500, {}), members: json(500, {}), cache: null, error: true },
    { name: 'a cached empty list is never used', owned: 'abort', members: 'abort', cache: [], error: true },
  ];
  for (const c of failures) {
    test(c.name, async () => {
      const storage = c.cache ? { 'corvane_ws_u-1': JSON.stringify(c.cache) } : undefined;
      const page = await listPage({ '/rest/v1/workspaces?': c.owned, '/rest/v1/workspace_members?': c.members, 'is_free_mode': json(200, false) }, { storage });
      await load(page);
      if (c.error) {
        assert.equal(await text(page, 'wsList'), 'Couldn\'t load your workspaces. Check your connection and try again.');
        assert.equal(await run(page, `getComputedStyle(document.querySelector('#wsList > div')).paddingTop`), '8px');
      } else {
        assert.deepEqual((await rowsOf(page)).map((r) => r.name), c.rows);
        const cached = JSON.parse(await run(page, `localStorage.getItem('corvane_ws_u-1')`));
        assert.deepEqual(cached.map((w) => w.id), c.cachedAfter);
      }
      // A stored logo path is never signed from the cache path: the emoji shows.
      if (c.rows && c.rows[0] === 'Kept Studio') assert.equal((await rowsOf(page))[0].av, '🧭');
      await page.context().close();
    });
  }

  test('both reads failing keep the search box as it was', async () => {
    const many = Array.from({ length: 6 }, (_, i) => ws('w' + i, 'Team ' + i));
    let fail = false;
    const page = await listPage({
      '/rest/v1/workspaces?': () => (fail ? json(500, {}) : json(200, many)),
      '/rest/v1/workspace_members?': () => (fail ? json(500, {}) : json(200, [])),
      'is_free_mode': json(200, false),
    });
    await load(page);
    assert.equal(await run(page, `document.getElementById('wsSearchWrap').hidden`), false);
    fail = true;
    await load(page);
    assert.equal(await run(page, `document.getElementById('wsSearchWrap').hidden`), false);
    assert.equal((await rowsOf(page)).length, 6);
    await page.context().close();
  });

  test('an empty list shows the empty state and caches an empty array', async () => {
    const page = await listPage({ '/rest/v1/workspaces?': json(200, []), '/rest/v1/workspace_members?': json(200, []), 'is_free_mode': json(200, false) });
    await load(page);
    const host = new URL(await run(page, 'WEB_BASE')).host;
    assert.equal(await run(page, `document.querySelector('#wsList .empty b').textContent`), 'No workspaces yet');
    assert.equal(await run(page, `document.querySelector('#wsList .empty p').textContent`),
      'Create a workspace, or join your team with the code your manager sent you. Then come back here.');
    assert.equal(await run(page, `document.querySelector('#wsList .empty button').textContent`), 'Open ' + host);
    await page.click('#wsList .empty button');
    assert.deepEqual(await run(page, 'window.__bridge.opened'), [(await run(page, 'WEB_BASE')) + '/workspaces']);
    assert.equal(await run(page, `localStorage.getItem('corvane_ws_u-1')`), '[]');
    await page.context().close();
  });

  test('the search box shows from six workspaces and filters by name, ignoring case', async () => {
    const names = ['Northwind', 'Acme', 'Harbor', 'NORTH Star', 'Delta', 'Echo'];
    let count = 5;
    const page = await listPage({
      '/rest/v1/workspaces?': () => json(200, names.slice(0, count).map((n, i) => ws('w' + i, n))),
      '/rest/v1/workspace_members?': json(200, []),
      'is_free_mode': json(200, false),
    });
    await load(page);
    assert.equal(await run(page, `document.getElementById('wsSearchWrap').hidden`), true);
    count = 6;
    await load(page);
    assert.equal(await run(page, `document.getElementById('wsSearchWrap').hidden`), false);
    await page.fill('#wsSearch', 'nOrTh');
    assert.deepEqual((await rowsOf(page)).map((r) => r.name), ['Northwind', 'NORTH Star']);
    await page.fill('#wsSearch', 'zzz');
    assert.deepEqual(await rowsOf(page), []);
    await page.fill('#wsSearch', '');
    assert.equal((await rowsOf(page)).length, 6);
    await page.context().close();
  });

  test('screen readers: the list is named, and each card reads as sentences that follow its clock', async () => {
    const page = await suite.open({ pausedAt: Date.parse('2026-03-01T23:50:30Z') });
    await run(page, `session = { access_token: 'a', user: { id: 'u-1' } }; show('s-workspaces');
      WS = [{ id: 'a', name: 'Demo Studio', icon: '🎨', role: 'owner', seat: true, timezone: 'UTC+02:00' },
            { id: 'b', name: 'Northwind <Labs>', icon: '🧪', role: 'member', seat: true, timezone: null }];
      running = true; trackWs = WS[0]; renderWs()`);
    const names = () => page.evaluate(() => [...document.querySelectorAll('#wsList .wsrow')].map((r) => r.getAttribute('aria-label')));
    assert.equal(await page.getByRole('region', { name: 'Your workspaces', exact: true }).count(), 1);
    const cards = ['Demo Studio. Owner, tracking now. Local time 01:50.', 'Northwind <Labs>. Member. Local time 23:50.'];
    for (const name of cards) assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
    await page.clock.runFor(60000);
    await run(page, 'tickClocks()');
    assert.deepEqual(await names(), ['Demo Studio. Owner, tracking now. Local time 01:51.', 'Northwind <Labs>. Member. Local time 23:51.']);
    await page.context().close();
  });

  test('logos: storage paths are signed, web addresses used as they are, broken pictures fall back to the emoji', async () => {
    const page = await listPage({
      '/rest/v1/workspaces?': json(200, [
        ws('a', 'Signed', { emoji: '🅰', logo_url: '/workspace-logos/a/logo.png' }),
        ws('b', 'Web', { emoji: '🅱', logo_url: 'HTTPS://cdn.example.test/b.png' }),
        ws('c', 'Escaping', { emoji: '🅲', logo_url: 'c/../../../rest/v1/rpc/x' }),
        ws('d', 'Refused', { emoji: '🅳', logo_url: 'd/logo.png' }),
      ]),
      '/rest/v1/workspace_members?': json(200, []),
      'is_free_mode': json(200, false),
      '/storage/v1/object/sign/workspace-logos/a/logo.png': json(200, { signedURL: '/object/sign/workspace-logos/a/logo.png?token=t1' }),
      '/storage/v1/object/sign/': json(400, {}),
      'cdn.example.test': 'abort',
      '/storage/v1/object/sign/workspace-logos/a/logo.png?token=t1': 'abort',
    });
    await load(page);
    await page.waitForFunction(() => WS[0].logo_resolved);
    await until(() => page.backendRequests.filter((r) => r.method === 'POST' && r.url.includes('/storage/v1/object/sign/')).length >= 2);
    const signs = page.backendRequests.filter((r) => r.url.includes('/storage/v1/object/sign/'));
    const signed = signs.filter((r) => r.method === 'POST').map((r) => r.url.slice(BACKEND.length));
    assert.deepEqual(signed.sort(), ['/storage/v1/object/sign/workspace-logos/a/logo.png', '/storage/v1/object/sign/workspace-logos/d/logo.png']);
    assert.deepEqual(JSON.parse(signs.find((r) => r.method === 'POST').body), { expiresIn: 3600 });
    assert.equal(await run(page, 'WS[0].logo_resolved'), BACKEND + '/storage/v1/object/sign/workspace-logos/a/logo.png?token=t1');
    assert.equal(await run(page, 'WS[2].logo_resolved'), undefined);
    // Both pictures fail to load here: each box falls back to its emoji.
    await page.waitForFunction(() => document.querySelectorAll('#wsList img').length === 0);
    assert.deepEqual((await rowsOf(page)).map((r) => r.av), ['🅰', '🅱', '🅲', '🅳']);
    assert.ok(!JSON.parse(await run(page, `localStorage.getItem('corvane_ws_u-1')`)).some((w) => 'logo_resolved' in w));
    await page.context().close();
  });
});

describe('signed addresses', () => {
  test('normalising stored paths', async () => {
    const page = await suite.open({});
    const cases = [
      ['avatars', 'avatars/u1/p.png', 'u1/p.png'],
      ['avatars', '/avatars/u1/p.png', 'u1/p.png'],
      ['avatars', '//u1/p.png', 'u1/p.png'],
      ['avatars', 'avatars/avatars/p.png', 'avatars/p.png'],
      ['avatars', 'avatarsX/p.png', 'avatarsX/p.png'],
      ['avatars', null, ''],
    ];
    for (const [bucket, value, expected] of cases) {
      assert.equal(await page.evaluate(([b, v]) => normStoragePath(b, v), [bucket, value]), expected, String(value));
    }
    assert.equal(await run(page, `session = null; signStorageUrl('avatars', 'u1/p.png')`), null);
    assert.equal(await run(page, `resolveImageUrl('avatars', '')`), null);
    assert.equal(await run(page, `resolveImageUrl('avatars', 'Http://x.test/p.png')`), 'Http://x.test/p.png');
    assert.equal(page.backendRequests.length, 0);
    await page.context().close();
  });
});

describe('the profile', () => {
  test('display name and initials', async () => {
    const page = await suite.open({});
    const cases = [
      [{ name: 'Ada', family: 'Lovelace', tag: 'ada' }, 'Ada Lovelace', 'AL'],
      [{ name: 'ada', family: '', tag: 'ada' }, 'ada', 'AD'],
      [{ name: ' ', family: 'Lovelace' }, 'Lovelace', 'L'],
      [{ name: '', family: '', tag: '@ada' }, '@ada', '?'],
      [{}, 'user', '?'],
      [{ name: 'élodie', family: 'ßeta' }, 'élodie ßeta', 'ÉSS'],
      [{ name: '𝒜da' }, '𝒜da', '𝒜D'],
    ];
    for (const [p, name, ini] of cases) {
      assert.deepEqual(await page.evaluate((x) => [displayName(x), initials(x)], p), [name, ini], JSON.stringify(p));
    }
    await page.context().close();
  });

  test('the greeting, the avatars and the menu head; a signed photo that fails shows initials on the colour', async () => {
    const page = await listPage({
      '/rest/v1/profiles?id=eq.u-1': json(200, [{ tag: '@@ada', name: '  Ada', family: 'Lovelace', color: '#123456', photo_url: 'avatars/u-1/p.png' }]),
      '/storage/v1/object/sign/avatars/u-1/p.png': (rec) => (rec.method === 'POST' ? json(200, { signedURL: '/object/sign/avatars/u-1/p.png?token=z' }) : 'abort'),
    });
    await run(page, 'loadMe()');
    assert.equal(await text(page, 'hello'), 'Hi Ada');
    assert.equal(await run(page, `document.querySelector('#menuMe .mm-name').textContent`), 'Ada Lovelace');
    assert.equal(await run(page, `document.querySelector('#menuMe .mm-tag').textContent`), '@ada');
    const req = page.backendRequests.find((r) => r.url.includes('/rest/v1/profiles'));
    assert.equal(req.url, BACKEND + '/rest/v1/profiles?id=eq.u-1&select=tag,name,family,color,photo_url&limit=1');
    await page.waitForFunction(() => me.photo_resolved);
    // The signed picture cannot load here, so both boxes show the initials on the profile colour.
    await page.waitForFunction(() => !document.querySelector('#meAv img') && document.getElementById('meAv').textContent === 'AL');
    assert.equal(await run(page, `document.getElementById('meAv').className`), 'av sm');
    assert.equal(await run(page, `getComputedStyle(document.getElementById('meAv')).backgroundColor`), 'rgb(18, 52, 86)');
    await page.context().close();
  });

  test('a profile that cannot be read leaves the placeholders', async () => {
    for (const answer of [json(500, {}), json(200, []), { status: 200, body: 'nope' }, 'abort']) {
      const page = await listPage({ '/rest/v1/profiles?': answer });
      await run(page, 'loadMe()');
      assert.equal(await text(page, 'hello'), 'Welcome');
      assert.equal(await text(page, 'meAv'), '?');
      assert.equal(await run(page, 'me'), null);
      await page.context().close();
    }
  });
});

describe('the workspace clock', () => {
  test('offsets read from the time-zone text', async () => {
    const page = await suite.open({});
    const cases = [
      ['UTC+5:30', 330], ['utc -3:30', -210], ['UTC-0:30', -30], ['UTC+0530', 330], ['UTC+14', 840],
      ['(UTC+03:00) Moscow', 180], ['UTC', 0], ['GMT+2', 0], ['Europe/Berlin', 0], ['', 0], [null, 0],
      ['UTC+530', 3180], ['UTC-12', -720], ['Asia (UTC+09:00) and UTC+01:00', 540],
    ];
    for (const [tz, minutes] of cases) {
      assert.equal(await page.evaluate((t) => wsOffsetMinutes(t), tz), minutes, String(tz));
    }
    await page.context().close();
  });

  test('the clocks show the shifted time on a 24-hour clock and follow the ticks', async () => {
    const page = await suite.open({ pausedAt: Date.parse('2026-03-01T23:50:30Z') });
    const at = (tz) => page.evaluate((t) => wsClockStr(t), tz);
    assert.equal(await at('UTC+5:30'), '05:20');
    assert.equal(await at('UTC-3:30'), '20:20');
    assert.equal(await at(null), '23:50');
    assert.deepEqual(await page.evaluate(() => wsParts(Date.parse('2026-03-01T23:50:30Z'), 'UTC+14')),
      { year: 2026, month: 3, day: 2, hours: 13, minutes: 50, weekday: 1 });
    assert.equal(await run(page, 'pad2(7) + pad2(12) + pad2(123)'), '0712123');

    await run(page, `WS = [{ id: 'a', name: 'A', icon: 'x', role: 'owner', seat: true, timezone: 'UTC+01:00' }, { id: 'b', name: 'B', icon: 'y', role: 'member', seat: true, timezone: null }];
      renderWs(); cur = WS[0]; tickClocks();`);
    const clocks = () => page.evaluate(() => [document.getElementById('wsclock').textContent, ...[...document.querySelectorAll('.wsRowClock')].map((e) => e.textContent)]);
    assert.deepEqual(await clocks(), ['00:50', '00:50', '23:50']);
    await page.clock.runFor(60000);
    await run(page, 'tickClocks()');
    assert.deepEqual(await clocks(), ['00:51', '00:51', '23:51']);
    await page.context().close();
  });

  test('the header shows the local time of each workspace entered, before the clock ticks again', async () => {
    const page = await suite.open({ pausedAt: Date.parse('2026-03-01T23:50:30Z'), backend: () => json(200, []) });
    await run(page, `session = { access_token: 'acc-1', user: { id: 'u-1' } }`);
    const cases = [['UTC+01:00', '00:50'], ['UTC-3:30', '20:20'], [null, '23:50'], ['UTC+5:30', '05:20']];
    for (const [i, [tz, shown]] of cases.entries()) {
      await enter(page, { id: 'w' + i, name: 'W' + i, icon: 'x', role: 'member', seat: true, timezone: tz });
      assert.equal(await text(page, 'wsclock'), shown, String(tz));
    }
    await page.context().close();
  });
});

describe('the tracker screen', () => {
  const P1 = { id: 'p1', name: 'Alpha project', client: 'Acme', color: '#FF0000' };
  const P2 = { id: 'p2', name: 'Beta project', client: '', color: null };
  const entry = { id: 'w1', name: 'Studio', icon: '🎨', logo_url: null, role: 'owner', seat: true, timezone: 'UTC+02:00', week_start_day: 1 };

  const totals = [
    ['a list of one row', json(200, [{ today_minutes: 125, week_minutes: 1440, month_minutes: 59.9 }]), ['2h 5m', '24h 0m', '0h 59m']],
    ['one row', json(200, { today_minutes: 0, week_minutes: '61', month_minutes: 'n/a' }), ['0h 0m', '1h 1m', '0h 0m']],
    ['an error status', json(500, {}), ['…', '…', '…']],
    ['an empty answer', json(200, []), ['…', '…', '…']],
    ['no network', 'abort', ['…', '…', '…']],
  ];
  // One page for the totals cases: each enters the workspace again (the tiles start over at "…")
  // with its own answer in place.
  let totalsPage;
  let totalsAnswer;
  after(async () => { if (totalsPage) await totalsPage.context().close(); });
  for (const [name, answer, tiles] of totals) {
    test(`totals: ${name}`, async () => {
      if (!totalsPage) {
        totalsPage = await listPage({ '/rest/v1/rpc/my_workspace_totals': () => totalsAnswer, '/rest/v1/projects?': json(200, []) });
      }
      const page = totalsPage;
      totalsAnswer = answer;
      page.backendRequests.length = 0;
      await enter(page, entry);
      const shown = await page.evaluate(() => ['tToday', 'tWeek', 'tMonth'].map((i) => document.getElementById(i).textContent));
      assert.deepEqual(shown, tiles);
      const req = page.backendRequests.find((r) => r.url.endsWith('/rest/v1/rpc/my_workspace_totals'));
      assert.deepEqual(JSON.parse(req.body), { p_workspace: 'w1' });
    });
  }

  test('hours and minutes', async () => {
    const page = await suite.open({});
    for (const [m, out] of [[0, '0h 0m'], [125, '2h 5m'], [1440, '24h 0m'], [59, '0h 59m'], [61, '1h 1m']]) {
      assert.equal(await page.evaluate((x) => hmMin(x), m), out);
    }
    assert.equal(await run(page, `cur = null; loadTotals().then(() => [tToday.textContent, tWeek.textContent, tMonth.textContent].join('|'))`), '0h 0m|0h 0m|0h 0m');
    assert.equal(page.backendRequests.length, 0);
    await page.context().close();
  });

  test('entering a workspace fills the screen; a stored focus shows when it is not the tracked one', async () => {
    const page = await listPage({ '/rest/v1/projects?': json(200, []), 'my_workspace_totals': json(200, []) }, { storage: { corvane_focus_w1: 'Writing the report' } });
    await run(page, `enterWs(${JSON.stringify(entry)})`);
    assert.equal(await screenOn(page), 's-tracker');
    assert.equal(await text(page, 'tkName'), 'Studio');
    assert.equal(await text(page, 'tkRole'), 'Owner');
    assert.equal(await text(page, 'tkAv'), '🎨');
    assert.equal(await run(page, `document.getElementById('focusIn').value`), 'Writing the report');
    assert.equal(await text(page, 'elapsed'), '00:00:00');
    assert.equal(await text(page, 'tkState'), 'Ready');
    assert.equal(await run(page, 'cur.id'), 'w1');
    await page.context().close();
  });

  async function projectsPage(answer, storage) {
    const page = await listPage({ '/rest/v1/projects?': answer, 'my_workspace_totals': json(200, []) }, { storage });
    await enter(page, entry);
    return page;
  }
  const picker = (page) => page.evaluate(() => ({
    hidden: document.getElementById('projBox').hidden,
    set: document.getElementById('projBox').classList.contains('set'),
    name: document.getElementById('projName').textContent,
    client: document.getElementById('projClient').textContent,
    dotNone: document.getElementById('projDot').classList.contains('none'),
    options: [...document.querySelectorAll('#projMenu .pj-it')].map((o) => [o.dataset.id, o.querySelector('.pj-name').textContent, o.classList.contains('on'), !!o.querySelector('.pj-ok')]),
  }));

  test('projects: the request, the picker and the stored choice', async () => {
    const page = await projectsPage(json(200, [P1, P2]), { corvane_proj_w1: 'p2' });
    const req = page.backendRequests.find((r) => r.url.includes('/rest/v1/projects?'));
    assert.equal(req.url, BACKEND + '/rest/v1/projects?select=id,name,client,color&archived=eq.false&workspace_id=eq.w1&order=name.asc');
    let p = await picker(page);
    assert.equal(p.hidden, false);
    assert.equal(p.set, true);
    assert.equal(p.name, 'Beta project');
    assert.equal(p.client, '');
    assert.deepEqual(p.options, [['', 'No project', false, false], ['p1', 'Alpha project', false, false], ['p2', 'Beta project', true, true]]);
    assert.equal(await run(page, `document.querySelector('#projMenu .pj-head').textContent`), 'Project');
    assert.equal(await run(page, `localStorage.getItem('corvane_projects_w1')`), JSON.stringify([P1, P2]));

    // Choosing through the menu while nothing is tracked only stores the choice.
    await page.click('#projBtn');
    await page.click('#projMenu .pj-it[data-id="p1"]');
    assert.equal(await run(page, `localStorage.getItem('corvane_proj_w1')`), 'p1');
    assert.equal(await run(page, `document.getElementById('projMenu').hidden`), true);
    p = await picker(page);
    assert.equal(p.name, 'Alpha project');
    assert.equal(p.client, 'Acme');
    assert.equal(await run(page, `document.getElementById('projDot').style.backgroundColor`), 'rgb(255, 0, 0)');
    assert.equal(await run(page, 'project'), null);
    await run(page, `pickProject('')`);
    assert.equal(await run(page, `localStorage.getItem('corvane_proj_w1')`), '');
    p = await picker(page);
    assert.equal(p.name, 'No project');
    assert.equal(p.dotNone, true);
    assert.equal(p.set, false);
    await page.context().close();
  });

  test('projects: a stored choice that names no project shows "No project"; none at all hides the picker', async () => {
    const page = await projectsPage(json(200, [P1]), { corvane_proj_w1: 'gone' });
    const p = await picker(page);
    assert.equal(p.name, 'No project');
    assert.deepEqual(p.options.map((o) => o[2]), [true, false]);
    await page.context().close();
    const none = await projectsPage(json(200, []));
    assert.equal((await picker(none)).hidden, true);
    await none.context().close();
  });

  for (const [name, answer] of [['an error status', json(500, {})], ['no network', 'abort'], ['a body that is not JSON', { status: 200, body: '<html>' }]]) {
    test(`projects: ${name} falls back to the workspace's cached list`, async () => {
      const page = await projectsPage(answer, { corvane_projects_w1: JSON.stringify([P2]) });
      const p = await picker(page);
      assert.equal(p.hidden, false);
      assert.deepEqual(p.options.map((o) => o[1]), ['No project', 'Beta project']);
      await page.context().close();
    });
  }

  test('projects: an answer for a workspace left behind changes nothing', async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    const page = await listPage({
      '/rest/v1/projects?select=id,name,client,color&archived=eq.false&workspace_id=eq.w1': async () => { await held; return json(200, [P1]); },
      '/rest/v1/projects?': json(200, []),
      'my_workspace_totals': json(200, []),
    });
    await enter(page, entry, Object.assign({}, entry, { id: 'w2', name: 'Other' }), async () => {
      await until(() => page.backendRequests.some((r) => r.url.includes('workspace_id=eq.w1')));
      release();
    });
    assert.equal(await run(page, 'PROJECTS.length'), 0);
    assert.equal((await picker(page)).hidden, true);
    assert.equal(await run(page, `localStorage.getItem('corvane_projects_w1')`), null);
    await page.context().close();
  });

  test('the project menu opens and closes: button, outside press, Escape', async () => {
    const page = await projectsPage(json(200, [P1, P2]));
    const state = () => page.evaluate(() => [document.getElementById('projMenu').hidden, document.getElementById('projBtn').getAttribute('aria-expanded')]);
    await page.click('#projBtn');
    await page.clock.runFor(0);   // the outside press counts from the next turn on
    assert.deepEqual(await state(), [false, 'true']);
    await page.mouse.click(5, 590);
    assert.deepEqual(await state(), [true, 'false']);
    await page.click('#projBtn');
    await page.clock.runFor(0);
    // A press inside the picker keeps it open.
    await page.dispatchEvent('#projMenu .pj-head', 'pointerdown');
    assert.deepEqual(await state(), [false, 'true']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await state(), [true, 'false']);
    await page.click('#projBtn');
    await page.click('#projBtn');
    assert.deepEqual(await state(), [true, 'false']);
    await page.context().close();
  });

  test('the project picker from the keyboard: arrows between projects, the focus back on the picker after a choice or Escape', async () => {
    const P3 = { id: 'p3', name: 'Gamma project', client: '', color: null };
    const page = await projectsPage(json(200, [P1, P2, P3]), { corvane_proj_w1: 'p2' });
    const focusedOption = () => run(page, `document.activeElement.id || document.activeElement.dataset.id`);
    const menuOpen = () => run(page, `!document.getElementById('projMenu').hidden`);
    // Opening puts the focus on the chosen project; the arrows, Home and End move it and stop
    // at the ends.
    await page.focus('#projBtn');
    await page.keyboard.press('Enter');
    assert.equal(await menuOpen(), true);
    assert.equal(await focusedOption(), 'p2');
    const seen = [];
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowUp', 'Home', 'ArrowUp', 'End']) {
      await page.keyboard.press(key);
      seen.push(await focusedOption());
    }
    assert.deepEqual(seen, ['p3', 'p3', 'p2', '', '', 'p3']);
    // Enter chooses; the menu closes and the picker keeps the focus.
    await page.keyboard.press('Enter');
    assert.equal(await run(page, `localStorage.getItem('corvane_proj_w1')`), 'p3');
    assert.equal(await menuOpen(), false);
    assert.equal(await focusedOption(), 'projBtn');
    // The arrow on the closed picker opens it; Escape closes it with the focus on the picker.
    await page.keyboard.press('ArrowDown');
    assert.equal(await menuOpen(), true);
    assert.equal(await focusedOption(), 'p3');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Escape');
    assert.equal(await menuOpen(), false);
    assert.equal(await focusedOption(), 'projBtn');
    assert.equal(await run(page, `localStorage.getItem('corvane_proj_w1')`), 'p3', 'Escape chooses nothing');
    // Tab leaves the open list for Start and closes it; a click on a project leaves the focus on
    // the picker too.
    await page.keyboard.press('Space');
    assert.equal(await menuOpen(), true);
    await page.keyboard.press('Tab');
    assert.equal(await focusedOption(), 'startBtn');
    assert.equal(await menuOpen(), false);
    await page.click('#projBtn');
    await page.click('#projMenu .pj-it[data-id="p1"]');
    assert.equal(await focusedOption(), 'projBtn');
    await page.context().close();
  });

  test('Start keeps its place when the project picker appears once the projects have loaded', async () => {
    // [what the workspace's cached list says, the answer, the picker shown at the end]
    const cases = [
      ['nothing cached yet', undefined, [P1, P2], true],
      ['projects cached', JSON.stringify([P1]), [P1, P2], true],
      ['no projects cached', '[]', [], false],
    ];
    for (const [name, cached, rows, shown] of cases) {
      let release;
      const held = new Promise((r) => { release = r; });
      const page = await listPage({ '/rest/v1/projects?': async () => { await held; return json(200, rows); }, 'my_workspace_totals': json(200, []) },
        { storage: cached === undefined ? {} : { corvane_projects_w1: cached } });
      const startTop = () => run(page, `document.getElementById('startBtn').getBoundingClientRect().top`);
      await enter(page, entry, async () => {
        await until(() => page.backendRequests.some((r) => r.url.includes('/rest/v1/projects?')));
        const before = await startTop();
        // While the projects load the picker is neither seen nor reached by Tab.
        assert.equal(await run(page, `document.getElementById('projBtn').checkVisibility({ visibilityProperty: true })`), false, name);
        release();
        page.before = before;
      });
      assert.equal(await run(page, `!document.getElementById('projBox').hidden`), shown, name);
      assert.equal(await startTop(), page.before, name);
      await page.context().close();
    }
  });

  test('choosing a project while this workspace is tracked moves the session and the open block to it', async () => {
    const page = await projectsPage(json(200, [P1, P2]));
    await run(page, `
      window.__log = [];
      savePendingSessions = () => window.__log.push('save');
      syncSessions = () => { window.__log.push('syncSessions'); return Promise.resolve(); };
      pushLiveBlock = () => { window.__log.push('pushLiveBlock'); return Promise.resolve(); };
      running = true; trackWs = cur; project = null;
      currentBlock = { project_id: null, minutes: [] };
      sessionRow = { id: 's1', project_id: null, dirty: false };
      pickProject('p1');`);
    assert.equal(await run(page, 'project'), 'p1');
    assert.equal(await run(page, 'currentBlock.project_id'), 'p1');
    assert.deepEqual(await run(page, 'sessionRow'), { id: 's1', project_id: 'p1', dirty: true });
    assert.deepEqual(await run(page, 'window.__log'), ['save', 'syncSessions', 'pushLiveBlock']);
    assert.equal(await text(page, 'toast'), 'Now on Alpha project');
    assert.equal(await run(page, `localStorage.getItem('corvane_proj_w1')`), 'p1');
    assert.equal((await picker(page)).name, 'Alpha project');
    await run(page, `pickProject('')`);
    assert.equal(await run(page, 'project'), null);
    assert.equal(await text(page, 'toast'), 'No project');
    await run(page, `running = false; trackWs = null; currentBlock = null; sessionRow = null;`);
    await page.context().close();
  });

  test('choosing a project while another workspace is tracked changes only the stored choice here', async () => {
    const page = await projectsPage(json(200, [P1, P2]));
    await run(page, `
      window.__log = [];
      syncSessions = () => { window.__log.push('syncSessions'); return Promise.resolve(); };
      pushLiveBlock = () => { window.__log.push('pushLiveBlock'); return Promise.resolve(); };
      running = true; trackWs = { id: 'elsewhere', name: 'Elsewhere' }; project = 'p-old';
      sessionRow = { id: 's1', project_id: 'p-old', dirty: false };
      pickProject('p2');`);
    assert.equal(await run(page, 'project'), 'p-old');
    assert.deepEqual(await run(page, 'sessionRow'), { id: 's1', project_id: 'p-old', dirty: false });
    assert.deepEqual(await run(page, 'window.__log'), []);
    assert.equal(await run(page, `localStorage.getItem('corvane_proj_w1')`), 'p2');
    assert.equal((await picker(page)).name, 'Beta project');
    await run(page, `running = false; trackWs = null; sessionRow = null;`);
    await page.context().close();
  });
});

describe('against the dev backend', () => {
  let dev;
  before(async () => {
    dev = await startDevserver(['--seed', '--quiet', '--demo-password', DEMO_PASSWORD]);
    if (!dev) throw new Error('dev backend missing: build the target corvane-devserver');
  });
  after(async () => { await dev.stop(); });

  test('the demo member agrees and sees the list; a seat toast; projects and totals of a workspace; free mode', async () => {
    const page = await suite.open({ backend: proxyTo(dev.url), bridge: { answers: { save_refresh_token: null } } });
    await page.fill('#tag', 'demo');
    await page.fill('#pw', DEMO_PASSWORD);
    await page.click('#loginBtn');
    await page.waitForFunction(() => document.getElementById('policy').textContent.includes('How Corvane Tracker works'));
    await page.evaluate(() => { const b = document.getElementById('policy'); b.scrollTop = b.scrollHeight; });
    await page.check('#ck1');
    await page.check('#ck2');
    await page.click('#agreeBtn');
    await page.waitForFunction(() => document.querySelectorAll('#wsList .wsrow').length === 3);
    const rows = await rowsOf(page);
    assert.deepEqual(rows.map((r) => [r.name, r.chips, r.tz]), [
      ['Demo Studio', ['Owner'], 'UTC+02:00'],
      ['Northwind Labs', ['Member'], '(UTC-05:00) Eastern Time'],
      ['Harbor Collective', ['Member'], 'UTC+05:30'],
    ]);
    await page.waitForFunction(() => document.getElementById('hello').textContent === 'Hi Dana');
    assert.equal(await text(page, 'meAv'), 'DD');

    await page.click('.wsrow:nth-child(3)');
    assert.equal(await text(page, 'toast'), 'Ask the owner of Harbor Collective to give you a seat first.');

    await page.click('.wsrow:nth-child(1)');
    assert.equal(await screenOn(page), 's-tracker');
    // The picker keeps its place while the projects load: wait for the projects themselves.
    await page.waitForFunction(() => document.querySelectorAll('#projMenu .pj-it').length > 0);
    assert.equal(await run(page, `document.getElementById('projBox').classList.contains('wait')`), false);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#projMenu .pj-it .pj-name')].map((e) => e.textContent)),
      ['No project', 'Internal tools', 'Website redesign']);
    await page.waitForFunction(() => document.getElementById('tToday').textContent !== '…');
    assert.match(await text(page, 'tToday'), /^\d+h \d+m$/);

    // Free mode gives the seatless workspace a seat at the next load.
    await fetch(dev.url + '/__test/free-mode', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"on":true}' });
    await run(page, `leaveTracker(); loadWorkspaces()`);
    assert.equal(await run(page, `WS.find((w) => w.name === 'Harbor Collective').seat`), true);
    await page.context().close();
  });
});

describe('names written right to left', () => {
  // Too long for any of their boxes; and a Hebrew name that starts with digits (a right-to-left
  // name all the same: its first letters are Hebrew).
  const ARABIC_WS = 'استوديو الشرق الأوسط للتصميم والتطوير الرقمي والإبداع';
  const ARABIC_PROJECT = 'مشروع إعادة تصميم الموقع الإلكتروني للعميل الكبير جدا';
  const HEBREW = '2024 סטודיו';

  // How the element's name is drawn: whether it overflows what shows of it (its box, cut by the
  // boxes around it), whether its first word shows, whether the part cut off is its last word's
  // side (the left, right to left), and whether the words after the first one stand to its
  // left, as right to left they do.
  const drawnName = (page, selector) => page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const text = el.textContent;
    // The name's text nodes (a run of the other direction stands in an element of its own),
    // each with the offset of its first character in the name.
    const nodes = [];
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(), at = 0; n; at += n.nodeValue.length, n = walk.nextNode()) nodes.push([n, at]);
    const point = (i) => { const [n, at] = nodes.find(([x, a]) => i <= a + x.nodeValue.length); return [n, i - at]; };
    let box = el.getBoundingClientRect().toJSON();
    for (let x = el.parentElement; x; x = x.parentElement) {
      if (getComputedStyle(x).overflowX === 'visible') continue;
      const r = x.getBoundingClientRect();
      box = { left: Math.max(box.left, r.left), right: Math.min(box.right, r.right) };
    }
    const word = (from, to) => { const r = document.createRange(); r.setStart(...point(from)); r.setEnd(...point(to)); return r.getBoundingClientRect(); };
    const firstEnd = text.indexOf(' ');
    const first = word(0, firstEnd);
    const rest = word(firstEnd + 1, text.length);
    const all = word(0, text.length);
    return {
      overflows: all.left < box.left - 0.5 || all.right > box.right + 0.5,
      firstShows: first.left >= box.left - 0.5 && first.right <= box.right + 0.5,
      cutAtLeft: rest.left < box.left,
      restLeftOfFirst: rest.right <= first.left + 0.5,
    };
  }, selector);

  test('each name keeps its first word and its order, and is cut at its own end: list, header, picker, now-tracking bar', async () => {
    const page = await listPage({ '/rest/v1/projects?': json(200, []), 'my_workspace_totals': json(200, []) });
    const list = [
      { id: 'ar', name: ARABIC_WS, icon: '🎨', role: 'owner', seat: true, timezone: null },
      { id: 'he', name: HEBREW, icon: '🧪', role: 'member', seat: true, timezone: null },
    ];
    const projects = [{ id: 'p-ar', name: ARABIC_PROJECT, client: null, color: '#4F7CFF' }, { id: 'p-he', name: HEBREW, client: null, color: null }];
    const check = async (where, selector, long) => {
      const d = await drawnName(page, selector);
      const label = `${where} (${selector})`;
      assert.equal(d.overflows, long, label + ': overflows');
      assert.ok(d.firstShows, label + ': the first word is cut off');
      assert.ok(d.restLeftOfFirst, label + ': the words stand in the wrong order');
      if (long) assert.ok(d.cutAtLeft, label + ': cut at the wrong end');
    };
    // The list, with the now-tracking bar of each workspace in turn.
    await run(page, `WS = ${JSON.stringify(list)}; renderWs(); running = true; secs = 5`);
    await check('list', '#wsList .wsrow:nth-child(1) .ws-name', true);
    await check('list', '#wsList .wsrow:nth-child(2) .ws-name', false);
    for (const [i, long] of [[0, true], [1, false]]) {
      await run(page, `trackWs = WS[${i}]; paintNowBar()`);
      await check('now-tracking bar', '#nowName', long);
    }
    await run(page, 'running = false; trackWs = null; paintNowBar()');
    // The header and the picker, with each project chosen and the menu open.
    for (const [i, long] of [[0, true], [1, false]]) {
      await enter(page, list[i]);
      await check('header', '#tkName', long);
    }
    for (const [id, long] of [['p-ar', true], ['p-he', false]]) {
      await run(page, `PROJECTS = ${JSON.stringify(projects)}; localStorage.setItem(projKey(cur.id), '${id}'); paintProjects(); openProjMenu()`);
      await check('picker', '#projName', long);
      await check('project menu', `#projMenu .pj-it[data-id="${id}"] .pj-name`, long);
    }
    await page.context().close();
  });
});

describe('numbers in names written right to left', () => {
  // "סטודיו 2026": right to left, the number stands at the name's end, the left. A box that
  // cuts the name inside the number must drop all of it, never show "…026".
  const NAME = 'סטודיו 2026';
  // Narrows the element so that its edge falls inside the number, and answers the part of the
  // number's place that shows.
  const narrow = (page, selector) => page.evaluate(([sel, name]) => {
    const el = document.querySelector(sel);
    const rangeOf = (from, to) => {
      const nodes = [];
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(), at = 0; n; at += n.nodeValue.length, n = walk.nextNode()) nodes.push([n, at]);
      const point = (i) => { const [n, at] = nodes.find(([x, a]) => i <= a + x.nodeValue.length); return [n, i - at]; };
      const r = document.createRange();
      r.setStart(...point(from));
      r.setEnd(...point(to));
      return r.getBoundingClientRect();
    };
    const digits = () => rangeOf(name.indexOf('2026'), name.length);
    const whole = rangeOf(0, name.length).width;
    el.style.flex = 'none';
    el.style.width = Math.round(whole - digits().width / 4) + 'px';
    const box = el.getBoundingClientRect();
    const d = digits();
    const left = Math.max(box.left, d.left);
    const right = Math.min(box.right, d.right);
    return { x: Math.ceil(left), y: Math.ceil(box.top), width: Math.floor(right - left), height: Math.floor(box.height), overflow: el.scrollWidth > el.clientWidth };
  }, [selector, NAME]);
  const inked = async (page, selector, clip) => {
    const a = await page.screenshot({ clip });
    await page.$eval(selector, (e) => { e.style.color = 'transparent'; });
    const b = await page.screenshot({ clip });
    await page.$eval(selector, (e) => { e.style.color = ''; });
    return countPixels(page, [a, b], (x, y) => { let n = 0; for (let i = 0; i < x.length; i += 4) if (Math.abs(x[i] - y[i]) + Math.abs(x[i + 1] - y[i + 1]) + Math.abs(x[i + 2] - y[i + 2]) > 60) n++; return n; });
  };

  test('a cut drops the whole number: list, header, now-tracking bar, picker, project menu', async () => {
    const page = await listPage({ '/rest/v1/projects?': json(200, []), 'my_workspace_totals': json(200, []) });
    const entry = { id: 'he', name: NAME, icon: '🧪', role: 'member', seat: true, timezone: null };
    await run(page, `WS = ${JSON.stringify([entry])}; renderWs(); running = true; secs = 5; trackWs = WS[0]; paintNowBar()`);
    const places = [['list', '#wsList .ws-name'], ['now-tracking bar', '#nowName']];
    // What shows in the number's place is at most the ellipsis (which stands next to what is
    // left): as much ink as an ellipsis alone in the same element.
    const check = async () => {
      for (const [where, selector] of places.splice(0)) {
        const clip = await narrow(page, selector);
        assert.ok(clip.overflow && clip.width > 8, `${where}: not cut inside the number (${JSON.stringify(clip)})`);
        const ink = await inked(page, selector, clip);
        const dots = await page.$eval(selector, (e) => {
          e.dataset.was = e.innerHTML;
          e.textContent = '…';
          e.style.width = 'auto';
          const r = e.getBoundingClientRect();
          return { x: Math.floor(r.left), y: Math.floor(r.top), width: Math.ceil(r.width), height: Math.ceil(r.height) };
        });
        const ellipsis = await inked(page, selector, dots);
        await page.$eval(selector, (e) => { e.innerHTML = e.dataset.was; });
        assert.ok(ellipsis > 0 && ink <= ellipsis + 4, `${where}: a part of the number shows (${ink} pixels of ink, an ellipsis has ${ellipsis})`);
      }
    };
    await check();
    await run(page, 'running = false; trackWs = null; paintNowBar()');
    await enter(page, entry);
    await run(page, `PROJECTS = [{ id: 'p', name: ${JSON.stringify(NAME)}, client: null, color: null }]; localStorage.setItem(projKey(cur.id), 'p'); paintProjects(); openProjMenu()`);
    places.push(['header', '#tkName'], ['picker', '#projName'], ['project menu', '#projMenu .pj-it[data-id="p"] .pj-name']);
    await check();
    await page.context().close();
  });
});

describe('the keyboard on the list', () => {
  const owned = (n) => Array.from({ length: n }, (_, i) => ({ id: 'w' + i, name: ['Alpha', 'Beta', 'Gamma', 'Delta', 'Epsilon', 'Zeta', 'Eta'][i], emoji: '🎨', timezone: null }));
  const routes = (n) => ({ '/rest/v1/workspaces?': json(200, owned(n)), 'workspace_members': json(200, []), 'is_free_mode': json(200, false) });
  // The card (its workspace's name) or the list that has the focus, else what has it.
  const focused = (page) => page.evaluate(() => {
    const a = document.activeElement;
    if (a === document.getElementById('wsList')) return 'the list';
    const row = a && a.closest('.wsrow');
    return row ? row.querySelector('.ws-name').textContent : (a && (a.id || a.tagName));
  });

  test('a repaint of the list keeps the focus on the same card, or on the list while the card is away', async () => {
    const page = await listPage(routes(3));
    await run(page, 'loadWorkspaces()');
    await page.focus('#wsList .wsrow:nth-child(2)');
    // [what repaints, what has the focus after it]
    const steps = [
      ['the logos (a repaint after each load)', 'renderWs()', 'Beta'],
      ['Stop', `running = true; trackWs = WS[0]; stopTracking(true)`, 'Beta'],
      ['a reload (back online after an offline start)', 'loadWorkspaces()', 'Beta'],
      ['a search that hides the card', `document.getElementById('wsSearch').value = 'Al'; renderWs()`, 'the list'],
      ['the card back', `document.getElementById('wsSearch').value = ''; renderWs()`, 'Beta'],
    ];
    for (const [what, code, want] of steps) {
      await run(page, code);
      await settle(page);
      assert.equal(await focused(page), want, what);
    }
    // Tab goes on from the card, not from the top of the page.
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'Gamma');
    // The focus elsewhere stays there.
    await page.focus('#meBtn');
    await run(page, 'renderWs(); loadWorkspaces()');
    await settle(page);
    assert.equal(await focused(page), 'meBtn');
    await page.context().close();
  });

  test('a card that takes the focus is scrolled clear of the now-tracking bar, on a 600 and a 560 window', async () => {
    for (const height of [600, 560]) {
      const page = await listPage(routes(7));
      await page.setViewportSize({ width: 384, height });
      await run(page, `loadWorkspaces().then(() => { running = true; secs = 5; trackWs = { id: 'x', name: 'Elsewhere' }; paintNowBar(); })`);
      await settle(page);
      await page.focus('#meBtn');
      const seen = [];
      for (let i = 0; i < 9; i++) {
        await page.keyboard.press('Tab');
        const at = await page.evaluate(() => {
          const a = document.activeElement;
          const r = a.getBoundingClientRect();
          return { name: a.id || (a.closest('.wsrow') && a.querySelector('.ws-name').textContent), bottom: r.bottom, bar: document.getElementById('nowBar').getBoundingClientRect().top };
        });
        seen.push(at.name);
        if (at.name !== 'nowBar') assert.ok(at.bottom <= at.bar, `${height} px: ${at.name} ends at ${at.bottom}, under the bar from ${at.bar}`);
      }
      assert.ok(seen.includes('Eta') && seen.includes('nowBar'), seen.join(', '));
      await page.context().close();
    }
  });

  test('a search without a match says so; the project list is named', async () => {
    const page = await listPage(routes(7));
    await run(page, 'loadWorkspaces()');
    await page.fill('#wsSearch', 'xyz');
    assert.equal(await run(page, `document.getElementById('wsList').textContent`),
      'No workspaces match “xyz”. Check the spelling, or clear the search to see them all.');
    await page.fill('#wsSearch', 'et');
    assert.deepEqual(await page.$$eval('#wsList .ws-name', (els) => els.map((e) => e.textContent)), ['Beta', 'Zeta', 'Eta']);
    await run(page, `PROJECTS = [{ id: 'p1', name: 'Website', client: null, color: null }]; cur = WS[0]; show('s-tracker'); paintProjects(); openProjMenu()`);
    assert.equal(await page.getByRole('listbox', { name: 'Project', exact: true }).count(), 1);
    await page.context().close();
  });
});
