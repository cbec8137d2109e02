#pragma once
// The three sync messages a phone and the PC exchange inside the phone's
// session, each the CBOR body of one extension frame: a greeting stating what
// the sender holds (0xA0), a batch of operations (0xA1), and a summary that
// answers a batch and states again what the sender holds (0xA2).
//
// Writing: definite lengths, shortest heads, keys in a fixed order. Reading
// is lenient about form (tags, indefinite lengths, unknown keys, text or byte
// keys) and strict about types, duplicates and required fields.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "companion/sync/records.h"
#include "core/bytes.h"
#include "core/cbor/cbor.h"

namespace velkrin::companion::sync {

inline constexpr std::uint8_t kSyncHelloFrame = 0xA0;
inline constexpr std::uint8_t kSyncOpsFrame = 0xA1;
inline constexpr std::uint8_t kSyncSummaryFrame = 0xA2;
inline constexpr std::uint64_t kSyncProtocolVersion = 1;

// Per device, the number of its operations a replica holds (its highest
// applied sequence number).
using DeviceCounts = std::map<std::string, std::uint64_t>;
// Per namespace.
using StreamsSummary = std::map<std::string, DeviceCounts>;

struct SyncHello {
  std::uint64_t v = kSyncProtocolVersion;
  std::string dev;  // the sender replica's device
  StreamsSummary streams;
  bool operator==(const SyncHello&) const = default;
};

struct SyncOps {
  std::string s;       // namespace
  std::uint64_t b = 0;  // batch number
  std::vector<Op> ops;  // in the order they are to be applied
  bool operator==(const SyncOps&) const = default;
};

struct SyncSummary {
  std::uint64_t b = 0;  // the batch answered
  StreamsSummary streams;
  bool operator==(const SyncSummary&) const = default;
};

// The variant index is the message kind: frame type 0xA0 + index.
using SyncMessage = std::variant<SyncHello, SyncOps, SyncSummary>;

std::uint8_t sync_frame_type(const SyncMessage& message);

// The CBOR body. Cannot fail.
Bytes encode_sync_message(const SyncMessage& message);

// A map namespace -> array of [device, count] pairs, in key order.
void encode_summary(const StreamsSummary& summary, cbor::Encoder& out);
cbor::Result<StreamsSummary> decode_summary(cbor::Decoder& in);

// Decodes the body of a frame of type 0xA0, 0xA1 or 0xA2; any other type is
// an error too. The body must be exactly one item. The error texts stay in
// the program (logs); they name the field at fault.
cbor::Result<SyncMessage> decode_sync_message(std::uint8_t frame_type, ByteView body);

}  // namespace velkrin::companion::sync
