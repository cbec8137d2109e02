// Clipboard-history and notes views.
// Started by the main window; the view arrives with its own work.
export async function startSync() {}
