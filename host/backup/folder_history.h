#pragma once
// What a phone's backup folder still tells of its history once its marker is
// lost: the files in it. A photo the phone offers again is taken as stored
// only when a file of the folder is where the placement would have put it
// (its sub-folder and name, or that name with a " (n)"), with the photo's
// size and the last-write time the placement gave it (to within two seconds,
// the coarsest a file system keeps). Anything less certain is sent again: a
// second copy is better than a photo taken as stored that is not.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "companion/backup/backup_settings.h"
#include "host/backup/backup_placement.h"

namespace velkrin::host::backup {

struct FoundFile {
  std::string relative;  // below the phone folder, "/" between names
  std::uint64_t size = 0;
  std::int64_t written_ms = 0;
  bool operator==(const FoundFile&) const = default;
};

class FolderHistory {
 public:
  // Every plain file below folder (links are not followed; the marker, its
  // set-aside copies and other files of the program at the top are left
  // out). A folder that cannot be read gives what was read of it. Blocking.
  static FolderHistory scan(const std::filesystem::path& folder);

  // The file that holds the item, if one does, as the header says; it is
  // then taken, so no other item is matched with it.
  std::optional<FoundFile> claim(const PlacementItem& item, std::uint64_t size,
                                 const companion::BackupSettings& settings);

  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string, FoundFile> files_;               // by relative path
  std::multimap<std::string, std::string> by_unnumbered_;  // the path without its " (n)" -> relative path
};

}  // namespace velkrin::host::backup
