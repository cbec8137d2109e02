// Notifications view, remote-control consent dialog and banner.
// Started by the main window; the view arrives with its own work.
export async function startNotify() {}
