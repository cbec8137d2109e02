#pragma once
// The six file operations through which all edit-session code touches the
// disk, so that it can run against a replacement in tests.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace velkrin::companion {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // last write, ms since 1970, 0 before it
  bool operator==(const FileStamp&) const = default;
};

// Implementations may be called from any thread at once.
class EditFs {
 public:
  virtual ~EditFs() = default;
  // Size and last-write time of a regular file; nullopt for a link (never
  // followed), a folder, anything else that is not a regular file, or on any
  // error.
  virtual std::optional<FileStamp> file_stamp(const std::filesystem::path& path) const = 0;
  // file_stamp gives a value (a folder does not count).
  virtual bool path_exists(const std::filesystem::path& path) const = 0;
  // Renames, replacing the target; when that fails, copies and then deletes
  // the source (a source that cannot be deleted stays; that is not a failure).
  virtual std::expected<void, std::error_code> move_file(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) const = 0;
  // Moves a file to a name nothing has yet and never replaces one: a link
  // under the new name, then the old name removed; where the system cannot
  // link (another volume), a copy into a newly created file, then the
  // source deleted. errc::file_exists when anything has the name.
  virtual std::expected<void, std::error_code> move_no_replace(const std::filesystem::path& from,
                                                               const std::filesystem::path& to) const = 0;
  // Copies, replacing the target; a link at either end is refused.
  virtual std::expected<void, std::error_code> copy_file(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) const = 0;
  // Deletes one file; errors are ignored.
  virtual void remove_file(const std::filesystem::path& path) const = 0;
  // Creates the folder with every missing parent.
  virtual std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& path) const = 0;
};

// The real disk. Stateless.
class DiskEditFs final : public EditFs {
 public:
  std::optional<FileStamp> file_stamp(const std::filesystem::path& path) const override;
  bool path_exists(const std::filesystem::path& path) const override;
  std::expected<void, std::error_code> move_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) const override;
  std::expected<void, std::error_code> move_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) const override;
  std::expected<void, std::error_code> copy_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) const override;
  void remove_file(const std::filesystem::path& path) const override;
  std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& path) const override;
};

}  // namespace velkrin::companion
