// The self-updater's page script. The page's permission set allows none of its operations:
// the page updates only through the host's update commands.
(() => {
  'use strict';
  const shellObj = window.__SHELL__;
  if (!shellObj || shellObj.updater) return;
  shellObj.updater = Object.freeze({
    check: () => shellObj.shell('updater|check'),
    downloadAndInstall: () => shellObj.shell('updater|download_and_install'),
  });
})();
