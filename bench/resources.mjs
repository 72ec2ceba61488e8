#!/usr/bin/env node
// Reports the running tracker's CPU and memory (all its processes: the host and the web
// engine's processes) while idle on the workspace list and while tracking.
// Not a test. Run it in a session with a keyring, e.g.:
//   tests/with-session node bench/resources.mjs [tracking-seconds, default 300]
// Targets: under 1 % of one core while tracking; all processes together under 250 MB PSS.
import fs from 'node:fs';
import path from 'node:path';
import * as h from '../tests/e2e/harness.mjs';

const TRACK_SECONDS = Number(process.argv[2] || 300);
const IDLE_SECONDS = 60;
const TICKS = 100;  // USER_HZ on Linux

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

function cpuTicks(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const f = fs.readFileSync(`/proc/${p}/stat`, 'utf8').slice(0).split(') ')[1].split(' ');
      sum += Number(f[11]) + Number(f[12]);  // utime + stime
    } catch (_) { /* gone */ }
  }
  return sum;
}

function pssKb(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const m = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) sum += Number(m[1]);
    } catch (_) { /* gone */ }
  }
  return sum;
}

async function measure(label, pid, seconds) {
  const pids0 = tree(pid);
  const t0 = cpuTicks(pids0);
  const start = Date.now();
  let peak = 0;
  while (Date.now() - start < seconds * 1000) {
    await h.sleep(5000);
    peak = Math.max(peak, pssKb(tree(pid)));
  }
  const pids = tree(pid);
  const cpu = (cpuTicks(pids) - t0) / TICKS / ((Date.now() - start) / 1000) * 100;
  console.log(`${label}: ${pids.length} processes, CPU ${cpu.toFixed(2)} % of one core, ` +
    `PSS now ${(pssKb(pids) / 1024).toFixed(0)} MB, peak ${(peak / 1024).toFixed(0)} MB`);
}

const dir = h.scratch('resources');
const x = await h.startX(dir);
const backend = await h.startBackend(path.join(dir, 'dev'), path.join(dir, 'dev.log'));
const app = h.startTracker(x.display, path.join(dir, 'home'), path.join(dir, 'app.log'));
try {
  const win = await h.findWindow(x.display);
  await h.sleep(2000);
  h.clickAt(x.display, win, 192, 296); h.typeText(x.display, 'demo');
  h.clickAt(x.display, win, 172, 379); h.typeText(x.display, h.DEMO_PASSWORD); h.key(x.display, 'Return');
  await h.sleep(3000);
  h.xdo(x.display, 'mousemove', '--window', win, '192', '300');
  for (let i = 0; i < 40; i++) h.xdo(x.display, 'click', '5');
  h.clickAt(x.display, win, 26, 467); h.clickAt(x.display, win, 26, 507); h.clickAt(x.display, win, 192, 560);
  await h.sleep(3000);
  await measure('idle on the workspace list', app.proc.pid, IDLE_SECONDS);
  h.clickAt(x.display, win, 192, 150);
  await h.sleep(1500);
  h.clickAt(x.display, win, 190, 321);
  await measure(`tracking for ${TRACK_SECONDS} s`, app.proc.pid, TRACK_SECONDS);
} finally {
  await app.stop();
  await backend.stop();
  await x.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
