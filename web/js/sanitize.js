// A sanitiser for HTML that comes from the backend (the tracking guide). The page can call
// native commands, so outside markup is never inserted as given: it is parsed into an inert
// document and rebuilt from an allow-list of formatting elements and attributes. The text of
// every kept or unwrapped element stays; scripts, styles, frames, forms, event handlers,
// classes, ids and non-web addresses do not.

// Formatting elements that are kept (as fresh elements of the page's own document).
const SAFE_TAGS = new Set([
  'a', 'abbr', 'b', 'blockquote', 'br', 'caption', 'code', 'dd', 'del', 'details', 'div', 'dl', 'dt',
  'em', 'figcaption', 'figure', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i', 'ins', 'kbd', 'li',
  'mark', 'ol', 'p', 'pre', 'q', 's', 'section', 'article', 'small', 'span', 'strong', 'sub',
  'summary', 'sup', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'u', 'ul',
]);

// Elements dropped with everything inside them: code, styles, embedded documents and
// controls. Any other element that is not allowed is unwrapped: its children stay. (The inert
// parse reads noscript's content as markup, which may swallow the rest of the text; it is
// unwrapped like any other unknown element, and its content sanitised.)
const DROPPED_TAGS = new Set([
  'script', 'style', 'template', 'iframe', 'frame', 'frameset', 'object', 'embed',
  'applet', 'link', 'meta', 'base', 'title', 'head', 'svg', 'math', 'input', 'textarea', 'select',
  'option', 'button', 'img', 'picture', 'video', 'audio', 'source', 'track', 'canvas', 'map', 'area',
  'portal', 'slot', 'dialog',
]);

// Attributes kept, per element ('*' for all kept elements). Values are copied as text.
const SAFE_ATTRS = {
  '*': new Set(['title', 'lang', 'dir']),
  a: new Set(['href']),
  abbr: new Set(['title']),
  ol: new Set(['start', 'reversed', 'type']),
  td: new Set(['colspan', 'rowspan']),
  th: new Set(['colspan', 'rowspan', 'scope']),
  details: new Set(['open']),
};

const SAFE_HREF = /^(https?:|mailto:)/i;
const SANITIZE_MAX_DEPTH = 64;

function safeHref(value) {
  // Control characters and white space inside a scheme are ignored by URL parsers; strip them
  // before judging, and judge the address as the browser would resolve it.
  const raw = String(value).replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
  if (!SAFE_HREF.test(raw)) return null;
  try {
    const u = new URL(String(value).trim());
    return (u.protocol === 'http:' || u.protocol === 'https:' || u.protocol === 'mailto:') ? u.href : null;
  } catch (e) {
    return null;
  }
}

function copySafeNode(src, doc, depth) {
  if (src.nodeType === 3) return doc.createTextNode(src.nodeValue);
  if (src.nodeType !== 1) return null;   // comments, processing instructions
  const tag = src.localName;
  if (src.namespaceURI !== 'http://www.w3.org/1999/xhtml' || DROPPED_TAGS.has(tag)) return null;
  if (depth > SANITIZE_MAX_DEPTH) return doc.createTextNode(src.textContent || '');
  if (!SAFE_TAGS.has(tag)) {
    const frag = doc.createDocumentFragment();
    copySafeChildren(src, frag, doc, depth + 1);
    return frag;
  }
  const el = doc.createElement(tag);
  const own = SAFE_ATTRS[tag];
  for (const attr of Array.from(src.attributes)) {
    const name = attr.name.toLowerCase();
    if (!(SAFE_ATTRS['*'].has(name) || (own && own.has(name)))) continue;
    if (name === 'href') {
      const href = safeHref(attr.value);
      if (href) el.setAttribute('href', href);
      continue;
    }
    el.setAttribute(name, attr.value);
  }
  if (tag === 'a' && el.hasAttribute('href')) {
    // A link opens outside the application's window, never in place of the page.
    el.setAttribute('target', '_blank');
    el.setAttribute('rel', 'noopener noreferrer');
  }
  copySafeChildren(src, el, doc, depth + 1);
  return el;
}

function copySafeChildren(src, into, doc, depth) {
  for (const child of Array.from(src.childNodes)) {
    const copy = copySafeNode(child, doc, depth);
    if (copy) into.appendChild(copy);
  }
}

// Returns a document fragment of the page's document holding the safe form of `html`.
function sanitizeHtml(html) {
  const frag = document.createDocumentFragment();
  if (html == null || html === '') return frag;
  // DOMParser's document has no browsing context: nothing in it runs or loads.
  const parsed = new DOMParser().parseFromString(String(html), 'text/html');
  if (parsed.body) copySafeChildren(parsed.body, frag, document, 0);
  return frag;
}
