// Screen-reader announcements through two visually hidden live regions.
// Emptying the region first and writing 50 ms later makes a repeated text
// heard again.

export const ANNOUNCE_DELAY_MS = 50;
const timers = new Map();

function region(assertive) {
  const id = assertive ? 'a11y-alert' : 'a11y-status';
  let el = document.getElementById(id);
  if (!el) {
    el = document.createElement('div');
    el.id = id;
    el.className = 'vk-visually-hidden';
    el.setAttribute('role', assertive ? 'alert' : 'status');
    el.setAttribute('aria-live', assertive ? 'assertive' : 'polite');
    document.body.append(el);
  }
  return el;
}

// Announces text politely, or at once over other speech when assertive.
export function announce(text, { assertive = false } = {}) {
  if (!text) return;
  const el = region(assertive);
  el.textContent = '';
  clearTimeout(timers.get(el));
  timers.set(
    el,
    setTimeout(() => {
      el.textContent = text;
    }, ANNOUNCE_DELAY_MS),
  );
}
