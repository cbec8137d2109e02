#pragma once
// Whether this process may use the machine's network or only its loopback
// interface. A test run of the program, and every test program, is held to
// loopback by construction: when VELKRIN_TEST_LOOPBACK is in the
// environment, every listener, connection and datagram target that is not a
// loopback address is refused where the socket is made, whatever the
// caller's settings say, and no multicast group is joined.
//
// The environment is read once, at the first call. Any thread.
#include <string_view>
#include <system_error>

namespace velkrin::platform {

// True when the process is held to loopback.
bool loopback_only();
// Whether this process may bind, connect or send to the numeric address
// (dotted IPv4, or IPv6): always in a normal run; in a loopback-only one
// only for 127.0.0.0/8, ::1 and ::ffff:127.x.y.z. Text that is no address
// is not permitted there either.
bool address_permitted(std::string_view numeric_address);
// What a refused bind, connect or send fails with.
std::error_code loopback_refusal();

// For tests of the rule itself: holds the process to loopback (true) or
// frees it (false), in place of what the environment said.
void set_loopback_only_for_test(bool on);

}  // namespace velkrin::platform
