// Shared-folders card and send-to-phone folder card of the settings view.
// Started by the main window; the view arrives with its own work.
export async function startBrowse() {}
