// The general switches. Every switch with a data-setting attribute shows the
// stored value of that setting, wherever it sits (auto-copy is on the home,
// clipboard and settings views); a change invokes the setting's command and
// then every switch is set again from the stored values, so a failed change
// flips back.
import { invoke } from './bridge.js';
import { toastError } from './dom.js';
import { translate } from './i18n.js';
import { changed, state } from './state.js';

export const SETTING_COMMANDS = Object.freeze({
  autostart: 'set_autostart',
  clipboard_watch: 'set_clipboard_watch',
  clipboard_autocopy: 'set_clipboard_autocopy',
  open_links_auto: 'set_open_links_auto',
});

// A switch for something this PC or build cannot do is shown off and
// disabled, with the reason under its label (and read with it); null makes it
// usable again. It is never left "on" and disabled.
export function markUnavailable(input, reason) {
  if (!input) return;
  const id = `${input.id}-reason`;
  let line = document.getElementById(id);
  if (reason) {
    if (!line) {
      line = document.createElement('div');
      line.id = id;
      line.className = 'reason';
      (input.closest('.setting-row')?.querySelector('.setting-text') ?? input.parentElement).append(line);
    }
    line.textContent = reason;
    input.checked = false;
    input.disabled = true;
    input.setAttribute('aria-describedby', id);
  } else {
    line?.remove();
    input.disabled = false;
    if (input.getAttribute('aria-describedby') === id) input.removeAttribute('aria-describedby');
  }
}

// The buttons that only open a folder chooser: where the program has none,
// they are shown disabled with the reason instead of failing when clicked.
const FOLDER_CHOOSERS = ['share-add', 'watch-change', 'backup-change', 'capture-choose'];

export function markFolderChoosers() {
  const reason = state.env.file_dialogs === false ? translate('error.dialogsUnavailable') : null;
  for (const id of FOLDER_CHOOSERS) {
    const button = document.getElementById(id);
    if (!button) continue;
    // Outside a setting row the button shares a line with other things: its
    // reason goes on a line of its own below that line.
    if (reason && !button.closest('.setting-row') && !document.getElementById(`${id}-reason`)) {
      const line = document.createElement('div');
      line.id = `${id}-reason`;
      line.className = 'reason';
      button.parentElement.after(line);
    }
    markUnavailable(button, reason);
  }
}

// Why a setting cannot be changed here, or null.
function unavailableReason(key) {
  if (key === 'autostart' && state.settings.autostart_available === false) return translate('error.autostartUnavailable');
  return null;
}

export function renderSwitches(root = document) {
  for (const el of root.querySelectorAll('input[data-setting]')) {
    el.checked = state.settings[el.dataset.setting] === true;
    markUnavailable(el, unavailableReason(el.dataset.setting));
  }
}

async function changeSetting(el) {
  const key = el.dataset.setting;
  const enabled = el.checked;
  try {
    const answer = await invoke(SETTING_COMMANDS[key], { enabled });
    // Autostart keeps what the system reports; the others what was asked.
    state.settings[key] = key === 'autostart' ? answer === true : enabled;
  } catch (e) {
    toastError(e);
  }
  renderSwitches();
  changed('settings');
}

// One listener for the whole page, so switches added later by other views
// work as well.
export function installSwitches() {
  document.addEventListener('change', (e) => {
    const el = e.target;
    if (el instanceof HTMLInputElement && Object.hasOwn(SETTING_COMMANDS, el.dataset.setting ?? '')) changeSetting(el);
  });
}
