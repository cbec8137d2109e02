// State of the main window, shared by its modules, and the two small hubs
// that join them: the dispatcher of `HostEvent` tags and change notices that
// let a view re-render when data it shows was reloaded elsewhere.

export const ENV_DEFAULTS = Object.freeze({ os_build: 0, mica: false, hotspot: false, file_dialogs: true, languages: [], language: null });
export const SETTINGS_DEFAULTS = Object.freeze({
  clipboard_watch: false,
  clipboard_autocopy: true,
  autostart: false,
  open_links_auto: true,
  version: '',
});

export const state = {
  info: null, // `ServerInfo`, null until the host listens
  peers: [], // paired devices (peers command)
  items: [], // `RecentItem` list, newest first
  outbox: [], // outbox list
  env: { ...ENV_DEFAULTS }, // ui_env result over its defaults
  settings: { ...SETTINGS_DEFAULTS },
  pairedPeer: null, // {id, name} of the device just paired
  device: null, // device id shown in the device view
  edits: [], // editing sessions
};

// Merges an answer over defaults; anything but an object keeps the defaults.
export function overDefaults(defaults, value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? { ...defaults, ...value } : { ...defaults };
}

export function asList(value) {
  return Array.isArray(value) ? value : [];
}

// --- HostEvent tags ---------------------------------------------------------

const tagHandlers = new Map();

// Registers fn for each tag; several modules may handle one tag.
export function onHostTag(tags, fn) {
  for (const tag of [].concat(tags)) {
    if (!tagHandlers.has(tag)) tagHandlers.set(tag, []);
    tagHandlers.get(tag).push(fn);
  }
}

// Runs the handlers of the event's tag "ev"; other tags are ignored.
export function dispatchHostEvent(ev) {
  if (ev === null || typeof ev !== 'object') return;
  for (const fn of tagHandlers.get(ev.ev) ?? []) {
    Promise.resolve()
      .then(() => fn(ev))
      .catch((e) => console.warn(`event ${ev.ev}:`, e));
  }
}

// --- Change notices ---------------------------------------------------------

const watchers = new Map();

// fn runs after every changed(topic): "peers", "info", "items", "settings", "outbox".
export function whenChanged(topic, fn) {
  if (!watchers.has(topic)) watchers.set(topic, []);
  watchers.get(topic).push(fn);
}

export function changed(topic) {
  for (const fn of watchers.get(topic) ?? []) fn();
}
