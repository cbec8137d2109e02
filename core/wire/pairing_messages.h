#pragma once
// The bodies of the pairing frames: PairPake {y} and PairConfirm {mac} (PIN
// pairing), PairQrProof {mac} (QR pairing) and PairRecord (each side's
// configuration at the end of a pairing).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/wire/frame.h"
#include "core/wire/protocol_error.h"

namespace velkrin::wire {

using Bytes32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kPeerNameMax = 63;  // bytes of UTF-8

struct PairPake {
  Bytes32 y{};
  bool operator==(const PairPake&) const = default;
};
struct PairConfirm {
  Bytes32 mac{};
  bool operator==(const PairConfirm&) const = default;
};
struct PairQrProof {
  Bytes32 mac{};
  bool operator==(const PairQrProof&) const = default;
};
struct PairRecord {
  std::string name;
  std::uint8_t role = 0;
  std::optional<Bytes> http_spki_sha256;  // exactly 32 bytes when present
  std::optional<std::uint16_t> http_port;
  std::uint32_t caps = 0;                 // 0 when absent
  bool operator==(const PairRecord&) const = default;
};

// Body decoders with the checks after decoding. PairRecord: 102 "device name
// too large" (name above 63 bytes), then 101 "pin must be 32 bytes".
std::expected<PairPake, ProtocolError> decode_pair_pake_body(ByteView payload);
std::expected<PairConfirm, ProtocolError> decode_pair_confirm_body(ByteView payload);
std::expected<PairQrProof, ProtocolError> decode_pair_qr_proof_body(ByteView payload);
std::expected<PairRecord, ProtocolError> decode_pair_record_body(ByteView payload);

// Type 0x10 {"y"}, 0x11 {"mac"}, 0x12 {"mac"}; flags 0x01.
Frame encode_pair_pake(const Bytes32& y);
Frame encode_pair_confirm(const Bytes32& mac);
Frame encode_pair_qr_proof(const Bytes32& mac);
// Type 0x13, flags 0x01: "name", "role", "http_spki_sha256" (only when
// present), "http_port" (null when absent), "caps". The PC writes its own
// through encode_peer_config, which gives the same bytes.
Frame encode_pair_record(const PairRecord& r);

}  // namespace velkrin::wire
