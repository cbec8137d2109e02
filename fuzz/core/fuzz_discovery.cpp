// Hostile datagrams on the discovery port. Whatever decodes must encode back
// to the same bytes (with the reserved byte as 0): nothing is read that would
// not be written, and nothing written is lost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/discovery/discovery_packet.h"

using namespace velkrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView datagram(data, size);
  auto packet = discovery::decode_discovery_packet(datagram);
  if (!packet) return 0;
  (void)discovery::pc_ignores(*packet, discovery::DeviceId{});
  auto again = discovery::encode_discovery_packet(*packet);
  if (!again || again->size() != size) std::abort();
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t expected = i == 11 ? 0 : data[i];
    if ((*again)[i] != expected) std::abort();
  }
  return 0;
}
