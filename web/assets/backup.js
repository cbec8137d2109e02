// Photo-backup view: its state comes from backup_state and "velkrin://backup";
// the switches and selects change the settings with set_backup_settings.
import { invoke, listen } from './bridge.js';
import { escapeHtml, patchHtml, toastError } from './dom.js';
import { formatDateParts, formatNumber, formatSizeCompact, translate } from './i18n.js';
import { icon } from './icons.js';
import { onViewShown } from './nav.js';
import { onHostTag } from './state.js';

export const BACKUP_COALESCE_MS = 2000;
export let backupState = null;
let pending = 0;

const $ = (id) => document.getElementById(id);

export async function readBackupState() {
  try {
    renderBackup(await invoke('backup_state'));
  } catch {
    // the view keeps what it showed
  }
}

// Backup events come in bursts (one per item): one read 2 s after the first.
function coalescedRead() {
  if (pending) return;
  pending = setTimeout(() => {
    pending = 0;
    readBackupState();
  }, BACKUP_COALESCE_MS);
}

// The free-space line: on a drive when the folder starts with a drive letter.
export function freeText(folder, free) {
  if (free === null || free === undefined) return '';
  const size = formatSizeCompact(free, 1);
  const drive = /^([A-Za-z]):/.exec(folder ?? '');
  return drive ? translate('backup.freeOn', { size, drive: `${drive[1].toUpperCase()}:` }) : translate('backup.free', { size });
}

function two(n) {
  return String(n).padStart(2, '0');
}

// When the last backup ended, by local calendar days from now.
export function whenText(ms, now = Date.now()) {
  const then = new Date(ms);
  const today = new Date(now);
  const time = `${two(then.getHours())}:${two(then.getMinutes())}`;
  const day = (d) => Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86_400_000;
  const days = day(today) - day(then);
  if (days === 0) return translate('backup.today', { time });
  if (days === 1) return translate('backup.yesterday', { time });
  const month = formatDateParts(then.getTime(), { month: 'short' });
  const args = { day: then.getDate(), month, year: then.getFullYear(), time };
  return translate(then.getFullYear() === today.getFullYear() ? 'backup.date' : 'backup.dateYear', args);
}

function phoneLine(p) {
  const count = `${translate('backup.items', { n: p.items })} · ${formatSizeCompact(p.bytes, 1)}`;
  if (p.running) return translate('backup.running', { n: formatNumber(p.sent_this_run), count });
  if (p.last_ms === null || p.last_ms === undefined) return translate('backup.notFinished', { count });
  return translate('backup.last', { when: whenText(p.last_ms), count });
}

function phoneRow(p) {
  const status = p.running ? translate('backup.receiving') : p.last_ms != null ? translate('backup.upToDate') : '';
  return `<div class="card backup-phone" data-key="${escapeHtml(p.folder)}">
  ${icon(p.running ? 'arrow_sync' : 'phone')}
  <div class="setting-text">
    <div class="vk-windows-body">${escapeHtml(p.phone)}</div>
    <div class="vk-windows-caption">${escapeHtml(phoneLine(p))}</div>
    <div class="vk-windows-caption backup-status">${escapeHtml(status)}</div>
  </div>
  <button type="button" class="button" data-folder="${escapeHtml(p.folder)}"
    aria-label="${escapeHtml(translate('backup.openPhoneFolder', { phone: p.phone }))}"
    title="${escapeHtml(translate('backup.openFolder'))}">${icon('folder')}</button>
</div>`;
}

export function renderBackup(next) {
  if (!next || typeof next !== 'object' || !next.settings) return;
  backupState = next;
  const s = next.settings;
  $('backup-enabled').checked = !!s.enabled;
  $('backup-sidecars').checked = !!s.sidecars;
  $('backup-layout').value = s.layout;
  $('backup-naming').value = s.naming;
  $('backup-folder').textContent = next.folder ?? '';
  $('backup-free').textContent = freeText(next.folder, next.free);
  $('backup-layout-hint').textContent =
    s.layout === 'year_date' ? '2026 › 2026-11-12 › IMG_4182.HEIC' : '2026 › 11 › IMG_4182.HEIC';
  $('backup-naming-hint').textContent = translate(s.naming === 'date' ? 'backup.namingDateHint' : 'backup.namingOriginalHint');
  const phones = Array.isArray(next.phones) ? next.phones : [];
  patchHtml(
    $('backup-phones'),
    phones.length
      ? phones.map(phoneRow).join('')
      : `<div class="card empty-card"><div class="vk-windows-body-strong">${escapeHtml(translate('backup.noBackupsYet'))}</div>
  <div class="vk-windows-caption">${escapeHtml(translate('backup.turnOnPhotoBackup'))}</div></div>`,
  );
}

async function change(patch) {
  if (!backupState) return;
  try {
    renderBackup(await invoke('set_backup_settings', { settings: { ...backupState.settings, ...patch } }));
  } catch (e) {
    toastError(e);
    readBackupState();
  }
}

function wireControls() {
  $('backup-enabled').addEventListener('change', (e) => change({ enabled: e.target.checked }));
  $('backup-sidecars').addEventListener('change', (e) => change({ sidecars: e.target.checked }));
  $('backup-layout').addEventListener('change', (e) => change({ layout: e.target.value }));
  $('backup-naming').addEventListener('change', (e) => change({ naming: e.target.value }));
  $('backup-change').addEventListener('click', () => invoke('pick_backup_folder').catch(toastError));
  $('backup-open').addEventListener('click', () => invoke('open_backup_folder', { path: null }).catch(toastError));
  $('backup-phones').addEventListener('click', (e) => {
    const button = e.target.closest('[data-folder]');
    if (button) invoke('open_backup_folder', { path: button.dataset.folder }).catch(toastError);
  });
}

export async function startBackup() {
  wireControls();
  try {
    await listen('velkrin://backup', ({ payload }) => renderBackup(payload));
  } catch (e) {
    // Shown; the view still reads its state when it is opened.
    toastError(e);
  }
  onHostTag(['backup_started', 'backup_item', 'backup_done', 'backup_refused', 'backup_failed'], coalescedRead);
  onViewShown('backup', readBackupState);
  await readBackupState();
}
