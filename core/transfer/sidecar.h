#pragma once
// The resume record kept beside the partial file of a file above one chunk:
// the file's identity and the BLAKE3 hash of every chunk verified so far. On
// a new offer of the same file only the chunks whose bytes still hash to the
// recorded values are kept.
//
// The record is one compact JSON object whose hash list comes last, so each
// verified chunk adds its entry in place: the closing "]}" is written over
// with the entry and a new "]}". The cost per chunk stays the same however
// large the file, and the file is always the whole record any reader of this
// form expects. A write cut short leaves a torn last entry; the reader drops
// it and keeps the entries before it, which are checked against the partial
// file's bytes like any other.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/transfer/inbox.h"

namespace velkrin::transfer {

struct Sidecar {
  std::string file_id;  // 32 lower-case hex digits
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ms;
  std::uint32_t chunk_size = static_cast<std::uint32_t>(wire::kChunkSize);
  std::vector<std::string> chunk_hashes;  // 64 hex digits each
  bool operator==(const Sidecar&) const = default;
};

// Compact JSON object with the keys in the record's order.
std::string encode_sidecar(const Sidecar& s);
// Accepts the object form and the six-element array form.
std::optional<Sidecar> parse_sidecar(std::string_view text);

// The leading well-formed hashes; stops at the first bad entry.
std::vector<wire::Hash32> parse_chunk_hashes(const std::vector<std::string>& hex);

// Writes the whole record through "<hex>.tmp" and a rename; the temporary
// file is opened like a partial file (never through a link). Gives the
// record's length in bytes.
std::expected<std::uint64_t, wire::ProtocolError> write_sidecar(platform::FileSystem& files, const fs::path& path,
                                                                const Sidecar& s);

// Records the last of hashes, the chunk just verified. When the record is
// still as this program left it (length bytes ending its list of the hashes
// before; 0 when unknown) the entry is added in place; otherwise, or when that
// fails, the whole record is written again. Gives the record's new length.
std::expected<std::uint64_t, wire::ProtocolError> record_chunk_hash(platform::FileSystem& files, const fs::path& path,
                                                                    const wire::FileMeta& meta,
                                                                    const std::vector<wire::Hash32>& hashes,
                                                                    std::uint64_t length);

// Reads n bytes from the file's current position (0), one hash per 4 MiB
// chunk (the last may be short); every byte also goes to file_hasher.
std::expected<std::vector<wire::Hash32>, wire::ProtocolError> hash_partial_prefix(platform::File& file,
                                                                                std::uint64_t n,
                                                                                crypto::Blake3& file_hasher);

struct ResumePoint {
  std::uint64_t offset = 0;
  std::vector<wire::Hash32> kept;         // the verified chunks, in order
  std::optional<wire::Hash32> last_hash;  // present exactly when offset > 0
  crypto::Blake3 file_hasher;             // fed with the kept prefix
  std::uint64_t sidecar_length = 0;       // of the record as rewritten
};

// For an offered file above one chunk with a known size: decides the resume
// offset from the record and the partial file, cuts the partial file there,
// and rewrites the record with the kept hashes. The partial folder must be
// resolved already.
std::expected<ResumePoint, wire::ProtocolError> resume_from_sidecar(platform::FileSystem& files,
                                                                   const wire::FileMeta& meta,
                                                                   const fs::path& partial,
                                                                   const fs::path& sidecar);

Sidecar sidecar_for(const wire::FileMeta& meta, const std::vector<wire::Hash32>& hashes);

}  // namespace velkrin::transfer
