// The tracker screen fits the 384 x 600 window in every state it can be in at once: the project
// picker (with a client line), each note under the card (offline, not syncing, a dead sign-in),
// a screenshot or none, and the now-tracking bar of another workspace; nothing falls below the
// fold or under the bar, nothing is drawn over anything else, and the note never moves
// Start/Stop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, run } from './harness.mjs';
import { settle } from './tracking.mjs';

const S = Date.UTC(2026, 0, 5, 9, 0, 0);
const SHOT = 'data:image/svg+xml;base64,' + Buffer.from(
  '<svg xmlns="http://www.w3.org/2000/svg" width="320" height="200"><rect width="320" height="200" fill="#3a7"/></svg>').toString('base64');
let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// The screen as measured: how far it overflows, the Start button's place, the now-tracking bar's
// top (null while hidden), what shows, and the faults of its layout:
// - `out`: something drawn below the window or under the now-tracking bar;
// - `spill`: something of one part of the column drawn outside that part (a box squeezed
//   smaller than what it holds);
// - `over`: two parts of the column, or two things drawn (texts, icons, pictures, fields,
//   cells), on top of each other;
// - `cut`: a text cut off by the box around it, other than one that ends with an ellipsis.
// What is drawn counts as far as the boxes around it let it show.
const measure = (page) => page.evaluate(() => {
  const scr = document.getElementById('s-tracker');
  const col = scr.querySelector('.tk');
  const bar = document.getElementById('nowBar');
  const barRect = bar.hidden ? null : bar.getBoundingClientRect();
  const name = (e) => e.nodeType === 3 ? JSON.stringify(e.nodeValue.trim().slice(0, 24)) : e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.classList.length ? '.' + [...e.classList].join('.') : '');
  const box = (r) => ({ l: r.left, t: r.top, r: r.right, b: r.bottom });
  const cross = (a, b) => ({ l: Math.max(a.l, b.l), t: Math.max(a.t, b.t), r: Math.min(a.r, b.r), b: Math.min(a.b, b.b) });
  const empty = (a) => a.r - a.l < 0.5 || a.b - a.t < 0.5;
  const inside = (a, b) => a.l >= b.l - 0.5 && a.t >= b.t - 0.5 && a.r <= b.r + 0.5 && a.b <= b.b + 0.5;
  const seen = (e) => {
    for (let x = e; x; x = x.parentElement) {
      const cs = getComputedStyle(x);
      if (cs.display === 'none' || cs.visibility === 'hidden' || cs.opacity === '0') return false;
    }
    return true;
  };
  // The part of a rectangle that the boxes around `el` (their clipping) let show, with the window.
  const clipTo = (el, r) => {
    let v = cross(r, { l: 0, t: 0, r: innerWidth, b: innerHeight });
    for (let x = el; x && x !== document.body; x = x.parentElement) {
      const cs = getComputedStyle(x);
      if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') v = cross(v, box(x.getBoundingClientRect()));
    }
    return v;
  };
  const ellipsised = (el) => {
    for (let x = el; x && x !== col; x = x.parentElement) {
      const cs = getComputedStyle(x);
      if (cs.textOverflow === 'ellipsis' || (cs.webkitLineClamp && cs.webkitLineClamp !== 'none')) return true;
    }
    return false;
  };
  // What is drawn: the lines of every text, icons, pictures, fields and empty boxes (cells, dots).
  const drawn = [];
  const parts = [...col.children].filter((p) => seen(p) && p.getBoundingClientRect().height > 0);
  if (barRect) parts.push(bar);
  for (const part of parts) {
    const walker = document.createTreeWalker(part, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let n = walker.currentNode; n; n = walker.nextNode()) {
      const el = n.nodeType === 3 ? n.parentElement : n;
      if (!seen(el)) continue;
      let rects = [];
      if (n.nodeType === 3) {
        if (!n.nodeValue.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        rects = [...range.getClientRects()];
      } else if (n.localName !== 'svg' && n.closest('svg')) {
        continue;   // the icon's drawing: the icon counts as one
      } else if (['svg', 'img', 'input'].includes(n.localName) || (n.children.length === 0 && !n.textContent.trim())) {
        rects = [n.getBoundingClientRect()];
      }
      for (const r of rects) {
        if (r.width < 0.5 || r.height < 0.5) continue;
        const full = box(r);
        const vis = clipTo(el, full);
        if (empty(vis)) { if (n.nodeType === 3 && !ellipsised(el)) drawn.push({ part, n, full, vis, hidden: true }); continue; }
        drawn.push({ part, n, full, vis });
      }
    }
  }
  const faults = { out: [], spill: [], over: [], cut: [] };
  const floor = Math.min(innerHeight, barRect ? barRect.top : Infinity);
  for (const p of parts) {
    if (p !== bar && p.getBoundingClientRect().bottom > floor + 0.5) faults.out.push(name(p) + ' ends at ' + p.getBoundingClientRect().bottom);
  }
  for (let i = 0; i < parts.length; i++) {
    for (let j = i + 1; j < parts.length; j++) {
      if (!empty(cross(box(parts[i].getBoundingClientRect()), box(parts[j].getBoundingClientRect())))) faults.over.push(name(parts[i]) + ' / ' + name(parts[j]));
    }
  }
  for (const d of drawn) {
    if (d.part !== bar && d.vis.b > floor + 0.5) faults.out.push(name(d.n) + ' ends at ' + d.vis.b);
    if (!d.hidden && !inside(d.vis, box(d.part.getBoundingClientRect()))) faults.spill.push(name(d.n) + ' outside ' + name(d.part));
    if (d.n.nodeType === 3 && !ellipsised(d.n.parentElement) && (d.hidden || !inside(d.full, d.vis))) faults.cut.push(name(d.n));
  }
  for (let i = 0; i < drawn.length; i++) {
    for (let j = i + 1; j < drawn.length; j++) {
      const [a, b] = [drawn[i], drawn[j]];
      if (a.hidden || b.hidden || a.n === b.n || a.n.contains(b.n) || b.n.contains(a.n)) continue;
      if (!empty(cross(a.vis, b.vis))) faults.over.push(name(a.n) + ' / ' + name(b.n));
    }
  }
  const note = document.getElementById('offlineNote');
  return { scroll: scr.scrollHeight - scr.clientHeight, faults, start: document.getElementById('startBtn').getBoundingClientRect().toJSON(),
    bar: barRect ? barRect.top : null, picker: !document.getElementById('projBox').hidden,
    note: getComputedStyle(note).display === 'none' ? null : { text: note.querySelector('span').textContent, title: note.title },
    shot: !!document.querySelector('#shotImg img') };
});

// Each note under the card: how the state is made, and the text it shows (null: no note).
const OFFLINE = "Offline — tracking continues and is saved on this computer. It syncs when you're back online.";
const SIGNIN = 'Sign-in expired — sign out and in again to sync. Tracking continues and is saved on this computer.';
const NOTES = [
  ['none', '', null],
  ['offline', 'online = false;', OFFLINE],
  ['not syncing', "holdBack('block', 'b1', { status: 403, text: 'denied' });", 'refused'],
  ['dead sign-in', 'needsReauth = true; linked = false;', SIGNIN],
  ['dead sign-in, offline', 'needsReauth = true; online = false;', SIGNIN],
  ['none again', '', null],
];

// The tracker screen of a workspace (with the project picker or not), tracking it or another
// one (the now-tracking bar shows), its loads over.
async function trackerIn(picker, elsewhere) {
  const page = await suite.open({ pausedAt: S, backend: () => ({ status: 200, json: [] }) });
  // Entering starts the totals and project loads; both end before the screen is set up, so
  // a late answer can't repaint over it.
  await run(page, `session = { access_token: 'tok', user: { id: 'u1' } };
    (() => {
      const loads = [];
      const [totals, projects] = [loadTotals, loadProjects];
      loadTotals = (...a) => { const p = totals(...a); loads.push(p); return p; };
      loadProjects = (...a) => { const p = projects(...a); loads.push(p); return p; };
      enterWs({ id: 'w1', name: 'Northwind Labs', icon: '🧪', role: 'member', seat: true, timezone: 'UTC', week_start_day: 1 });
      [loadTotals, loadProjects] = [totals, projects];
      return Promise.allSettled(loads);
    })()`);
  await settle(page);
  // Tracking: this workspace, or another one.
  await run(page, `PROJECTS = ${picker ? `[{ id: 'p1', name: 'Website relaunch', client: 'Acme Corporation', color: '#4F7CFF' }]` : '[]'};
    localStorage.setItem(projKey('w1'), ${picker ? "'p1'" : "''"}); paintProjects();
    running = true; secs = 65; trackWs = ${elsewhere ? "{ id: 'w2', name: 'Acme Research' }" : 'cur'};
    pendingBlocks = [{ id: 'b1', user_id: 'u1', synced: false }];
    paintTrackState(viewingTracked() ? 'on' : 'ready');
    online = true; linked = true; paintConn(); paintNowBar();`);
  await settle(page);
  return page;
}

test('the tracker screen fits 384 x 600 in every state: picker, notes, screenshot, another workspace tracked', async () => {
  // [project picker, another workspace tracked (the now-tracking bar shows)]
  const cases = [[false, false], [true, false], [false, true], [true, true]];
  for (const [picker, elsewhere] of cases) {
    const page = await trackerIn(picker, elsewhere);
    await settle(page);
    const refused = await run(page, `holdBack('block', 'b1', { status: 403 }); const t = refusedText(); clearRefusal('block', 'b1'); t`);
    const seen = [];
    for (const [noteName, make, text] of NOTES) {
      for (const shot of [false, true]) {
        const name = `picker ${picker}, elsewhere ${elsewhere}, note ${noteName}, screenshot ${shot}`;
        await run(page, `online = true; linked = true; needsReauth = false; clearRefusal('block', 'b1'); ${make}
          ${shot ? `rememberShot(cur.id, ${JSON.stringify(SHOT)}, Date.now() - 60000, 'b0');` : 'forgetShot(cur.id);'}
          paintConn(); paintCurShot(); paintAgo();`);
        await settle(page);
        await page.evaluate(() => Promise.all([...document.images].map((i) => i.decode().catch(() => {}))));
        const m = await measure(page);
        if (process.env.CORVANE_FIT_SHOTS) {
          await page.screenshot({ path: `${process.env.CORVANE_FIT_SHOTS}/tracker-${picker}-${elsewhere}-${noteName.replace(/\W+/g, '_')}-${shot}.png` });
        }
        assert.deepEqual([m.picker, m.bar !== null, m.shot], [picker, elsewhere, shot], name);
        // The note shows its own words, all of them in its text and its tooltip.
        const want = text === 'refused' ? refused : text;
        assert.deepEqual(m.note, want === null ? null : { text: want, title: want }, name);
        assert.ok(m.scroll <= 0, `${name}: the screen scrolls by ${m.scroll} px`);
        assert.deepEqual(m.faults, { out: [], spill: [], over: [], cut: [] }, name);
        seen.push([name, m.start]);
      }
    }
    // The note coming or going never moves Start/Stop under the pointer.
    for (const [name, start] of seen) assert.deepEqual(start, seen[0][1], `${name}: Start moved`);
    await page.context().close();
  }
});

// The parts of the tracker's column and where they are, relative to the screen's content.
const column = (page) => page.evaluate(() => {
  const scr = document.getElementById('s-tracker');
  const top = scr.getBoundingClientRect().top - scr.scrollTop;
  return [...scr.querySelector('.tk').children].filter((p) => p.getClientRects().length > 0 && getComputedStyle(p).visibility !== 'hidden')
    .map((p) => { const r = p.getBoundingClientRect(); return [p.id || p.className, Math.round(r.top - top), Math.round(r.height)]; });
});

test('a window shorter than 600 (a short work area) shows the tracker as at 600 and scrolls; every control is reached clear of the bar', async () => {
  for (const [picker, elsewhere] of [[false, false], [true, true]]) {
    const page = await trackerIn(picker, elsewhere);
    await run(page, `needsReauth = true; linked = false; rememberShot(cur.id, ${JSON.stringify(SHOT)}, Date.now() - 60000, 'b0');
      paintConn(); paintCurShot(); paintAgo();`);
    await settle(page);
    const at600 = await column(page);
    for (const height of [560, 540]) {
      const name = `picker ${picker}, elsewhere ${elsewhere}, ${height} px`;
      await page.setViewportSize({ width: 384, height });
      assert.deepEqual(await column(page), at600, name + ': the layout changed');
      // Each control, given the focus (as Tab gives it), shows whole between the title bar and
      // the window's foot, or the now-tracking bar.
      const faults = await page.evaluate(() => {
        const out = [];
        const scr = document.getElementById('s-tracker');
        const bar = document.getElementById('nowBar');
        const floor = bar.hidden ? innerHeight : bar.getBoundingClientRect().top;
        const top = scr.getBoundingClientRect().top;
        for (const el of pageTabStops().filter((e) => scr.contains(e))) {
          el.focus();
          const r = el.getBoundingClientRect();
          if (r.top < top - 0.5 || r.bottom > floor + 0.5) out.push(`${el.id || el.className} at ${r.top}–${r.bottom}`);
        }
        return out;
      });
      assert.deepEqual(faults, [], name);
    }
    await page.context().close();
  }
});

test('the note under the card: a cut shows an ellipsis, and the whole note reads by keyboard and by pointer', async () => {
  for (const picker of [true, false]) {
    const page = await trackerIn(picker, false);
    for (const [noteName, make] of NOTES.filter(([, , text]) => text)) {
      const name = `picker ${picker}, note ${noteName}`;
      await run(page, `online = true; linked = true; needsReauth = false; clearRefusal('block', 'b1'); ${make} paintConn()`);
      await settle(page);
      const drawn = () => page.evaluate(() => {
        const line = document.querySelector('#offlineNote > span');
        const cs = getComputedStyle(line);
        const cut = line.scrollHeight > line.clientHeight + 1 || line.scrollWidth > line.clientWidth + 1;
        const ellipsis = cs.whiteSpace === 'nowrap' ? cs.textOverflow === 'ellipsis' : cs.webkitLineClamp !== 'none';
        return { cut, ellipsis };
      });
      const d = await drawn();
      if (d.cut) assert.ok(d.ellipsis, name + ': cut without an ellipsis');
      // Tab reaches the note; with the focus, and under the pointer, it shows its whole text.
      await page.focus('#startBtn');
      await page.keyboard.press('Shift+Tab');
      const back = [];
      for (let i = 0; i < 3 && (await run(page, 'document.activeElement.id')) !== 'offlineNote'; i++) {
        back.push(await run(page, 'document.activeElement.id || document.activeElement.className'));
        await page.keyboard.press('Tab');
      }
      assert.equal(await run(page, 'document.activeElement.id'), 'offlineNote', name + ': not reached by Tab from ' + back.join(', '));
      assert.equal((await drawn()).cut, false, name + ': cut while it has the focus');
      await run(page, 'document.activeElement.blur()');
      await page.hover('#offlineNote');
      assert.equal((await drawn()).cut, false, name + ': cut under the pointer');
      await page.mouse.move(5, 5);
    }
    await page.context().close();
  }
});
