// Navigation of the main window: one view shown at a time, the matching
// sidebar item marked as the current page.
import { setIcon } from './icons.js';
import { closeMenu } from './keyboard.js';

export const VIEWS = Object.freeze([
  'home', 'pair', 'history', 'clipboard', 'notes', 'notifications', 'devices', 'device', 'camera', 'backup', 'settings',
]);

// Sidebar icons; every one but backup's has a filled variant for the current item.
const NAV_ICONS = {
  home: 'home', history: 'history', clipboard: 'clipboard', notes: 'note', notifications: 'alert',
  devices: 'phone', camera: 'video', backup: 'image_stack', settings: 'settings',
};
const NO_FILLED = new Set(['backup']);

const viewHooks = new Map();
let currentView = null;

export function currentViewName() {
  return currentView;
}

// fn runs each time view is shown (the backup view re-reads its state).
export function onViewShown(view, fn) {
  viewHooks.set(view, fn);
}

function navItemFor(view) {
  const target = view === 'pair' || view === 'device' ? 'devices' : view;
  return document.querySelector(`.nav-item[data-nav="${target}"]`);
}

export function showView(view) {
  if (!VIEWS.includes(view)) return;
  const active = document.activeElement;
  let focusWasHidden = false;
  for (const section of document.querySelectorAll('[data-view]')) {
    const hide = section.dataset.view !== view;
    if (hide && !section.hidden && section.contains(active)) focusWasHidden = true;
    section.hidden = hide;
  }
  const current = navItemFor(view);
  for (const item of document.querySelectorAll('.nav-item')) {
    const name = item.dataset.nav;
    const on = item === current;
    if (on) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
    const svg = item.querySelector('svg.vk-icon');
    const base = NAV_ICONS[name];
    if (svg && base) setIcon(svg, on && !NO_FILLED.has(name) ? `${base}_filled` : base);
  }
  const changedView = currentView !== view;
  currentView = view;
  // Each view opens at its top, not at the scroll offset the last one had.
  if (changedView) window.scrollTo({ top: 0, left: 0, behavior: 'instant' });
  viewHooks.get(view)?.();
  const more = document.getElementById('hero-more-menu');
  if (more && !more.hidden) closeMenu(more);
  if (focusWasHidden && current) current.focus();
}

// After a step that opened a view (pairing started, words answered), the
// keyboard and screen-reader focus goes to the view's heading, so the next
// Tab starts in the new content instead of at the navigation.
//
// A view whose heading is only there for screen readers (home) gives the
// focus to its first visible control instead, so that something on screen
// shows where the keyboard is.
export function focusView(view) {
  const section = document.querySelector(`[data-view="${view}"]`);
  const heading = section?.querySelector('h1');
  if (!heading || heading.closest('[hidden]')) return;
  if (heading.classList.contains('vk-visually-hidden')) {
    const control = [...section.querySelectorAll('button, a[href], input, select, textarea')].find(
      (el) => !el.disabled && el.getClientRects().length > 0 && !el.closest('[hidden]'),
    );
    if (control) {
      control.focus();
      return;
    }
  }
  if (!heading.hasAttribute('tabindex')) heading.setAttribute('tabindex', '-1');
  heading.focus();
}
