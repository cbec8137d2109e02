#include "app/setup/start_host_task.h"

#include <nlohmann/json.hpp>

#include "app/bridge/host_access.h"
#include "app/bridge/host_event_bridge.h"
#include "app/browse/shared_folders.h"
#include "app/config/application_context.h"
#include "app/logging/init_logging.h"
#include "app/setup/host_hooks.h"
#include "app/setup/startup_environment.h"
#include "app/state/app_state.h"
#include "app/state/camera_sink.h"
#include "app/state/media_channel_sink.h"
#include "app/state/stream_prefs.h"
#include "app/vcam/virtual_camera_thread.h"
#include "app/window/quit.h"
#include "app/state/stream_state.h"
#include "companion/backup/backup_settings.h"
#include "companion/catalog/catalog.h"
#include "companion/settings/capture_settings.h"
#include "core/log/log.h"
#include "core/text/utf8.h"
#include "host/service/server_info.h"
#include "host/service/start_host.h"
#include "platform/folders.h"
#include "platform/path_text.h"

namespace velkrin::app {

namespace {

std::filesystem::path temp_folder() {
  return platform::known_folder(platform::KnownFolder::temp).value_or(std::filesystem::path("."));
}

// Steps before the host service runs: what the host is configured with.
// Without a data folder of the user's own the host does not start: the
// platform already gives the private fallback where one exists, and any
// other would be a folder another local user could prepare.
std::expected<host::StartHostInputs, std::string> settle_inputs(const platform::AppHandle& app, const AppState& state,
                                                                const StartupEnvironment& env) {
  using platform::KnownFolder;
  const auto data = platform::data_folder();
  if (!data) return std::unexpected(std::string(platform::folder_error_text(data.error())));
  const std::filesystem::path& data_dir = *data;
  const auto inbox = host::inbox_dir_for(platform::known_folder(KnownFolder::downloads), data_dir);
  const AppSettings settings = state.app_settings.get();

  host::HostConfig config = host::default_host_config(data_dir);
  config.name = host::host_name_from(env.computer_name);
  config.pictures_dir = host::pictures_dir_for(platform::known_folder(KnownFolder::pictures), env.user_profile,
                                               env.home);
  config.inbox_dir = inbox;
  const auto config_dir = app.runtime().app_config_dir();
  config.backup = config_dir ? companion::read_backup_settings(*config_dir / "backup-settings.json")
                             : companion::BackupSettings{};
  config.bind_addr = settings.bind_addr;
  config.http_port = settings.https_port;
  if (env.dev_token && text::is_valid_utf8(*env.dev_token)) config.dev_token = env.dev_token;
  config.device_prefs = state.device_settings.get();
  install_host_hooks(app, config);
  config.editing_dir = host::editing_dir_for(platform::known_folder(KnownFolder::documents), data_dir);
  config.open_links_auto = settings.open_links_auto;
  if (config_dir) config.printing_enabled = companion::read_capture_settings(*config_dir / "capture-settings.json").printing;
  config.captures_dir = host::captures_dir_for(platform::known_folder(KnownFolder::pictures), temp_folder());
  config.app_version = std::string(kVersion);
  if (env.update_public_key) config.update_public_key = *env.update_public_key;
  config.hooks.event_sink = make_host_event_sink(app);

  host::StartHostInputs in;
  if (env.loopback_session_port) {
    config.bind_addr = "127.0.0.1";
    config.tcp_port = *env.loopback_session_port;
    config.discovery_port.reset();
    in.mdns = false;
  }
  in.config = std::move(config);
  in.runtime = [shell = app.weak()](std::function<void()> fn) {
    if (const auto runtime = shell.lock()) runtime->spawn(std::move(fn));
  };
  return in;
}

void report_failure(const platform::AppHandle& app, host::StartFailure failure) {
  log::event(log::Level::error, kShellLogTarget, "host failed to start: " + failure.text,
             {{"problem", host::start_problem_word(failure.problem)}, {"file", platform::path_utf8(failure.file)}});
  auto kept = std::make_shared<const host::StartFailure>(std::move(failure));
  if (const auto state = app.state<AppState>()) state->start_failure.set(kept);
  // The notification first: whoever waits for the event then finds it shown.
  show_toast(app, companion::t("notify.startFailed"), start_failure_words(*kept));
  (void)app.runtime().emit("velkrin://server-error",
                           start_failure_json(*kept).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string start_failure_words(const host::StartFailure& failure) {
  const auto word = host::start_problem_word(failure.problem);
  if (word.empty()) return failure.text;
  return companion::t_with(kStartProblemKeys.at(word), {{"file", platform::path_utf8(failure.file)},
                                                         {"folder", platform::path_utf8(failure.folder)}});
}

nlohmann::ordered_json start_failure_json(const host::StartFailure& failure) {
  nlohmann::ordered_json out;
  out["error"] = failure.text;
  const auto word = host::start_problem_word(failure.problem);
  out["problem"] = word.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::string(word));
  out["file"] = word.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(platform::path_utf8(failure.file));
  out["folder"] =
      word.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(platform::path_utf8(failure.folder));
  return out;
}

void start_host(const platform::AppHandle& app) {
  const auto state = app.state<AppState>();
  if (!state) return;
  const auto env_state = app.state<StartupEnvironment>();
  const StartupEnvironment env = env_state ? *env_state : StartupEnvironment{};

  auto inputs = settle_inputs(app, *state, env);
  if (!inputs) return report_failure(app, host::StartFailure(inputs.error()));
  auto started = host::start_host_service(std::move(*inputs));
  if (!started) return report_failure(app, std::move(started.error()));
  const auto& host = *started;

  const auto info = std::make_shared<const host::ServerInfo>(host->server_info_snapshot());
  state->server_info_copy.set(info);
  if (auto streams = app.state<StreamState>()) {
    if (const auto config_dir = app.runtime().app_config_dir()) {
      streams->prefs_path.set(*config_dir / "stream-settings.json");
    }
    load_stream_prefs_into(*streams);
    const auto prefs = streams->stream_prefs.get();
    host->streams->set_kind_switches(prefs.camera, prefs.mirror);
    // The camera may take up to 20 s to start: start-up does not wait for it.
    start_virtual_camera_in_background(streams, {}, system_camera_deps());
  }
  // Media reach the pages that subscribed to them; stream events go on as
  // host events. A page that fell behind asks the phone for a key frame (the
  // hub holds the sink: it is reached weakly).
  host->streams->set_stream_sink(std::make_shared<MediaChannelSink>(
      app.state<MediaChannels>(), host->config().hooks.event_sink,
      [hub = std::weak_ptr<host::StreamHub>(host->streams)](std::string_view stream_id) {
        if (const auto h = hub.lock()) h->request_keyframe(stream_id);
      }));
  // Camera streams feed the virtual camera whenever its module is in use.
  host->streams->set_vcam_sink(std::make_shared<CameraWriterSink>(std::make_shared<camera_writer::CameraWriter>()));
  // The folders the user shared (set-up read them) become the host's shared
  // roots before anyone can reach the host.
  apply_shared_folders(app, *host);
  state->host_slot.set(host);
  // A quit that began meanwhile may have found the slot empty.
  if (state->quitting.load()) {
    stop_host(*host);
    return;
  }
  (void)emit_server_info(app, *info);
}

}  // namespace velkrin::app
