// The general switches. Every switch with a data-setting attribute shows the
// stored value of that setting, wherever it sits (auto-copy is on the home,
// clipboard and settings views); a change invokes the setting's command and
// then every switch is set again from the stored values, so a failed change
// flips back.
import { invoke } from './bridge.js';
import { toastError } from './dom.js';
import { changed, state } from './state.js';

export const SETTING_COMMANDS = Object.freeze({
  autostart: 'set_autostart',
  clipboard_watch: 'set_clipboard_watch',
  clipboard_autocopy: 'set_clipboard_autocopy',
  open_links_auto: 'set_open_links_auto',
});

export function renderSwitches(root = document) {
  for (const el of root.querySelectorAll('input[data-setting]')) {
    el.checked = state.settings[el.dataset.setting] === true;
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
