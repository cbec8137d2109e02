#pragma once
// The host's PC-browsing state: the shared-folder reader and the table of
// shared roots a phone may browse. One per host, shared by reference count;
// the table is read by copy and replaced whole.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs_safety.h"

namespace velkrin::host::browse {

// One folder the user shares.
struct SharedRoot {
  std::string id;    // "r" + 12 lower-case hex digits; the phone names the root by it
  std::string name;  // display name
  std::filesystem::path path;  // canonical
  bool include_hidden = false;
  bool operator==(const SharedRoot&) const = default;
};

using SharedRoots = std::vector<SharedRoot>;

class BrowseState {
 public:
  // fs must outlive the state (the system's reader lives for the process).
  explicit BrowseState(platform::SafeFs& fs) : fs_(fs) {}

  platform::SafeFs& fs() const { return fs_; }
  bool case_insensitive() const { return fs_.case_insensitive(); }

  // A copy of the table, taken under the read lock. Any thread.
  SharedRoots shared_roots_view() const;
  // Replaces the table with roots made from the user's list numbered
  // generation; a list older than the one in place is dropped (two applies
  // racing must not leave the older list behind). true when it was taken.
  bool replace_shared_roots(SharedRoots roots, std::uint64_t generation);
  // A number for the next list, in the order the lists were taken.
  std::uint64_t next_generation() { return ++generations_; }

 private:
  platform::SafeFs& fs_;
  mutable std::shared_mutex mutex_;
  SharedRoots roots_;            // guarded by mutex_
  std::uint64_t generation_ = 0;  // guarded by mutex_
  std::atomic<std::uint64_t> generations_{0};
};

// One entry of the user's shared-folder list.
struct SharedFolderSetting {
  std::string path;
  bool include_hidden = false;
};

struct RootsMade {
  SharedRoots roots;
  std::size_t missing = 0;  // folders that could not be made canonical or are not folders
};

// The table for the user's list: the first 64 entries, each made canonical
// and required to be a folder (else counted missing), its id "r" + the first
// 12 hex digits of SHA-256 of the lower-cased canonical path text, a later
// entry with an id already taken dropped without counting, its name the last
// component (or the path without trailing separators) with control
// characters removed and cut to 120 characters. Blocking; any thread.
RootsMade make_shared_roots(platform::SafeFs& fs, const std::vector<SharedFolderSetting>& folders);

// The user's list made into the host's table and put in place (unless a
// list taken later got there first); logs "shared folders applied" with the
// shared and missing counts. Blocking; any thread.
RootsMade apply_shared_folders(BrowseState& state, const std::vector<SharedFolderSetting>& folders);

// The id of a canonical path text.
std::string root_id_for(std::string_view canonical_path_text);

}  // namespace velkrin::host::browse
