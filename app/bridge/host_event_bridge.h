#pragma once
// The host-event bridge: the body of the HostEventSink that the shell gives
// the host. For every event it first emits the event's JSON on
// "velkrin://event" to every window, then carries out what belongs to the
// event's kind: toasts, the mirror window of a started screen stream, the
// remote-control bookkeeping, the current pairing offer, the per-device
// settings of a newly paired phone, the clipboard auto-copy, the hand-off of
// a finished capture, the tray status and the outbox flush.
//
// Threads: runs on whatever thread raised the event, possibly on several at
// once. Each piece of shared state is taken under its own lock for a short
// step; no lock is held while emitting, showing a toast, building a window
// or writing the clipboard. Nothing here reports a failure to the host.
#include <optional>
#include <string>
#include <string_view>

#include "companion/settings/device_settings.h"
#include "host/events/host_event.h"
#include "platform/window_shell.h"

namespace velkrin::app {

// The action type of a "file received" toast: its click shows the file's
// folder (its data: {"velkrin_received_path": the file}).
inline constexpr std::string_view kReceivedFileAction = "velkrin.received";

void bridge_host_event(const platform::AppHandle& app, host::HostEvent event);

// The sink to hand the host at start-up: bridge_host_event for this app.
host::HostEventSink make_host_event_sink(const platform::AppHandle& app);

// Emits "velkrin://server" with the ServerInfo's JSON to every window.
platform::ShellResult<> emit_server_info(const platform::AppHandle& app, const host::ServerInfo& info);

// "mirror-" and the first 12 characters of the stream id that are ASCII
// letters, digits, "_" or "-"; others are skipped and not counted.
std::string mirror_window_label(std::string_view stream_id);
// The mirror window's page for a stream. The id comes from the phone: it is
// percent-encoded in the query, so the page reads back exactly that id and
// no "&", "#" or "/" in it can add parameters or change the page.
std::string mirror_page(std::string_view stream_id);

// Keeps (or, with no HTML, forgets) the HTML that came with a text from a
// phone, for copy_text to find by the text.
void remember_incoming_html(const platform::AppHandle& app, std::string_view text,
                            const std::optional<std::string>& html);

// Forgets a phone's preferences, saving the file when it had some, and
// hands the rest to the running host.
void reset_device_prefs(const platform::AppHandle& app, std::string_view device_id);
// Writes device-settings.json (nothing when AppState names no path); a
// failure is logged, the map in memory stays as it is.
void save_device_settings(const platform::AppHandle& app, const companion::DeviceSettings& settings);
// Replaces the running host's per-phone clipboard-read table with the set
// choices of the map; nothing without a running host.
void push_device_settings(const platform::AppHandle& app, const companion::DeviceSettings& settings);

}  // namespace velkrin::app
