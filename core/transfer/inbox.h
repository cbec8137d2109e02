#pragma once
// Where received files go: every name comes from the phone, so every path
// built here stays inside the inbox, passes through no link and lands on
// folders only. Partial files live in the reserved ".velkrin-partial" folder,
// one sub-folder per phone, until they are finished and moved to a free name.
//
// All functions are free of state and may run on any thread; the reader
// thread uses them for Offer and Data, the finishing threads for the move.
// Each reaches the disk through the FileSystem it is given (the real one, or
// in tests one that fails on demand).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/wire/protocol_error.h"
#include "core/wire/transfer_messages.h"
#include "platform/file.h"

namespace velkrin::transfer {

namespace fs = std::filesystem;

inline constexpr std::string_view kPartialFolder = ".velkrin-partial";

// 307 "<reason>: <detail>".
wire::ProtocolError error_with_detail(std::string_view reason, std::string_view detail);
// 307 "<reason>: path leaves the inbox (<context>)".
wire::ProtocolError io_error_at(std::string_view reason, std::string_view context);
wire::ProtocolError not_a_directory_error();
// 307 "<no_space|permission_denied|io_error>: write: <text>".
wire::ProtocolError write_error(std::error_code ec);

// Refuses "", ".", "..", and components holding '/', '\\', NUL or ':'.
std::expected<void, wire::ProtocolError> check_path_component(std::string_view component);

// True when the first component of name is the reserved partial folder in
// any letter case.
bool is_reserved_first_component(std::string_view name);

// Splits a received name at '/'.
std::vector<std::string> split_name(std::string_view name);

// root/c1/c2/..., creating missing folders (and root). Refuses links, non-folders
// and anything that resolves outside the canonical root.
std::expected<fs::path, wire::ProtocolError> resolve_in_inbox(platform::FileSystem& files, const fs::path& root,
                                                              const std::vector<std::string>& components);

// Looks along root/c1/.../cN without creating anything: a link refuses, a
// non-folder refuses, a missing part ends the walk; the deepest existing
// folder must lie inside the canonical root. A root that cannot be
// canonicalised skips the check (it is created later).
std::expected<void, wire::ProtocolError> check_folder_walk(platform::FileSystem& files, const fs::path& root,
                                                           const std::vector<std::string>& components);

// Opens (creating when missing) a partial or sidecar file, never through a
// link. *created (when given) tells whether it was made here, new and empty.
std::expected<platform::File, wire::ProtocolError> open_partial_safely(platform::FileSystem& files,
                                                                       const fs::path& path, bool want_read,
                                                                       bool* created = nullptr);

// Reserves the received name, or "stem (n).ext", by creating an empty file;
// gives its path.
std::expected<fs::path, wire::ProtocolError> claim_inbox_name(platform::FileSystem& files, const fs::path& root,
                                                              std::string_view name);

// Moves `from` to the received name, or "stem (n).ext", the first that is
// free, each name tried in one step that never replaces anything (so no
// empty file reserves the name first); gives its path. nullopt when the
// system cannot move that way: claim_inbox_name and a replacing move then.
std::expected<std::optional<fs::path>, wire::ProtocolError> move_to_free_name(platform::FileSystem& files,
                                                                              const fs::path& root,
                                                                              std::string_view name,
                                                                              const fs::path& from);

// Names inside the phone's partial folder.
std::string file_id_hex(const wire::FileId& id);
fs::path partial_folder(const fs::path& inbox, std::string_view device_id);
fs::path resumable_partial_path(const fs::path& folder, const wire::FileId& id);  // <hex>.part
fs::path sidecar_path(const fs::path& folder, const wire::FileId& id);            // <hex>.json
fs::path sidecar_tmp_path(const fs::path& sidecar);                               // <hex>.tmp
fs::path fresh_partial_path(const fs::path& folder, const wire::FileId& id);      // <hex>-<random>.part

}  // namespace velkrin::transfer
