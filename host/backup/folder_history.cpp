/*
 * Indexes the regular files already in a backup folder, so that an item about to be placed can be
 * paired with a copy that is there. The scan records each file's relative path, size and write
 * time, and also links a name ending in " (n)" to the name without it. A claim works out the
 * item's target path, tries that file and then its numbered siblings, and removes the one that
 * fits, so one file can't answer for two items.
 */
#include "host/backup/folder_history.h"

#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/path_text.h"

namespace velkrin::host::backup {

namespace {

// FAT keeps last-write times to two seconds.
constexpr std::uint64_t kTimeSlackMs = 2000;

// The program's own files at the top of a phone folder all start so.
constexpr std::string_view kOwnFilePrefix = ".velkrin";

// Joins with '/' on every platform, because claim looks paths up as subfolder, '/' and name.
std::string relative_text(const std::filesystem::path& relative) {
  std::string out;
  for (const auto& part : relative) {
    if (!out.empty()) out += '/';
    out += platform::path_utf8(part);
  }
  return out;
}

// "2024/05/IMG_1 (3).JPG" -> "2024/05/IMG_1.JPG"; nullopt without a " (n)".
std::optional<std::string> unnumbered(std::string_view relative) {
  const auto slash = relative.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash + 1);
  const auto file = platform::path_from_utf8(relative.substr(folder.size()));
  const std::string stem = platform::path_utf8(file.stem());
  if (stem.empty() || stem.back() != ')') return std::nullopt;
  // The last " (" is taken, so "a (1) (2).jpg" loses only its final number and becomes "a
  // (1).jpg".
  const auto open = stem.rfind(" (");
  if (open == std::string::npos) return std::nullopt;
  const std::size_t digits = open + 2, digits_end = stem.size() - 1;
  if (digits_end <= digits) return std::nullopt;
  for (std::size_t i = digits; i < digits_end; ++i) {
    if (stem[i] < '0' || stem[i] > '9') return std::nullopt;
  }
  return std::string(folder) + stem.substr(0, open) + platform::path_utf8(file.extension());
}

// Whole milliseconds, rounded down (also before 1970).
std::int64_t floor_ms(std::int64_t ns) {
  const std::int64_t ms = ns / 1000000;
  return ns % 1000000 < 0 ? ms - 1 : ms;
}

}  // namespace

FolderHistory FolderHistory::scan(const std::filesystem::path& folder) {
  FolderHistory out;
  auto& files = platform::real_file_system();
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                   ec);
  // An error ends the walk and keeps what was gathered so far; a folder that can't be opened gives
  // an empty history.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (it.depth() == 0 && platform::path_utf8(path.filename()).starts_with(kOwnFilePrefix)) continue;
    auto info = files.info(path, platform::Links::no_follow);
    if (!info || info->kind != platform::EntryKind::file) continue;
    FoundFile found{relative_text(path.lexically_relative(folder)), info->size, floor_ms(info->mtime_ns)};
    if (auto base = unnumbered(found.relative)) out.by_unnumbered_.emplace(std::move(*base), found.relative);
    // The key is copied before the value is moved, since a pair builds its first member first.
    out.files_.emplace(found.relative, std::move(found));
  }
  return out;
}

std::optional<FoundFile> FolderHistory::claim(const PlacementItem& item, std::uint64_t size,
                                              const companion::BackupSettings& settings) {
  const auto place = placement_name(item, settings);
  const std::string first = place.subfolder + "/" + place.name;
  const std::int64_t written = item.modified_ms.value_or(item.created_ms);
  auto holds = [&](const FoundFile& f) {
    // In unsigned steps: any two 64-bit times are less than 2^64 apart.
    const auto a = static_cast<std::uint64_t>(f.written_ms), b = static_cast<std::uint64_t>(written);
    const std::uint64_t apart = f.written_ms > written ? a - b : b - a;
    // The bound is strict: times 1999 ms apart match, 2000 ms apart do not.
    return f.size == size && apart < kTimeSlackMs;
  };
  std::vector<std::string> candidates{first};
  for (auto [at, end] = by_unnumbered_.equal_range(first); at != end; ++at) candidates.push_back(at->second);
  for (const auto& relative : candidates) {
    auto found = files_.find(relative);
    // Claiming erases from files_ but not from by_unnumbered_, so a candidate may name a file that
    // is already taken.
    if (found == files_.end() || !holds(found->second)) continue;
    FoundFile out = std::move(found->second);
    files_.erase(found);
    return out;
  }
  return std::nullopt;
}

}  // namespace velkrin::host::backup
