#pragma once
// Frames: an 8-byte header (type, flags, two reserved zero bytes, payload
// length big-endian) followed by the payload, cut from the decrypted record
// stream. A sender starts every frame in a new record; a receiver assumes
// nothing about where records end.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/wire/protocol_error.h"
#include "core/wire/record.h"

namespace velkrin::wire {

enum class FrameType : std::uint8_t {
  Ping = 0x01,
  Pong = 0x02,
  Close = 0x03,
  Error = 0x0F,
  PairPake = 0x10,
  PairConfirm = 0x11,
  PairQrProof = 0x12,
  PairRecord = 0x13,
  Revoke = 0x14,
  Offer = 0x20,
  Accept = 0x21,
  Reject = 0x22,
  Data = 0x23,
  ChunkHash = 0x24,
  FileEnd = 0x25,
  FileDone = 0x26,
  Cancel = 0x27,
  Clipboard = 0x30,
  ClipboardAck = 0x31,
  Text = 0x32,
  TextAck = 0x33,
};

inline constexpr std::uint8_t kFlagCbor = 0x01;  // the payload is one CBOR item
inline constexpr std::size_t kFrameHeaderLen = 8;
inline constexpr std::uint32_t kControlFrameMax = 64;
inline constexpr std::uint32_t kDataFrameMax = 24 + 256 * 1024;  // 262,168
inline constexpr std::uint32_t kFrameMax = 1024 * 1024;          // 1 MiB
inline constexpr std::uint8_t kExtensionFirst = 0x80;

constexpr std::uint8_t frame_type_byte(FrameType t) { return static_cast<std::uint8_t>(t); }

struct FrameHeader {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint16_t reserved = 0;
  std::uint32_t length = 0;

  static FrameHeader parse(std::span<const std::uint8_t, kFrameHeaderLen> bytes);
  std::array<std::uint8_t, kFrameHeaderLen> bytes() const;
};

// A frame in memory; the reserved bytes and the length are not kept.
struct Frame {
  Bytes payload;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  bool operator==(const Frame&) const = default;
};

// The largest accepted payload of a type; nullopt for the refused types
// (0x00, 0x04-0x0E, 0x15-0x1F, 0x28-0x2F, 0x34-0x7F).
std::optional<std::uint32_t> frame_max_len(std::uint8_t type);
// The name used in messages ("Ping", "PairRecord", ...); "extension" for
// 0x80-0xFF and "unknown" for the refused types.
std::string_view frame_type_name(std::uint8_t type);

// The header checks of the reader, in order: 101 "reserved header bits set",
// 101 "unknown flag bits", 104 "unknown mandatory frame type 0x..",
// 102 "frame len N > MAX".
std::expected<void, ProtocolError> check_frame_header(const FrameHeader& h);

// Appends the header and the payload to a plaintext buffer. Does not consult
// frame_max_len: keeping within the receiver's limits is the sender's affair.
void write_frame_header(const Frame& frame, Bytes& plaintext);

// The next complete frame from the reader, reading records as often as needed.
// A header is judged as soon as its 8 bytes are there, before its payload has
// arrived. The payload is a fresh buffer of exactly its length. Failures are
// the header checks and the reader's record failures; after one the reader is
// not used again.
std::expected<Frame, ProtocolError> read_frame(RecordReader& reader);
// The same into frame, whose payload's memory is used again when it is large
// enough (a reader of many large frames then allocates none).
std::expected<void, ProtocolError> read_frame_into(RecordReader& reader, Frame& frame);

// When a frame is written: within the call, after every frame before it; for
// bulk data whose sender need not wait, behind it on the writer's own thread
// (RecordWriter::write_records_behind); or within the call but ahead of the
// bulk frames still waiting there (RecordWriter::write_records_ahead).
enum class WriteTiming { now, behind, ahead };

// Writes one frame (one socket write): header and payload sealed into records.
// The caller serialises senders (the session's write lock).
std::expected<void, ProtocolError> send_frame(RecordWriter& writer, const Frame& frame,
                                              WriteTiming timing = WriteTiming::now);
// The same for a frame whose payload is given in pieces (for example the fixed
// fields and the file bytes of a Data frame), without joining them first.
std::expected<void, ProtocolError> send_frame_parts(RecordWriter& writer, std::uint8_t type, std::uint8_t flags,
                                                    std::span<const ByteView> payload_parts,
                                                    WriteTiming timing = WriteTiming::now);

// Writes several frames with one socket write, in order, each as send_frame
// writes it (for the answers to one message, such as an Offer's Accepts).
std::expected<void, ProtocolError> send_frames(RecordWriter& writer, std::span<const Frame> frames);

// The first two checks of expect_cbor_frame: 103 "expected <Name>, got 0x.."
// for another type, then 101 "missing CBOR flag".
std::expected<void, ProtocolError> check_cbor_frame(const Frame& frame, FrameType kind);

// Checks that a frame is of the expected type and carries a CBOR body, then
// decodes the body with decode(ByteView) -> std::expected<Record, ProtocolError>.
template <typename Decode>
auto expect_cbor_frame(const Frame& frame, FrameType kind, Decode&& decode) -> decltype(decode(ByteView{})) {
  if (auto ok = check_cbor_frame(frame, kind); !ok) return std::unexpected(ok.error());
  return decode(ByteView(frame.payload));
}

// "0x" and two lower-case hex digits.
std::string hex_type(std::uint8_t type);

}  // namespace velkrin::wire
