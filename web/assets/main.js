// The main window: start-up, navigation handlers, the settings rows and the
// events every view depends on.
import { startBackup } from './backup.js';
import { canUpload, finishStartUp, invoke, listen, startUp, upload } from './bridge.js';
import { startBrowse } from './browse.js';
import { connectCamera, startCamera } from './camera.js';
import { startCapture } from './capture.js';
import { announce } from './a11y.js';
import { escapeHtml, patchHtml, showToast, toastError } from './dom.js';
import { LOCALES, isPseudoLocale, loadLocale, pickLocale, replaceIcons, translate, warmFormatters } from './media.js';
import { listenFileNotices, showFileNotices } from './file_notices.js';
import { renderEditing, startHomeNotices } from './home_notices.js';
import { closeAllMenus, installKeyboard, toggleMenu } from './keyboard.js';
import { VIEWS, currentViewName, focusView, showView } from './nav.js';
import { startNotify } from './notify.js';
import { cancelPairing, reloadPeers, startPairing, startPairingEvents } from './pairing.js';
import {
  ENV_DEFAULTS,
  SETTINGS_DEFAULTS,
  asList,
  changed,
  dispatchHostEvent,
  overDefaults,
  state,
  whenChanged,
} from './state.js';
import { showClipHistory, startSync } from './sync.js';
import { loadItems, onTransfer, renderLists, rowTime, startTransfers } from './transfers.js';
import { installSwitches, markFolderChoosers, renderSwitches } from './switches.js';
import { startUpdate } from './update.js';

export const VIEW_KEY = 'velkrin.view';
export const REFRESH_MS = 10_000;

// --- Settings rows ----------------------------------------------------------

function preferredLanguages() {
  const own = asList(state.env.languages);
  return own.length ? own : [...(navigator.languages ?? [])];
}

function languageOptionsHtml() {
  const saved = typeof state.env.language === 'string' ? state.env.language : null;
  const system = pickLocale(preferredLanguages(), null);
  const systemName = LOCALES.find((l) => l.code === (isPseudoLocale(system) ? 'en' : system))?.name ?? '';
  const option = (value, label, attrs = '') =>
    `<option value="${escapeHtml(value)}"${attrs}${value === (saved ?? '') ? ' selected' : ''}>${escapeHtml(label)}</option>`;
  let html = option('', `${translate('settings.language.system')} (${systemName})`);
  for (const l of LOCALES) html += option(l.code, l.name, ` lang="${escapeHtml(l.code)}" dir="auto"`);
  if (saved && isPseudoLocale(saved)) {
    html += option('qps-ploc', 'qps-ploc') + option('qps-plocm', 'qps-plocm');
  }
  return html;
}

function port(address) {
  const text = String(address ?? '');
  return text.slice(text.lastIndexOf(':') + 1);
}

function aboutRows() {
  const info = state.info;
  if (!info) return [[translate('about.status'), translate('about.starting')]];
  const key = String(info.spki_sha256 ?? '').match(/.{1,4}/g) ?? [];
  const ports = [`TCP ${port(info.tcp)}`, `HTTPS ${port(info.http)}`];
  if (info.udp !== undefined && info.udp !== null) ports.push(`UDP ${port(info.udp)}`);
  const rows = [
    [translate('about.name'), info.name, true],
    [translate('about.deviceId'), info.device_id, true],
    [translate('about.httpsKey'), `${key.slice(0, 8).join(' ')} …`, true],
    [translate('about.keystore'), info.keystore, true],
    [translate('about.ports'), ports.join(' · '), true],
  ];
  const os = state.env.os;
  // Windows always reports its build; a program that has none runs elsewhere
  // and says what that means.
  if (os && typeof os === 'object' && Number(os.build) === 0) rows.push([translate('about.build'), translate('about.standinBuild')]);
  if (os && typeof os === 'object' && Number(os.build) > 0) {
    const name = Number(os.build) >= 22000 ? 'Windows 11' : 'Windows 10';
    rows.push([translate('about.windows'), translate('about.windowsVersion', { name, build: String(os.build) })]);
    if (os.virtual_camera === false) rows.push(['', translate('about.osNoVirtualCamera')]);
    if (os.untested === true) rows.push(['', translate('about.osUntested')]);
  }
  return rows;
}

function aboutHtml() {
  return aboutRows()
    .map(
      ([title, value, literal]) =>
        `<div class="about-row"><dt>${escapeHtml(title)}</dt>` +
        `<dd${literal ? ' dir="ltr" class="selectable"' : ''}>${escapeHtml(value)}</dd></div>`,
    )
    .join('');
}

export function renderSettings() {
  const select = document.getElementById('language-select');
  if (select) patchHtml(select, languageOptionsHtml());
  const version = document.getElementById('version-line');
  if (version) version.textContent = state.settings.version ? translate('settings.version', { version: state.settings.version }) : '';
  const about = document.getElementById('about-list');
  if (about) patchHtml(about, aboutHtml());
  const received = document.getElementById('received-folder');
  if (received) received.textContent = state.info?.inbox_dir ? String(state.info.inbox_dir) : '—';
  renderSwitches();
}

async function changeLanguage(value) {
  try {
    await invoke('set_language', { language: value === '' ? null : value });
  } catch (e) {
    toastError(e);
  }
  sessionStorage.setItem(VIEW_KEY, 'settings');
  location.reload();
}

// --- Hero -----------------------------------------------------------------------

// The phone in use: the first connected paired device, else the one seen last.
export function currentPhone() {
  const paired = asList(state.peers).filter((p) => p && !p.revoked);
  return paired.find((p) => p.connected) ?? paired.reduce((best, p) =>
    !best || Number(p.last_seen_ms ?? 0) > Number(best.last_seen_ms ?? 0) ? p : best, null);
}

function networkLabel(phone) {
  if (state.env.hotspot === true || phone.link === 'hotspot') return translate('hero.hotspot');
  if (phone.link === 'usb') return translate('link.usb');
  if (phone.link === 'ethernet') return translate('link.ethernet');
  return translate('hero.wifi');
}

let lastHeroState = null;

function renderHero() {
  const phone = currentPhone();
  document.getElementById('hero').hidden = !phone;
  document.getElementById('empty-card').hidden = Boolean(phone);
  document.getElementById('hero-name').textContent = phone ? String(phone.name ?? '') : '';
  document.getElementById('drop-title').textContent = phone
    ? translate('drop.title.named', { phone: String(phone.name ?? '') })
    : translate('drop.title.generic');
  if (!phone) {
    document.getElementById('hero-line').textContent = '';
    return;
  }
  const line = phone.connected
    ? translate('hero.connected')
    : phone.nearby
      ? translate('link.heroNearby')
      : translate('hero.notConnectedSeen', { ago: rowTime(Number(phone.last_seen_ms) || 0) });
  const status = phone.connected ? `${line} · ${networkLabel(phone)}` : line;
  document.getElementById('hero-line').textContent = phone.connected
    ? `${status} · ${translate('hero.encrypted')}`
    : status;
  const now = `${phone.device_id}|${phone.connected ? 'on' : phone.nearby ? 'near' : 'off'}`;
  if (lastHeroState !== null && lastHeroState !== now) {
    announce(translate('a11y.nameStatus', { name: String(phone.name ?? ''), status }));
  }
  lastHeroState = now;
}

// When the hero's actions need more than two lines they show their icons only.
export function fitHeroActions() {
  const row = document.getElementById('hero-actions');
  if (!row) return;
  row.classList.remove('compact');
  const tops = [...row.children]
    .filter((el) => el.classList.contains('button') && el.getClientRects().length > 0)
    .map((el) => el.offsetTop);
  // Two lines of named buttons read better than icons (long German labels at
  // 700 px); only a third line turns them into icons.
  if (new Set(tops).size > 2) row.classList.add('compact');
}

function watchHeroActions() {
  const row = document.getElementById('hero-actions');
  if (!row || typeof ResizeObserver !== 'function') return;
  // Measured on the next frame, so that the class change itself is not
  // reported back within the same observation.
  const observer = new ResizeObserver(() => requestAnimationFrame(fitHeroActions));
  observer.observe(row);
  if (row.parentElement) observer.observe(row.parentElement);
}

// --- Sending from the home view -------------------------------------------------

async function run(command, args) {
  try {
    await invoke(command, args);
  } catch (e) {
    toastError(e);
  }
}

// Files go only to a paired phone: before one is paired a drop or a choice
// is refused with a word, rather than left waiting for whichever phone
// pairs next.
function refusedWithoutPhone() {
  if (currentPhone()) return false;
  showToast(translate('drop.needsPhone'));
  return true;
}

// Files the page hands to the program itself (dropped on the page, or chosen
// in the browser's chooser), one after another so that they leave in order.
// Each failure is shown; the others still go.
async function handOver(files) {
  for (const file of files) {
    try {
      await upload(file);
    } catch (e) {
      toastError(e);
    }
  }
}

// Set once the program said that it has no file dialog of its own: the
// buttons then open the browser's chooser straight away.
let browserChooser = false;

function chooseInBrowser() {
  const input = document.getElementById('file-chooser');
  input.value = '';
  input.click();
}

async function pickFiles() {
  if (refusedWithoutPhone()) return;
  if (browserChooser) {
    chooseInBrowser();
    return;
  }
  try {
    await invoke('pick_files');
  } catch (e) {
    toastError(e);
  }
}

// The program has no dialog of its own: the click that asked is still fresh,
// so the browser's chooser opens for it.
function onPickInBrowser() {
  if (!canUpload() || refusedWithoutPhone()) return;
  browserChooser = true;
  chooseInBrowser();
}

function onDrop(e) {
  document.getElementById('drop-zone')?.classList.remove('over');
  const files = [...(e.dataTransfer?.files ?? [])];
  // Never let the browser open a dropped file in place of the page.
  e.preventDefault();
  if (files.length === 0 || refusedWithoutPhone()) return;
  if (canUpload()) handOver(files);
}

function openSendText() {
  const dialog = document.getElementById('send-text-dialog');
  if (!dialog.open) dialog.showModal();
  document.getElementById('send-text-area').focus();
}

async function sendTextFromDialog() {
  const dialog = document.getElementById('send-text-dialog');
  const value = document.getElementById('send-text-area').value;
  dialog.close();
  if (value.trim() !== '') await run('send_text', { text: value });
}

// --- About dialog -------------------------------------------------------------

function showAboutPane(notices) {
  document.getElementById('about-main-pane').hidden = notices;
  document.getElementById('about-notices-pane').hidden = !notices;
  document.getElementById('about-notices').hidden = notices;
  document.getElementById('about-back').hidden = !notices;
}

async function openAbout() {
  const dialog = document.getElementById('about-dialog');
  if (!dialog) return;
  let about;
  try {
    about = await invoke('about');
  } catch {
    about = { name: 'Velkrin', version: '?', core_version: '?' };
  }
  document.getElementById('about-name').textContent = String(about?.name ?? 'Velkrin');
  document.getElementById('about-version').textContent = translate('about.version.detail', {
    version: String(about?.version ?? '?'),
    coreVersion: String(about?.core_version ?? '?'),
  });
  showAboutPane(false);
  if (!dialog.open) dialog.showModal();
  document.getElementById('about-notices').focus();
}

// The notices file is read once per page; a failure is remembered as none.
let notices;

async function showNotices() {
  if (notices === undefined) {
    try {
      const text = await invoke('third_party_notices');
      notices = typeof text === 'string' ? text : null;
    } catch {
      notices = null;
    }
  }
  const pre = document.getElementById('about-notices-text');
  pre.textContent = notices ?? translate('about.notices.error');
  showAboutPane(true);
  pre.scrollTop = 0;
  pre.focus();
}

function aboutBack() {
  showAboutPane(false);
  document.getElementById('about-notices').focus();
}

// --- Document handlers --------------------------------------------------------

const BUTTONS = {
  'skip-link': () => focusView(currentViewName() ?? 'home'),
  'action-send-files': () => pickFiles(),
  'drop-browse': () => pickFiles(),
  'action-send-clipboard': () => run('send_clipboard'),
  'action-text': () => openSendText(),
  'send-text-send': () => sendTextFromDialog(),
  'menu-open-received': () => run('reveal', { path: null }),
  'received-open': () => run('reveal', { path: null }),
  'open-logs': () => run('open_logs'),
  'about-notices': () => showNotices(),
  'about-back': () => aboutBack(),
};

const ACTIONS = {
  pair: () => startPairing(),
  'cancel-pairing': () => cancelPairing(),
  about: () => openAbout(),
  'close-dialog': (el) => el.closest('dialog')?.close(),
};

function onClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  const opener = target.closest('[aria-haspopup="menu"]');
  if (opener) {
    toggleMenu(opener);
    return;
  }
  if (!target.closest('[role="menu"]') || target.closest('[role^="menuitem"]')) closeAllMenus();
  const nav = target.closest('[data-nav]');
  if (nav) {
    showView(nav.dataset.nav);
    return;
  }
  const action = target.closest('[data-action]');
  if (action && ACTIONS[action.dataset.action]) ACTIONS[action.dataset.action](action);
  const button = target.closest('button[id]');
  if (button && BUTTONS[button.id]) BUTTONS[button.id]();
}

function onChange(e) {
  if (e.target.id === 'language-select') changeLanguage(e.target.value);
}

function installHandlers() {
  document.addEventListener('click', onClick);
  // Files dropped anywhere on the page are handed to the program (a shell
  // that takes drops itself sends them before the page sees any).
  window.addEventListener('dragenter', () => document.getElementById('drop-zone')?.classList.add('over'));
  window.addEventListener('dragleave', (e) => {
    if (!e.relatedTarget) document.getElementById('drop-zone')?.classList.remove('over');
  });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', onDrop);
  document.getElementById('file-chooser')?.addEventListener('change', (e) => handOver([...e.target.files]));
  // Enter adds a line; Ctrl+Enter sends, as in other compose boxes.
  document.getElementById('send-text-area')?.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && !e.isComposing) {
      e.preventDefault();
      sendTextFromDialog();
    }
  });
  // Any close of the send-text dialog, Escape included, empties it.
  document.getElementById('send-text-dialog')?.addEventListener('close', () => {
    document.getElementById('send-text-area').value = '';
  });
  document.addEventListener('change', onChange);
  installSwitches();
}

// --- Events -------------------------------------------------------------------

async function readOutbox() {
  state.outbox = asList(await invoke('outbox'));
  changed('outbox');
}

function onServer(info) {
  state.info = info ?? null;
  renderSettings();
  renderLists();
  reloadPeers();
}

// An event the page cannot listen to shows its error; the page goes on
// without it and listens to the others.
async function listenOrShow(name, handler) {
  try {
    await listen(name, handler);
  } catch (e) {
    toastError(e);
  }
}

async function listenMain() {
  await listenOrShow('velkrin://server', ({ payload }) => onServer(payload));
  // The failure as an object (file_notices.js shows a file it names), or its text.
  await listenOrShow('velkrin://server-error', ({ payload }) => {
    const error = typeof payload === 'string' ? payload : String(payload?.error ?? '');
    showToast(translate('toast.startFailed', { error }));
  });
  await listenOrShow('velkrin://outbox', () => readOutbox().catch(() => {}));
  await listenOrShow('velkrin://transfer', ({ payload }) => onTransfer(payload));
  await listenOrShow('velkrin://pair-requested', () => startPairing());
  await listenOrShow('velkrin://about-requested', () => openAbout());
  await listenOrShow('velkrin://event', ({ payload }) => dispatchHostEvent(payload));
}

async function listenLate() {
  await listenOrShow('velkrin://dropped', () => document.getElementById('drop-zone')?.classList.remove('over'));
  await listenOrShow('velkrin://clip-history', () => showClipHistory());
  await listenOrShow('velkrin://pick-in-browser', () => onPickInBrowser());
}

// Logs a failed optional part of the start-up and goes on without it.
async function guarded(name, start, log = console.error) {
  try {
    await start();
  } catch (e) {
    log(`${name} did not start:`, e);
  }
}

// A start-up read the page cannot do without: a failure shows its error and
// start-up goes on with the fallback, so the page still becomes usable.
async function shownOnFailure(read, fallback) {
  try {
    return await read();
  } catch (e) {
    toastError(e);
    return fallback;
  }
}

// --- Start-up -----------------------------------------------------------------

// Every event the start-up listens to and every read it makes, asked of the
// program in one call before anything else.
const START_EVENTS = [
  'velkrin://server-error', 'velkrin://event', 'velkrin://browse', 'velkrin://server', 'velkrin://outbox',
  'velkrin://transfer', 'velkrin://pair-requested', 'velkrin://about-requested', 'velkrin://capture-toast',
  'velkrin://dropped', 'velkrin://clip-history', 'velkrin://pick-in-browser', 'velkrin://backup',
  'velkrin://notifications',
];
const START_READS = [
  'ui_env', 'browse_view', 'server_info', 'settings', 'capture_settings', 'print_jobs', 'captures', 'update_state',
  'sync_notes', 'sync_clips', 'sync_settings', 'sync_live', 'backup_state', 'outbox', 'peers', 'notifications',
  'remote_state', 'edits', 'stream_list', 'camera_state',
];

async function start() {
  const root = document.documentElement;
  const started = startUp(START_EVENTS, START_READS);
  // What needs no answer is done while the program answers.
  replaceIcons(document);
  installKeyboard();
  warmFormatters();
  const failed = await started;
  if (failed) console.warn('start-up asks step by step:', failed);
  try {
    await startViews(root);
  } finally {
    // Whatever failed on the way, the events held back reach the page.
    finishStartUp();
  }
  root.dataset.ready = '1';
  // What no view shows at first: the camera's pictures and its list of speakers.
  guarded('camera', connectCamera, console.warn);
}

// The views, filled from the start-up's reads, in the order their listeners need.
async function startViews(root) {
  await listenFileNotices(listenOrShow);
  try {
    state.env = overDefaults(ENV_DEFAULTS, await invoke('ui_env'));
  } catch {
    state.env = { ...ENV_DEFAULTS };
  }

  await loadLocale(pickLocale(preferredLanguages(), state.env.language));

  const view = sessionStorage.getItem(VIEW_KEY);
  sessionStorage.removeItem(VIEW_KEY);
  showView(VIEWS.includes(view) ? view : 'home');

  state.items = loadItems();
  whenChanged('items', renderLists);
  whenChanged('peers', renderHero);
  renderLists();
  renderHero();
  watchHeroActions();

  await startBrowse();
  installHandlers();
  if (state.env.mica === true) root.classList.add('mica');

  state.info = await shownOnFailure(async () => (await invoke('server_info')) ?? null, null);
  state.settings = await shownOnFailure(
    async () => overDefaults(SETTINGS_DEFAULTS, await invoke('settings')),
    { ...SETTINGS_DEFAULTS },
  );
  renderSettings();
  renderLists();

  startPairingEvents();
  startTransfers();
  startHomeNotices();
  showFileNotices(state.env);
  whenChanged('outbox', renderLists);
  await listenMain();
  await shownOnFailure(startCapture, undefined);
  await guarded('update', startUpdate);
  await listenLate();
  await shownOnFailure(startSync, undefined);
  await shownOnFailure(startBackup, undefined);

  await shownOnFailure(readOutbox, undefined);
  state.peers = await shownOnFailure(async () => asList(await invoke('peers')), []);
  changed('peers');

  await guarded('notify', startNotify);
  try {
    state.edits = asList(await invoke('edits'));
  } catch {
    state.edits = [];
  }
  renderEditing();

  setInterval(() => {
    reloadPeers();
    renderLists();
    renderEditing();
  }, REFRESH_MS);

  await guarded('camera', startCamera, console.warn);
  markFolderChoosers();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
