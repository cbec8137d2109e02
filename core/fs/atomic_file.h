#pragma once
// Replacing a state file without ever leaving a half-written one behind.
//
// Every function takes the file system to work on; the real one unless a
// test hands in one that fails (platform/testing/fault_file_system.h). Any
// thread; errors are the file system's.
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "core/bytes.h"
#include "platform/file.h"

namespace velkrin::fs {

enum class Durability { flush, no_flush };

// Writes data to the sibling "<path>.<tmp_extension>" (replacing the target's
// extension, as "trusted.json" -> "trusted.json.tmp" when tmp_extension is
// "json.tmp" and the stem is kept), optionally flushes it to disk, then renames
// it over path. A sibling this creates is open to the current user only. On
// failure the target is untouched and the sibling removed.
std::expected<void, std::error_code> write_via_sibling(const std::filesystem::path& path,
                                                       const std::filesystem::path& sibling, ByteView data,
                                                       Durability durability,
                                                       platform::FileSystem& files = platform::real_file_system());
// The same with the content in parts, written one after another: a header
// and a large body need not be joined in memory first.
std::expected<void, std::error_code> write_via_sibling(const std::filesystem::path& path,
                                                       const std::filesystem::path& sibling,
                                                       std::span<const ByteView> parts, Durability durability,
                                                       platform::FileSystem& files = platform::real_file_system());

// The sibling with extension "tmp", flushed before the rename.
std::filesystem::path tmp_sibling(const std::filesystem::path& path);
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, ByteView data,
                                                  platform::FileSystem& files = platform::real_file_system());
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::span<const ByteView> parts,
                                                  platform::FileSystem& files = platform::real_file_system());

// Reads a whole file, following links.
std::expected<Bytes, std::error_code> read_file(const std::filesystem::path& path,
                                                platform::FileSystem& files = platform::real_file_system());

}  // namespace velkrin::fs
