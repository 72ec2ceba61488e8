// Shared by the painting suites: the tracker page with a double of the shell's event interface,
// so a test can report the window's state as the host would, and a counter of DOM mutations.
import { run } from './harness.mjs';
import { openTracker, settle, ready } from './tracking.mjs';

// Runs in the page before its script: the shell's event interface (listen) on the bridge double,
// with window.__shellEmit(event, payload) standing in for the host's reports.
function eventDouble() {
  const listeners = new Map();
  window.__SHELL__.event = {
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    emit: () => Promise.resolve(),
  };
  window.__shellEmit = (event, payload) => {
    for (const h of listeners.get(event) || []) h({ event, payload });
  };
}

// The tracker page paused at `at`; page.runTo(ms) moves the clock to `at` + ms, page.report(state)
// reports a window state {focused, obscured, minimized}. opts.init: a function run in the page
// before its script (after the fake clock is in place).
export async function openWithWindowState(suite, at, opts = {}) {
  const page = await openTracker(suite, Object.assign({
    pausedAt: at,
    storage: { corvane_spool_reset: 'v3' },
    before: async (p) => {
      await p.addInitScript(`(${eventDouble.toString()})()`);
      if (opts.init) await p.addInitScript(`(${opts.init.toString()})()`);
    },
  }, opts));
  await ready(page);
  let now = 0;
  page.runTo = async (ms) => { await page.clock.runFor(ms - now); now = ms; await settle(page); };
  page.report = async (state) => { await run(page, `__shellEmit('window-state', ${JSON.stringify(state)})`); await settle(page); };
  return page;
}

// Counts DOM mutations under the given selectors from now on (window.__mutations); answers how
// many elements the selectors found.
export const watch = (page, selectors) => run(page, `
  window.__mutations = 0;
  window.__observer && window.__observer.disconnect();
  window.__observer = new MutationObserver((records) => { window.__mutations += records.length; });
  for (const el of document.querySelectorAll(${JSON.stringify(selectors.join(','))})) {
    window.__observer.observe(el, { childList: true, characterData: true, subtree: true, attributes: true });
  }
  document.querySelectorAll(${JSON.stringify(selectors.join(','))}).length`);
// The mutations counted since watch, once the page's pending work has settled.
export const mutations = async (page) => { await settle(page); return page.evaluate('window.__mutations'); };
