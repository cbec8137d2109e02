/*
 * Answers the page's commands for live streams, recordings, the mirror window and the virtual
 * camera. Stream commands look up the running host and pass the work to its streams; media for a
 * window goes through MediaChannels instead. Camera and window choices live in the StreamState
 * preferences, which are changed in memory and then saved. The camera commands end in one common
 * status answer, put together from the preferences and the camera's present state.
 */
#include "app/commands/stream_commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/bridge/host_access.h"
#include "app/state/media_channels.h"
#include "app/state/stream_prefs.h"
#include "app/state/stream_state.h"
#include "companion/catalog/catalog.h"
#include "host/service/host.h"
#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/program_path.h"
#include "app/vcam/camera_support.h"
#include "app/vcam/vcam_install.h"
#include "app/vcam/virtual_camera_thread.h"

namespace velkrin::app {

// Works on bytes, which is sound for UTF-8: the removed signs are ASCII and never occur inside a
// longer character. "a:b?" becomes "ab". The result can be empty.
std::string sanitize_file_name(std::string_view name) {
  static constexpr std::string_view kIsolateFirst = "\xE2\x81\xA8";  // U+2068
  static constexpr std::string_view kIsolateEnd = "\xE2\x81\xA9";    // U+2069
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::string_view rest = name.substr(i);
    if (rest.starts_with(kIsolateFirst) || rest.starts_with(kIsolateEnd)) {
      // Each isolate mark is three bytes; the loop's own step skips the third.
      i += 2;
      continue;
    }
    if (std::string_view("/\\:*?\"<>|").find(name[i]) != std::string_view::npos) continue;
    out.push_back(name[i]);
  }
  return out;
}

// Dots stand between hours, minutes and seconds because the sanitizer would remove colons. Five
// seconds past midnight on 2 January 1970 gives "1970-01-02 00.00.05".
std::string recording_file_name(std::chrono::system_clock::time_point when) {
  // The stamp is UTC on every system, from the calendar arithmetic of
  // <chrono> (no shared buffer as gmtime's).
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(when - day)};
  const std::string stamp = fmt::format("{:04}-{:02}-{:02} {:02}.{:02}.{:02}", static_cast<int>(date.year()),
                                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                        time.hours().count(), time.minutes().count(), time.seconds().count());
  return sanitize_file_name(companion::t_with("mirror.recordingName", {{"stamp", stamp}})) + ".mp4";
}

Answer stream_list_command(const platform::AppHandle& app, const DecodedArgs&) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (const auto host = running_host(app)) {
    for (const auto& s : host->streams->live_streams()) {
      // Three pairs that each begin with a string are read by the JSON library as one object, not
      // as nested arrays.
      out.push_back({{"stream_id", s.stream_id}, {"kind", s.kind}, {"peer_id", s.owner}});
    }
  }
  return out.dump();
}

// "true" says that a host was running and the id was well formed, not that such a stream existed.
Answer stream_stop_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto host = running_host(app);
  const auto id = args.text("streamId");
  if (!host || !host::parse_stream_id(id)) return std::string("false");
  host->streams->stop_stream(id);
  return std::string("true");
}

Answer stream_keyframe_command(const platform::AppHandle& app, const DecodedArgs& args) {
  if (const auto host = running_host(app)) host->streams->request_keyframe(args.text("streamId"));
  return std::string("null");
}

// The window name comes from the caller of this function and not from the page's arguments.
// Without an onMedia channel nothing is subscribed and the answer is still null.
Answer stream_subscribe_command(const platform::AppHandle& app, const DecodedArgs& args, std::string_view window) {
  const auto channels = app.state<MediaChannels>();
  const auto it = args.channels.find("onMedia");
  if (!channels || it == args.channels.end()) return std::string("null");
  std::optional<std::string> want;
  if (auto w = args.opt_text("want")) want = std::move(*w);
  channels->subscribe({std::string(window), want, it->second});
  // Asked after the channel lock is let go: the hub's locks are never taken
  // under it, so a frame being delivered cannot wait on this.
  if (const auto host = running_host(app)) {
    // A new subscriber cannot decode video until a keyframe arrives, so one is asked of every live
    // stream, whatever the want filter says.
    for (const auto& s : host->streams->live_streams()) host->streams->request_keyframe(s.stream_id);
  }
  return std::string("null");
}

Answer stream_unsubscribe_command(const platform::AppHandle& app, const DecodedArgs&, std::string_view window) {
  if (const auto channels = app.state<MediaChannels>()) channels->remove_window(window);
  return std::string("null");
}

// Turning on answers the path record_stream gives, turning off the path of the finished recording.
// The off branch comes first and returns, so it needs no Videos folder.
Answer stream_record_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto host = running_host(app);
  if (!host) return std::unexpected(companion::t("error.starting"));
  const auto id = args.text("streamId");
  if (!args.flag("on")) {
    if (!host::parse_stream_id(id)) return std::unexpected(std::string("bad stream id"));
    auto done = host->streams->finish_recording_of(id);
    if (!done) return std::unexpected(done.error());
    return nlohmann::json(platform::path_utf8(*done)).dump();
  }
  const auto videos = platform::known_folder(platform::KnownFolder::videos);
  if (!videos) return std::unexpected(std::string("no Videos folder"));
  const auto folder = *videos / "Velkrin";
  std::error_code ec;
  // A folder that already exists is no error here, so this runs on each start.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  auto made = host->streams->record_stream(id, folder / platform::path_from_utf8(recording_file_name(
                                                            std::chrono::system_clock::now())));
  if (!made) return std::unexpected(made.error());
  return nlohmann::json(platform::path_utf8(*made)).dump();
}

// Acts on the window that sent the command. An absent flag leaves its property alone, which is why
// absent and false are kept apart.
Answer mirror_window_set_command(const platform::AppHandle& app, const DecodedArgs& args, std::string_view window) {
  const auto flag = [&](std::string_view key) { return args.opt_flag(key); };
  const bool mirror = window.starts_with("mirror-");
  // Only windows named "mirror-..." can be closed this way; for others the close flag is passed
  // over and the remaining flags still apply. After a close nothing else is done.
  if (flag("close").value_or(false) && mirror) {
    if (auto r = app.runtime().close_window(window); !r) return std::unexpected(r.error().message);
    return std::string("null");
  }
  if (const auto on_top = flag("onTop")) {
    if (auto r = app.runtime().set_always_on_top(window, *on_top); !r) return std::unexpected(r.error().message);
    if (const auto streams = app.state<StreamState>()) {
      // Remembered only after the window accepted it. The save comes after with has returned, and
      // fullscreen is not stored at all.
      streams->stream_prefs.with([&](StreamPrefs& p) { p.mirror_on_top = *on_top; });
      save_stream_prefs(*streams);
    }
  }
  if (const auto full = flag("fullscreen")) {
    if (auto r = app.runtime().set_fullscreen(window, *full); !r) return std::unexpected(r.error().message);
  }
  return std::string("null");
}

// ---- Camera ------------------------------------------------------------------

std::string camera_status_json(const StreamPrefs& prefs, bool supported, bool installed, bool running, bool bundled,
                               const std::optional<std::string>& error, std::uint32_t os_build) {
  nlohmann::ordered_json p;
  p["camera"] = prefs.camera;
  p["mirror"] = prefs.mirror;
  p["virtual_camera"] = prefs.virtual_camera;
  // A default-made JSON value is null, so an unset output is sent as null and the key is always
  // there.
  p["audio_output"] = prefs.audio_output ? nlohmann::ordered_json(*prefs.audio_output) : nlohmann::ordered_json();
  p["play_audio"] = prefs.play_audio;
  p["mirror_on_top"] = prefs.mirror_on_top;
  nlohmann::ordered_json out;
  out["prefs"] = std::move(p);
  out["vcam_supported"] = supported;
  out["vcam_installed"] = installed;
  out["vcam_running"] = running;
  out["vcam_bundled"] = bundled;
  out["vcam_error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json();
  out["os_build"] = os_build;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The values are read one by one and may come from slightly different moments. An unknown program
// path counts as no bundled module.
Answer camera_status(const platform::AppHandle& app) {
  const auto streams = app.state<StreamState>();
  if (!streams) return std::unexpected(companion::t("error.notReady"));
  // One lock after another, never two at once.
  const StreamPrefs prefs = streams->stream_prefs.get();
  const bool running = streams->vcam_handle.get() != nullptr;
  const auto error = streams->vcam_error.get();
  const auto program = platform::program_path();
  const bool bundled = program && shipped_camera_module(program->parent_path()).has_value();
  return camera_status_json(prefs, virtual_camera_supported(), virtual_camera_installed(), running, bundled, error,
                            windows_build_number());
}

std::function<void(bool, bool)> host_switches(const platform::AppHandle& app) {
  // The host is looked up when the function is made, not when it is called: a host started later
  // is not seen, and without one the call does nothing.
  return [host = running_host(app)](bool camera, bool mirror) {
    if (host) host->streams->set_kind_switches(camera, mirror);
  };
}

}  // namespace

Answer set_camera_prefs_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto streams = app.state<StreamState>();
  if (!streams) return std::unexpected(companion::t("error.notReady"));
  const auto* decoded = args.get<StreamPrefs>("prefs");
  if (!decoded) return std::unexpected(std::string("invalid prefs"));
  const StreamPrefs prefs = *decoded;
  // The camera start below is given the state and not the preferences, so they have to be stored
  // first. They are kept and saved even when no host runs.
  streams->stream_prefs.set(prefs);
  save_stream_prefs(*streams);
  if (running_host(app)) {
    // Both switches must be on for a start. With camera on and virtual_camera off, the same start
    // function is called directly and does the stopping.
    if (!(prefs.camera && prefs.virtual_camera)) {
      // Stopping waits for nothing: done here, so the answer shows it.
      start_virtual_camera(*streams, host_switches(app), system_camera_deps());
    } else {
      // A start may take up to 20 s: not on the main thread.
      start_virtual_camera_in_background(streams, host_switches(app), system_camera_deps());
    }
  }
  // After a background start the camera may not be up yet, so vcam_running can still be false
  // here.
  return camera_status(app);
}

Answer camera_state_command(const platform::AppHandle& app, const DecodedArgs&) { return camera_status(app); }

Answer vcam_install_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto installed = run_camera_installer(system_install_deps([](std::string_view key) { return companion::t(key); }));
  // A failed installation ends here and leaves the camera as it was.
  if (!installed) return std::unexpected(installed.error());
  // A task on the runtime: waiting here for the camera blocks no window.
  if (running_host(app)) {
    // Called directly, unlike the background start above, so the status below is read after the
    // attempt has returned.
    if (const auto streams = app.state<StreamState>())
      start_virtual_camera(*streams, host_switches(app), system_camera_deps());
  }
  return camera_status(app);
}

}  // namespace velkrin::app
