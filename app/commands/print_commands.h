#pragma once
// The print commands: the list of print jobs from the phones.
#include <string>
#include <vector>

#include "app/commands/command_bodies.h"
#include "host/events/host_event.h"

namespace velkrin::app {

// The jobs as the page reads them, newest first: job_id, peer_id, peer, name,
// printer, copies, state, reason, detail, pages_done, pages_total.
std::string print_jobs_json(const std::vector<host::events::Print>& jobs);

Answer print_jobs_command(const platform::AppHandle& app, const DecodedArgs& args);

}  // namespace velkrin::app
