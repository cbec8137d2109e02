// report_problem: a redacted problem report written into the reports folder.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_hooks.h"
#include "app/bridge/host_access.h"
#include "app/commands/command_bodies.h"
#include "app/outbox/outbox.h"
#include "app/state/app_state.h"
#include "core/log/log.h"
#include "host/report/problem_report.h"
#include "host/service/peers.h"
#include "platform/path_text.h"

namespace velkrin::app {

// A log folder without a parent, such as a bare "logs", is an error; otherwise the result would be
// a relative "reports" in the current directory.
std::expected<std::filesystem::path, std::string> reports_folder(const platform::AppHandle& app) {
  // The logs folder is "<local data>/<identifier>/logs"; reports sit beside it.
  const auto logs = app.runtime().app_log_dir();
  if (!logs || logs->parent_path().empty()) return std::unexpected("no local application-data folder");
  return logs->parent_path() / "reports";
}

// The reports folder is settled first, so a failure there ends the command before any facts are
// gathered. Without AppState the log path is empty and the report is still attempted.
Answer report_problem_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto state = app.state<AppState>();
  const std::filesystem::path logs = state ? state->log_dir.get() : std::filesystem::path();
  const auto reports = reports_folder(app);
  if (!reports) return std::unexpected(reports.error());

  host::ReportFacts facts{.app_version = "1.0.0", .core_version = "0.2.6"};
  if (const auto hooks = app.state<BridgeHooks>(); hooks && hooks->windows_build_number) {
    facts.windows_build = hooks->windows_build_number();
  }
  if (const auto host = running_host(app)) {
    facts.connected = host::connected_peers(*host).size();
    // Revoked devices stay in the list but are not counted: three devices with one revoked give 2.
    // Without a host both counts keep their initial values.
    for (const auto& d : host::paired_devices(*host)) facts.paired += d.revoked ? 0 : 1;
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would become a huge number as unsigned;
  // it is taken as 0.
  facts.created = since_epoch.count() < 0
                      ? 0
                      : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  const auto written = host::write_problem_report(*reports, logs, facts, std::to_string(facts.created));
  if (!written) return std::unexpected(written.error().message());
  log::info("problem report written");
  // Written as a JSON string, so the backslashes of a Windows path arrive escaped.
  return nlohmann::json(platform::path_utf8(*written)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velkrin::app
