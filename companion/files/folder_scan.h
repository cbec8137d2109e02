#pragma once
// Walking a folder that is about to be sent, and deciding whether it has
// settled (nothing still being written into it).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::companion {

// Deepest folder level walked: folders below depth 30 are left out.
inline constexpr unsigned kMaxScanDepth = 29;
// A folder with more files than this is never sent whole.
inline constexpr std::size_t kMaxScanFiles = 9999;

struct ScannedFile {
  std::filesystem::path path;
  std::string relative;  // the walk's prefix and the names below it, joined with '/'
};

struct FolderSummary {
  std::vector<ScannedFile> files;
  std::uint64_t total_bytes = 0;
  std::int64_t newest_ms = 0;  // newest last-write time seen, ms since 1970
  bool unsettled = false;      // something is still changing, or the folder is too large
};

// Adds the files below folder to summary. Links are never followed; junk is
// skipped (junk that signals a download or an office file in progress marks
// the summary unsettled); entries are visited in byte order of their names.
// depth is 0 for the folder being sent. Blocking; any thread.
void scan_folder_files(const std::filesystem::path& folder, std::string_view prefix, FolderSummary& summary,
                       unsigned depth = 0);

}  // namespace velkrin::companion
