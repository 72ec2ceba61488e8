// Takes a picture of each screen at the window's size, for a look by eye:
//   node screens.mjs OUT_DIR      (the build folder from CORVANE_BUILD_DIR, default build/)
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, run } from './harness.mjs';

const out = path.resolve(process.argv[2] || 'screens');
fs.mkdirSync(out, { recursive: true });
const suite = await startSuite();
try {
  const page = await suite.open({ bridge: { answers: { device_info: { arch: 'x86_64', name: 'desk', os: 'linux' } } } });
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(out, 'login.png') });

  await run(page, `show('s-consent');
    document.getElementById('policy').innerHTML = '<h3>How the tracker works</h3><p>While a session runs, the tracker records the time, how many clicks and key presses fall in each minute, and one screenshot in each 10-minute block.</p><h4>What stays private</h4><ul><li>No key is recorded, only counts.</li><li>You can delete a screenshot while its block records.</li></ul><p>More text to scroll.</p><p>More text to scroll.</p>'`);
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(out, 'consent.png') });

  await run(page, `session = { access_token: 'a', user: { id: 'u' } }; linked = true; show('s-workspaces');
    document.getElementById('wsList').innerHTML = ['Northwind Studio', 'Acme Research Group with a long name', 'Side project'].map((n, i) =>
      '<button class="wsrow"><span class="av">' + ['🦊','🧪','🌱'][i] + '</span><span class="ws-main"><span class="ws-name">' + esc(n) +
      '</span><span class="ws-sub"><span class="chip' + (i === 0 ? ' own' : '') + '">' + (i === 0 ? 'Owner' : 'Member') + '</span>' + (i === 1 ? '<span class="chip live">Live</span>' : '') +
      '</span></span>' + icon('i-chev') + '</button>').join('')`);
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(out, 'workspaces.png') });

  await run(page, `toggleMenu(); document.getElementById('menuMe').innerHTML = '<span class="av sm">AL</span><span><div class="mm-name">Ada Lovelace</div><div class="mm-tag">@ada</div></span>'`);
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(out, 'menu.png') });

  await run(page, `running = true; secs = 3725; trackWs = { id: 'w1', name: 'Northwind Studio' }; cur = trackWs;
    currentBlock = { block_start_ms: Date.now() - 4.5 * 60000, gap_ms: 0, shot_taken: false,
      minutes: [{ m: 3, k: 9, q: [1,1,1,1] }, { m: 0, k: 0, q: [0,0,0,0] }, { m: 0, k: 0, q: [0,0,0,0], x: true, a: true }, { m: 2, k: 0, q: [0,1,0,0] }] };
    if (typeof blockOffset !== 'function') blockOffset = (b, now) => now - b.block_start_ms - b.gap_ms;
    if (typeof viewingTracked !== 'function') viewingTracked = () => !!(running && cur && trackWs && cur.id === trackWs.id);
    if (typeof fmt !== 'function') fmt = (s) => [s / 3600, (s % 3600) / 60, s % 60].map((v) => String(Math.floor(v)).padStart(2, '0')).join(':');
    show('s-tracker'); document.getElementById('tkName').textContent = 'Northwind Studio'; document.getElementById('tkAv').textContent = '🦊';
    document.getElementById('elapsed').textContent = fmt(secs); paintTrackState('on'); renderStrip(); paintNowBar();`);
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(out, 'tracker.png') });

  await run(page, `online = false; paintConn(); cur = { id: 'w2', name: 'Other' }; show('s-workspaces'); paintNowBar(); showToast('Sign-in expired — your time is still saved on this computer.')`);
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(out, 'nowbar-offline.png') });

  await run(page, `void askModal('Sign out?', 'You are tracking <b>Northwind Studio</b>. Signing out stops tracking.', 'Sign out', true)`);
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(out, 'dialog.png') });
  console.log('pictures in', out);
} finally {
  await suite.close();
}
