// The pair view (offer, countdown, finishing, ended card, security words),
// the devices list and the device view.
import { announce } from './a11y.js';
import { invoke } from './bridge.js';
import { escapeHtml, patchHtml, showToast, toastError } from './dom.js';
import { formatDate, formatList, translate } from './i18n.js';
import { icon } from './icons.js';
import { currentViewName, focusView, onViewShown, showView } from './nav.js';
import { openRemoteCard } from './remote.js';
import { asList, changed, onHostTag, state, whenChanged } from './state.js';
import { rowTime } from './transfers.js';

export const FINISHING_DELAY_MS = 300;

const $ = (id) => document.getElementById(id);

let countdown = 0;
let finishingTimer = 0;
let finishingPending = false;

// --- Reading the devices ----------------------------------------------------

// Re-reads the paired devices; a failed read keeps the last list.
export async function reloadPeers() {
  try {
    state.peers = asList(await invoke('peers'));
  } catch {
    return;
  }
  changed('peers');
}

function pairedDevices() {
  return asList(state.peers).filter((p) => p && typeof p === 'object' && !p.revoked);
}

// --- Live regions -------------------------------------------------------------

// Emptied first and written one frame later, so the same text is heard again.
function writeLive(el, text) {
  if (!el) return;
  el.textContent = '';
  if (text) requestAnimationFrame(() => (el.textContent = text));
}

// --- The offer ----------------------------------------------------------------

function stopCountdown() {
  clearInterval(countdown);
  countdown = 0;
}

function cancelFinishing() {
  clearTimeout(finishingTimer);
  finishingTimer = 0;
  finishingPending = false;
}

function leaveFinishing() {
  $('pairing-card')?.classList.remove('finishing');
  const status = $('pair-status');
  if (status) status.hidden = false;
  $('pair-qr')?.removeAttribute('aria-hidden');
  writeLive($('pair-finishing'), '');
}

function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function startCountdown(offer) {
  let left = Math.max(0, Math.floor(Number(offer.expires_in_s) || 0));
  const hosts = asList(offer.hosts).map(String).join(', ');
  const tick = () => {
    const expires = translate('pair.expires', { time: clock(left) });
    $('pair-status').textContent = translate('pair.status', { expires, hosts: `\u2068${hosts}\u2069` });
    left = Math.max(0, left - 1);
  };
  tick();
  countdown = setInterval(tick, 1000);
}

function wordsShown() {
  return !$('words-card').hidden;
}

function pairingShown() {
  return !$('pairing-card').hidden;
}

function pinText(pin) {
  const digits = String(pin ?? '');
  return digits.length === 6 ? `${digits.slice(0, 3)} ${digits.slice(3)}` : '— — —';
}

// Shows an offer of open_pairing or pairing_state; null clears it.
export function showOffer(offer) {
  stopCountdown();
  cancelFinishing();
  leaveFinishing();
  const card = $('pairing-card');
  if (!offer || typeof offer !== 'object') {
    if (!wordsShown()) card.hidden = true;
    return;
  }
  if (card.hidden) writeLive($('pair-error'), '');
  showEnded(null);
  card.hidden = false;
  $('words-card').hidden = true;
  const plate = $('pair-qr');
  if (typeof offer.qr_svg === 'string') {
    const img = document.createElement('img');
    img.src = `data:image/svg+xml,${encodeURIComponent(offer.qr_svg)}`;
    img.alt = translate('pair.qrLabel');
    img.width = 220;
    img.height = 220;
    plate.replaceChildren(img);
  } else {
    plate.replaceChildren();
  }
  plate.dataset.qr = String(offer.qr ?? '');
  $('pair-pin').textContent = pinText(offer.pin);
  startCountdown(offer);
}

// The ended card: with a text it replaces the pairing card; without, it hides.
function showEnded(text) {
  const ended = $('pair-ended');
  if (!text) {
    ended.hidden = true;
    return;
  }
  cancelFinishing();
  stopCountdown();
  $('pairing-card').hidden = true;
  writeLive($('pair-error'), '');
  ended.hidden = false;
  writeLive($('pair-ended-text'), text);
}

function enterFinishing() {
  finishingPending = false;
  finishingTimer = 0;
  stopCountdown();
  $('pairing-card').classList.add('finishing');
  $('pair-status').hidden = true;
  $('pair-qr').setAttribute('aria-hidden', 'true');
  writeLive($('pair-finishing'), translate('pair.finishing'));
}

// Shows the pair view and asks the program for a pairing window.
export async function startPairing() {
  showView('pair');
  focusView('pair');
  try {
    showOffer(await invoke('open_pairing'));
  } catch (e) {
    toastError(e);
  }
}

// Cancel and Close on the pair view: the program closes its pairing window.
// Once the words are on screen the phone is already trusted: leaving them
// unanswered is taken as "they don't match", so no pairing is left behind
// that the user never confirmed.
export async function cancelPairing() {
  if (wordsShown()) {
    await wordsDontMatch();
    return;
  }
  try {
    await invoke('close_pairing');
  } catch (e) {
    toastError(e);
  }
  showEnded(null);
  showView('home');
  focusView('home');
}

// --- Pairing tags ---------------------------------------------------------------

function onProgress(ev) {
  if (ev.stage !== 'awaiting_stored' || !pairingShown() || finishingPending) return;
  finishingPending = true;
  finishingTimer = setTimeout(enterFinishing, FINISHING_DELAY_MS);
}

async function onSessionError(ev) {
  if (!pairingShown()) return;
  cancelFinishing();
  const failed = Number(ev.code) === 203;
  if (failed) writeLive($('pair-error'), translate('pair.failedAgain'));
  let offer = null;
  try {
    offer = await invoke('pairing_state');
  } catch {
    offer = null;
  }
  if (!offer && failed && !wordsShown()) showEnded(translate('pairing.ended.failed'));
  else showOffer(offer);
}

function onPairingClosed(ev) {
  if (!pairingShown() || wordsShown()) return;
  const text =
    ev.reason === 'failed'
      ? translate('pairing.ended.failed')
      : ev.reason === 'expired'
        ? translate('pairing.ended.expired')
        : null;
  showOffer(null);
  if (text) showEnded(text);
}

// Security words arrive as one phrase; they are split at blanks, "-" and "·".
export function splitWords(phrase) {
  return String(phrase ?? '')
    .split(/[\s\-\u00b7]+/u)
    .filter(Boolean);
}

function onPaired(ev) {
  stopCountdown();
  cancelFinishing();
  leaveFinishing();
  state.pairedPeer = { id: String(ev.peer_id ?? ''), name: String(ev.peer ?? '') };
  showView('pair');
  $('pairing-card').hidden = true;
  showEnded(null);
  $('words-card').hidden = false;
  $('words-title').textContent = translate('words.checkTitle', { peer: state.pairedPeer.name });
  const words = splitWords(ev.safety_phrase);
  // The grid follows the window's direction; each word keeps its own.
  patchHtml($('words-list'), words.map((w) => `<li><bdi>${escapeHtml(w)}</bdi></li>`).join(''));
  // The one step that must be read with care: the focus moves onto the card
  // and its title and words are read out, whatever view the user was on.
  const title = $('words-title');
  title.setAttribute('tabindex', '-1');
  title.focus();
  announce(`${title.textContent}. ${translate('words.body')} ${formatList(words)}`, { assertive: true });
  reloadPeers();
}

// The words card is answered (or went away): what waited for it may show now.
function wordsAnswered() {
  $('words-card').hidden = true;
  afterWords.splice(0).forEach((fn) => fn());
}

const afterWords = [];
// Phones forgotten here because their words were not confirmed.
const forgotten = new Set();

export function forgottenHere(id) {
  return forgotten.has(id);
}

// Runs fn now, or once the security words on screen are answered, so that
// nothing (the remote-control consent) covers unconfirmed words.
export function whenWordsAnswered(fn) {
  if (wordsShown()) afterWords.push(fn);
  else fn();
}

function wordsMatch() {
  showEnded(null);
  showView('home');
  focusView('home');
  wordsAnswered();
}

async function wordsDontMatch() {
  const peer = state.pairedPeer;
  if (peer) {
    try {
      await invoke('revoke_peer', { deviceId: peer.id });
    } catch (e) {
      // The phone stays listed: the user can forget it from the devices view.
      toastError(e);
      await reloadPeers();
      showView('devices');
      focusView('devices');
      wordsAnswered();
      return;
    }
  }
  if (peer) forgotten.add(peer.id);
  showToast(translate('words.forgotten'));
  await reloadPeers();
  showView('devices');
  focusView('devices');
  wordsAnswered();
}

// --- Devices list ---------------------------------------------------------------

function linkLabel(link) {
  switch (link) {
    case 'usb':
      return translate('link.usb');
    case 'ethernet':
      return translate('link.ethernet');
    case 'hotspot':
      return translate('hero.hotspot');
    case 'wifi':
      return translate('hero.wifi');
    default:
      return null;
  }
}

// The status of a device: its text, icon and row class.
export function deviceStatus(d) {
  if (d.connected) {
    const link = linkLabel(d.link);
    return {
      text: link ? translate('link.connectedVia', { link }) : translate('hero.connected'),
      icon: 'checkmark_circle',
      cls: 'conn',
    };
  }
  if (d.nearby) return { text: translate('link.nearby'), icon: 'phone', cls: '' };
  return {
    text: translate('devices.lastSeen', { ago: rowTime(Number(d.last_seen_ms) || 0) }),
    icon: 'plug_disconnected',
    cls: '',
  };
}

function nameKey(name) {
  return String(name ?? '')
    .trim()
    .toLocaleLowerCase();
}

// Newest pairing first: paired_at_ms, then last_seen_ms, then the smaller id.
function newer(a, b) {
  const pa = Number(a.paired_at_ms) || 0;
  const pb = Number(b.paired_at_ms) || 0;
  if (pa !== pb) return pa > pb;
  const la = Number(a.last_seen_ms) || 0;
  const lb = Number(b.last_seen_ms) || 0;
  if (la !== lb) return la > lb;
  return String(a.device_id) < String(b.device_id);
}

// Each device with its group facts: grouped (its name is shared) and older
// (another device of its group is the newest pairing).
export function groupDevices(devices) {
  const groups = new Map();
  for (const d of devices) {
    const k = nameKey(d.name);
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(d);
  }
  return devices.map((d) => {
    const group = groups.get(nameKey(d.name));
    if (group.length < 2) return { device: d, grouped: false, older: false };
    const newest = group.reduce((best, x) => (newer(x, best) ? x : best));
    return { device: d, grouped: true, older: newest !== d };
  });
}

function deviceRowHtml({ device: d, grouped, older }) {
  const status = deviceStatus(d);
  const name = String(d.name ?? '');
  const id = String(d.device_id ?? '');
  const detail = grouped
    ? translate('devices.paired.date', { date: formatDate(Number(d.paired_at_ms) || 0, 'short') })
    : translate('devices.pairedOn', { date: formatDate(Number(d.paired_at_ms) || 0, 'medium'), id: id.slice(0, 8) });
  const tag = older ? `<span class="tag">${escapeHtml(translate('devices.olderPairing'))}</span>` : '';
  return (
    `<li class="row device-row${older ? ' older' : ''}${status.cls ? ` ${status.cls}` : ''}" data-device="${escapeHtml(id)}" ` +
    `aria-label="${escapeHtml(translate('devices.rowLabel', { name, status: status.text }))}">` +
    `${icon('phone')}<div class="row-text">` +
    `<button type="button" class="link-button device-open" data-device-open="${escapeHtml(id)}" ` +
    `title="${escapeHtml(translate('devices.details', { name }))}">${escapeHtml(name)}</button>${tag}` +
    `<div class="row-sub">${escapeHtml(detail)}</div>` +
    `<div class="row-status">${icon(status.icon)}<span>${escapeHtml(status.text)}</span></div></div>` +
    `<button type="button" class="button" data-device-forget="${escapeHtml(id)}">${escapeHtml(translate('action.forget'))}</button></li>`
  );
}

export function renderDevices() {
  const list = $('devices-list');
  if (!list) return;
  const devices = pairedDevices();
  if (devices.length === 0) {
    patchHtml(
      list,
      `<li class="row empty"><div class="row-text"><div class="vk-windows-body-strong">${escapeHtml(translate('devices.noDevicesYet'))}</div>` +
        `<div class="row-sub">${escapeHtml(translate('devices.pairYourIphoneTo'))}</div></div></li>`,
    );
    return;
  }
  patchHtml(list, groupDevices(devices).map(deviceRowHtml).join(''));
}

// --- Device view ------------------------------------------------------------------

function chosenDevice() {
  return pairedDevices().find((d) => d.device_id === state.device) ?? null;
}

export function renderDevice() {
  const d = chosenDevice();
  if (!d) {
    if (currentViewName() === 'device') showView('devices');
    return;
  }
  const name = String(d.name ?? '');
  const status = deviceStatus(d);
  $('device-name').textContent = name;
  $('device-status-name').textContent = name;
  $('device-status-line').textContent = translate('devices.statusLine', {
    status: status.text,
    date: formatDate(Number(d.paired_at_ms) || 0, 'medium'),
  });
  $('device-clip-label').textContent = translate('clip.allow', { phone: name });
  $('device-clip-switch').checked = d.clipboard_read === true;
  const words = asList(d.security_words).map(String);
  const card = $('device-words-card');
  card.hidden = words.length !== 4;
  if (words.length === 4) {
    $('device-words-group').setAttribute('aria-label', translate('words.label', { words: formatList(words) }));
    $('device-words').textContent = words.join(' · ');
    $('device-words-hint').textContent = translate('words.hint', { phone: name });
  }
}

async function openDevice(id) {
  state.device = id;
  showView('device');
  renderDevice();
  await Promise.all([reloadPeers(), openRemoteCard()]);
}

async function forget(id) {
  const d = pairedDevices().find((x) => x.device_id === id);
  if (!d) return;
  if (!confirm(translate('devices.confirmForget', { name: String(d.name ?? '') }))) return;
  try {
    await invoke('revoke_peer', { deviceId: id });
  } catch (e) {
    toastError(e);
  }
  await reloadPeers();
}

async function setClipboardRead(input) {
  const d = chosenDevice();
  if (!d) return;
  const wanted = input.checked;
  try {
    const now = await invoke('set_clipboard_read', { deviceId: d.device_id, allowed: wanted });
    d.clipboard_read = now === true;
  } catch (e) {
    toastError(e);
  }
  input.checked = d.clipboard_read === true;
}

async function mismatchFromDevice() {
  const d = chosenDevice();
  if (!d) return;
  try {
    await invoke('revoke_peer', { deviceId: d.device_id });
  } catch (e) {
    toastError(e);
    return;
  }
  state.device = null;
  await reloadPeers();
  await startPairing();
}

// --- Wiring ---------------------------------------------------------------------------

function onClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  const open = target.closest('[data-device-open]');
  if (open) return openDevice(open.dataset.deviceOpen);
  const forgetButton = target.closest('[data-device-forget]');
  if (forgetButton) return forget(forgetButton.dataset.deviceForget);
  switch (target.closest('button')?.id) {
    case 'words-match':
      return wordsMatch();
    case 'words-no-match':
      return wordsDontMatch();
    case 'device-forget':
      return state.device && forget(state.device);
    case 'device-words-mismatch':
      return mismatchFromDevice();
    default:
      return undefined;
  }
}

export function startPairingEvents() {
  // paired reloads them itself, after showing the words.
  onHostTag(['connected', 'link', 'nearby', 'closed', 'revoked'], reloadPeers);
  onHostTag('pairing_progress', onProgress);
  onHostTag('session_error', onSessionError);
  onHostTag('pairing_closed', onPairingClosed);
  onHostTag('paired', onPaired);
  document.addEventListener('click', onClick);
  document.addEventListener('change', (e) => {
    if (e.target?.id === 'device-clip-switch') setClipboardRead(e.target);
  });
  onViewShown('devices', renderDevices);
  onViewShown('device', renderDevice);
  whenChanged('peers', () => {
    renderDevices();
    if (currentViewName() === 'device') renderDevice();
  });
}
