// The parts of the adapter facility that every system shares.
#include "platform/net_adapters.h"

namespace velkrin::platform {

std::string Ipv4Address::text() const {
  std::string out;
  // The longest result is 15 characters: four three-digit octets and three dots.
  out.reserve(15);
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(octets[i]);
  }
  return out;
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  Ipv4Address a;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    // Taking up to four digits keeps value at 9999 or less, so it cannot overflow, and still lets
    // the check below reject "0004", whose value 4 would pass the range test.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    a.octets[i] = static_cast<std::uint8_t>(value);
  }
  // Rejects leftovers such as the last dot of "1.2.3.4.".
  if (pos != text.size()) return std::nullopt;
  return a;
}

}  // namespace velkrin::platform
