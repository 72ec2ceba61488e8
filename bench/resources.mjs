#!/usr/bin/env node
// Reports the running tracker's CPU time and memory (all its processes: the host and the web
// engine's processes) in each state a member leaves it in, one run for all of them:
//   idle               signed in, on the workspace list
//   tracking focused   tracking, the window focused and in view
//   unfocused          tracking, another window has the focus, the tracker still in view
//   covered            tracking, a terminal covers the tracker completely
//   minimised          tracking, the window minimised
// Each state is measured over the same fixed window after a short settling time: CPU time per
// process (utime + stime from /proc, as % of one core) and PSS (smaps_rollup) at the end.
//
// Not a test: absolute figures follow the machine's load. To compare two builds, give both
// executables; they run one after the other in each round, so a change in load hits both:
//   tests/with-session node bench/resources.mjs [--seconds 30] [--rounds 2] \
//     [--exe before=/path/to/old/corvane-tracker] [--exe after=build/host/corvane-tracker] [--states LIST]
// Without --exe the build's own tracker is measured; --states unfocused,covered measures only
// those (the program still passes through the others). Targets on a quiet machine: while tracking
// at most 1.3 % of one core focused or unfocused (the pulses beat in both), 0.6 % covered or
// minimised; idle on the list at most 0.6 %; all processes together under 250 MB PSS.
//
// The long mode watches memory over a workday instead: one executable tracks, focused, for the
// given minutes; each minute every process of the program is sampled (anonymous memory, private
// dirty pages and PSS from smaps_rollup, CPU ticks) and the sample is appended to a JSON-lines
// file at once, so a run can be read while it goes. At the end (or on SIGINT/SIGTERM) it reports
// the growth per process in MB/h, a least-squares line through the samples from the warm-up on:
//   tests/with-session node bench/resources.mjs --long 130 [--warmup 20] [--out samples.jsonl] \
//     [--exe label=path] [--env NAME=VALUE ...]
//   node bench/resources.mjs --report samples.jsonl [--warmup 20] [--until 120]
// --env adds a variable to the program's environment (its web helpers inherit it): with
// --env JSC_logGC=1 and CORVANE_E2E_KEEP=1 the page's script collections are in the program's log
// (app.log in the kept scratch folder), one line each with the heap's size before and after; a run
// whose page process grows while that log stays silent has lost its collector's timers. Runs side by
// side each need their own dev backend port: run each in its own network namespace
// (`unshare -n sh -c 'ip link set lo up; tests/with-session node bench/resources.mjs ...'`).
// Target: from minute 20 to minute 120 no process grows faster than 2 MB/h.
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import * as h from '../tests/e2e/harness.mjs';

const STATES = ['idle', 'tracking focused', 'unfocused', 'covered', 'minimised'];
const TICKS = 100;  // USER_HZ on Linux
const SETTLE_MS = 4000;

function options(argv) {
  const o = { seconds: 30, rounds: 1, exes: [], states: null, long: 0, warmup: 20, until: Infinity, out: null, env: {}, report: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--seconds') o.seconds = Number(next());
    else if (a === '--rounds') o.rounds = Number(next());
    else if (a === '--states') o.states = next().split(',');
    else if (a === '--long') o.long = Number(next());
    else if (a === '--warmup') o.warmup = Number(next());
    else if (a === '--until') o.until = Number(next());
    else if (a === '--out') o.out = path.resolve(next());
    else if (a === '--report') o.report = path.resolve(next());
    else if (a === '--env') {
      const v = next();
      const eq = v.indexOf('=');
      if (eq <= 0) throw new Error(`--env needs NAME=VALUE, not ${v}`);
      o.env[v.slice(0, eq)] = v.slice(eq + 1);
    }
    else if (a === '--exe') {
      const v = next();
      const eq = v.indexOf('=');
      o.exes.push(eq > 0 ? { label: v.slice(0, eq), exe: path.resolve(v.slice(eq + 1)) } : { label: path.basename(v), exe: path.resolve(v) });
    } else if (/^\d+$/.test(a)) o.seconds = Number(a);  // the older form: one number of seconds
    else throw new Error(`unknown argument ${a}`);
  }
  if (!(o.seconds > 0) || !(o.rounds >= 1)) throw new Error('--seconds and --rounds must be positive');
  if (o.report) return o;
  if (o.long && !(o.long > o.warmup)) throw new Error('--long must be longer than --warmup');
  if (o.long && o.exes.length > 1) throw new Error('--long measures one executable');
  for (const st of o.states || []) if (!STATES.includes(st)) throw new Error(`unknown state ${st}; the states: ${STATES.join(', ')}`);
  if (!o.exes.length) o.exes.push({ label: 'build', exe: h.TRACKER });
  for (const e of o.exes) if (!fs.existsSync(e.exe)) throw new Error(`no executable at ${e.exe}`);
  return o;
}

function tree(root) {
  const kids = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(name));
    } catch (_) { /* gone */ }
  }
  const out = [];
  const walk = (p) => { out.push(p); for (const c of kids.get(p) || []) walk(c); };
  walk(root);
  return out;
}

// Per process of the tree: its name and CPU ticks so far.
function cpuByProcess(root) {
  const out = new Map();
  for (const p of tree(root)) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(p, { name, ticks: Number(f[11]) + Number(f[12]) });  // utime + stime
    } catch (_) { /* gone */ }
  }
  return out;
}

function pssKb(root) {
  let sum = 0;
  for (const p of tree(root)) {
    try {
      const m = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) sum += Number(m[1]);
    } catch (_) { /* gone */ }
  }
  return sum;
}

// Short names for the table's columns (process names are cut to 15 characters by the kernel).
const KIND = (name) => (/^corvane/.test(name) ? 'host' : /^WebKitWebProc/.test(name) ? 'web' : /^WebKitNetwork/.test(name) ? 'network' : 'other');

async function measure(pid, seconds) {
  await h.sleep(SETTLE_MS);
  const a = cpuByProcess(pid);
  const t0 = process.hrtime.bigint();
  await h.sleep(seconds * 1000);
  const b = cpuByProcess(pid);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const byKind = { host: 0, web: 0, network: 0, other: 0 };
  for (const [p, v] of b) {
    const before = a.has(p) ? a.get(p).ticks : 0;
    byKind[KIND(v.name)] += (v.ticks - before) / TICKS / wall * 100;
  }
  const total = Object.values(byKind).reduce((x, y) => x + y, 0);
  return { ...byKind, total, pss: pssKb(pid) / 1024 };
}

// One run of every state with one executable.
async function runStates(exe, seconds, states, log, env = {}) {
  const dir = h.scratch('resources');
  const x = await h.startX(dir);
  const backend = await h.startBackend(path.join(dir, 'dev'), path.join(dir, 'dev.log'));
  const app = h.startTracker(x.display, path.join(dir, 'home'), path.join(dir, 'app.log'), env, exe);
  const others = [];
  // A terminal that takes the focus once it shows (geometry in characters).
  const other = async (title, geometry) => {
    const c = spawn('xterm', ['-T', title, '-geometry', geometry], { env: { ...process.env, DISPLAY: x.display }, stdio: 'ignore', detached: true });
    others.push(c);
    const id = await h.until(title, () => h.xdo(x.display, 'search', '--onlyvisible', '--name', `^${title}$`).split('\n')[0], { timeout: 15000 });
    h.xdo(x.display, 'windowactivate', '--sync', id);
    return c;
  };
  const results = {};
  const take = async (state) => {
    if (states && !states.includes(state)) return;
    results[state] = await measure(app.proc.pid, seconds);
    log(state);
  };
  try {
    const win = await h.findWindow(x.display);
    // Sign in, accept the guide, land on the workspace list (each click where the element is).
    await h.typeSignIn(x.display, win, app);
    await h.agreeToGuide(x.display, win, app);
    await h.waitElement(app, ...h.EL.firstWorkspace);
    // The pointer rests outside the window: hovering draws too.
    h.xdo(x.display, 'mousemove', '1270', '790');

    await take('idle');

    await h.clickOn(x.display, win, app, ...h.EL.firstWorkspace);
    await h.pressUntil(x.display, win, app, h.START, h.STOP);
    h.xdo(x.display, 'mousemove', '1270', '790');
    await take('tracking focused');

    // A small window away from the tracker (centred at 448,100, 384 x 600) takes the focus.
    await other('small-term', '10x5+0+0');
    await take('unfocused');

    await other('cover-term', '300x100+0+0');
    await take('covered');

    for (const c of others.splice(0)) { try { process.kill(-c.pid, 'SIGTERM'); } catch (_) {} }
    h.xdo(x.display, 'windowactivate', '--sync', win);
    h.xdo(x.display, 'windowminimize', '--sync', win);
    await take('minimised');
  } finally {
    for (const c of others) { try { process.kill(-c.pid, 'SIGTERM'); } catch (_) {} }
    await app.stop();
    await backend.stop();
    await x.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return results;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');


// Every number of a process's smaps_rollup ("Rss", "Pss", "Anonymous", "Private_Dirty", ...), kB.
function rollup(pid) {
  const out = {};
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  for (const m of text.matchAll(/^(\w+):\s+(\d+) kB/gm)) out[m[1]] = Number(m[2]);
  return out;
}

// One sample of every process of the program: [{pid, name, kind, anon, dirty, pss, rss, ticks}],
// memory in kB.
function sampleAll(root) {
  const out = [];
  for (const [pid, v] of cpuByProcess(root)) {
    try {
      const r = rollup(pid);
      out.push({ pid, name: v.name, kind: KIND(v.name), anon: r.Anonymous, dirty: r.Private_Dirty, pss: r.Pss, rss: r.Rss, ticks: v.ticks });
    } catch (_) { /* gone, or a kernel thread without memory */ }
  }
  return out;
}

// Least-squares slope of y over x; null with fewer than two points.
function slope(points) {
  if (points.length < 2) return null;
  const n = points.length;
  const mx = points.reduce((a, p) => a + p[0], 0) / n;
  const my = points.reduce((a, p) => a + p[1], 0) / n;
  let sxy = 0, sxx = 0;
  for (const [x, y] of points) { sxy += (x - mx) * (y - my); sxx += (x - mx) * (x - mx); }
  return sxx ? sxy / sxx : null;
}

// The growth per process (and of all together) from the samples of a long run: MB per hour of
// anonymous memory, private dirty pages and PSS, fitted over the minutes from `warmup` to `until`.
function longReport(lines, warmup, until) {
  const rows = lines.filter((l) => l.type === 'sample');
  const head = lines.find((l) => l.type === 'start');
  const inWindow = rows.filter((r) => r.minute >= warmup && r.minute <= until);
  const series = new Map();  // "kind pid" -> {name, points: {anon, dirty, pss}}
  const total = new Map();   // minute -> sums
  for (const r of inWindow) {
    const t = { anon: 0, dirty: 0, pss: 0 };
    for (const p of r.procs) {
      const key = `${p.kind} ${p.pid}`;
      if (!series.has(key)) series.set(key, { name: p.name, kind: p.kind, pid: p.pid, anon: [], dirty: [], pss: [], first: p, last: p });
      const s = series.get(key);
      const h = r.minute / 60;
      s.anon.push([h, p.anon / 1024]); s.dirty.push([h, p.dirty / 1024]); s.pss.push([h, p.pss / 1024]);
      s.last = p;
      t.anon += p.anon; t.dirty += p.dirty; t.pss += p.pss;
    }
    total.set(r.minute, t);
  }
  const first = inWindow.length ? inWindow[0].minute : null;
  const last = inWindow.length ? inWindow[inWindow.length - 1].minute : null;
  const out = [];
  if (head) out.push(`${head.label} (${head.exe})${Object.keys(head.env || {}).length ? ' with ' + Object.entries(head.env).map(([k, v]) => `${k}=${v}`).join(' ') : ''}; started ${head.started}`);
  out.push(`growth in MB/h, least squares over minute ${first} to ${last} (${inWindow.length} samples); MB at the first and last sample`);
  out.push('| process | pid | anonymous MB/h | private dirty MB/h | PSS MB/h | anonymous MB (first → last) | PSS MB (first → last) |');
  out.push('|---|---|---|---|---|---|---|');
  const fmt = (v) => (v === null ? '–' : (v >= 0 ? '+' : '') + v.toFixed(2));
  const order = { host: 0, web: 1, network: 2, other: 3 };
  for (const s of [...series.values()].sort((a, b) => order[a.kind] - order[b.kind] || a.pid - b.pid)) {
    out.push(`| ${s.kind} (${s.name}) | ${s.pid} | ${fmt(slope(s.anon))} | ${fmt(slope(s.dirty))} | ${fmt(slope(s.pss))} | ${(s.first.anon / 1024).toFixed(1)} → ${(s.last.anon / 1024).toFixed(1)} | ${(s.first.pss / 1024).toFixed(1)} → ${(s.last.pss / 1024).toFixed(1)} |`);
  }
  const tp = [...total.entries()];
  const pick = (k) => tp.map(([m, t]) => [m / 60, t[k] / 1024]);
  if (tp.length) out.push(`| all | – | ${fmt(slope(pick('anon')))} | ${fmt(slope(pick('dirty')))} | ${fmt(slope(pick('pss')))} | ${(tp[0][1].anon / 1024).toFixed(1)} → ${(tp[tp.length - 1][1].anon / 1024).toFixed(1)} | ${(tp[0][1].pss / 1024).toFixed(1)} → ${(tp[tp.length - 1][1].pss / 1024).toFixed(1)} |`);
  return out.join('\n');
}

const readLines = (file) => fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => { try { return JSON.parse(l); } catch (_) { return null; } }).filter(Boolean);

// Tracking focused for `minutes`, one sample a minute written to `out` as it is taken.
async function runLong(o) {
  const e = o.exes[0];
  const out = o.out || path.resolve(`resources-long-${e.label}-${new Date().toISOString().replace(/[:.]/g, '-')}.jsonl`);
  const write = (obj) => fs.appendFileSync(out, JSON.stringify(obj) + '\n');
  write({ type: 'start', label: e.label, exe: e.exe, env: o.env, started: new Date().toISOString(), minutes: o.long, load: loadavg() });
  process.stderr.write(`samples go to ${out}\n`);
  const dir = h.scratch('resources-long');
  const x = await h.startX(dir);
  const backend = await h.startBackend(path.join(dir, 'dev'), path.join(dir, 'dev.log'));
  const app = h.startTracker(x.display, path.join(dir, 'home'), path.join(dir, 'app.log'), o.env, e.exe);
  let stopping = false;
  const stop = new Promise((r) => { for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => { stopping = true; r(); }); });
  try {
    const win = await h.findWindow(x.display);
    await h.typeSignIn(x.display, win, app);
    await h.agreeToGuide(x.display, win, app);
    await h.waitElement(app, ...h.EL.firstWorkspace);
    await h.clickOn(x.display, win, app, ...h.EL.firstWorkspace);
    await h.pressUntil(x.display, win, app, h.START, h.STOP);
    h.xdo(x.display, 'mousemove', '1270', '790');
    const t0 = Date.now();
    write({ type: 'tracking', at: new Date().toISOString() });
    for (let minute = 0; minute <= o.long && !stopping; minute++) {
      const wait = t0 + minute * 60000 - Date.now();
      if (wait > 0) await Promise.race([h.sleep(wait), stop]);
      if (stopping) break;
      if (app.proc.exitCode !== null || app.proc.signalCode !== null) throw new Error('the program ended; see ' + path.join(dir, 'app.log'));
      write({ type: 'sample', minute, at: new Date().toISOString(), load: loadavg(), procs: sampleAll(app.proc.pid) });
      if (minute % 10 === 0) process.stderr.write(`  minute ${minute} sampled (load ${loadavg()})\n`);
    }
    // Still tracking at the end? (A run that lost its session measures something else.)
    const still = h.findElement(app, 'push button', h.STOP);
    write({ type: 'end', at: new Date().toISOString(), tracking: !!still });
  } finally {
    await app.stop();
    await backend.stop();
    await x.stop();
    if (process.env.CORVANE_E2E_KEEP !== '1') fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(longReport(readLines(out), o.warmup, o.until));
}

const o = options(process.argv.slice(2));
if (o.report) console.log(longReport(readLines(o.report), o.warmup, o.until));
else if (o.long) await runLong(o);
else {
  console.log(`${o.seconds} s per state after ${SETTLE_MS / 1000} s of settling; ${o.rounds} round(s); load average ${loadavg()}`);
  const all = new Map(o.exes.map((e) => [e.label, []]));
  for (let r = 1; r <= o.rounds; r++) {
    for (const e of o.exes) {
      const res = await runStates(e.exe, o.seconds, o.states, (s) => process.stderr.write(`  round ${r} ${e.label}: ${s} measured (load ${loadavg()})\n`));
      all.get(e.label).push(res);
      console.log(`\nround ${r}, ${e.label} (${e.exe}); load average now ${loadavg()}`);
      console.log('| state | total CPU % | host | web | network | other | PSS MB |');
      console.log('|---|---|---|---|---|---|---|');
      for (const s of STATES) {
        const v = res[s];
        if (!v) continue;
        console.log(`| ${s} | ${v.total.toFixed(2)} | ${v.host.toFixed(2)} | ${v.web.toFixed(2)} | ${v.network.toFixed(2)} | ${v.other.toFixed(2)} | ${v.pss.toFixed(0)} |`);
      }
    }
  }
  if (o.rounds > 1 || o.exes.length > 1) {
    console.log('\nmedian total CPU % of one core (min–max over rounds); PSS MB at the end of the state');
    console.log('| state | ' + o.exes.map((e) => `${e.label} CPU % | ${e.label} PSS`).join(' | ') + ' |');
    console.log('|---|' + o.exes.map(() => '---|---|').join(''));
    for (const s of STATES) {
      const cells = o.exes.map((e) => {
        const xs = all.get(e.label).map((r) => r[s]).filter(Boolean);
        if (!xs.length) return '– | –';
        const cpu = xs.map((v) => v.total);
        return `${median(cpu).toFixed(2)} (${Math.min(...cpu).toFixed(2)}–${Math.max(...cpu).toFixed(2)}) | ${median(xs.map((v) => v.pss)).toFixed(0)}`;
      });
      console.log(`| ${s} | ${cells.join(' | ')} |`);
    }
  }
}
