// The shell's core page bridge: one global object, __SHELL__, through which the page reaches
// the host's commands and the shell's operations (application, events, windows). Injected
// before the page's own script, into the top frame only.
(() => {
  'use strict';
  if (window.__SHELL__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  if (!channel) return;
  // The message channel is visible in every frame of the view, so the host answers only
  // messages that carry this window's key: the host writes it into this script, which runs in
  // the top frame alone, and it stays inside this closure. What the page may replace later
  // (JSON, the channel's method) is taken now, so no message passes through the page's code.
  const key = '@BRIDGE_KEY@';
  const send = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  // Every message is the key and one JSON text; every answer is {"ok": value} or {"error": text}.
  const post = (message) =>
    send(key + stringify(message)).then((text) => {
      const answer = parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.ok;
    });
  const invoke = (cmd, args) => post({ kind: 'cmd', cmd: String(cmd), args: args === undefined ? {} : args });
  const shell = (op, args) => post({ kind: 'shell', op: String(op), args: args === undefined ? {} : args });

  // Page-side event listeners, by event name.
  const listeners = new Map();
  let nextListenerId = 1;
  async function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Map());
    const id = nextListenerId++;
    listeners.get(event).set(id, handler);
    try {
      await shell('event|listen', { event, id });
    } catch (e) {
      listeners.get(event).delete(id);
      throw e;
    }
    return () => {
      const map = listeners.get(event);
      if (map && map.delete(id)) shell('event|unlisten', { event, id }).catch(() => {});
    };
  }
  const rethrowLater = (e) => setTimeout(() => { throw e; }, 0);

  async function deliver(event, payload) {
    const map = listeners.get(event);
    if (!map) return;
    for (const handler of [...map.values()]) {
      try {
        await handler({ event, payload });
      } catch (e) {
        rethrowLater(e);
      }
    }
  }

  // A close request held back by the host: the handlers run in turn (each may be async); unless
  // one prevents it, the window is destroyed afterwards.
  async function closeRequested() {
    let prevented = false;
    const map = listeners.get('close-requested') || new Map();
    for (const handler of [...map.values()]) {
      const event = { event: 'close-requested', preventDefault() { prevented = true; }, isPreventDefault: () => prevented };
      try {
        await handler(event);
      } catch (e) {
        rethrowLater(e);
      }
    }
    if (!prevented) await shell('window|destroy', { label: 'main' }).catch(() => {});
  }

  const win = (op, args) => shell('window|' + op, Object.assign({ label: 'main' }, args || {}));
  const currentWindow = Object.freeze({
    label: 'main',
    minimize: () => win('minimize'),
    unminimize: () => win('unminimize'),
    show: () => win('show'),
    hide: () => win('hide'),
    setFocus: () => win('set_focus'),
    close: () => win('close'),
    destroy: () => win('destroy'),
    startDragging: () => win('start_dragging'),
    setPosition: (pos) => win('set_position', { x: pos && pos.x, y: pos && pos.y }),
    outerSize: () => win('outer_size'),
    innerSize: () => win('inner_size'),
    outerPosition: () => win('outer_position'),
    innerPosition: () => win('inner_position'),
    scaleFactor: () => win('scale_factor'),
    currentMonitor: () => win('current_monitor'),
    primaryMonitor: () => win('primary_monitor'),
    isMinimized: () => win('is_minimized'),
    isVisible: () => win('is_visible'),
    isFocused: () => win('is_focused'),
    title: () => win('title'),
    onCloseRequested: (handler) => listen('close-requested', handler),
    onMoved: (handler) => listen('moved', handler),
  });

  // Dragging: a primary press on an element that itself carries the drag-region attribute.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute('data-shell-drag-region')) return;
    e.preventDefault();
    win('start_dragging').catch(() => {});
  }, true);

  Object.defineProperty(window, '__SHELL__', {
    value: {
      invoke,
      shell,
      app: Object.freeze({
        getVersion: () => shell('app|version'),
        getName: () => shell('app|name'),
        getIdentifier: () => shell('app|identifier'),
      }),
      event: Object.freeze({
        listen,
        emit: (event, payload) => shell('event|emit', { event, payload }),
      }),
      window: Object.freeze({ getCurrentWindow: () => currentWindow }),
      // Called by the host only.
      __emit(event, payload) {
        if (event === 'close-requested') return closeRequested();
        return deliver(event, payload);
      },
    },
    writable: false,
    configurable: false,
  });
})();
