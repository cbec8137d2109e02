#pragma once
// Naming a local file that is about to be sent, so that offering the same
// unchanged file again gives the same id and the receiver can resume it.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/wire/protocol_error.h"

namespace velkrin::identity {

inline constexpr std::size_t kFileIdSize = 16;
inline constexpr std::uint32_t kFileChunkSize = 4194304;

using FileId = std::array<std::uint8_t, kFileIdSize>;

// First 16 bytes of BLAKE3 derive-key (file id label) over the path text, the
// size as u64 big-endian and mtime_ms as u64 big-endian (8 zero bytes when
// there is none). Cannot fail.
FileId file_id_from_parts(std::string_view path_utf8, std::uint64_t size, std::optional<std::uint64_t> mtime_ms);

// What a sender learns about a local file before offering it; the fields of the
// offered file's metadata, with no MIME type.
struct LocalFileMeta {
  FileId file_id{};
  std::string name;  // last component of the path as the caller gave it
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime_ms;  // none for a time before 1970
  std::uint32_t chunk_size = kFileChunkSize;
  bool operator==(const LocalFileMeta&) const = default;
};

// Reads the file's metadata (following links) and derives its id from the
// canonical path (or the path as given when it cannot be resolved), size and
// last-write time. Errors: Io with the system's error when the metadata cannot
// be read; 101 "file name" when the path has no last component or it is not
// valid UTF-8. Opens nothing for writing; any thread.
std::expected<LocalFileMeta, wire::ProtocolError> file_id_for(const std::filesystem::path& path);

}  // namespace velkrin::identity
