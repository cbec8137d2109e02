#pragma once
// Shared folders held in memory for tests: what a Windows volume can show and
// a Linux test machine cannot make (the system attribute, junctions, times
// before 1970, names that are not valid text), with the same contracts as the
// system's SafeFs. Paths are absolute with "/" separators; names compare
// without ASCII case when made case-insensitive.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs_safety.h"

namespace velkrin::platform::testing {

class MemorySafeFs final : public SafeFs {
 public:
  explicit MemorySafeFs(bool case_insensitive = false);

  // Test calls; the parent folder must exist. Any thread.
  void add_folder(const std::string& path, std::optional<std::int64_t> mtime_ms = 0);
  void add_file(const std::string& path, std::vector<std::uint8_t> content, std::optional<std::int64_t> mtime_ms = 0);
  // A symbolic link (junction = false) or junction; both list as links.
  void add_link(const std::string& path, const std::string& target, bool junction = false);
  // Neither file nor folder (a device, a pipe).
  void add_other(const std::string& path);
  // An entry whose name the system cannot give as text: never listed.
  void add_unreadable_name(const std::string& folder);
  void set_attributes(const std::string& path, bool hidden, bool system);
  // Replaces a file's content; open handles see the new bytes.
  void set_content(const std::string& path, std::vector<std::uint8_t> content);
  // Called (without the lock) whenever an open file is moved back to its
  // start, with the path it was opened by.
  void on_rewind(std::function<void(const std::string&)> hook);

  std::expected<SafeMeta, std::error_code> metadata(const std::filesystem::path& path) override;
  std::expected<SafeDirListing, std::error_code> read_dir(const std::filesystem::path& path,
                                                          std::size_t limit) override;
  std::expected<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path) override;
  std::expected<File, std::error_code> open_beneath(const std::filesystem::path& root,
                                                    std::string_view relative) override;
  bool case_insensitive() const override { return case_insensitive_; }

  struct Node {
    enum class Kind { file, folder, link, junction, other, bad_name } kind = Kind::folder;
    std::string path;  // as added
    std::shared_ptr<std::vector<std::uint8_t>> content;
    std::optional<std::int64_t> mtime_ms;
    std::string target;
    bool hidden = false;
    bool system = false;
  };

 private:
  std::string key(const std::string& path) const;
  std::optional<Node> find(const std::string& path) const;
  SafeMeta meta_of(const Node& n) const;

  const bool case_insensitive_;
  mutable std::mutex mutex_;
  std::map<std::string, Node> nodes_;  // guarded by mutex_; by key()
  std::vector<std::string> order_;     // guarded by mutex_; keys as added
  std::function<void(const std::string&)> rewind_hook_;  // guarded by mutex_
  int bad_names_ = 0;                  // guarded by mutex_
};

}  // namespace velkrin::platform::testing
