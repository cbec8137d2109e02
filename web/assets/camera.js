// Camera view.
// Started by the main window; the view arrives with its own work.
export async function startCamera() {}
