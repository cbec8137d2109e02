#pragma once
// The discovery datagram by which PC and phone find each other on the local
// network (UDP, multicast group 224.0.0.169, replies by unicast). All
// multi-byte integers big-endian; 33 to 512 bytes:
//
//   offset  size  field
//        0     4  signature "VKXA"
//        4     1  version (0)
//        5     1  minor_min
//        6     1  minor_max
//        7     1  kind: 1 announcement, 2 query, 3 reply, 4 goodbye
//        8     2  flags (the PC: bit 1 always, bit 0 while pairing is open)
//       10     1  role (2 the PC, 1 a phone)
//       11     1  reserved: written 0, not read
//       12    16  device id
//       28     2  tcp_port (session port)
//       30     2  http_port (HTTPS port)
//       32     1  name length n, 0 to 63
//       33     n  name, UTF-8, no terminator
//     33+n  rest  extension entries: tag (1), length m (1), value (m), to the end
//
// Everything in a datagram is what the sender claims about itself; nothing
// here is authenticated.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/wire/protocol_error.h"

namespace velkrin::discovery {

inline constexpr std::size_t kDeviceIdSize = 16;
using DeviceId = std::array<std::uint8_t, kDeviceIdSize>;

// Any byte value may be held; only 1 to 4 decode.
enum class DiscoveryKind : std::uint8_t { announce = 1, query = 2, reply = 3, goodbye = 4 };

inline constexpr std::size_t kMinPacketSize = 33;
inline constexpr std::size_t kMaxPacketSize = 512;
inline constexpr std::size_t kMaxNameBytes = 63;
inline constexpr std::size_t kMaxTlvValue = 255;

inline constexpr std::uint16_t kFlagPairingOpen = 0x0001;  // a pairing window is open and not expired
inline constexpr std::uint16_t kFlagPc = 0x0002;           // set in every datagram the PC sends

// What the PC speaks and claims.
inline constexpr std::uint8_t kPcMinorMin = 0;
inline constexpr std::uint8_t kPcMinorMax = 1;
inline constexpr std::uint8_t kPcRole = 2;

struct DiscoveryTlv {
  std::uint8_t tag = 0;
  Bytes value;  // 0 to 255 bytes on the wire
  bool operator==(const DiscoveryTlv&) const = default;
};

struct DiscoveryPacket {
  std::uint8_t version = 0;
  std::uint8_t minor_min = 0;
  std::uint8_t minor_max = 0;
  DiscoveryKind kind = DiscoveryKind::announce;
  std::uint16_t flags = 0;
  std::uint8_t role = 0;
  DeviceId device_id{};
  std::uint16_t tcp_port = 0;
  std::uint16_t http_port = 0;
  std::string name;  // at most 63 bytes of UTF-8
  std::vector<DiscoveryTlv> ext;
  bool operator==(const DiscoveryPacket&) const = default;
};

// Writes the datagram. Refuses, all with code 101 and in this order: a name
// over 63 bytes "name too long", an entry value over 255 bytes "ext too long",
// a result over 512 bytes "packet too large". Version, kind, flags and ports
// are written as given, unchecked. Pure; any thread.
std::expected<Bytes, wire::ProtocolError> encode_discovery_packet(const DiscoveryPacket& packet);

// Reads one received datagram. Refusals, code 101, checked in this order:
// "not a velkrin discovery packet" (size outside 33..512 or another
// signature), "kind", "minor range" (minor_min above minor_max), "name"
// (length above 63 or past the end), "name utf8", "tlv" (one byte left where
// an entry would start), "tlv len" (an entry's value past the end). Pure; any
// thread; safe on any input.
std::expected<DiscoveryPacket, wire::ProtocolError> decode_discovery_packet(ByteView datagram);

// A reader ignores a decoded datagram of another version, or whose sender
// needs a newer minor version than the reader's highest.
bool is_compatible(const DiscoveryPacket& packet, std::uint8_t highest_minor = kPcMinorMax);

// The PC ignores incompatible datagrams and its own (multicast loops back).
bool pc_ignores(const DiscoveryPacket& packet, const DeviceId& own_device_id);

// The longest prefix of at most 63 bytes that ends at a character boundary:
// a character is never split.
std::string discovery_name(std::string_view display_name);

// The PC's own datagram of a kind: version 0, minors 0 to 1, role 2, flags 2
// (3 while pairing is open), the display name cut with discovery_name, no
// extension entries.
DiscoveryPacket pc_discovery_packet(DiscoveryKind kind, bool pairing_open, const DeviceId& device_id,
                                    std::uint16_t tcp_port, std::uint16_t http_port, std::string_view display_name);

}  // namespace velkrin::discovery
