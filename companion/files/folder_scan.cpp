#include "companion/files/folder_scan.h"

#include <algorithm>

#include "companion/files/file_ops.h"
#include "companion/files/names.h"
#include "platform/path_text.h"

namespace velkrin::companion {

namespace {

std::string join(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  out += '/';
  out += name;
  return out;
}

// Returns false when the whole walk must stop.
bool walk(const std::filesystem::path& folder, std::string_view prefix, FolderSummary& summary, unsigned depth) {
  std::vector<std::string> names;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
      summary.unsettled = true;
      return true;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      names.push_back(platform::path_utf8(it->path().filename()));
    }
    if (ec) {
      summary.unsettled = true;
      return true;
    }
  }
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    if (!is_valid_utf8(name)) continue;
    const auto path = folder / platform::path_from_utf8(name);
    const auto info = read_entry_info(path);
    if (!info || is_link_entry(path, *info)) continue;
    if (is_junk_name(name, info->hidden_or_system)) {
      // A download or an office lock file means the folder is still in use,
      // and so does a visible thumbnail cache or folder-settings file (the
      // system keeps its own hidden, and those are left out): the folder is
      // not sent with it. Hidden entries and dot names are left out silently.
      if (is_junk_name(name, false) && !name.starts_with('.')) {
        summary.newest_ms = std::max(summary.newest_ms, info->mtime_ms);
        summary.unsettled = true;
      }
      continue;
    }
    const auto relative = join(prefix, name);
    summary.newest_ms = std::max(summary.newest_ms, info->mtime_ms);
    if (info->is_directory) {
      if (depth <= kMaxScanDepth && !walk(path, relative, summary, depth + 1)) return false;
      continue;
    }
    if (!info->is_regular) continue;  // pipes, sockets and devices are never sent
    if (summary.files.size() > kMaxScanFiles) {
      summary.unsettled = true;
      return false;
    }
    summary.total_bytes += info->size;
    if (!can_open_for_read(path)) summary.unsettled = true;
    summary.files.push_back({path, relative});
  }
  return true;
}

}  // namespace

void scan_folder_files(const std::filesystem::path& folder, std::string_view prefix, FolderSummary& summary,
                       unsigned depth) {
  walk(folder, prefix, summary, depth);
}

}  // namespace velkrin::companion
