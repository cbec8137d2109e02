// Update card on the home view and the report-a-problem row of the settings
// view. The update state comes from update_state at start and from every
// update tag; a postponed version stays hidden for the page's session.
import { invoke } from './bridge.js';
import { errorText, escapeHtml, toastError } from './dom.js';
import { formatSizeOf, translate } from './i18n.js';
import { onHostTag } from './state.js';

export const DISMISSED_KEY = 'velkrin.update.dismissed';

const REASONS = {
  connection: 'update.reason.connection',
  timeout: 'update.reason.timeout',
  phone: 'update.reason.phone',
  size: 'update.reason.size',
  checksum: 'update.reason.checksum',
  not_installer: 'update.reason.notInstaller',
  signature: 'update.reason.signature',
  version: 'update.reason.version',
  disk: 'update.reason.disk',
  gone: 'update.reason.gone',
  not_ready: 'update.reason.notReady',
  launch: 'update.reason.launch',
};

let current = null;
let dismissed = null;
let running = false;
let reportPath = null;

const $ = (id) => document.getElementById(id);

export const reasonText = (reason) => translate(Object.hasOwn(REASONS, reason ?? '') ? REASONS[reason] : 'update.reason.other');

// Whole percent of received over size, 0 without a size, at most 100.
export function progressPercent(u) {
  const size = Number(u.size);
  if (!(size > 0)) return 0;
  return Math.round(Math.min(1, Math.max(0, Number(u.received) || 0) / size) * 100);
}

// What the card shows for a state, or null when it is hidden:
// {title, body, button: [key, command] | null, progress, later}.
export function updateCard(u, dismissedVersion = null) {
  if (!u || typeof u !== 'object' || u.state === 'none' || !u.version) return null;
  const version = String(u.version);
  switch (u.state) {
    case 'available':
      if (version === dismissedVersion) return null;
      return {
        title: translate('update.title'),
        body: u.peer
          ? translate('update.body', { version, phone: String(u.peer) })
          : translate('update.body.noPhone', { version }),
        button: ['update.button', 'update_fetch'],
        progress: null,
        later: true,
      };
    case 'downloading': {
      const size = Number(u.size);
      const received = Math.max(0, Number(u.received) || 0);
      const amount = size > 0 ? formatSizeOf(Math.min(received, size), size) : '';
      return {
        title: translate('update.title'),
        body: translate('update.downloading', { progress: amount }).trim(),
        button: null,
        progress: progressPercent(u),
        later: false,
      };
    }
    case 'ready':
      return {
        title: translate('update.ready.title'),
        body: translate('update.ready.body', { version }),
        button: ['update.restart', 'update_install'],
        progress: null,
        later: false,
      };
    case 'failed':
      return {
        title: translate('update.failed.title'),
        body: reasonText(u.reason),
        button: ['update.retry', 'update_fetch'],
        progress: null,
        later: false,
      };
    default:
      return null;
  }
}

function renderUpdate() {
  const card = $('update-card');
  if (!card) return;
  const shown = updateCard(current, dismissed);
  card.hidden = !shown;
  if (!shown) return;
  $('update-title').textContent = shown.title;
  $('update-body').textContent = shown.body;
  const bar = $('update-progress');
  bar.hidden = shown.progress === null;
  if (shown.progress !== null) bar.value = shown.progress;
  const button = $('update-action');
  button.hidden = !shown.button;
  if (shown.button) {
    button.textContent = translate(shown.button[0]);
    button.dataset.command = shown.button[1];
  }
  button.disabled = running;
  $('update-later').hidden = !shown.later;
}

export function takeUpdate(u) {
  current = u && typeof u === 'object' ? u : null;
  renderUpdate();
}

async function runUpdateCommand() {
  const command = $('update-action').dataset.command;
  if (!command || running) return;
  running = true;
  renderUpdate();
  try {
    await invoke(command);
  } catch (e) {
    toastError(e);
  }
  running = false;
  renderUpdate();
}

function postpone() {
  if (!current?.version) return;
  dismissed = String(current.version);
  sessionStorage.setItem(DISMISSED_KEY, dismissed);
  renderUpdate();
}

// --- Report a problem ---------------------------------------------------------

function reportStatus(text, showButton) {
  $('report-status').textContent = text;
  const show = $('report-show');
  show.hidden = !showButton;
  if (showButton) show.focus();
}

async function makeReport() {
  const button = $('report-button');
  if (button.disabled) return;
  button.disabled = true;
  try {
    const path = String((await invoke('report_problem')) ?? '');
    reportPath = path;
    const name = path.split(/[\\/]/).filter(Boolean).pop() ?? path;
    button.disabled = false;
    reportStatus(translate('report.saved', { name }), true);
  } catch (e) {
    reportPath = null;
    button.disabled = false;
    reportStatus(translate('report.failed', { why: errorText(e) }), false);
  }
}

async function showReport() {
  if (reportPath === null) return;
  try {
    await invoke('reveal_report', { path: reportPath });
  } catch (e) {
    toastError(e);
  }
}

// --- Markup -----------------------------------------------------------------------

function buildHome() {
  const home = $('view-home');
  if (!home || $('update-card')) return;
  const card = document.createElement('div');
  card.className = 'card update-card';
  card.id = 'update-card';
  card.setAttribute('role', 'status');
  card.hidden = true;
  card.innerHTML = `<h2 class="vk-windows-body-strong" id="update-title"></h2>
  <p class="vk-windows-caption" id="update-body"></p>
  <progress class="update-progress" id="update-progress" max="100" value="0" hidden></progress>
  <div class="hero-actions">
    <button type="button" class="button accent" id="update-action"></button>
    <button type="button" class="button" id="update-later">${escapeHtml(translate('update.later'))}</button>
  </div>`;
  // Directly under the hero, ahead of the drop zone.
  home.insertBefore(card, $('drop-zone') ?? null);
}

function buildReportRow() {
  const view = $('view-settings');
  if (!view || $('report-card')) return;
  const card = document.createElement('div');
  card.className = 'card report-card';
  card.id = 'report-card';
  card.innerHTML = `<div class="setting-row">
    <div class="setting-text">
      <div class="vk-windows-body">${escapeHtml(translate('report.title'))}</div>
      <div class="vk-windows-caption">${escapeHtml(translate('report.body'))}</div>
    </div>
    <button type="button" class="button" id="report-button">${escapeHtml(translate('report.button'))}</button>
  </div>
  <div class="status-line" role="status">
    <span class="vk-windows-caption" id="report-status"></span>
    <button type="button" class="link-button" id="report-show" hidden>${escapeHtml(translate('report.show'))}</button>
  </div>`;
  view.appendChild(card);
}

export async function startUpdate() {
  buildHome();
  buildReportRow();
  dismissed = sessionStorage.getItem(DISMISSED_KEY);
  $('update-action').addEventListener('click', runUpdateCommand);
  $('update-later').addEventListener('click', postpone);
  $('report-button').addEventListener('click', makeReport);
  $('report-show').addEventListener('click', showReport);
  onHostTag('update', takeUpdate);
  try {
    const u = await invoke('update_state');
    // A tag that came while the state was read is newer.
    if (current === null) takeUpdate(u);
  } catch (e) {
    console.warn('update_state:', e);
  }
}
