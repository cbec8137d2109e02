/*
 * Turns a DiscoveryPacket into its datagram and back, builds the PC's own packets and decides
 * which received ones the PC drops. Both directions check lengths before they copy the name or an
 * entry, and a caller gets either a whole result or a ProtocolError, not a partly filled one. The
 * decoder's fixed offsets must match the order in which the encoder pushes its fields, so a change
 * to one needs the same change in the other.
 */
#include "core/discovery/discovery_packet.h"

#include <algorithm>

#include "core/text/utf8.h"

namespace velkrin::discovery {

namespace {

constexpr std::array<std::uint8_t, 4> kSignature = {'V', 'K', 'X', 'A'};

wire::ProtocolError refuse(std::string_view msg) { return wire::error_new(wire::ErrorCode::MalformedFrame, msg); }

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Does no bounds check: at + 1 must lie inside the view. The decoder's minimum size covers its
// last use, bytes 30 and 31.
std::uint16_t get_u16(ByteView in, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint16_t{in[at]} << 8) | in[at + 1]);
}

}  // namespace

std::expected<Bytes, wire::ProtocolError> encode_discovery_packet(const DiscoveryPacket& p) {
  if (p.name.size() > kMaxNameBytes) return std::unexpected(refuse("name too long"));
  std::size_t size = kMinPacketSize + p.name.size();
  for (const auto& tlv : p.ext) {
    if (tlv.value.size() > kMaxTlvValue) return std::unexpected(refuse("ext too long"));
    size += 2 + tlv.value.size();
  }
  // Measured before writing, so a huge list of entries costs no allocation.
  if (size > kMaxPacketSize) return std::unexpected(refuse("packet too large"));

  Bytes out;
  out.reserve(size);
  out.insert(out.end(), kSignature.begin(), kSignature.end());
  out.push_back(p.version);
  out.push_back(p.minor_min);
  out.push_back(p.minor_max);
  out.push_back(static_cast<std::uint8_t>(p.kind));
  put_u16(out, p.flags);
  out.push_back(p.role);
  out.push_back(0);  // reserved
  out.insert(out.end(), p.device_id.begin(), p.device_id.end());
  put_u16(out, p.tcp_port);
  put_u16(out, p.http_port);
  // Fits in one byte because names over 63 bytes were refused above; the same holds for the entry
  // lengths below, capped at 255.
  out.push_back(static_cast<std::uint8_t>(p.name.size()));
  append(out, as_bytes(p.name));
  for (const auto& tlv : p.ext) {
    out.push_back(tlv.tag);
    out.push_back(static_cast<std::uint8_t>(tlv.value.size()));
    append(out, tlv.value);
  }
  return out;
}

std::expected<DiscoveryPacket, wire::ProtocolError> decode_discovery_packet(ByteView d) {
  // The size test must come first: it proves that bytes 0 to 32 exist, which the signature compare
  // and the fixed offsets below rely on.
  if (d.size() < kMinPacketSize || d.size() > kMaxPacketSize ||
      !std::equal(kSignature.begin(), kSignature.end(), d.begin()))
    return std::unexpected(refuse("not a velkrin discovery packet"));
  const std::uint8_t kind = d[7];
  if (kind < 1 || kind > 4) return std::unexpected(refuse("kind"));
  if (d[5] > d[6]) return std::unexpected(refuse("minor range"));
  const std::size_t name_len = d[32];
  // A length byte of 6 needs 33 + 6 = 39 bytes, so a 38-byte datagram is refused before subspan
  // could reach past the end.
  if (name_len > kMaxNameBytes || d.size() < kMinPacketSize + name_len) return std::unexpected(refuse("name"));
  const ByteView name = d.subspan(kMinPacketSize, name_len);
  if (!text::is_valid_utf8(as_chars(name))) return std::unexpected(refuse("name utf8"));

  DiscoveryPacket p;
  ByteView rest = d.subspan(kMinPacketSize + name_len);
  // Each pass consumes at least 2 bytes, so the loop ends. With 01 02 aa bb 7f 00 left, the first
  // pass takes 4 bytes and the second takes the 2 of an empty entry.
  while (!rest.empty()) {
    if (rest.size() < 2) return std::unexpected(refuse("tlv"));
    const std::size_t len = rest[1];
    // The subtraction cannot wrap, since at least 2 bytes are known to remain.
    if (rest.size() - 2 < len) return std::unexpected(refuse("tlv len"));
    p.ext.push_back({rest[0], Bytes(rest.begin() + 2, rest.begin() + 2 + static_cast<std::ptrdiff_t>(len))});
    rest = rest.subspan(2 + len);
  }

  p.version = d[4];
  p.minor_min = d[5];
  p.minor_max = d[6];
  p.kind = static_cast<DiscoveryKind>(kind);
  p.flags = get_u16(d, 8);
  p.role = d[10];
  // The device id is only what the sender says it is: a hint for recognising
  // a paired phone nearby. It proves nothing and grants nothing; trust comes
  // from the Noise handshake alone.
  std::copy_n(d.begin() + 12, kDeviceIdSize, p.device_id.begin());
  p.tcp_port = get_u16(d, 28);
  p.http_port = get_u16(d, 30);
  p.name.assign(as_chars(name));
  return p;
}

bool is_compatible(const DiscoveryPacket& packet, std::uint8_t highest_minor) {
  // minor_max plays no part: for a highest minor of 1, a sender with 0 to 2 passes and one with 2
  // to 5 fails.
  return packet.version == 0 && packet.minor_min <= highest_minor;
}

bool pc_ignores(const DiscoveryPacket& packet, const DeviceId& own_device_id) {
  return !is_compatible(packet, kPcMinorMax) || packet.device_id == own_device_id;
}

std::string discovery_name(std::string_view display_name) {
  if (display_name.size() <= kMaxNameBytes) return std::string(display_name);
  // The name has more than 63 bytes here, so index 63 exists. After 62 ASCII letters and a
  // two-byte character, byte 63 is a continuation byte and cut drops to 62.
  std::size_t cut = kMaxNameBytes;
  // Byte `cut` starts the first character left out; step back while it is a
  // continuation byte, i.e. while the cut would split a character.
  while (cut > 0 && (static_cast<std::uint8_t>(display_name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(display_name.substr(0, cut));
}

DiscoveryPacket pc_discovery_packet(DiscoveryKind kind, bool pairing_open, const DeviceId& device_id,
                                    std::uint16_t tcp_port, std::uint16_t http_port, std::string_view display_name) {
  DiscoveryPacket p;
  p.version = 0;
  p.minor_min = kPcMinorMin;
  p.minor_max = kPcMinorMax;
  p.kind = kind;
  p.flags = static_cast<std::uint16_t>(kFlagPc | (pairing_open ? kFlagPairingOpen : 0));
  p.role = kPcRole;
  p.device_id = device_id;
  p.tcp_port = tcp_port;
  p.http_port = http_port;
  // The cut keeps the name within the encoder's limit; with no entries the datagram is at most 33
  // + 63 = 96 bytes.
  p.name = discovery_name(display_name);
  return p;
}

}  // namespace velkrin::discovery
