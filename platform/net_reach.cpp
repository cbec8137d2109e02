/*
 * Gates numeric addresses by a process-wide atomic, filled lazily from the environment or set
 * outright by the test hook. Once it is nonzero the environment is not consulted again. Address
 * text is parsed only when the state is 2.
 */
#include "platform/net_reach.h"

#include <atomic>
#include <string>

#include "platform/net_adapters.h"
#include "platform/process.h"

namespace velkrin::platform {
namespace {

// 0: not read yet, 1: free, 2: loopback only.
std::atomic<int> g_reach{0};

bool is_loopback(std::string_view text) {
  if (const auto v4 = parse_ipv4(text)) return v4->octets[0] == 127;
  if (text == "::1") return true;
  constexpr std::string_view kMapped = "::ffff:";
  if (text.size() > kMapped.size()) {
    std::string lower(text.substr(0, kMapped.size()));
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == kMapped) {
      if (const auto v4 = parse_ipv4(text.substr(kMapped.size()))) return v4->octets[0] == 127;
    }
  }
  return false;
}

}  // namespace

bool loopback_only() {
  int reach = g_reach.load(std::memory_order_acquire);
  if (reach == 0) {
    reach = environment_variable("VELKRIN_TEST_LOOPBACK").has_value() ? 2 : 1;
    int expected = 0;
    // When another thread or the test hook stored first, the failed exchange loads that value into
    // expected, and it wins over this reading.
    if (!g_reach.compare_exchange_strong(expected, reach, std::memory_order_acq_rel)) reach = expected;
  }
  return reach == 2;
}

bool address_permitted(std::string_view numeric_address) {
  return !loopback_only() || is_loopback(numeric_address);
}

std::error_code loopback_refusal() { return std::make_error_code(std::errc::permission_denied); }

void set_loopback_only_for_test(bool on) { g_reach.store(on ? 2 : 1, std::memory_order_release); }

}  // namespace velkrin::platform
