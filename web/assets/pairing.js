// Pairing view logic and the paired-device list. The pair view's cards and
// the device views are filled in with pairing and devices.
import { invoke } from './bridge.js';
import { toastError } from './dom.js';
import { showView } from './nav.js';
import { asList, changed, onHostTag, state } from './state.js';

// Re-reads the paired devices; a failed read keeps the last list.
export async function reloadPeers() {
  try {
    state.peers = asList(await invoke('peers'));
  } catch {
    return;
  }
  changed('peers');
}

// Shows the pair view and asks the program for a pairing window.
export async function startPairing() {
  showView('pair');
  try {
    await invoke('open_pairing');
  } catch (e) {
    toastError(e);
  }
}

// Cancel on the pair view: the program closes its pairing window.
export async function cancelPairing() {
  try {
    await invoke('close_pairing');
  } catch (e) {
    toastError(e);
  }
  showView('home');
}

export function startPairingEvents() {
  onHostTag(['connected', 'link', 'nearby', 'closed', 'revoked', 'paired'], reloadPeers);
}
