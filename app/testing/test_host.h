#pragma once
// A Host for tests of the user-interface side: a real Host object with a
// fresh identity kept in memory, no listener, no sessions. Tests add phones
// to its trust store and its live-session table themselves.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "host/service/host.h"

namespace velkrin::app::testing {

// nullptr when the identity cannot be made. Its events go to sink (none: nowhere);
// its trust store is saved to data_dir/trusted.json. adjust, when given, changes
// the parts (feature services, say) before the Host is made of them.
std::shared_ptr<host::Host> make_test_host(const std::filesystem::path& data_dir, host::HostEventSink sink = nullptr,
                                           const std::function<void(host::HostParts&)>& adjust = nullptr);

// A paired phone in the trust store (in the order of the calls).
void add_paired(host::Host& host, const std::string& device_id, const std::string& name);
// A live session for a phone (without a connection behind it).
void add_live(host::Host& host, const std::string& device_id, const std::string& name);

}  // namespace velkrin::app::testing
