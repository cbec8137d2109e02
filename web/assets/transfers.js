// The `RecentItem` list behind the home view's Recent list and the history
// view: kept newest first, at most 50 items, and in local storage between
// runs. Fed by the outbox's transfer records and the host's file, text,
// clipboard and progress tags; moving rows show progress, speed and time left.
import { announce } from './a11y.js';
import { invoke } from './bridge.js';
import { escapeHtml, patchHtml, showToast, toastError } from './dom.js';
import { formatDate, formatSize, formatSizeOf, formatSeconds, formatUnit, translate } from './i18n.js';
import { icon } from './icons.js';
import { asList, changed, onHostTag, state, whenChanged } from './state.js';

export const RECENT_KEY = 'velkrin.recent.v1';
export const MAX_ITEMS = 50;
export const RENDER_EVERY_MS = 100;
export const STALL_AFTER_MS = 5000;
const TRANSIENT = ['done', 'total', 'eta', 'stalled', 'lastAt'];

// The stored list: items that were still arriving or waiting for their turn
// are gone after a restart, and a retry is only offered within one run.
export function loadItems() {
  let list;
  try {
    list = JSON.parse(localStorage.getItem(RECENT_KEY) ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list
    .filter((it) => it !== null && typeof it === 'object' && typeof it.key === 'string')
    .filter((it) => it.state !== 'receiving' && it.state !== 'next')
    .map((it) => {
      const { retryId, ...rest } = it;
      return rest;
    })
    .slice(0, MAX_ITEMS);
}

export function storeItems(items = state.items) {
  const plain = items.slice(0, MAX_ITEMS).map((it) => {
    const copy = { ...it };
    for (const f of TRANSIENT) delete copy[f];
    return copy;
  });
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(plain));
  } catch {
    // storage full or refused: the list still lives for this run
  }
}

// --- Speed and time left --------------------------------------------------------

export const SPEED_TIME_CONSTANT_MS = 3000;
export const SPEED_WARMUP_MS = 1000;

export class SpeedEstimator {
  constructor() {
    this.first = null;
    this.lastAt = null;
    this.lastBytes = 0;
    this.rate = null;
  }

  sample(now, bytes) {
    if (this.first === null) {
      this.first = now;
      this.lastAt = now;
      this.lastBytes = bytes;
      return;
    }
    const dt = now - this.lastAt;
    if (dt <= 0) return;
    const instant = ((bytes - this.lastBytes) * 1000) / dt;
    this.rate = this.rate === null ? instant : this.rate + (instant - this.rate) * (1 - Math.exp(-dt / SPEED_TIME_CONSTANT_MS));
    this.lastAt = now;
    this.lastBytes = bytes;
  }

  // Seconds left for total bytes, or null while there is no estimate.
  estimate(total) {
    if (this.first === null || this.lastAt - this.first < SPEED_WARMUP_MS) return null;
    if (!(this.rate > 0)) return null;
    return (total - this.lastBytes) / this.rate;
  }
}

const estimators = new Map();
let monotonic = () => performance.now();

// --- Times, kinds and failure lines ------------------------------------------------

// The time of a row: now, minutes, hours, else the date.
export function rowTime(ms, now = Date.now()) {
  const age = Math.max(0, now - ms);
  if (age < 45_000) return translate('time.now');
  if (age < 3_600_000) return formatUnit(Math.round(age / 60_000), 'minute');
  if (age < 86_400_000) return formatUnit(Math.round(age / 3_600_000), 'hour');
  return formatDate(ms, 'medium');
}

const ARCHIVE_TYPES = new Set([
  'application/zip',
  'application/x-zip-compressed',
  'application/x-7z-compressed',
  'application/vnd.rar',
  'application/x-rar-compressed',
  'application/x-tar',
  'application/gzip',
  'application/x-gzip',
  'application/x-bzip2',
  'application/x-xz',
  'application/zstd',
]);
const IMAGE_EXT = new Set(
  'png jpg jpeg jpe heic heif hif gif webp bmp tif tiff avif dng svg ico jxl raw cr2 nef arw'.split(' '),
);
const VIDEO_EXT = new Set('mov mp4 m4v avi mkv webm wmv 3gp 3g2 hevc mts m2ts mpg mpeg'.split(' '));
const ARCHIVE_EXT = new Set('zip 7z rar tar gz tgz bz2 tbz2 xz txz zst'.split(' '));

export function itemKind(item) {
  const mime = String(item.mime ?? (item.kind === 'file' ? '' : 'text/plain'))
    .toLowerCase()
    .split(';')[0]
    .trim();
  if (mime.startsWith('image/')) return 'image';
  if (mime.startsWith('video/')) return 'video';
  if (ARCHIVE_TYPES.has(mime)) return 'folder_zip';
  if (mime === 'directory' || mime === 'inode/directory') return 'folder';
  if (mime === 'text/uri-list') return 'link';
  const name = item.kind === 'file' ? String(item.title ?? '') : '';
  if (name) {
    const dot = name.lastIndexOf('.');
    const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
    if (IMAGE_EXT.has(ext)) return 'image';
    if (VIDEO_EXT.has(ext)) return 'video';
    if (ARCHIVE_EXT.has(ext)) return 'folder_zip';
    return 'document';
  }
  if (typeof item.text === 'string' || mime.startsWith('text/')) {
    const t = String(item.text ?? item.title ?? '').trim();
    return /^https?:\/\/\S+$/i.test(t) ? 'link' : 'text_description';
  }
  return 'document';
}

const REASONS = new Set([
  'path_escapes_inbox',
  'symlink_in_path',
  'not_a_directory',
  'path_changing',
  'partial_unsafe',
  'no_free_name',
  'no_space',
  'permission_denied',
  'io_error',
  'source_unreadable',
  'bad_name',
  'stream_unsupported',
  'duplicate_destination',
]);
const RETRY_REASONS = new Set(['path_changing', 'partial_unsafe']);

// A phone's own "no" to an item sent from here: the user declined it, or it
// had no room. These are final, so the row says who answered.
const PHONE_ANSWERS = { declined: 'row.declinedOn', no_space: 'row.noSpaceOn' };

export function failureLine(item) {
  if (item.reason === 'duplicate') return translate('fail.alreadySent');
  const received = item.dir === 'from';
  if (!received && Object.hasOwn(PHONE_ANSWERS, item.reason ?? '') && item.local !== true) {
    return translate(PHONE_ANSWERS[item.reason], { phone: phoneOf(item) });
  }
  const stateText = translate(received ? 'fail.didntSave' : 'fail.didntSend');
  if (!REASONS.has(item.reason)) return stateText;
  let why = translate(`fail.reason.${item.reason}`, { side: received ? 'received' : 'sent' });
  if (RETRY_REASONS.has(item.reason)) why = translate('fail.withRetry', { why });
  return translate('fail.withReason', { state: stateText, why });
}

function offersRetry(item) {
  return item.retryId !== undefined && item.retryId !== null && item.dir !== 'from' && RETRY_REASONS.has(item.reason);
}

function statusText(item) {
  switch (item.state) {
    case 'delivered':
      return translate('row.delivered');
    case 'received':
      return translate('row.received');
    case 'failed':
      return failureLine(item);
    default:
      return null;
  }
}

// --- Rows ----------------------------------------------------------------------------

function inboxFolder() {
  const dir = state.info?.inbox_dir;
  if (typeof dir !== 'string' || !dir) return translate('row.yourFolder');
  return dir
    .split(/[\\/]+/)
    .filter(Boolean)
    .slice(-2)
    .join(' › ');
}

function clockText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

// The item's phone is paired but connected no more.
function phoneGone(item) {
  const paired = asList(state.peers).filter((p) => p && typeof p === 'object' && !p.revoked);
  if (paired.length === 0) return false;
  const mine = item.peer ? paired.filter((p) => p.name === item.peer) : paired;
  return (mine.length ? mine : paired).every((p) => !p.connected);
}

function movingHtml(item) {
  const known = Number(item.total) > 0 && typeof item.done === 'number';
  const percent = known ? Math.min(100, Math.round((item.done / item.total) * 100)) : null;
  const label = translate(item.dir === 'from' ? 'progress.receiving' : 'progress.sending');
  const hasEta = typeof item.eta === 'number';
  let bar;
  if (known) {
    const valueText = hasEta
      ? translate('progress.valueTextEta', { percent: String(percent), time: formatSeconds(item.eta) })
      : translate('progress.valueText', { percent: String(percent) });
    bar =
      `<div class="progress" role="progressbar" aria-label="${escapeHtml(label)}" aria-valuemin="0" aria-valuemax="100" ` +
      `aria-valuenow="${percent}" aria-valuetext="${escapeHtml(valueText)}"><div class="progress-fill" data-percent="${percent}"></div></div>`;
  } else {
    bar = `<div class="progress indeterminate" role="progressbar" aria-label="${escapeHtml(label)}"></div>`;
  }
  let line;
  let lineIcon = '';
  if (item.stalled) {
    // A phone that went away is the usual reason: the row says so.
    line = phoneGone(item) ? translate('row.pausedGone', { phone: phoneOf(item) }) : translate('row.paused');
    lineIcon = icon('pause');
  } else if (Number(item.total) > 0 && typeof item.done === 'number') {
    const amount = formatSizeOf(Math.min(item.done, item.total), item.total);
    line = hasEta ? translate('progress.left', { progress: amount, clock: clockText(item.eta) }) : amount;
  } else if (typeof item.done === 'number') {
    line = translate('row.receivedBytes', { size: formatSize(item.done) });
  } else {
    line = translate(item.state === 'receiving' ? 'row.receiving' : 'row.sending');
  }
  return `${bar}<div class="row-line">${lineIcon}<span>${escapeHtml(line)}</span></div>`;
}

function statusHtml(item) {
  switch (item.state) {
    case 'sending':
    case 'receiving':
      return movingHtml(item);
    case 'delivered':
      return `${icon('checkmark_circle')}<span>${escapeHtml(translate('row.delivered'))}</span>`;
    case 'received': {
      const text =
        item.kind === 'file' && item.path
          ? translate('row.savedTo', { folder: inboxFolder() })
          : translate('row.received');
      return `${icon('checkmark_circle')}<span>${escapeHtml(text)}</span>`;
    }
    case 'next':
      return `${icon('clock')}<span>${escapeHtml(translate('row.next'))}</span>`;
    case 'queued':
      return `${icon('clock')}<span>${escapeHtml(translate('row.queued'))}</span>`;
    case 'failed':
      return `${icon(item.reason === 'duplicate' ? 'checkmark_circle' : 'error_circle')}<span>${escapeHtml(failureLine(item))}</span>`;
    default:
      return '';
  }
}

// The phone of a row by its paired name, the same everywhere on screen: the
// row's own, else the paired phone's, "iPhone" only when none is known.
function phoneOf(item) {
  return item?.peer || currentPhoneName() || translate('device.iphone');
}

function subLine(item) {
  let sub = translate(item.dir === 'from' ? 'row.from' : 'row.to', { phone: phoneOf(item) });
  if (item.kind === 'clipboard') sub += ` · ${translate('nav.clipboard')}`;
  if (typeof item.size === 'number') sub += ` · ${formatSize(item.size)}`;
  return sub;
}

// A send from here still under way, waiting for its turn or a phone included.
function underWay(item) {
  return item.dir === 'to' && typeof item.transferId === 'number' && ['sending', 'queued', 'next'].includes(item.state);
}

// A send still under way can be stopped by the program; a row that ended or
// is stuck can only leave the list.
function stopAction(item) {
  if (underWay(item)) return item.state === 'sending' ? 'cancel' : 'remove';
  if (item.state === 'failed') return 'remove';
  if (item.stalled && item.dir === 'from') return 'remove';
  return null;
}

function actionHtml(item) {
  const key = escapeHtml(item.key);
  const stop = stopAction(item);
  const stopLabel = stop === null ? '' : translate(stop === 'cancel' ? 'action.cancel' : 'action.remove');
  const stopButton =
    stop === null
      ? ''
      : `<button type="button" class="button" data-row-stop="${key}" aria-label="${escapeHtml(
          translate('a11y.nameStatus', { name: item.title, status: stopLabel }),
        )}">${escapeHtml(stopLabel)}</button>`;
  if (item.state === 'failed' && offersRetry(item)) {
    return `<button type="button" class="button" data-row-retry="${key}">${escapeHtml(translate('action.tryAgain'))}</button>${stopButton}`;
  }
  if (stopButton) return stopButton;
  if (item.dir === 'from' && item.kind === 'file' && item.path) {
    return `<button type="button" class="button" data-row-reveal="${key}">${escapeHtml(translate('action.showInFolder'))}</button>`;
  }
  if (typeof item.text === 'string') {
    return `<button type="button" class="button" data-row-copy="${key}">${escapeHtml(translate('action.copy'))}</button>`;
  }
  return '';
}

function rowHtml(item) {
  const kind = itemKind(item);
  const sub = subLine(item);
  const label =
    item.state === 'failed' ? ` aria-label="${escapeHtml([item.title, sub, failureLine(item)].join(', '))}"` : '';
  return (
    `<li class="row" data-key="${escapeHtml(item.key)}" data-kind="${kind}" data-state="${escapeHtml(item.state ?? '')}"${label}>` +
    `${icon(kind)}<div class="row-text"><div class="row-title" dir="auto">${escapeHtml(item.title)}</div>` +
    `<div class="row-sub">${escapeHtml(sub)}</div><div class="row-status">${statusHtml(item)}</div></div>` +
    `<div class="row-time">${escapeHtml(rowTime(Number(item.at) || 0))}</div>${actionHtml(item)}</li>`
  );
}

function listHtml(items) {
  if (items.length === 0) return `<li class="row empty">${escapeHtml(translate('recent.empty'))}</li>`;
  return items.map(rowHtml).join('');
}

// Progress bars get their width from script: the page's policy blocks style attributes.
function sizeBars(container) {
  for (const fill of container.querySelectorAll('.progress-fill[data-percent]')) {
    fill.style.width = `${fill.dataset.percent}%`;
  }
}

// The newest clipboard received from the phone, with its Copy. A text the
// phone sent is a message of its own, listed in Recent, not its clipboard.
function homeClipHtml() {
  const item = state.items.find((it) => it.dir === 'from' && it.kind === 'clipboard' && it.state === 'received');
  if (!item) return `<span class="vk-windows-caption">${escapeHtml(translate('home.clip.none'))}</span>`;
  const body = typeof item.text === 'string' ? item.text : String(item.title ?? '');
  return (
    `${icon(itemKind(item))}<div class="row-text"><div class="row-title" dir="auto">${escapeHtml(body)}</div>` +
    `<div class="row-sub">${escapeHtml(`${translate('row.from', { phone: phoneOf(item) })} · ${rowTime(Number(item.at) || 0)}`)}</div></div>` +
    `<button type="button" class="button" data-row-copy="${escapeHtml(item.key)}">${escapeHtml(translate('action.copy'))}</button>`
  );
}

// Files sent together get one line above the rows: how many, how much of
// all of them, and the time left for all of them. The outbox sends one file
// at a time, so a batch is the files that were on their way together (one
// sending, the others waiting their turn); it lasts until the last of them
// has ended.
const batch = new Set();

function batchMembers(items) {
  const active = (it) => it.state === 'sending' || it.state === 'next';
  const moving = items.filter((it) => it.dir === 'to' && it.kind === 'file' && active(it));
  if (moving.length >= 2) for (const it of moving) batch.add(it.key);
  const members = items.filter((it) => batch.has(it.key) && (active(it) || it.state === 'delivered'));
  if (!members.some(active)) {
    batch.clear();
    return [];
  }
  return members;
}

export function totalLine(items = state.items) {
  const members = batchMembers(items);
  if (members.length < 2) return '';
  const sizeOf = (it) => Number(it.total ?? it.size) || 0;
  const doneOf = (it) => {
    if (it.state === 'delivered') return sizeOf(it);
    if (it.state === 'sending') return Math.min(Number(it.done) || 0, sizeOf(it));
    return 0;
  };
  const total = members.reduce((sum, it) => sum + sizeOf(it), 0);
  const done = members.reduce((sum, it) => sum + doneOf(it), 0);
  let line = translate('watch.sendingMany', { n: members.length });
  if (total > 0) {
    const amount = formatSizeOf(done, total);
    // Files sent side by side end with the slowest of them; files still
    // waiting their turn go at the speed of those being sent, once known.
    const sending = members.filter((it) => it.state === 'sending');
    const timed = sending.length > 0 && sending.every((it) => typeof it.eta === 'number');
    let left = null;
    if (timed && !members.some((it) => it.state === 'next')) {
      left = Math.max(...sending.map((it) => it.eta));
    } else if (timed) {
      const rate = sending.reduce((sum, it) => sum + (estimators.get(it.key)?.rate ?? 0), 0);
      if (rate > 0) left = (total - done) / rate;
    }
    line += ' · ';
    line += left !== null ? translate('progress.left', { progress: amount, clock: clockText(left) }) : amount;
  }
  return line;
}

function renderTotal(list) {
  let el = list.previousElementSibling;
  if (!el?.classList.contains('transfer-total')) {
    el = document.createElement('div');
    el.className = 'transfer-total vk-windows-caption';
    el.setAttribute('role', 'status');
    list.before(el);
  }
  const text = totalLine();
  el.hidden = text === '';
  if (el.textContent !== text) el.textContent = text;
}

// The home view's four most recent items and the history view's whole list.
export function renderLists() {
  const recent = document.getElementById('recent-list');
  if (recent) {
    patchHtml(recent, listHtml(state.items.slice(0, 4)));
    sizeBars(recent);
    renderTotal(recent);
  }
  const all = document.getElementById('history-list');
  if (all) {
    patchHtml(all, listHtml(state.items));
    sizeBars(all);
    renderTotal(all);
  }
  const clip = document.getElementById('home-clip');
  if (clip) patchHtml(clip, homeClipHtml());
  const outbox = document.getElementById('outbox-card');
  if (outbox) outbox.hidden = asList(state.outbox).length === 0;
}

// --- Updating the list -------------------------------------------------------------

function find(key) {
  return state.items.find((it) => it.key === key);
}

// A key of its own for a finished received item: items received in the same
// millisecond must not merge into one row.
export function freshKey(now = Date.now()) {
  let key = `r${now}`;
  for (let n = 1; find(key); n++) key = `r${now}-${n}`;
  return key;
}

export function upsert(key, fields) {
  const stored = find(key);
  const next = { ...(stored ?? { key, at: Date.now() }), ...fields, key };
  if (!stored || stored.state !== next.state) {
    const status = next.state === 'delivered' || next.state === 'received' || next.state === 'failed' ? statusText(next) : null;
    if (status) announce(translate('a11y.nameStatus', { name: next.title, status }), { assertive: next.state === 'failed' });
  }
  // An update keeps the row where it is; only a new item goes on top.
  if (stored) state.items[state.items.indexOf(stored)] = next;
  else state.items.unshift(next);
  if (state.items.length > MAX_ITEMS) state.items.length = MAX_ITEMS;
  storeItems();
  changed('items');
  return next;
}

function remove(key) {
  const i = state.items.findIndex((it) => it.key === key);
  if (i < 0) return;
  state.items.splice(i, 1);
  estimators.delete(key);
  storeItems();
  changed('items');
}

export function trackProgress(key, fields) {
  if (!estimators.has(key)) estimators.set(key, new SpeedEstimator());
  const est = estimators.get(key);
  const now = monotonic();
  if (typeof fields.done === 'number') est.sample(now, fields.done);
  const item = find(key);
  const total = fields.total ?? item?.total;
  const done = fields.done ?? item?.done;
  const finished = Number(total) > 0 && done >= total;
  if (item && item.lastAt !== undefined && now - item.lastAt < RENDER_EVERY_MS && !finished && !item.stalled) {
    item.done = done;
    return;
  }
  const eta = Number(total) > 0 && !finished ? est.estimate(total) : null;
  const existing = item ? { ...item } : null;
  upsert(key, { ...(existing ?? {}), ...fields, eta, stalled: false, lastAt: now });
}

function currentPhoneName() {
  const paired = asList(state.peers).filter((p) => p && !p.revoked);
  const phone =
    paired.find((p) => p.connected) ??
    paired.reduce((best, p) => (!best || Number(p.last_seen_ms ?? 0) > Number(best.last_seen_ms ?? 0) ? p : best), null);
  return phone ? String(phone.name ?? '') : undefined;
}

// A transfer record of "velkrin://transfer" (an item sent from this PC).
export function onTransfer(t) {
  if (!t || typeof t !== 'object') return;
  const key = `t${t.id}`;
  if (t.state === 'cancelled') {
    // Stopped by the user: the row goes, as it did when Cancel was pressed.
    remove(key);
    readOutbox();
    return;
  }
  if (t.state !== 'sending') estimators.delete(key);
  const file = t.kind === 'file';
  const fields = {
    dir: 'to',
    kind: t.kind,
    title: String(t.label ?? ''),
    size: typeof t.size === 'number' ? t.size : undefined,
    total: file ? t.size : null,
    fileId: t.file_id ?? undefined,
    state: t.state,
    at: Date.now(),
    // The phone that answered, when the record names it.
    peer: typeof t.peer === 'string' && t.peer ? t.peer : currentPhoneName(),
    reason: t.reason ?? undefined,
    local: t.local ?? undefined,
    transferId: typeof t.id === 'number' ? t.id : undefined,
  };
  if (!file) {
    fields.text = String(t.label ?? '');
    fields.mime = 'text/plain';
  }
  if (t.state !== 'sending') {
    fields.done = undefined;
    fields.eta = undefined;
    fields.stalled = false;
  }
  if (t.retry === true) fields.retryId = t.id;
  const stored = find(key);
  // A retried or flushed transfer keeps the row it had.
  if (stored && stored.at) fields.at = stored.at;
  upsert(key, fields);
  if (t.state === 'delivered' || t.state === 'queued') readOutbox();
}

export async function readOutbox() {
  try {
    state.outbox = asList(await invoke('outbox'));
  } catch {
    return;
  }
  changed('outbox');
}

// --- Host tags ---------------------------------------------------------------------------

function fileName(path) {
  const parts = String(path ?? '').split(/[\\/]/);
  return parts[parts.length - 1];
}

function onProgress(ev) {
  if (ev.direction === 'send') {
    const item = state.items.find((it) => it.state === 'sending' && it.fileId === ev.file_id);
    if (!item) return;
    trackProgress(item.key, { done: ev.bytes_done, total: ev.bytes_total, size: ev.bytes_total });
    return;
  }
  const key = `p${ev.peer_id}:${ev.file_id}`;
  trackProgress(key, {
    dir: 'from',
    kind: 'file',
    title: ev.name || translate('row.incoming'),
    size: ev.bytes_total ?? undefined,
    done: ev.bytes_done,
    total: ev.bytes_total ?? null,
    state: 'receiving',
    fileId: ev.file_id,
    peer: ev.peer ?? undefined,
  });
}

function onBlobProgress(ev) {
  const key = `b${ev.peer_id}:${ev.id}`;
  const base = { dir: 'from', kind: 'file', title: translate('row.backgroundUpload'), peer: ev.peer ?? undefined };
  if (ev.done === true) {
    estimators.delete(key);
    upsert(key, { ...base, state: 'received', size: ev.stored, done: undefined, total: undefined, eta: undefined, stalled: false });
    return;
  }
  if (ev.status !== undefined && ev.status !== null && Number(ev.status) !== 200) {
    const item = find(key);
    upsert(key, { ...base, state: 'receiving', done: ev.stored, total: item?.total ?? ev.total ?? null, stalled: true, eta: null });
    return;
  }
  trackProgress(key, { ...base, state: 'receiving', done: ev.stored, total: ev.total ?? null });
}

function onFile(ev) {
  const name = fileName(ev.path);
  for (const it of [...state.items]) {
    if (it.state !== 'receiving' || !it.key.startsWith('p')) continue;
    if (ev.file_id ? it.fileId === ev.file_id : it.title === name) remove(it.key);
  }
  upsert(freshKey(), {
    dir: 'from',
    kind: 'file',
    title: name,
    size: ev.size,
    path: ev.path,
    state: 'received',
    at: Date.now(),
    peer: ev.peer ?? undefined,
  });
}

function onFileFailed(ev) {
  if (ev.file_id) {
    const key = `p${ev.peer_id}:${ev.file_id}`;
    if (find(key)?.state === 'receiving') remove(key);
  }
  upsert(freshKey(), {
    dir: 'from',
    kind: 'file',
    title: String(ev.name ?? ''),
    state: 'failed',
    reason: ev.reason ?? undefined,
    at: Date.now(),
    peer: ev.peer ?? undefined,
  });
}

function onText(ev) {
  const text = String(ev.text ?? '');
  upsert(freshKey(), { dir: 'from', kind: 'text', title: text, text, state: 'received', at: Date.now(), peer: ev.peer ?? undefined });
}

function onClipboard(ev) {
  const text = typeof ev.text === 'string' ? ev.text : '';
  if (!text) return;
  upsert(freshKey(), {
    dir: 'from',
    kind: 'clipboard',
    title: text,
    text,
    mime: ev.mime ?? undefined,
    state: 'received',
    at: Date.now(),
    peer: ev.peer ?? undefined,
  });
}

// Every second: moving rows without rendered progress for 5 s are paused.
function stallCheck() {
  const now = monotonic();
  let any = false;
  for (const it of state.items) {
    if (it.state !== 'sending' && it.state !== 'receiving') continue;
    if (it.lastAt === undefined || it.stalled) continue;
    const finished = Number(it.total) > 0 && it.done >= it.total;
    if (finished || now - it.lastAt <= STALL_AFTER_MS) continue;
    it.stalled = true;
    it.eta = null;
    any = true;
  }
  if (any) changed('items');
}

// --- Row actions ------------------------------------------------------------------------

async function copyText(text) {
  try {
    await invoke('copy_text', { text });
    showToast(translate('toast.copied'));
  } catch (e) {
    toastError(e);
  }
}

async function onRowClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  const button = target.closest('[data-row-copy],[data-row-reveal],[data-row-retry],[data-row-stop]');
  if (!button) return;
  const item = find(button.dataset.rowCopy ?? button.dataset.rowReveal ?? button.dataset.rowRetry ?? button.dataset.rowStop);
  if (!item) return;
  if (button.dataset.rowStop !== undefined) {
    await stopRow(item);
    return;
  }
  const copy = button.dataset.rowCopy !== undefined;
  const reveal = button.dataset.rowReveal !== undefined;
  const retry = button.dataset.rowRetry !== undefined;
  if (copy) {
    await copyText(item.text);
  } else if (reveal) {
    try {
      await invoke('reveal', { path: item.path });
    } catch (err) {
      toastError(err);
    }
  } else if (retry) {
    try {
      await invoke('retry_send', { id: item.retryId });
      remove(item.key);
    } catch (err) {
      toastError(err);
    }
  }
}

// Cancel and Remove: a send still under way is stopped or taken out of the
// outbox by the program first; the row goes once it has.
async function stopRow(item) {
  if (underWay(item)) {
    try {
      await invoke('cancel_send', { id: item.transferId });
    } catch (err) {
      toastError(err);
      return;
    }
  }
  const list = item.key && document.querySelector(`[data-key="${CSS.escape(item.key)}"]`)?.closest('ul');
  remove(item.key);
  // The focus goes to the list rather than to the page's start.
  if (list && !list.contains(document.activeElement)) list.querySelector('button')?.focus();
}

// A document the phone sent to print never becomes a saved file: its
// receiving row ends when the print job for it is reported.
function onPrint(job) {
  if (!job || typeof job !== 'object' || !job.name) return;
  for (const it of [...state.items]) {
    if (it.state !== 'receiving' || !it.key.startsWith(`p${job.peer_id}:`) || it.title !== job.name) continue;
    estimators.delete(it.key);
    upsert(it.key, { state: 'received', size: it.total ?? it.size, done: undefined, total: undefined, eta: undefined, stalled: false });
  }
}

export function startTransfers({ clock } = {}) {
  if (clock) monotonic = clock;
  onHostTag('print', onPrint);
  whenChanged('peers', () => {
    if (state.items.some((it) => it.stalled)) changed('items');
  });
  onHostTag('progress', onProgress);
  onHostTag('blob_progress', onBlobProgress);
  onHostTag('file', onFile);
  onHostTag('file_failed', onFileFailed);
  onHostTag('text', onText);
  onHostTag('clipboard', onClipboard);
  document.addEventListener('click', onRowClick);
  setInterval(stallCheck, 1000);
}

export { copyText };
