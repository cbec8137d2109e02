// The icon table: 20 by 20 line drawings in the current text colour. A
// "<name>_filled" variant exists for the names in FILLED and draws the same
// shape solid. Placeholders written as <span data-icon="name"></span> are
// replaced at start.

const PATHS = {
  home: 'M3 9 10 3l7 6v8h-5v-5H8v5H3z',
  history: 'M3.5 10a6.5 6.5 0 1 0 1.9-4.6M3 3v3.5h3.5M10 6.5V10l2.5 2',
  clipboard: 'M7 3.5h6v2H7zM7 4.5H5v13h10v-13h-2',
  clipboard_arrow_right: 'M7 3.5h6v2H7zM7 4.5H5v13h5M13 4.5h2v6M11 14.5h6m-2-2 2 2-2 2',
  note: 'M4 3h9l3 3v11H4zM7 8h6M7 11h6M7 14h4',
  alert: 'M10 3a4.5 4.5 0 0 0-4.5 4.5V12L4 14.5h12L14.5 12V7.5A4.5 4.5 0 0 0 10 3zM8 16.5a2 2 0 0 0 4 0',
  alert_off: 'M7 4.2A4.5 4.5 0 0 1 14.5 7.5V12l1.5 2.5H7M5.5 8v4L4 14.5h3M8 16.5a2 2 0 0 0 4 0M3 3l14 14',
  dismiss: 'M5 5l10 10M15 5 5 15',
  phone: 'M6 2.5h8v15H6zM9 15h2',
  video: 'M2.5 5.5h10v9h-10zM12.5 8.5l5-3v9l-5-3',
  image: 'M3 4h14v12H3zM3 13l4-4 4 4 2-2 4 4M13 7.5h.01',
  image_stack: 'M5 6h12v11H5zM3 4h12M5 14l3.5-3.5 3 3 1.5-1.5 4 4',
  settings:
    'M10 7a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM8.5 2.5h3l.5 2 1.7 1 2-.6 1.5 2.6-1.5 1.5v2l1.5 1.5-1.5 2.6-2-.6-1.7 1-.5 2h-3l-.5-2-1.7-1-2 .6-1.5-2.6L3.8 11V9L2.3 7.5l1.5-2.6 2 .6 1.7-1z',
  arrow_upload: 'M10 14V3m-4 4 4-4 4 4M4 17h12',
  folder: 'M2.5 5h5l2 2h8v9h-15z',
  folder_open: 'M2.5 5h5l2 2h7v2M2.5 16V5M2.5 16l3-7h12l-3 7z',
  folder_zip: 'M2.5 5h5l2 2h8v9h-15zM11 7v2h1v1h-1v1h1v1h-1',
  qr_code: 'M3 3h5v5H3zM12 3h5v5h-5zM3 12h5v5H3zM12 12h2v2h-2zM15 15h2v2h-2zM5 5h1v1H5zM14 5h1v1h-1zM5 14h1v1H5z',
  checkmark_circle: 'M10 2.5a7.5 7.5 0 1 0 0 15 7.5 7.5 0 0 0 0-15zM6.5 10l2.5 2.5 4.5-5',
  error_circle: 'M10 2.5a7.5 7.5 0 1 0 0 15 7.5 7.5 0 0 0 0-15zM10 6v5M10 13.5v.5',
  clock: 'M10 2.5a7.5 7.5 0 1 0 0 15 7.5 7.5 0 0 0 0-15zM10 6v4l3 2',
  arrow_sync: 'M16 10a6 6 0 0 1-10.5 4M4 10a6 6 0 0 1 10.5-4M14.5 2.5V6H11M5.5 17.5V14H9',
  pin: 'M12 2.5 17.5 8l-2 .5-3 3 .5 4-1.5 1.5-3-3L4 18.5M8.5 14.5l-3-3L7 10l4 .5 3-3z',
  pin_off: 'M12 2.5 17.5 8l-2 .5-3 3 .5 4-1.5 1.5-3-3L4 18.5M8.5 14.5l-3-3L7 10l4 .5 3-3zM3 3l14 14',
  record: 'M10 4a6 6 0 1 0 0 12 6 6 0 0 0 0-12z',
  record_stop: 'M5.5 5.5h9v9h-9z',
  screenshot: 'M3 7V3h4M13 3h4v4M17 13v4h-4M7 17H3v-4M7 7h6v6H7z',
  full_screen_maximize: 'M3 8V3h5M12 3h5v5M17 12v5h-5M8 17H3v-5',
  full_screen_minimize: 'M8 3v5H3M17 8h-5V3M12 17v-5h5M3 12h5v5',
  bluetooth: 'm6 6.5 8 7-4 3.5v-14l4 3.5-8 7',
  desktop_cursor: 'M2.5 3.5h15v10h-15zM7 17h6M10 13.5V17M9 6l4 5h-2.5l-1 2.5z',
  globe: 'M10 2.5a7.5 7.5 0 1 0 0 15 7.5 7.5 0 0 0 0-15zM2.5 10h15M10 2.5c-2.5 2.5-2.5 12.5 0 15M10 2.5c2.5 2.5 2.5 12.5 0 15',
  lock: 'M5 9h10v8H5zM7 9V6.5a3 3 0 0 1 6 0V9',
  wifi_1: 'M3 8a10 10 0 0 1 14 0M5.5 10.5a6.5 6.5 0 0 1 9 0M8 13a3 3 0 0 1 4 0M10 15.5v.5',
  link: 'M8.5 11.5a3 3 0 0 0 4.2 0l3-3a3 3 0 0 0-4.2-4.2l-1 1M11.5 8.5a3 3 0 0 0-4.2 0l-3 3a3 3 0 0 0 4.2 4.2l1-1',
  document: 'M5 2.5h6.5L15 6v11.5H5zM11 2.5V6.5h4',
  text_description: 'M3 5h14M3 9h14M3 13h10M3 17h7',
  pause: 'M7 4v12M13 4v12',
  numbered_list: 'M8.5 5h8.5M8.5 10h8.5M8.5 15h8.5M3.5 3.5l1-.5v4M3 9.5h2L3 12.5h2M3 14h2l-1.2 1.5A1 1 0 1 1 3 17.2',
  more_horizontal: 'M4.5 10a1 1 0 1 0 2 0 1 1 0 1 0-2 0M9 10a1 1 0 1 0 2 0 1 1 0 1 0-2 0M13.5 10a1 1 0 1 0 2 0 1 1 0 1 0-2 0',
  plug_disconnected: 'M3 17l3.5-3.5M7 9l4 4M5.5 10.5l4 4 2-2-4-4zM12.5 7.5 15 5M9.5 5.5 12 3M14.5 10.5 17 8M3 3l14 14',
};

// Names that have a "_filled" variant (every navigation icon but the backup one).
const FILLED = new Set(['home', 'history', 'clipboard', 'note', 'alert', 'phone', 'video', 'image', 'settings', 'pin']);

function draw(name) {
  const filled = name.endsWith('_filled') && FILLED.has(name.slice(0, -7));
  const base = filled ? name.slice(0, -7) : name;
  const d = PATHS[base];
  if (d === undefined) return null;
  const paint = filled
    ? 'fill="currentColor" stroke="currentColor" stroke-width="1.5"'
    : 'fill="none" stroke="currentColor" stroke-width="1.5"';
  return (
    `<svg class="vk-icon" data-icon="${name}" viewBox="0 0 20 20" width="20" height="20" ` +
    `aria-hidden="true" focusable="false"><path d="${d}" ${paint} ` +
    `stroke-linecap="round" stroke-linejoin="round"/></svg>`
  );
}

export function hasIcon(name) {
  return draw(name) !== null;
}

// The markup of an icon, for template strings; an unknown name gives an
// empty icon of the same size so layouts do not jump.
export function icon(name) {
  return draw(name) ?? '<svg class="vk-icon" viewBox="0 0 20 20" width="20" height="20" aria-hidden="true"></svg>';
}

function element(name) {
  const t = document.createElement('template');
  t.innerHTML = icon(name);
  return t.content.firstElementChild;
}

// Replaces every empty placeholder with a data-icon name under root.
export function replaceIcons(root = document) {
  for (const el of root.querySelectorAll('[data-icon]:not(svg)')) {
    if (el.childNodes.length === 0) el.replaceWith(element(el.dataset.icon));
  }
}

// Swaps the icon drawn by svg (an element made by this module) for name.
export function setIcon(svg, name) {
  if (svg.dataset.icon === name) return svg;
  const next = element(name);
  svg.replaceWith(next);
  return next;
}
