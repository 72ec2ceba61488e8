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
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import * as h from '../tests/e2e/harness.mjs';

const STATES = ['idle', 'tracking focused', 'unfocused', 'covered', 'minimised'];
const TICKS = 100;  // USER_HZ on Linux
const SETTLE_MS = 4000;

function options(argv) {
  const o = { seconds: 30, rounds: 1, exes: [], states: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--seconds') o.seconds = Number(next());
    else if (a === '--rounds') o.rounds = Number(next());
    else if (a === '--states') o.states = next().split(',');
    else if (a === '--exe') {
      const v = next();
      const eq = v.indexOf('=');
      o.exes.push(eq > 0 ? { label: v.slice(0, eq), exe: path.resolve(v.slice(eq + 1)) } : { label: path.basename(v), exe: path.resolve(v) });
    } else if (/^\d+$/.test(a)) o.seconds = Number(a);  // the older form: one number of seconds
    else throw new Error(`unknown argument ${a}`);
  }
  if (!(o.seconds > 0) || !(o.rounds >= 1)) throw new Error('--seconds and --rounds must be positive');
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
async function runStates(exe, seconds, states, log) {
  const dir = h.scratch('resources');
  const x = await h.startX(dir);
  const backend = await h.startBackend(path.join(dir, 'dev'), path.join(dir, 'dev.log'));
  const app = h.startTracker(x.display, path.join(dir, 'home'), path.join(dir, 'app.log'), {}, exe);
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

const o = options(process.argv.slice(2));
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
