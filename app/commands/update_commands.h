#pragma once
// The update commands (state, fetch, install) and the reveal of a problem
// report.
#include "app/commands/command_bodies.h"
#include "host/events/host_event.h"

namespace velkrin::app {

// The Update view as the page reads it: state, version, size, received,
// peer_id, peer, reason, current.
std::string update_view_json(const host::events::Update& u);

Answer update_state_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer update_fetch_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer update_install_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer reveal_report_command(const platform::AppHandle& app, const DecodedArgs& args);

}  // namespace velkrin::app
