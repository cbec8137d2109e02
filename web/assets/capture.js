// Capture card, capture toast and the list of print jobs.
// Started by the main window; the view arrives with its own work.
export async function startCapture() {}
