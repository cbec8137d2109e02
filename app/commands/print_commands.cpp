/*
 * Turns the host's list of print jobs into JSON text for the page. The command looks up the
 * running host on each call and hands its jobs to the formatter, which builds one object per job
 * and keeps nothing between calls. The formatter needs no app or host.
 */
#include "app/commands/print_commands.h"

#include <nlohmann/json.hpp>

#include "app/bridge/host_access.h"
#include "companion/settings/settings_file.h"
#include "host/service/host.h"

namespace velkrin::app {

namespace {

template <typename T>
companion::OrderedJson or_null(const std::optional<T>& v) {
  return v ? companion::OrderedJson(*v) : companion::OrderedJson(nullptr);
}

}  // namespace

// Keeps the order it is given and does no sorting, so newest first depends on the caller's list.
std::string print_jobs_json(const std::vector<host::events::Print>& jobs) {
  companion::OrderedJson list = companion::OrderedJson::array();
  for (const auto& p : jobs) {
    companion::OrderedJson j = companion::OrderedJson::object();
    j["job_id"] = p.job_id;
    j["peer_id"] = p.peer_id;
    j["peer"] = p.peer;
    j["name"] = p.name;
    j["printer"] = p.printer;
    j["copies"] = p.copies;
    j["state"] = p.state;
    j["reason"] = or_null(p.reason);
    j["detail"] = or_null(p.detail);
    j["pages_done"] = or_null(p.pages_done);
    j["pages_total"] = or_null(p.pages_total);
    list.push_back(std::move(j));
  }
  // With the replace handler a name that is bad UTF-8 comes out with replacement characters; the
  // default handler would throw and lose the whole list.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer print_jobs_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto host = running_host(app);
  if (!host || !host->tools || !host->tools->print) return std::string("[]");
  return print_jobs_json(host->tools->print->jobs());
}

}  // namespace velkrin::app
