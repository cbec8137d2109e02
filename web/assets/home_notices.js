// Two parts of the home view fed by the host: the open-on-PC notice (a
// phone asks the PC to open a link or a file) and the list of the phone's
// documents being edited on this PC.
import { invoke } from './bridge.js';
import { escapeHtml, patchHtml, toastError } from './dom.js';
import { formatDate, translate } from './i18n.js';
import { icon } from './icons.js';
import { asList, onHostTag, state } from './state.js';

export const NOTICE_HIDE_MS = 6000;

// --- Open-on-PC notice ----------------------------------------------------------

// The host of a link (lower-cased, user information left out, IPv6 kept in
// its brackets); the whole text when it has no "scheme://".
export function linkHost(target) {
  const text = String(target ?? '');
  const start = text.indexOf('//');
  if (start < 0 || !/^[A-Za-z][A-Za-z0-9+.-]*:$/.test(text.slice(0, start))) return text;
  let rest = text.slice(start + 2);
  const end = rest.search(/[/?#]/);
  if (end >= 0) rest = rest.slice(0, end);
  const at = rest.lastIndexOf('@');
  if (at >= 0) rest = rest.slice(at + 1);
  if (rest.startsWith('[')) {
    const close = rest.indexOf(']');
    return (close >= 0 ? rest.slice(0, close + 1) : rest).toLowerCase();
  }
  const colon = rest.indexOf(':');
  return (colon >= 0 ? rest.slice(0, colon) : rest).toLowerCase();
}

const NOTICE_LINES = {
  asked: (url) => [url ? 'open.askedLink' : 'open.askedFile', true, 'ok'],
  opened: () => ['open.opened', false, 'ok'],
  blocked: () => ['open.blocked', false, 'warn'],
  scheme: () => ['open.scheme', false, 'warn'],
  failed: (url) => [url ? 'open.failedLink' : 'open.failedFile', false, 'warn'],
  denied: () => ['open.denied', false, 'warn'],
};

// What the notice shows for one open_request, or null for no notice.
export function noticeOf(ev) {
  const line = NOTICE_LINES[ev?.result];
  if (!line) return null;
  const url = ev.kind === 'url';
  const [key, canOpen, tone] = line(url);
  const who = typeof ev.peer === 'string' && ev.peer ? ev.peer : translate('hero.label');
  const what = url ? linkHost(ev.target) : String(ev.target ?? '');
  return {
    text: translate(key, { who, what }),
    id: canOpen && typeof ev.id === 'string' ? ev.id : null,
    tone,
    icon: tone === 'warn' ? 'error_circle' : url ? 'globe' : 'document',
  };
}

let pendingId = null;
let hideTimer = 0;

function hideNotice() {
  clearTimeout(hideTimer);
  const box = document.getElementById('open-notice');
  if (box) box.hidden = true;
}

function showNotice(notice) {
  const box = document.getElementById('open-notice');
  if (!box) return;
  clearTimeout(hideTimer);
  pendingId = notice.id;
  const open = notice.id
    ? `<button type="button" class="button accent" data-open-action="open">${escapeHtml(translate('action.open'))}</button>`
    : '';
  box.dataset.tone = notice.tone;
  patchHtml(
    box,
    `${icon(notice.icon)}<div class="notice-text" dir="auto">${escapeHtml(notice.text)}</div>${open}` +
      `<button type="button" class="icon-button" data-open-action="close" title="${escapeHtml(translate('action.close'))}"` +
      ` aria-label="${escapeHtml(translate('action.close'))}">${icon('dismiss')}</button>`,
  );
  box.hidden = false;
  if (!notice.id) hideTimer = setTimeout(hideNotice, NOTICE_HIDE_MS);
}

async function onNoticeClick(event) {
  const action = event.target.closest('[data-open-action]')?.dataset.openAction;
  if (!action) return;
  const id = pendingId;
  pendingId = null;
  hideNotice();
  if (!id) return;
  try {
    await invoke(action === 'open' ? 'open_pending' : 'dismiss_open', { id });
  } catch (e) {
    toastError(e);
  }
}

// --- Editing list -----------------------------------------------------------------

// "just now", minutes, hours, else the date.
export function agoText(ms, now = Date.now()) {
  const age = Math.max(0, now - ms);
  if (age < 45_000) return translate('time.justNow');
  if (age < 3_600_000) return translate('time.minAgo', { n: Math.round(age / 60_000) });
  if (age < 86_400_000) return translate('time.hAgo', { n: Math.round(age / 3_600_000) });
  return formatDate(ms, 'medium');
}

const TONE_ICONS = { ok: 'checkmark_circle', wait: 'clock', busy: 'arrow_sync', warn: 'error_circle' };

// The status line of one editing session and its tone.
export function editStatus(s, now = Date.now()) {
  if (s.missing === true) return { text: translate('editing.missing'), tone: 'warn' };
  if (s.state === 'sending') return { text: translate('editing.sending'), tone: 'busy' };
  if (s.state === 'waiting') return { text: translate('editing.waiting', { ago: agoText(Number(s.saved_ms) || 0, now) }), tone: 'wait' };
  if (s.synced_ms !== null && s.synced_ms !== undefined) {
    const at = Number(s.saved_ms ?? s.synced_ms) || 0;
    return { text: translate('editing.synced', { ago: agoText(at, now) }), tone: 'ok' };
  }
  return { text: translate('editing.opened', { ago: agoText(Number(s.opened_ms) || 0, now) }), tone: 'ok' };
}

function editRow(s) {
  const id = escapeHtml(String(s.id ?? ''));
  const name = String(s.name ?? '');
  const phone = typeof s.peer === 'string' && s.peer ? s.peer : translate('device.iphone');
  const sub = [s.app, translate('editing.from', { phone })].filter((x) => typeof x === 'string' && x).join(' · ');
  const status = editStatus(s);
  const reveal = escapeHtml(translate('editing.reveal', { name }));
  return (
    `<li class="row" data-edit="${id}">${icon('document')}<div class="row-text">` +
    `<div class="row-title" dir="auto" title="${escapeHtml(String(s.path ?? ''))}">${escapeHtml(name)}</div>` +
    `<div class="row-sub" dir="auto">${escapeHtml(sub)}</div>` +
    `<div class="row-status" data-tone="${status.tone}">${icon(TONE_ICONS[status.tone])}<span>${escapeHtml(status.text)}</span></div></div>` +
    `<button type="button" class="icon-button" data-edit-action="reveal" title="${reveal}" aria-label="${reveal}">${icon('folder')}</button>` +
    `<button type="button" class="button" data-edit-action="stop" title="${escapeHtml(translate('editing.stopLabel'))}">` +
    `${escapeHtml(translate('editing.stop'))}</button></li>`
  );
}

export function renderEditing() {
  const card = document.getElementById('editing-card');
  const list = document.getElementById('editing-list');
  if (!card || !list) return;
  const sessions = asList(state.edits);
  card.hidden = sessions.length === 0;
  patchHtml(list, sessions.map(editRow).join(''));
}

async function onEditingClick(event) {
  const button = event.target.closest('[data-edit-action]');
  if (!button) return;
  const id = button.closest('[data-edit]')?.dataset.edit;
  const session = asList(state.edits).find((s) => String(s.id) === id);
  if (!session) return;
  try {
    if (button.dataset.editAction === 'reveal') {
      await invoke('reveal_edit', { id });
      return;
    }
    const phone = typeof session.peer === 'string' && session.peer ? session.peer : translate('device.yourIphone');
    if (!confirm(translate('editing.confirmStop', { name: String(session.name ?? ''), phone }))) return;
    await invoke('stop_edit', { id });
    state.edits = asList(await invoke('edits'));
    renderEditing();
  } catch (e) {
    toastError(e);
  }
}

export function startHomeNotices() {
  document.getElementById('open-notice')?.addEventListener('click', onNoticeClick);
  document.getElementById('editing-list')?.addEventListener('click', onEditingClick);
  onHostTag('open_request', (ev) => {
    const notice = noticeOf(ev);
    if (notice) showNotice(notice);
  });
  onHostTag('edits', (ev) => {
    state.edits = asList(ev.sessions);
    renderEditing();
  });
}
