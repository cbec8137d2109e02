#pragma once
// The pairing window of a running host as the commands reach it: the one
// start-up made; for a host made without start-up (tests), one
// PairingWindowHost per Host, made on first use over the host's pairing slot,
// reporting through the host's event sink and re-announcing the PC over mDNS
// whenever the window opens or closes (discovery reads the same flag at its
// next announce). Any thread.
#include <memory>

#include "host/pairing/pairing_window_host.h"
#include "host/service/host.h"

namespace velkrin::app {

std::shared_ptr<host::PairingWindowHost> host_pairing(const std::shared_ptr<host::Host>& host);

}  // namespace velkrin::app
