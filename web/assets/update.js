// Update card and the report-a-problem row.
// Started by the main window; the view arrives with its own work.
export async function startUpdate() {}
