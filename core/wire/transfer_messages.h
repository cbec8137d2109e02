#pragma once
// File-transfer messages: Offer, Accept, Reject, Data, ChunkHash, FileEnd,
// FileDone and Cancel. Either end may be the sender.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/wire/frame.h"
#include "core/wire/protocol_error.h"

namespace velkrin::wire {

using FileId = std::array<std::uint8_t, 16>;
using TransferId = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t kChunkSize = 4194304;  // the protocol's only chunk size
inline constexpr std::uint64_t kStreamSize = UINT64_MAX;  // size of a stream whose length is not known yet
inline constexpr std::size_t kOfferFilesMax = 10000;
inline constexpr std::size_t kFileNameMax = 1024;
inline constexpr std::size_t kDataHeadLen = 24;       // file id and offset before the bytes
inline constexpr std::size_t kDataSliceMax = 262144;  // file bytes in one Data frame

// A file of known size up to one chunk: its whole-file BLAKE3 is its only
// chunk's hash, so its bytes need hashing once.
inline constexpr bool is_single_chunk(std::uint64_t size) { return size != kStreamSize && size <= kChunkSize; }

struct FileMeta {
  FileId file_id{};
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> mime;
  std::optional<std::int64_t> mtime_ms;
  std::uint32_t chunk_size = static_cast<std::uint32_t>(kChunkSize);
  bool operator==(const FileMeta&) const = default;
};

struct Offer {
  TransferId transfer_id{};
  std::vector<FileMeta> files;
  bool operator==(const Offer&) const = default;
};

struct Accept {
  FileId file_id{};
  std::uint64_t resume_offset = 0;
  std::optional<Bytes> last_chunk_hash;  // present exactly when resume_offset > 0
  bool operator==(const Accept&) const = default;
};

// What became of a file: code 0 for success, else the failure's code, with a
// reason word and a detail (both or neither when the PC builds it).
struct FileResult {
  FileId file_id{};
  ErrorCode code = ErrorCode::Ok;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  bool operator==(const FileResult&) const = default;
};
// The three frames that carry a file result, as distinct kinds.
struct Reject : FileResult {};
struct FileDone : FileResult {};
struct Cancel : FileResult {};

struct Data {
  FileId file_id{};
  std::uint64_t offset = 0;
  Bytes data;
  bool operator==(const Data&) const = default;
};

struct ChunkHash {
  FileId file_id{};
  std::uint64_t index = 0;
  Hash32 hash{};
  bool operator==(const ChunkHash&) const = default;
};

struct FileEnd {
  FileId file_id{};
  std::uint64_t size = 0;
  Hash32 blake3{};
  bool operator==(const FileEnd&) const = default;
};

// Body decoders with their checks, in order:
// Offer: 101 "bad file count", then per file 101 "bad file name", 101
//   "unsupported chunk size", 306 "size" (the full inbox-name check is the
//   receive side's).
// Accept: 309 "resume offset not chunk aligned", 101 "last_chunk_hash must be
//   present iff resume_offset > 0".
// Data (raw, flags not looked at): 101 "short DATA", 102 "DATA slice too
//   large", 101 "offset overflow".
std::expected<Offer, ProtocolError> decode_offer_body(ByteView payload);
std::expected<Accept, ProtocolError> decode_accept_body(ByteView payload);
std::expected<FileResult, ProtocolError> decode_file_result_body(ByteView payload);
std::expected<Data, ProtocolError> decode_data_payload(ByteView payload);
// The fixed fields of a Data payload, with the same checks as
// decode_data_payload; the file bytes are payload[kDataHeadLen..].
struct DataHead {
  FileId file_id{};
  std::uint64_t offset = 0;
};
std::expected<DataHead, ProtocolError> decode_data_head(ByteView payload);
std::expected<ChunkHash, ProtocolError> decode_chunk_hash_body(ByteView payload);
std::expected<FileEnd, ProtocolError> decode_file_end_body(ByteView payload);

// Encoders (flags 0x01, definite shortest CBOR). A FileMeta always has its 6
// entries, absent mime and mtime_ms written as null; Accept, Reject, FileDone
// and Cancel leave absent optional fields out.
Frame encode_offer(const TransferId& transfer_id, std::span<const FileMeta> files);
Frame encode_accept(const FileId& file_id, std::uint64_t resume_offset, const std::optional<Bytes>& last_chunk_hash);
Frame encode_reject(const FileResult& r);
Frame encode_cancel(const FileResult& r);
Frame encode_file_result(const FileResult& r);  // FileDone
Frame encode_chunk_hash(const ChunkHash& c);
Frame encode_file_end(const FileEnd& e);
// A whole Data frame (type 0x23, flags 0x00). The send path can avoid the copy
// by sending data_head and the bytes as parts of one frame (send_frame_parts).
Frame encode_data(const FileId& file_id, std::uint64_t offset, ByteView bytes);
std::array<std::uint8_t, kDataHeadLen> data_head(const FileId& file_id, std::uint64_t offset);

}  // namespace velkrin::wire
