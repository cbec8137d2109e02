/*
 * Answers the page's update commands and shows a problem report in Explorer. The update handlers
 * look up the running host first and then its updater, and what is missing decides between an
 * error text and a plain JSON value. Results travel as JSON text, failures as the unexpected side
 * of the answer. Installing also schedules the program's own exit, once the installer has started.
 */
#include "app/commands/update_commands.h"

#include <nlohmann/json.hpp>

#include "app/bridge/host_access.h"
#include "app/window/bounded_wait.h"
#include "app/window/quit.h"
#include "app/capture/capture_delivery.h"
#include "companion/catalog/catalog.h"
#include "companion/settings/settings_file.h"
#include "core/log/log.h"
#include "host/service/host.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/shell_exec.h"

namespace velkrin::app {

namespace {

companion::OrderedJson text_or_null(const std::optional<std::string>& t) {
  return t ? companion::OrderedJson(*t) : companion::OrderedJson(nullptr);
}

}  // namespace

std::string update_view_json(const host::events::Update& u) {
  companion::OrderedJson j = companion::OrderedJson::object();
  j["state"] = u.state;
  j["version"] = text_or_null(u.version);
  j["size"] = u.size;
  j["received"] = u.received;
  j["peer_id"] = text_or_null(u.peer_id);
  j["peer"] = text_or_null(u.peer);
  j["reason"] = text_or_null(u.reason);
  j["current"] = u.current;
  // Bytes that are not UTF-8 come out as U+FFFD; with the default handler dump would throw on
  // them. The -1 keeps the text on one line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer update_state_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto host = running_host(app);
  // A missing host is no error here: the page gets null, where fetch and install refuse.
  if (!host || !host->update) return std::string("null");
  return update_view_json(host->update->status_view());
}

Answer update_fetch_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto host = running_host(app);
  if (!host) return std::unexpected(companion::t("error.starting"));
  if (!host->update) return std::string("false");
  return std::string(host->update->fetch() ? "true" : "false");
}

Answer update_install_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto host = running_host(app);
  if (!host) return std::unexpected(companion::t("error.starting"));
  if (!host->update) return std::unexpected(std::string("off"));
  // The exit below is reached only after a successful start; a refusal returns its text and the
  // program stays.
  if (auto started = host->update->install(); !started) return std::unexpected(started.error());
  // The installer replaces this program: leave it the files, shortly. The
  // wait is off the main thread, which answers this call first.
  run_detached([app] { exit_after_delay(app); });
  return std::string("null");
}

Answer reveal_report_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto path = platform::path_from_utf8(args.text("path"));
  const auto reports = reports_folder(app);
  if (!reports) return std::unexpected(reports.error());
  // parent_path works on the text alone: for reports/.. it gives reports, so dot parts are ruled
  // out before the parent is compared.
  bool plain = path.is_absolute();
  for (const auto& part : path) plain = plain && part != ".." && part != ".";
  const auto info = platform::real_file_system().info(path, platform::Links::follow);
  if (!plain || path.parent_path() != *reports || !info || info->kind != platform::EntryKind::file) {
    return std::unexpected(companion::t("report.notAReport"));
  }
  if (!reveal_in_explorer(path)) return std::unexpected(companion::t("error.showFile"));
  return std::string("null");
}

}  // namespace velkrin::app
