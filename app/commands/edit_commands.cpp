/*
 * Answers the editing-list commands with JSON text or an error string. The command functions look
 * up the running host and pass its edit manager to the matching answer function, which does the
 * work and accepts a null manager, so it can run without an app.
 */
#include "app/commands/edit_commands.h"

#include "app/bridge/host_access.h"
#include "companion/catalog/catalog.h"
#include "host/events/host_event.h"
#include "host/service/host.h"

namespace velkrin::app {

namespace {

std::shared_ptr<host::edit::EditManager> running_edit(const platform::AppHandle& app) {
  const auto host = running_host(app);
  // No host and a host without an edit manager both come out as null here.
  return host ? host->edit : nullptr;
}

}  // namespace

std::string edits_answer(const std::shared_ptr<host::edit::EditManager>& edit) {
  if (!edit) return "[]";
  std::string out;
  if (!host::events::serialize_edit_session(edit->list(), out)) return "[]";
  return out;
}

std::string stop_edit_answer(const std::shared_ptr<host::edit::EditManager>& edit, std::string_view id) {
  return edit && edit->stop(id) ? "true" : "false";
}

Answer reveal_edit_answer(const std::shared_ptr<host::edit::EditManager>& edit, std::string_view id) {
  if (!edit) return std::unexpected(std::string("editing is off"));
  // Parsing comes before the lookup, so a malformed id and an unknown one give different errors.
  const auto parsed = companion::parse_session_key(id);
  if (!parsed) return std::unexpected(std::string("bad id"));
  const auto path = edit->path_of(*parsed);
  if (!path) return std::unexpected(std::string("no such editing session"));
  if (auto shown = edit->opener()->reveal(*path); !shown) return std::unexpected(shown.error());
  return std::string("null");
}

Answer edits_command(const platform::AppHandle& app, const DecodedArgs&) { return edits_answer(running_edit(app)); }

Answer stop_edit_command(const platform::AppHandle& app, const DecodedArgs& args) {
  return stop_edit_answer(running_edit(app), args.text("id"));
}

Answer reveal_edit_command(const platform::AppHandle& app, const DecodedArgs& args) {
  // Fetches the host itself because running_edit would hide the difference between no host, which
  // gives error.starting, and a host without a manager.
  const auto host = running_host(app);
  if (!host) return std::unexpected(companion::t("error.starting"));
  return reveal_edit_answer(host->edit, args.text("id"));
}

}  // namespace velkrin::app
