// Capture card, capture toast and the list of print jobs on the home view,
// and the capture and printing settings. The state comes from
// capture_settings, captures and print_jobs at start, then from the capture
// and print tags and "velkrin://capture-toast".
import { invoke, listen } from './bridge.js';
import { escapeHtml, patchHtml, toastError } from './dom.js';
import { translate } from './i18n.js';
import { icon } from './icons.js';
import { asList, onHostTag, state, whenChanged } from './state.js';

export const DONE_CLEAR_MS = 8000;
export const FINAL_CLEAR_MS = 15000;
export const TOAST_HIDE_MS = 8000;
export const PRINT_KEPT = 20;
export const PRINT_SHOWN = 3;

const ACTIVE = new Set(['waiting_phone', 'asking', 'shown', 'sending', 'receiving']);

let settings = null;
let latest = null;
let clearTimer = 0;
let toastTimer = 0;
let toastPath = null;
let jobs = [];

const $ = (id) => document.getElementById(id);

export const isActive = (capture) => !!capture && ACTIVE.has(capture.state);

// The capture line: [text, tone, cancel link].
export function captureLine(c) {
  const phone = c.peer || translate('device.yourIphone');
  const scan = c.kind === 'scan';
  switch (c.state) {
    case 'waiting_phone':
      return [translate('capture.waiting', { s: c.wait_left_s ?? 60 }), 'busy', true];
    case 'asking':
      return [translate('capture.asking', { phone }), 'busy', true];
    case 'shown':
      return [translate(scan ? 'capture.shownScan' : 'capture.shownPhoto', { phone }), 'busy', true];
    case 'sending':
    case 'receiving':
      if (scan && c.pages > 1) return [translate('capture.receivingScanPages', { n: c.pages }), 'busy', false];
      return [translate(scan ? 'capture.receivingScan' : 'capture.receivingPhoto'), 'busy', false];
    case 'done': {
      const status = translate(scan ? 'capture.doneScan' : 'capture.donePhoto');
      return [c.name ? translate('capture.doneNamed', { status, name: c.name }) : status, 'ok', false];
    }
    case 'declined':
      return [translate('capture.declined', { phone }), 'muted', false];
    case 'cancelled':
      return [translate('capture.cancelled'), 'muted', false];
    case 'busy':
      return [translate('capture.busy', { phone }), 'failed', false];
    // The program's detail is English: the line stays in the page's
    // language and the detail goes to the line's tooltip.
    case 'unavailable':
      return [translate('capture.unavailable', { phone }), 'failed', false];
    case 'unsupported':
      return [translate('capture.unsupported'), 'failed', false];
    case 'interrupted':
      return [translate('capture.interrupted', { phone }), 'failed', false];
    case 'timeout':
      return [translate('capture.timeout'), 'failed', false];
    default:
      return [translate('capture.failed'), 'failed', false];
  }
}

const TONE_ICONS = { ok: 'checkmark_circle', failed: 'error_circle', muted: 'dismiss' };
const spinner = () => '<span class="vk-ring" aria-hidden="true"></span><span class="vk-ring-static">' + icon('clock') + '</span>';

function renderLine() {
  const line = $('capture-line');
  if (!line) return;
  const c = latest;
  // With no phone paired a request would wait a minute for nobody.
  const noPhone = !hasPhone();
  for (const id of ['capture-photo', 'capture-scan', 'capture-more']) {
    $(id).disabled = isActive(c) || noPhone;
    if (noPhone) $(id).setAttribute('aria-describedby', 'capture-hint');
    else $(id).removeAttribute('aria-describedby');
  }
  renderHint();
  if (!c) {
    line.hidden = true;
    patchHtml(line, '');
    return;
  }
  const [text, tone, cancel] = captureLine(c);
  line.hidden = false;
  line.className = `status-line tone-${tone}`;
  if (tone === 'failed' && c.detail && c.detail !== text) line.title = c.detail;
  else line.removeAttribute('title');
  const mark = tone === 'busy' ? spinner() : icon(TONE_ICONS[tone]);
  const links = [];
  if (cancel) links.push(`<button type="button" class="link" data-capture-cancel="${c.id}">${escapeHtml(translate('action.cancel'))}</button>`);
  if (c.state === 'done' && c.path) {
    links.push(`<button type="button" class="link" data-capture-reveal="${c.id}">${escapeHtml(translate('action.showInFolder'))}</button>`);
  }
  patchHtml(line, `${mark}<span class="capture-text">${escapeHtml(text)}</span>${links.join('')}`);
}

// A capture record from the list or a tag: older ones than the line's are
// ignored; a final one clears the line after a while.
export function takeCapture(c) {
  if (!c || typeof c !== 'object' || typeof c.id !== 'number') return;
  if (latest && c.id < latest.id) return;
  latest = c;
  clearTimeout(clearTimer);
  clearTimer = 0;
  if (!isActive(c)) {
    clearTimer = setTimeout(
      () => {
        clearTimer = 0;
        latest = null;
        renderLine();
      },
      c.state === 'done' ? DONE_CLEAR_MS : FINAL_CLEAR_MS,
    );
  }
  renderLine();
}

async function request(kind, choose) {
  let toFolder = null;
  try {
    if (choose) {
      toFolder = await invoke('pick_capture_folder');
      if (!toFolder) return;
    }
    await invoke('capture_request', { kind, toFolder });
  } catch (e) {
    toastError(e);
  }
}

// --- Settings ------------------------------------------------------------------

function renderSettings() {
  if (!settings || !$('capture-hotkey')) return;
  $('capture-hotkey').checked = !!settings.hotkey;
  $('capture-original').checked = !!settings.original_photos;
  $('capture-printing').checked = !!settings.printing;
  const folder = settings.destination?.mode === 'folder' ? settings.destination.path ?? '' : null;
  $('capture-destination').textContent = folder ?? translate('settings.intoTheAppYou');
  $('capture-use-app').hidden = folder === null;
  renderHint();
}

const hasPhone = () => asList(state.peers).some((p) => p && typeof p === 'object' && !p.revoked);

function renderHint() {
  const hint = $('capture-hint');
  if (!hint) return;
  const folder = settings?.destination?.mode === 'folder' ? settings.destination.path ?? '' : null;
  hint.textContent = !hasPhone()
    ? translate('capture.needsPhone')
    : folder === null
      ? translate('capture.body')
      : translate('capture.savedTo', { folder });
}

async function changeSettings(patch) {
  if (!settings) return;
  const next = { ...settings, ...patch };
  try {
    // The answer is the saved record when the command gives one back.
    const answer = await invoke('set_capture_settings', { settings: next });
    settings = answer && typeof answer === 'object' ? answer : next;
  } catch (e) {
    toastError(e);
  }
  renderSettings();
}

// --- Print jobs -----------------------------------------------------------------

const copiesMark = (j) => (j.copies > 1 ? ` · ${translate('print.copies', { n: j.copies })}` : '');

// The status of a job: [text, tone].
export function printStatus(j) {
  const printer = j.printer;
  switch (j.state) {
    case 'queued':
      return [translate('print.waiting', { printer }) + copiesMark(j), 'busy'];
    case 'printing':
      if (j.pages_total) {
        return [translate('print.printingPage', { printer, page: Math.max(j.pages_done ?? 1, 1), total: j.pages_total }), 'busy'];
      }
      return [translate('print.printing', { printer }), 'busy'];
    case 'done':
      return [
        (j.pages_total ? translate('print.printedPages', { printer, n: j.pages_total }) : translate('print.printed', { printer })) +
          copiesMark(j),
        'ok',
      ];
    default:
      switch (j.reason) {
        // A printer's or the system's own detail is raw and English ("Couldn't
        // list printers: …"): the row's tooltip carries it. The program words
        // the details of no_printer and bad_options in the catalog's language.
        case 'printer_error':
          return [translate('print.printerError'), 'failed'];
        case 'no_printer':
          return [j.detail || translate('print.noPrinter'), 'failed'];
        case 'no_app':
          return [translate('print.noApp'), 'failed'];
        case 'unsupported_file':
          return [translate('print.unsupported'), 'failed'];
        case 'bad_options':
          return [j.detail || translate('print.badOptions'), 'failed'];
        case 'file_failed':
          return [translate('print.fileFailed'), 'failed'];
        case 'disabled':
          return [translate('print.disabled'), 'failed'];
        default:
          return [translate('print.failed'), 'failed'];
      }
  }
}

function printRow(j) {
  const [status, tone] = printStatus(j);
  const mark = tone === 'busy' ? spinner() : icon(tone === 'failed' ? 'error_circle' : 'checkmark_circle');
  const bar =
    j.state === 'printing' && j.pages_total
      ? `<progress class="print-progress" max="100" value="${Math.round(((j.pages_done ?? 0) / j.pages_total) * 100)}"></progress>`
      : '';
  return `<li class="row print-job tone-${tone}" data-job="${escapeHtml(`${j.peer_id}:${j.job_id}`)}"
  aria-label="${escapeHtml(translate('print.rowLabel', { name: j.name, status }))}">
  ${icon('document')}
  <div class="setting-text">
    <div class="vk-windows-body">${escapeHtml(j.name)}</div>
    <div class="vk-windows-caption">${escapeHtml(translate('print.from', { phone: j.peer }))}</div>
    ${bar}
    <div class="vk-windows-caption print-status"${tone === 'failed' && j.detail && j.detail !== status ? ` title="${escapeHtml(j.detail)}"` : ''}>${mark}<span>${escapeHtml(status)}</span></div>
  </div>
</li>`;
}

function renderJobs() {
  const card = $('print-card');
  if (!card) return;
  card.hidden = jobs.length === 0;
  patchHtml($('print-list'), jobs.slice(0, PRINT_SHOWN).map(printRow).join(''));
}

// The jobs kept, newest first.
export const printJobs = () => jobs.slice();

// A print tag: replaces the job of the same phone and id, or is added; at the front.
export function takeJob(j) {
  if (!j || typeof j !== 'object') return;
  jobs = [j, ...jobs.filter((x) => !(x.job_id === j.job_id && x.peer_id === j.peer_id))].slice(0, PRINT_KEPT);
  renderJobs();
}

// --- Capture toast ----------------------------------------------------------------

function hideToast() {
  clearTimeout(toastTimer);
  toastTimer = 0;
  const toast = $('capture-toast');
  if (toast) toast.hidden = true;
}

export function showCaptureToast(payload) {
  if (!payload || typeof payload !== 'object') return;
  $('capture-toast-title').textContent = payload.title ?? '';
  $('capture-toast-body').textContent = payload.body ?? '';
  toastPath = payload.path ?? null;
  $('capture-toast').hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideToast, TOAST_HIDE_MS);
}

// --- Markup -----------------------------------------------------------------------

function buildHome() {
  const home = $('view-home');
  if (!home || $('capture-card')) return;
  const card = document.createElement('div');
  card.className = 'card capture-card';
  card.id = 'capture-card';
  card.innerHTML = `<h2 class="vk-windows-body-strong">${escapeHtml(translate('capture.title'))}</h2>
  <p class="vk-windows-caption" id="capture-hint">${escapeHtml(translate('capture.body'))}</p>
  <div class="hero-actions">
    <button type="button" class="button" id="capture-photo">${icon('image')}<span>${escapeHtml(translate('capture.photo'))}</span></button>
    <button type="button" class="button" id="capture-scan">${icon('document')}<span>${escapeHtml(translate('capture.scan'))}</span></button>
    <button type="button" class="button" id="capture-more" aria-haspopup="menu" aria-expanded="false"
      title="${escapeHtml(translate('capture.more'))}" aria-label="${escapeHtml(translate('capture.more'))}">${icon('more_horizontal')}</button>
    <div class="menu" id="capture-menu" role="menu" hidden>
      <button type="button" role="menuitem" class="menu-item" id="capture-photo-folder">${escapeHtml(translate('capture.photoToFolder'))}</button>
      <button type="button" role="menuitem" class="menu-item" id="capture-scan-folder">${escapeHtml(translate('capture.scanToFolder'))}</button>
    </div>
  </div>
  <div class="status-line" id="capture-line" role="status" hidden></div>`;
  home.appendChild(card);

  const prints = document.createElement('div');
  prints.className = 'card print-card';
  prints.id = 'print-card';
  prints.hidden = true;
  prints.innerHTML = `<h2 class="vk-windows-body-strong">${escapeHtml(translate('print.title'))}</h2><ul class="rows" id="print-list"></ul>`;
  home.appendChild(prints);

  const toast = document.createElement('div');
  toast.className = 'card capture-toast';
  toast.id = 'capture-toast';
  toast.setAttribute('role', 'status');
  toast.hidden = true;
  toast.innerHTML = `<div class="vk-windows-body-strong" id="capture-toast-title"></div>
  <div class="vk-windows-caption" id="capture-toast-body"></div>
  <button type="button" class="button" id="capture-toast-reveal">${escapeHtml(translate('action.showInFolder'))}</button>
  <button type="button" class="button" id="capture-toast-close" aria-label="${escapeHtml(translate('action.close'))}">${icon('dismiss')}</button>`;
  document.body.appendChild(toast);
}

function switchRow(id, key) {
  return `<div class="setting-row">
    <div class="setting-text"><label class="vk-windows-body" for="${id}">${escapeHtml(translate(key))}</label></div>
    <input type="checkbox" role="switch" class="switch" id="${id}">
  </div>`;
}

function buildSettings() {
  const view = $('view-settings');
  if (!view || $('capture-settings-card')) return;
  const heading = document.createElement('h2');
  heading.className = 'vk-windows-body-strong';
  heading.textContent = translate('settings.iphoneCameraAndPrinting');
  const card = document.createElement('div');
  card.className = 'card';
  card.id = 'capture-settings-card';
  card.innerHTML = `${switchRow('capture-hotkey', 'settings.cameraShortcuts')}
  ${switchRow('capture-original', 'settings.keepPhotosAsHeic')}
  <div class="setting-row">
    <div class="setting-text">
      <div class="vk-windows-body">${escapeHtml(translate('settings.photosAndScansGo'))}</div>
      <div class="vk-windows-caption" id="capture-destination"></div>
    </div>
    <button type="button" class="button" id="capture-choose">${escapeHtml(translate('settings.chooseFolder'))}</button>
    <button type="button" class="button" id="capture-use-app" hidden>${escapeHtml(translate('settings.useTheApp'))}</button>
  </div>
  ${switchRow('capture-printing', 'settings.letIphonePrintOn')}`;
  const about = [...view.querySelectorAll('h2')].find((h) => h.dataset.i18n === 'settings.aboutPc');
  view.insertBefore(heading, about ?? null);
  view.insertBefore(card, about ?? null);
}

function wire() {
  $('capture-photo').addEventListener('click', () => request('photo', false));
  $('capture-scan').addEventListener('click', () => request('scan', false));
  const menu = $('capture-menu');
  const more = $('capture-more');
  const closeMenu = () => {
    menu.hidden = true;
    more.setAttribute('aria-expanded', 'false');
  };
  more.addEventListener('click', () => {
    menu.hidden = !menu.hidden;
    more.setAttribute('aria-expanded', String(!menu.hidden));
  });
  $('capture-photo-folder').addEventListener('click', () => {
    closeMenu();
    request('photo', true);
  });
  $('capture-scan-folder').addEventListener('click', () => {
    closeMenu();
    request('scan', true);
  });
  $('capture-line').addEventListener('click', (e) => {
    const cancel = e.target.closest('[data-capture-cancel]');
    if (cancel) invoke('capture_cancel', { id: Number(cancel.dataset.captureCancel) }).catch(toastError);
    const reveal = e.target.closest('[data-capture-reveal]');
    if (reveal && latest?.path) invoke('reveal_capture', { path: latest.path }).catch(toastError);
  });
  $('capture-toast-reveal').addEventListener('click', () => {
    const path = toastPath;
    hideToast();
    if (path) invoke('reveal_capture', { path }).catch(toastError);
  });
  $('capture-toast-close').addEventListener('click', hideToast);

  $('capture-hotkey').addEventListener('change', (e) => changeSettings({ hotkey: e.target.checked }));
  $('capture-original').addEventListener('change', (e) => changeSettings({ original_photos: e.target.checked }));
  $('capture-printing').addEventListener('change', (e) => changeSettings({ printing: e.target.checked }));
  $('capture-choose').addEventListener('click', async () => {
    try {
      const path = await invoke('pick_capture_folder');
      if (path) await changeSettings({ destination: { mode: 'folder', path } });
    } catch (e) {
      toastError(e);
    }
  });
  $('capture-use-app').addEventListener('click', () => changeSettings({ destination: { mode: 'insert' } }));
}

async function readOr(command, fallback) {
  try {
    return (await invoke(command)) ?? fallback;
  } catch {
    return fallback;
  }
}

export async function startCapture() {
  buildHome();
  buildSettings();
  wire();
  onHostTag('capture', takeCapture);
  onHostTag('print', takeJob);
  whenChanged('peers', renderLine);
  await listen('velkrin://capture-toast', ({ payload }) => showCaptureToast(payload));

  settings = await readOr('capture_settings', null);
  renderSettings();
  const printList = await readOr('print_jobs', []);
  jobs = Array.isArray(printList) ? printList.slice(0, PRINT_KEPT) : [];
  renderJobs();
  const captures = await readOr('captures', []);
  const active = (Array.isArray(captures) ? captures : []).find(isActive);
  if (active) takeCapture(active);
  else renderLine();
}
