// Notifications view, remote-control consent dialog and banner.
// Started by the main window; the notifications view arrives with its own work.
import { startRemote } from './remote.js';

export async function startNotify() {
  await startRemote();
}
