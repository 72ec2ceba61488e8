// The URL opener's page script: opener.openUrl, and links that open in a new window (or are
// clicked with Ctrl or Shift) go to the default browser or mail program.
(() => {
  'use strict';
  const shellObj = window.__SHELL__;
  if (!shellObj || shellObj.opener) return;
  const openUrl = (url) => shellObj.shell('opener|open_url', { url: String(url) });
  shellObj.opener = Object.freeze({ openUrl });

  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const start = e.target instanceof Element ? e.target : null;
    const link = start && start.closest('a');
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href, window.location.href);
    } catch (_) {
      return;
    }
    if (!SCHEMES.includes(url.protocol)) return;
    e.preventDefault();
    openUrl(url.href).catch(() => {});
  });
})();
