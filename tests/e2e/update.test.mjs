// An installed 0.4.3 updates itself at launch from a signed package that the dev backend
// serves, restarts into 0.5.0 in the same process, and the page then speaks as 0.5.0.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

const NEW_VERSION = '0.5.0';
const dir = h.scratch('update');
const bundle = path.join(dir, 'opt', 'corvane-tracker');
const devData = path.join(dir, 'dev');
let x, backend, app;

after(async () => {
  for (const p of [app, backend]) if (p) await p.stop();
  if (x) await x.stop();
  if (process.env.CORVANE_E2E_KEEP !== '1') fs.rmSync(dir, { recursive: true, force: true });
});

// The releases: 0.4.3 as an installed bundle and the 0.5.0 package for the dev backend. ctest
// builds them in a step of their own before this test (CORVANE_E2E_RELEASES); run alone, the
// test builds them itself.
function releases() {
  let out = process.env.CORVANE_E2E_RELEASES;
  if (!out) {
    out = path.join(dir, 'releases');
    execFileSync(path.join(h.ROOT, 'tests', 'e2e', 'update_releases.sh'), [h.BUILD_DIR, h.BACKEND, out],
      { stdio: ['ignore', 'ignore', 'inherit'], timeout: 1800000 });
  }
  for (const part of ['bundle', 'downloads']) {
    if (!fs.existsSync(path.join(out, part))) throw new Error(`the releases are missing in ${out}: run tests/e2e/update_releases.sh`);
  }
  return out;
}

test('an installed copy updates itself at launch and restarts as the new version', { timeout: 1200000 }, async () => {
  const made = releases();
  fs.mkdirSync(path.dirname(bundle), { recursive: true });
  fs.cpSync(path.join(made, 'bundle'), bundle, { recursive: true, preserveTimestamps: true });
  fs.cpSync(path.join(made, 'downloads'), path.join(devData, 'storage', 'downloads'), { recursive: true });
  const oldExe = fs.readFileSync(path.join(bundle, 'corvane-tracker'));

  x = await h.startX(dir);
  backend = await h.startBackend(devData, path.join(dir, 'dev.log'));
  app = h.startTracker(x.display, path.join(dir, 'home'), path.join(dir, 'app.log'), {},
    path.join(bundle, 'corvane-tracker'));
  const pid = app.proc.pid;

  // The launch's check offers 0.5.0, the install checks once more and downloads the package, and
  // the restarted page checks again.
  await h.until('the package download and a second manifest check', async () => {
    const log = await h.requestLog();
    const checks = log.filter((r) => r.path.endsWith('/downloads/latest.json')).length;
    const packages = log.filter((r) => r.path.endsWith('.tar.gz')).length;
    return checks >= 3 && packages === 1;
  }, { timeout: 60000 });
  const win = await h.findWindow(x.display);
  assert.equal(fs.readlinkSync(`/proc/${pid}/exe`), path.join(bundle, 'corvane-tracker'), 'the same process runs the bundle');
  assert.equal(fs.readFileSync(path.join(bundle, '.corvane-bundle'), 'utf8').split('\n')[1], NEW_VERSION);
  assert.notDeepEqual(fs.readFileSync(path.join(bundle, 'corvane-tracker')), oldExe, 'the executable was replaced');
  assert.deepEqual(fs.readdirSync(path.dirname(bundle)).filter((n) => n.startsWith('.corvane-tracker.update-')), []);

  // The restarted page is 0.5.0: its backend requests say so once the member signs in.
  await h.clickOn(x.display, win, app, 'entry', 'Your tag');
  h.typeText(x.display, 'demo');
  await h.clickOn(x.display, win, app, 'password text', 'Password');
  h.typeText(x.display, h.DEMO_PASSWORD);
  h.key(x.display, 'Return');
  const guide = await h.until('a backend request of the signed-in page', async () =>
    (await h.requestLog()).find((r) => r.path === '/rest/v1/consent_documents'));
  assert.equal(guide.headers['x-corvane-app'], 'tracker ' + NEW_VERSION);
});
