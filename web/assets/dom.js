// Rendering helpers shared by the pages: the one escape function for every
// value placed into markup, the keyed re-render, the page toast and the text
// of a failed command.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every value from outside (names, texts, paths, error texts) passes through
// here before it enters a template string; safe in text and in quoted
// attribute values alike.
export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// The text shown for a rejected command or a thrown error.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error === undefined || error === null) return '';
  return String(error);
}

// ---------------------------------------------------------------------------
// Keyed re-render.

const lastRender = new WeakMap();

function firstDataAttribute(el) {
  for (const attr of el.attributes) {
    if (attr.name.startsWith('data-') && attr.value !== '') return attr;
  }
  return null;
}

// What identifies the focused element across a re-render: its id, else its
// tag and first non-empty data-* attribute.
function focusKey(el) {
  if (el.id) return { id: el.id };
  const attr = firstDataAttribute(el);
  return { tag: el.tagName, attr: attr && { name: attr.name, value: attr.value } };
}

function findByKey(container, key) {
  if (key.id) {
    for (const el of container.querySelectorAll('[id]')) if (el.id === key.id) return el;
    return null;
  }
  if (!key.attr) return null;
  for (const el of container.getElementsByTagName(key.tag)) {
    const attr = firstDataAttribute(el);
    if (attr && attr.name === key.attr.name && attr.value === key.attr.value) return el;
  }
  return null;
}

// Replaces container's content with html unless it is the markup of the last
// render and nobody changed the container since. Keeps the keyboard focus on
// the matching new element. Returns true when the content was replaced.
export function patchHtml(container, html) {
  const last = lastRender.get(container);
  if (
    last &&
    last.html === html &&
    container.firstChild === last.first &&
    container.childNodes.length === last.count
  ) {
    return false;
  }
  const active = document.activeElement;
  const key = active && active !== container && container.contains(active) ? focusKey(active) : null;
  container.innerHTML = html;
  lastRender.set(container, { html, first: container.firstChild, count: container.childNodes.length });
  if (key) findByKey(container, key)?.focus({ preventScroll: true });
  return true;
}

// ---------------------------------------------------------------------------
// Page toast: one line per page, shown for 2600 ms after its latest text.

export const TOAST_MS = 2600;
let toastTimer = 0;

export function showToast(text) {
  const line = document.getElementById('toast');
  if (!line) return;
  line.textContent = text;
  line.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    line.hidden = true;
  }, TOAST_MS);
}

// The error of a failed command, shown in the page toast.
export function toastError(error) {
  showToast(errorText(error));
}
