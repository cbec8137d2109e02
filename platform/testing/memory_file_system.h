#pragma once
// Files held in memory for tests and fuzz targets: a FileSystem with folders,
// files and symbolic links, behaving as the POSIX stand-in does for every
// call the program makes (the same error codes, links followed or not as the
// options say), without a disk. A fuzz target that builds and drops a folder
// tree per input clears this instead.
//
// Paths are absolute; the root name (a drive) is ignored, so "/a" and
// "C:/a" are one file. Nothing is shared with the real file system.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace velkrin::platform::testing {

class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFileSystem();
  ~MemoryFileSystem() override;

  // Calls for the test itself; any thread.

  // Empties the whole tree (only the root folder stays). Files still open
  // keep their content but are no longer named anywhere.
  void clear();
  // A symbolic link at `at` (its folder must exist) leading to `target`,
  // which need not exist. errc::file_exists when something has the name.
  std::expected<void, std::error_code> make_link(const std::filesystem::path& target, const std::filesystem::path& at);
  // The content of the file path names (links followed); none when it is
  // not a file.
  std::optional<std::vector<std::uint8_t>> content(const std::filesystem::path& path);
  // Every entry below folder (links not followed), parents before children,
  // each with its kind; empty when folder is not a folder.
  std::vector<std::pair<std::filesystem::path, EntryKind>> walk(const std::filesystem::path& folder);

  std::expected<File, std::error_code> open(const std::filesystem::path& path, const OpenOptions& options) override;
  std::expected<EntryInfo, std::error_code> info(const std::filesystem::path& path, Links links) override;
  std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) override;
  std::expected<void, std::error_code> create_folder(const std::filesystem::path& path) override;
  std::expected<void, std::error_code> create_folders(const std::filesystem::path& path) override;
  std::expected<void, std::error_code> rename_replace(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) override;
  std::expected<bool, std::error_code> remove_file(const std::filesystem::path& path) override;
  void mark_hidden(const std::filesystem::path& folder) override;

  struct Node;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velkrin::platform::testing
