// Shared-folders card and send-to-phone folder card of the settings view.
// Every browse command answers the whole browse view, which is rendered.
import { invoke, listen } from './bridge.js';
import { escapeHtml, patchHtml, toastError } from './dom.js';
import { translate } from './i18n.js';
import { icon } from './icons.js';

const REFRESH_MS = 30_000;

let view = null;
let refresh = 0;
const $ = (id) => document.getElementById(id);

// The last three components joined by " › ", "… › " before them when there are more.
export function shortFolder(path) {
  const parts = String(path || '').split(/[\\/]+/).filter(Boolean);
  const tail = parts.slice(-3).join(' › ');
  return parts.length > 3 ? `… › ${tail}` : tail;
}

// The status line of the send-to-phone card: [text, tone, icon].
export function watchStatus(watch, now = Date.now()) {
  if (watch.error) return [watch.error, 'error', 'error_circle'];
  const sending = watch.sending || [];
  if (sending.length === 1) return [translate('watch.sendingOne', { name: sending[0] }), 'busy', 'arrow_sync'];
  if (sending.length > 1) return [translate('watch.sendingMany', { n: sending.length }), 'busy', 'arrow_sync'];
  if (watch.waiting > 0) return [translate('watch.waiting', { n: watch.waiting }), 'busy', 'arrow_sync'];
  if (watch.last_sent && watch.last_sent_ms != null) {
    const age = Math.max(0, now - watch.last_sent_ms);
    const ago =
      age < 45_000
        ? translate('time.justNow')
        : age < 3_600_000
          ? translate('watch.minAgo', { n: Math.floor(age / 60_000) })
          : translate('watch.hAgo', { n: Math.floor(age / 3_600_000) });
    return [translate('watch.lastSent', { name: watch.last_sent, ago }), 'ok', 'checkmark_circle'];
  }
  return [translate('watch.idle'), 'idle', 'clock'];
}

function sharedRow(f) {
  const where = f.ok ? escapeHtml(f.path) : escapeHtml(translate('share.notFound', { path: f.path }));
  return `<li class="row${f.ok ? '' : ' missing'}">${icon('folder')}
    <div class="row-text"><div class="vk-windows-body-strong">${escapeHtml(f.name)}</div><div class="vk-windows-caption">${where}</div></div>
    <label class="vk-windows-caption"><input type="checkbox" role="switch" class="switch" data-hidden="${escapeHtml(f.path)}"${
      f.include_hidden ? ' checked' : ''
    } aria-label="${escapeHtml(translate('share.hiddenLabel', { name: f.name }))}">${escapeHtml(translate('share.hiddenFiles'))}</label>
    <button type="button" class="button" data-unshare="${escapeHtml(f.path)}" title="${escapeHtml(
      translate('share.removeLabel', { name: f.name }),
    )}">${escapeHtml(translate('share.remove'))}</button></li>`;
}

export function renderBrowse() {
  if (!view || !$('share-list')) return;
  const shared = view.shared || [];
  patchHtml($('share-list'), shared.map(sharedRow).join(''));
  $('share-none').hidden = shared.length > 0;
  const suggestions = view.suggestions || [];
  const chips = $('share-suggestions');
  chips.hidden = suggestions.length === 0;
  patchHtml(
    chips,
    suggestions.length
      ? `<span class="vk-windows-caption">${escapeHtml(translate('share.quickAdd'))}</span>` +
          suggestions
            .map((s) => `<button type="button" class="chip" data-share="${escapeHtml(s.path)}" title="${escapeHtml(s.path)}">${escapeHtml(s.label)}</button>`)
            .join('')
      : '',
  );
  const watch = view.watch || {};
  $('watch-switch').checked = !!watch.enabled;
  $('watch-details').hidden = !watch.enabled;
  const folder = $('watch-folder');
  folder.textContent = shortFolder(watch.folder);
  folder.title = watch.folder || '';
  $('watch-after').value = watch.after || 'move';
  const [text, tone, name] = watchStatus(watch);
  const status = $('watch-status');
  status.className = `status-line tone-${tone}`;
  patchHtml(status, `${icon(name)}<span>${escapeHtml(text)}</span>`);
  clearInterval(refresh);
  refresh = watch.enabled ? setInterval(renderBrowse, REFRESH_MS) : 0;
}

async function run(command, args) {
  try {
    const answer = await invoke(command, args);
    if (answer && typeof answer === 'object') view = answer;
  } catch (e) {
    toastError(e);
  }
  renderBrowse();
}

function wire() {
  $('share-add')?.addEventListener('click', () => run('share_pick'));
  $('watch-switch')?.addEventListener('change', (e) => run('set_watch', { enabled: e.target.checked }));
  $('watch-after')?.addEventListener('change', (e) => run('set_watch_after', { after: e.target.value }));
  $('watch-change')?.addEventListener('click', () => run('pick_watch_folder'));
  $('watch-open')?.addEventListener('click', () => invoke('open_watch_folder').catch(toastError));
  $('share-card')?.addEventListener('click', (e) => {
    const button = e.target.closest('button');
    if (button?.dataset.unshare !== undefined) run('unshare_folder', { path: button.dataset.unshare });
    else if (button?.dataset.share !== undefined) run('share_folder', { path: button.dataset.share });
  });
  $('share-card')?.addEventListener('change', (e) => {
    const path = e.target.dataset?.hidden;
    if (path !== undefined) run('set_share_hidden', { path, on: e.target.checked });
  });
}

export async function startBrowse() {
  wire();
  try {
    await listen('velkrin://browse', ({ payload }) => {
      view = payload;
      renderBrowse();
    });
  } catch {
    // the answers of the commands still render
  }
  try {
    view = await invoke('browse_view');
  } catch {
    // the cards stay empty until an answer comes
  }
  renderBrowse();
}
