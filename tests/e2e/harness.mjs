// End-to-end harness: the real program in a private X server with openbox, the dev backend on
// the port the build compiled in, the session's keyring, real input through xdotool, and the
// backend's rows read back over HTTP as the demo member.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../..');
export const BUILD_DIR = path.resolve(process.env.CORVANE_BUILD_DIR || path.join(ROOT, 'build'));
export const TRACKER = path.join(BUILD_DIR, 'host', 'corvane-tracker');
export const DEVSERVER = path.join(BUILD_DIR, 'devserver', 'corvane-devserver');

const settingsText = fs.readFileSync(path.join(BUILD_DIR, 'web', 'settings.js'), 'utf8');
const setting = (name) => (settingsText.match(new RegExp(`const ${name} = "([^"]*)"`)) || [])[1];
export const BACKEND = setting('SUPABASE_URL');
export const ANON_KEY = setting('SUPABASE_ANON_KEY');
export const PORT = Number(new URL(BACKEND).port);
export const DEMO_PASSWORD = 'e2e-demo-password';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The default bound is generous: it only bounds a failure, and a busy machine is slow.
export async function until(what, fn, { timeout = 60000, every = 200 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last && last.message ? last.message : JSON.stringify(last)})`);
    await sleep(every);
  }
}

// Removes the sign-in stored in the keyring. The keyring is the session's, shared by every
// file's runs, so a token found there at a run's start was left by another run, for a backend
// that is gone. (secret-tool ends with status 1 when there was nothing to remove.)
export function forgetStoredSignIn() {
  spawnSync('secret-tool', ['clear', 'service', 'com.corvane.tracker', 'account', 'refresh_token'], { timeout: 20000 });
}

// A scratch folder removed at the end of the run; the run starts with no stored sign-in.
export function scratch(name) {
  forgetStoredSignIn();
  return fs.mkdtempSync(path.join(os.tmpdir(), `corvane-e2e-${name}-`));
}

class Child {
  constructor(cmd, args, env, logFile) {
    this.log = fs.openSync(logFile, 'a');
    this.proc = spawn(cmd, args, { env, stdio: ['ignore', this.log, this.log], detached: true });
    this.exited = new Promise((r) => this.proc.on('exit', (code, signal) => r({ code, signal })));
  }
  async stop(signal = 'SIGTERM') {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    try { process.kill(-this.proc.pid, signal); } catch (_) {}
    const t = setTimeout(() => { try { process.kill(-this.proc.pid, 'SIGKILL'); } catch (_) {} }, 5000);
    const r = await this.exited;
    clearTimeout(t);
    return r;
  }
}

// A private X server (its own display number) with openbox, ready once openbox manages the
// screen. Whatever fails on the way (a busy machine may take long), both are stopped again.
export async function startX(dir, { width = 1280, height = 800 } = {}) {
  const fdFile = path.join(dir, 'display');
  const procs = [];
  const stop = async () => {
    for (const p of procs.reverse()) { try { process.kill(-p.pid, 'SIGTERM'); } catch (_) {} }
    procs.length = 0;
  };
  try {
    procs.push(spawn('sh', ['-c', `exec Xvfb -displayfd 3 -screen 0 ${width}x${height}x24 -nolisten tcp -noreset 3>"${fdFile}"`],
      { stdio: 'ignore', detached: true }));
    const display = ':' + (await until('Xvfb', () => {
      const t = fs.existsSync(fdFile) ? fs.readFileSync(fdFile, 'utf8').trim() : '';
      return t || null;
    }, { timeout: 60000, every: 50 }));
    const env = { ...process.env, DISPLAY: display };
    procs.push(spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore', detached: true }));
    await until('openbox to manage the screen', () => {
      const out = execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env, encoding: 'utf8', timeout: 20000 });
      return /window id #/.test(out);
    }, { timeout: 60000, every: 100 });
    return { display, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

export function xdo(display, ...args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 20000 }).trim();
}

// A request to the dev backend on a connection of its own. The backend closes a kept connection
// after a few idle seconds; a test's own process can be held longer than that (a synchronous
// xdotool call on a busy machine), and a kept connection reused just then fails with "other side
// closed".
export function backendFetch(pathAndQuery, init = {}) {
  return fetch(BACKEND + pathAndQuery, { ...init, headers: { ...init.headers, Connection: 'close' } });
}

// The dev backend on the build's port, seeded, with its test knobs.
export async function startBackend(dataDir, logFile) {
  const env = { ...process.env, CORVANE_DEMO_PASSWORD: DEMO_PASSWORD };
  execFileSync(DEVSERVER, ['seed', '--data', dataDir], { env, stdio: 'ignore' });
  const child = new Child(DEVSERVER, ['--data', dataDir, '--port', String(PORT), '--test-knobs'], env, logFile);
  try {
    let ended = false;
    await until('the dev backend', async () => {
      // A server that ended at once (its port taken by another) must not be mistaken for ours.
      if (child.proc.exitCode !== null || child.proc.signalCode !== null) ended = true;
      if (ended) return true;
      return (await backendFetch('/')).status < 500;
    }, { timeout: 90000, every: 100 });
    if (ended) throw new Error('the dev backend ended; see ' + logFile);
  } catch (e) {
    await child.stop();
    throw e;
  }
  return child;
}

// The tracker with its own data folder and runtime folder.
export function startTracker(display, home, logFile, extraEnv = {}, exe = TRACKER) {
  const runtime = path.join(home, 'run');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const env = {
    ...process.env,
    DISPLAY: display,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: runtime,
    ...extraEnv,
  };
  return new Child(exe, [], env, logFile);
}

// The spool file of the program whose home folder is `home`, as a list (empty while none).
export function readSpool(home) {
  const file = path.join(home, 'data', 'com.corvane.tracker', 'spool.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : [];
}

// The end of a run in the scratch folder `dir`: the processes stopped, the program's last lines
// (its log "app.log"; ctest shows them only when the test failed), the X server stopped, and
// the folder removed unless CORVANE_E2E_KEEP=1.
export async function endRun(dir, procs, x, lines = 60) {
  for (const p of procs) if (p) await p.stop();
  const log = path.join(dir, 'app.log');
  if (fs.existsSync(log)) process.stderr.write('--- the program\'s output ---\n' + fs.readFileSync(log, 'utf8').split('\n').slice(-lines).join('\n') + '\n');
  if (x) await x.stop();
  if (process.env.CORVANE_E2E_KEEP !== '1') fs.rmSync(dir, { recursive: true, force: true });
}

// The program's window: the visible "Corvane Tracker" of 384 x 600, or as tall as a shorter
// screen (GTK also keeps a small leader window of the same name, and a window may come and go
// while the program starts).
export async function findWindow(display, height = 600) {
  return until('the tracker window', () => {
    try {
      const ids = xdo(display, 'search', '--onlyvisible', '--name', '^Corvane Tracker$').split('\n').filter(Boolean);
      return ids.find((id) => new RegExp(`Geometry: 384x${height}\\b`).test(xdo(display, 'getwindowgeometry', id))) || null;
    } catch (_) {
      return null;
    }
  });
}

// Activates the window: asks the window manager again until its active window is this one
// (xdotool's own --sync gives up after a fixed while, which a busy manager can outlast).
export async function activate(display, win) {
  await until(`window ${win} active`, () => {
    try {
      if (xdo(display, 'getactivewindow') === String(win)) return true;
      xdo(display, 'windowactivate', win);
    } catch (_) { /* asked again */ }
    return false;
  }, { every: 100 });
}

// Clicks at a point of the window's content (logical pixels from its top-left corner).
async function clickAt(display, win, x, y) {
  await activate(display, win);
  xdo(display, 'mousemove', '--window', win, String(x), String(y));
  xdo(display, 'click', '1');
}

// Elements of the running program, found through the accessibility bus: a role (as AT-SPI names
// it, e.g. "push button", "entry", "check box") and a name pattern as the shell has them
// ("Stop", "*Demo Studio*"). Answers {x, y, width, height} in window coordinates, or null while
// no such element is shown (or, when asked, not enabled or without the keyboard focus).
export const A11Y_FIND = path.join(BUILD_DIR, 'tests', 'a11y-find');
export function findElement(app, role, name, { enabled = false, focused = false } = {}) {
  const state = enabled ? ['--enabled'] : focused ? ['--focused'] : [];
  try {
    const out = execFileSync(A11Y_FIND, [String(app.proc.pid), role, name, ...state], { encoding: 'utf8', timeout: 60000, stdio: ['ignore', 'pipe', 'ignore'] });
    const [x, y, width, height] = out.trim().split(/\s+/).map(Number);
    return { x, y, width, height };
  } catch (_) {
    return null;
  }
}

// Listens for `seconds` at most to the events the program sends on the accessibility bus (what
// a screen reader hears of changes). Answers {ready, events, waitFor(what, test, opts), stop()}:
// `ready` settles once the listener listens; each event is {type, role, name, detail1, detail2,
// text}, `text` being the text it carries or the name or text of the element it added.
export function listenEvents(app, seconds = 300) {
  const child = spawn(A11Y_FIND, [String(app.proc.pid), '--events', String(seconds)], { stdio: ['ignore', 'pipe', 'ignore'] });
  const events = [];
  let listening = false;
  let rest = '';
  child.stdout.on('data', (d) => {
    rest += d;
    for (let i = rest.indexOf('\n'); i >= 0; i = rest.indexOf('\n')) {
      const line = rest.slice(0, i);
      rest = rest.slice(i + 1);
      if (line === 'ready') { listening = true; continue; }
      const [type, role, name, detail1, detail2, ...text] = line.split('|');
      events.push({ type, role, name, detail1: Number(detail1), detail2: Number(detail2), text: text.join('|') });
    }
  });
  return {
    events,
    ready: until('the accessibility bus listener', () => listening, { timeout: 60000, every: 50 }),
    async waitFor(what, test, { timeout = 60000 } = {}) {
      try {
        return await until(what, () => events.find(test), { timeout, every: 100 });
      } catch (e) {
        e.message += '\nevents heard:\n' + events.map((ev) => JSON.stringify(ev)).join('\n');
        throw e;
      }
    },
    stop() { if (child.exitCode === null && child.signalCode === null) child.kill(); },
  };
}

// The program's accessible tree as text (for the log of a failed wait).
export function dumpElements(app) {
  let tree;
  try {
    tree = execFileSync(A11Y_FIND, [String(app.proc.pid), '--dump'], { encoding: 'utf8', timeout: 60000 });
  } catch (e) {
    tree = String(e.stdout || e.message);
  }
  // The program's processes too: a web part that ended or hangs shows here.
  let procs = '';
  try {
    procs = execFileSync('ps', ['-o', 'pid,stat,etime,time,args', '--ppid', String(app.proc.pid), '-p', String(app.proc.pid)], { encoding: 'utf8', timeout: 20000 });
  } catch (e) {
    procs = String(e.stdout || e.message);
  }
  return tree + procs;
}

const same = (a, b) => a && b && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

// Waits until the element is shown (and enabled, if asked) and where it was at the last look
// (the layout has settled), and answers its rectangle.
export async function waitElement(app, role, name, { timeout = 60000, enabled = false, focused = false } = {}) {
  let last = null;
  try {
    return await until(`the ${role} "${name}"${focused ? ' with the focus' : ''}`, () => {
      const r = findElement(app, role, name, { enabled, focused });
      const settled = same(r, last) ? r : null;
      last = r;
      return settled;
    }, { timeout, every: 150 });
  } catch (e) {
    e.message += '\n' + dumpElements(app);
    throw e;
  }
}

// Clicks the middle of the element once it is shown and settled; answers the rectangle clicked.
export async function clickOn(display, win, app, role, name, opts) {
  const r = await waitElement(app, role, name, opts);
  await clickAt(display, win, Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2));
  return r;
}

// Clicks a button until another one takes its place (a toggle such as Start and Stop): a click
// that missed because the layout moved under it (a note shown above it) is made again where the
// button is now; a click that hit is never repeated.
export async function pressUntil(display, win, app, name, next, { timeout = 60000 } = {}) {
  for (;;) {
    const clicked = await clickOn(display, win, app, 'push button', name);
    const outcome = await until(`"${next}" after pressing "${name}"`, () => {
      if (findElement(app, 'push button', next)) return 'done';
      const now = findElement(app, 'push button', name);
      return now && !same(now, clicked) ? 'moved' : null;
    }, { timeout, every: 150 });
    if (outcome === 'done') return;
  }
}

// Points the mouse at the middle of an element (for the wheel).
export async function pointAt(display, win, app, role, name) {
  const r = await waitElement(app, role, name);
  xdo(display, 'mousemove', '--window', win, String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)));
}

// The program's elements the tests use, as the accessibility bus names them (role, name
// pattern); each click goes to where the element is on screen at that moment.
export const EL = {
  tag: ['entry', 'Your tag'],
  password: ['password text', 'Password'],
  guideHeading: ['heading', 'How Corvane Tracker works'],
  readBox: ['check box', 'I*ve read how the tracker works*'],
  agreeBox: ['check box', 'I agree to time, activity and screenshot tracking*'],
  agree: ['push button', 'Agree & continue'],
  firstWorkspace: ['push button', '*Demo Studio*'],   // the workspace the demo member owns
  close: ['push button', 'Close'],
  focusField: ['entry', 'What are you working on?'],
};
export const START = 'Start tracking';
export const STOP = 'Stop';

// Types the demo member's tag and password into the sign-in form and sends it.
export async function typeSignIn(display, win, app) {
  await clickOn(display, win, app, ...EL.tag);
  typeText(display, 'demo');
  await clickOn(display, win, app, ...EL.password);
  typeText(display, DEMO_PASSWORD);
  key(display, 'Return');
}

// Signs in by typing and waits until the page has fetched the guide; answers the demo member's
// view of the backend.
export async function signInToGuide(display, win, app) {
  await typeSignIn(display, win, app);
  const api = await memberApi();
  await until('the guide to be fetched', async () =>
    (await requestLog()).some((r) => r.path === '/rest/v1/consent_documents'));
  return api;
}

// Reads the guide to the end (the wheel over it until its first heading has scrolled away and
// the button may unlock), ticks both boxes and agrees.
export async function agreeToGuide(display, win, app) {
  await pointAt(display, win, app, ...EL.guideHeading);
  for (let i = 0; i < 40; i++) xdo(display, 'click', '5');
  await clickOn(display, win, app, ...EL.readBox);
  await clickOn(display, win, app, ...EL.agreeBox);
  await clickOn(display, win, app, ...EL.agree, { enabled: true });
}

export function typeText(display, text) {
  xdo(display, 'type', '--delay', '40', text);
}

export function key(display, ...keys) {
  xdo(display, 'key', '--clearmodifiers', ...keys);
}

export function screenshot(display, file) {
  execFileSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: display } });
}

// The demo member's view of the backend (as the website would read it).
export async function memberApi() {
  const r = await backendFetch('/api/desktop/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ tag: 'demo', password: DEMO_PASSWORD }),
  });
  const body = await r.json();
  if (!body.ok) throw new Error('demo sign-in failed: ' + JSON.stringify(body));
  const get = async (pathAndQuery) => {
    const res = await backendFetch('/rest/v1/' + pathAndQuery, {
      headers: { apikey: ANON_KEY, Authorization: 'Bearer ' + body.access_token },
    });
    if (!res.ok) throw new Error(`GET ${pathAndQuery}: ${res.status}`);
    return res.json();
  };
  return { user: body.user, get };
}

// The processes below `pid` whose name starts with `name` (the kernel keeps 15 characters), as
// the web engine's page process "WebKitWebProces".
export function descendants(pid, name) {
  const parent = new Map();
  const comm = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8'); } catch (_) { continue; }
    const open = stat.indexOf('(');
    const close = stat.lastIndexOf(')');
    comm.set(Number(entry), stat.slice(open + 1, close));
    parent.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
  }
  const out = [];
  for (const [p, c] of comm) {
    if (!c.startsWith(name)) continue;
    for (let up = parent.get(p); up > 1; up = parent.get(up)) if (up === pid) { out.push(p); break; }
  }
  return out;
}

export async function requestLog() {
  return (await backendFetch('/__test/requests')).json();
}

export { Child };
