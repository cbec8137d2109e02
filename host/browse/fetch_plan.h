#pragma once
// What a phone's download of shared files becomes: a list of files under
// names unique within the download, or one ZIP archive of a folder whose
// exact size is known before its first byte.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/families/browse.h"
#include "host/browse/browse_paths.h"
#include "host/browse/browse_state.h"

namespace velkrin::host::browse {

inline constexpr std::size_t kFetchPathsMax = 100;
inline constexpr std::size_t kZipMembersMax = 500;
inline constexpr std::uint64_t kZipBytesMax = 268435456;  // 256 MiB of member data
inline constexpr std::size_t kZipFolderReadMax = 501;

struct FetchItem {
  std::string rel;   // inside the root, "/" separated: what is opened
  std::string name;  // sent under this name
  std::uint64_t size = 0;
};

struct ZipMember {
  std::string rel;           // inside the root: what is opened
  std::string archive_path;  // inside the archive
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ms;
};

struct FilesPlan {
  std::vector<FetchItem> items;
};
struct ZipPlan {
  std::string archive_name;
  std::vector<ZipMember> members;  // by archive path, bytewise
  std::uint64_t archive_size = 0;
};
struct FetchPlan {
  SharedRoot root;
  std::variant<FilesPlan, ZipPlan> plan;
};

// Validates the request and plans it; refusals are "bad_request",
// "not_shared", the resolution's codes, "not_a_file", "not_a_folder",
// "too_large" and "io". Blocking; any thread.
std::expected<FetchPlan, BrowseErrorCode> plan_fetch(const BrowseState& state, const SharedRoots& roots,
                                                     const families::FetchRequest& req);

// The archive size of members: 22 + per member its size, twice its path and 76.
std::uint64_t zip_size(const std::vector<ZipMember>& members);

// Names made unique without letter case: the second "report.pdf" becomes
// "report (2).pdf", the second ".profile" ".profile (2)".
std::vector<std::string> unique_names(const std::vector<std::string>& names);

}  // namespace velkrin::host::browse
