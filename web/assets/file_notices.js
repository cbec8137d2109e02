// Notices of damaged or missing files, shown above every view until closed:
// a host start that failed on a file the user can mend (which file, and what
// to do about it) and settings files found damaged and set aside. The page
// listens for them before it reads ui_env, which names those found earlier,
// so none falls between the two; texts are made when shown, in the page's
// language.
import { listen } from './bridge.js';
import { escapeHtml, patchHtml } from './dom.js';
import { translate } from './i18n.js';
import { icon } from './icons.js';
import { asList } from './state.js';

const START_PROBLEMS = {
  trust_damaged: 'start.trustDamaged',
  key_damaged: 'start.keyDamaged',
  key_other_user: 'start.keyOtherUser',
  protect_key_missing: 'start.protectKeyMissing',
  protect_key_unusable: 'start.protectKeyUnusable',
};

const text = (value) => (typeof value === 'string' ? value : '');

// The last part of a path written with either separator.
export function baseName(path) {
  const p = text(path);
  return p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
}

// The notice of a failed start ("velkrin://server-error": an object, or the
// error's text alone), or null when it names no file the user can mend (the
// start-failed toast says it then).
export function startFailureNotice(failure) {
  const key = START_PROBLEMS[failure?.problem];
  const file = text(failure?.file);
  if (!key || !file) return null;
  return {
    id: `start:${failure.problem}:${file}`,
    render: () => ({ title: translate('notify.startFailed'), text: translate(key, { file, folder: text(failure.folder) }) }),
  };
}

// The notice of a settings file found damaged, or null without a file.
export function damagedSettingsNotice(damaged) {
  const file = text(damaged?.file);
  if (!file) return null;
  const aside = text(damaged.aside);
  return {
    id: `settings:${file}:${aside}`,
    // Not moved: the file stays where it is, and the next save replaces it.
    render: () => ({ title: '', text: translate('notice.settingsDamaged', { file, aside: baseName(aside || file) }) }),
  };
}

const shown = [];
const closed = new Set();
let ready = false; // set once the page's language is loaded

function render() {
  const box = document.getElementById('file-notices');
  if (!box || !ready) return;
  const close = escapeHtml(translate('action.close'));
  patchHtml(
    box,
    shown
      .map((n) => {
        const { title, text: body } = n.render();
        return (
          `<div class="file-notice" data-file-notice="${escapeHtml(n.id)}">${icon('error_circle')}` +
          `<div class="notice-text" dir="auto">${title ? `<strong>${escapeHtml(title)}</strong> ` : ''}` +
          `${escapeHtml(body)}</div>` +
          `<button type="button" class="icon-button" data-file-notice-close title="${close}" aria-label="${close}">` +
          `${icon('dismiss')}</button></div>`
        );
      })
      .join(''),
  );
  box.hidden = shown.length === 0;
}

function add(notice) {
  if (!notice || closed.has(notice.id) || shown.some((n) => n.id === notice.id)) return;
  shown.push(notice);
  render();
}

function onClick(event) {
  if (!event.target.closest('[data-file-notice-close]')) return;
  const id = event.target.closest('[data-file-notice]')?.dataset.fileNotice;
  const at = shown.findIndex((n) => n.id === id);
  if (at < 0) return;
  closed.add(id);
  shown.splice(at, 1);
  render();
}

// First of the page's start-up, before ui_env is read. listenWith: the
// page's way of listening (it shows a refusal); by default bridge's listen.
export async function listenFileNotices(listenWith = listen) {
  await listenWith('velkrin://server-error', ({ payload }) => add(startFailureNotice(payload)));
  await listenWith('velkrin://event', ({ payload }) => {
    if (payload?.ev === 'settings_damaged') add(damagedSettingsNotice(payload));
  });
}

// Once the page's language is loaded. env: the ui_env answer.
export function showFileNotices(env) {
  document.getElementById('file-notices')?.addEventListener('click', onClick);
  add(startFailureNotice(env?.start_failure));
  for (const damaged of asList(env?.damaged_files)) add(damagedSettingsNotice(damaged));
  ready = true;
  render();
}
