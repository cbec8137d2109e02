// Photo-backup view: its state comes from backup_state and "velkrin://backup";
// the view itself is filled in with the photo-backup work.
import { invoke, listen } from './bridge.js';
import { toastError } from './dom.js';
import { onViewShown } from './nav.js';
import { onHostTag } from './state.js';

export const BACKUP_COALESCE_MS = 2000;
export let backupState = null;
let pending = 0;

export async function readBackupState() {
  try {
    backupState = await invoke('backup_state');
  } catch {
    // the view keeps what it showed
  }
}

// Backup events come in bursts (one per item): one read 2 s after the first.
function coalescedRead() {
  if (pending) return;
  pending = setTimeout(() => {
    pending = 0;
    readBackupState();
  }, BACKUP_COALESCE_MS);
}

export async function startBackup() {
  try {
    await listen('velkrin://backup', ({ payload }) => {
      backupState = payload;
    });
  } catch (e) {
    // Shown; the view still reads its state when it is opened.
    toastError(e);
  }
  onHostTag(['backup_started', 'backup_item', 'backup_done', 'backup_refused', 'backup_failed'], coalescedRead);
  onViewShown('backup', readBackupState);
  await readBackupState();
}
