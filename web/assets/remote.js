// The remote-control consent dialog and banner: the program asks here before
// a phone may steer the PC, and the banner shows while one does.
import { invoke } from './bridge.js';
import { translate } from './media.js';
import { markUnavailable } from './switches.js';
import { forgottenHere, whenWordsAnswered } from './pairing.js';
import { asList, onHostTag, state } from './state.js';

const ACTIVE = new Set(['allowed', 'paused', 'secure_desktop']);

export const remote = {
  permissions: {},
  supported: false,
  live: new Map(), // device id -> the last remote_state, in the order first seen
  asking: null, // the device whose consent dialog is open
};

function phoneName(id) {
  const peer = asList(state.peers).find((p) => p.device_id === id);
  return peer?.name || translate('hero.label');
}

async function readState() {
  try {
    const r = await invoke('remote_state');
    remote.permissions = r?.permissions ?? {};
    remote.supported = Boolean(r?.supported);
  } catch {
    // the defaults stand
  }
}

async function reread() {
  await readState();
  try {
    state.peers = asList(await invoke('peers'));
  } catch {
    // the list stays as it was
  }
}

const dialog = () => document.getElementById('remote-dialog');

function closeDialog() {
  const d = dialog();
  if (d?.open) d.close();
  remote.asking = null;
}

// Failures are not shown: the next tag corrects the view.
function answer(allowed) {
  const id = remote.asking;
  closeDialog();
  if (id) invoke('set_remote_permission', { deviceId: id, allowed }).catch(() => {});
}

function askFor(id) {
  remote.asking = id;
  const d = dialog();
  if (!d) return;
  document.getElementById('remote-dialog-title').textContent = translate('remote.askTitle', { phone: phoneName(id) });
  if (!d.open) d.showModal();
  document.getElementById('remote-deny')?.focus();
}

// A consent asked while the security words of a new pairing are on screen
// waits until they are answered; the latest ask wins, and an ask that was
// withdrawn meanwhile (remote_ask_done) opens nothing.
let waitingAsk = null;

async function onAsk(ev) {
  await reread();
  waitingAsk = ev.peer_id;
  whenWordsAnswered(() => {
    const id = waitingAsk;
    waitingAsk = null;
    // Words that did not match forgot the phone: its ask has no one to answer.
    if (id && !forgottenHere(id)) askFor(id);
  });
}

// The device view's card: the phone's permission as a switch.
function renderCard() {
  const id = state.device;
  const sw = document.getElementById('device-remote-switch');
  if (!id || !sw) return;
  document.getElementById('device-remote-label').textContent = translate('remote.toggle', { phone: phoneName(id) });
  document.getElementById('device-remote-footer').textContent = `${translate('remote.footer')} ${translate('remote.stopHint')}`;
  sw.checked = remote.permissions[id] === 'allowed';
  markUnavailable(sw, remote.supported ? null : translate('remote.unsupported'));
}

// A device was opened by a click (its opener re-reads the peers).
export async function openRemoteCard() {
  await readState();
  renderCard();
}

function onSwitch(sw) {
  const id = state.device;
  if (!id) return;
  if (sw.checked && remote.permissions[id] !== 'allowed') {
    // Only the consent dialog grants it; the switch waits for the program.
    sw.checked = false;
    askFor(id);
    return;
  }
  invoke('set_remote_permission', { deviceId: id, allowed: sw.checked }).catch(() => {});
}

function onAskDone(ev) {
  if (!ev.peer_id || ev.peer_id === waitingAsk) waitingAsk = null;
  if (!ev.peer_id || ev.peer_id === remote.asking) closeDialog();
}

export function renderBanner() {
  const banner = document.getElementById('remote-banner');
  if (!banner) return;
  const entry = [...remote.live].find(([, s]) => ACTIVE.has(s));
  banner.hidden = !entry;
  if (!entry) return;
  const [id, s] = entry;
  const key = s === 'paused' ? 'remote.banner.paused' : s === 'secure_desktop' ? 'remote.banner.secure' : 'remote.banner.active';
  document.getElementById('remote-banner-text').textContent = translate(key, { phone: phoneName(id) });
  banner.classList.toggle('paused', s !== 'allowed');
  banner.dataset.device = id;
}

export async function startRemote() {
  const d = dialog();
  document.getElementById('remote-allow')?.addEventListener('click', () => answer(true));
  document.getElementById('remote-deny')?.addEventListener('click', () => answer(false));
  // Escape denies, as the Deny button does.
  d?.addEventListener('cancel', (e) => {
    e.preventDefault();
    answer(false);
  });
  document.getElementById('remote-stop')?.addEventListener('click', () => {
    const id = document.getElementById('remote-banner')?.dataset.device;
    if (id) invoke('stop_remote', { deviceId: id }).catch(() => {});
  });
  onHostTag('remote_ask', onAsk);
  onHostTag('remote_ask_done', onAskDone);
  onHostTag('remote_state', (ev) => {
    remote.live.set(ev.peer_id, ev.state);
    renderBanner();
  });
  onHostTag(['closed', 'revoked'], (ev) => {
    if (ev.ev === 'revoked' && ev.peer_id === waitingAsk) waitingAsk = null;
    remote.live.delete(ev.peer_id);
    renderBanner();
  });
  onHostTag('remote_permission', (ev) => {
    remote.permissions[ev.peer_id] = ev.allowed ? 'allowed' : 'denied';
    if (ev.peer_id === state.device) renderCard();
  });
  const sw = document.getElementById('device-remote-switch');
  sw?.addEventListener('change', () => onSwitch(sw));
  await readState();
}
