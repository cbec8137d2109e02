#pragma once
// Replacing a state file without ever leaving a half-written one behind.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/bytes.h"

namespace velkrin::fs {

enum class Durability { flush, no_flush };

// Writes data to the sibling "<path>.<tmp_extension>" (replacing the target's
// extension, as "trusted.json" -> "trusted.json.tmp" when tmp_extension is
// "json.tmp" and the stem is kept), optionally flushes it to disk, then renames
// it over path. On failure the target is untouched and the sibling removed.
std::expected<void, std::error_code> write_via_sibling(const std::filesystem::path& path,
                                                       const std::filesystem::path& sibling, ByteView data,
                                                       Durability durability);

// The sibling with extension "tmp", flushed before the rename.
std::filesystem::path tmp_sibling(const std::filesystem::path& path);
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, ByteView data);

// Reads a whole file; the error is the operating system's.
std::expected<Bytes, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace velkrin::fs
