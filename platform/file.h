#pragma once
// Files: the one way the program opens, reads, writes, flushes, renames and
// removes them, and looks at what a path names.
//
// Code reaches files through a FileSystem. Code that must be tested against a
// failing disk takes a FileSystem& (real_file_system() by default), so that a
// test can hand it one that wraps the real one and fails chosen steps
// (platform/testing/fault_file_system.h).
//
// Errors: every failure is a std::error_code of the generic category, so
// callers compare it with std::errc (or an errno value) on every system. Each
// implementation turns its system's codes into these in one place, where it
// calls the system. A full disk is errc::no_space_on_device (see is_no_space
// for quotas).
//
// Sharing: an open lets others (this program included) go on reading,
// writing, renaming and deleting the file: a rename over a file that is held
// open works, and a file being sent may still be changed by its owner (on
// Windows every open shares read, write and delete, unless it asks to keep
// writers out).
//
// Paths are std::filesystem::path. No handle or type of the system leaves an
// implementation.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

namespace velkrin::platform {

enum class EntryKind { file, folder, link, other };

// Which file a handle or a path leads to, whatever it is called: two equal
// identities are the same file (device and inode number; volume serial and
// file index on Windows).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct EntryInfo {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  // Last-write time in nanoseconds since 1970 (negative before), as finely
  // as the system keeps it.
  std::int64_t mtime_ns = 0;
  FileIdentity identity;
};

// One open file as an implementation provides it. Only File holds one; the
// contracts are File's below. Destroying it closes the file, ignoring errors.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  virtual std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out) = 0;
  virtual std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  virtual std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, std::error_code> seek(std::uint64_t offset) = 0;
  virtual std::expected<void, std::error_code> set_length(std::uint64_t length) = 0;
  virtual std::expected<void, std::error_code> flush_to_disk() = 0;
  virtual std::expected<EntryInfo, std::error_code> info() const = 0;
  virtual std::expected<void, std::error_code> set_mtime_ms(std::int64_t ms) = 0;
  virtual std::expected<void, std::error_code> close() = 0;
};

// An open file: a move-only handle that owns what the FileSystem opened and
// closes it when destroyed. One thread at a time. Every call on a handle that
// is not open fails with errc::bad_file_descriptor.
class File {
 public:
  File() = default;  // not open
  // Takes ownership; for FileSystem implementations.
  explicit File(std::unique_ptr<OpenFile> open) : open_(std::move(open)) {}
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes; an error of the close is lost (call close() to see it).
  ~File() = default;

  bool is_open() const { return open_ != nullptr; }

  // Reads at most out.size() bytes at the current position and moves past
  // them; 0 only at the end of the file (or for an empty out). Interrupted
  // reads are repeated inside.
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out);
  // Fills out completely from the current position; the end of the file
  // before that is errc::no_message_available (what was read stays in out).
  std::expected<void, std::error_code> read_exact(std::span<std::uint8_t> out);
  // Reads at most out.size() bytes at offset without moving the position;
  // 0 at or past the end. Safe beside writes on another handle of the file.
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out);
  // Writes every byte at the current position and moves past them. On failure
  // part of the bytes may be in the file (a disk that filled up half-way).
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);
  // Moves the position; past the end is allowed (a later write fills the gap
  // with zeros).
  std::expected<void, std::error_code> seek(std::uint64_t offset);
  // Cuts or extends (with zeros) the file; the position is unchanged.
  std::expected<void, std::error_code> set_length(std::uint64_t length);
  // Returns once the content and length are on the disk; a full disk may
  // show only here.
  std::expected<void, std::error_code> flush_to_disk();
  // What the handle leads to now, whatever its path names meanwhile (never a
  // link: a link is not opened as itself).
  std::expected<EntryInfo, std::error_code> info() const;
  // Sets the last-write time, in milliseconds since 1970 (earlier is clamped
  // to 1970).
  std::expected<void, std::error_code> set_mtime_ms(std::int64_t ms);
  // Closes the handle, which is closed afterwards whatever the outcome. The
  // error is what closing reported (a write the system had put off may fail
  // here). Closing a handle that is not open succeeds.
  std::expected<void, std::error_code> close();

 private:
  std::unique_ptr<OpenFile> open_;
};

enum class Access : std::uint8_t { read, write, read_write };

enum class Creation : std::uint8_t {
  open_existing,       // nothing there: errc::no_such_file_or_directory
  create_new,          // anything there, even a dangling link: errc::file_exists
  open_or_create,      // the content of an existing file is kept
  create_or_truncate,  // an existing file is emptied
};

struct OpenOptions {
  Access access = Access::read;
  Creation creation = Creation::open_existing;
  // false: a link at the end of the path is not followed and the open fails
  // (errc::too_many_symbolic_link_levels; on Windows a symbolic link or
  // junction, refused with the same code). Folders on the way are followed.
  bool follow_links = true;
  // A file this open creates may be read, written and replaced by the
  // current user only (mode 0600; on Windows a protected access list naming
  // the user). Without it a new file gets the usual access (0644 or the
  // folder's inherited access). An existing file keeps its own.
  bool owner_only = false;
  // Where the system locks files (Windows): the open fails with
  // errc::device_or_resource_busy while anyone holds the file open for
  // writing, and keeps writers out while it is held. The stand-in has no
  // such lock and ignores it.
  bool keep_writers_out = false;
};

enum class Links : std::uint8_t { follow, no_follow };

// The files of one system, or a stand-in that wraps one. Implementations are
// safe to call from any thread at the same time; they hold no per-call state.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens or creates a file as options say. The handle belongs to the caller.
  // A folder is refused (errc::is_a_directory); a special file such as a pipe
  // is opened without waiting for its other end (callers that want a plain
  // file check info().kind). Otherwise fails with the system's error.
  virtual std::expected<File, std::error_code> open(const std::filesystem::path& path, const OpenOptions& options) = 0;
  // What path names (Links::no_follow: a link at its end is reported as a
  // link). Nothing there: errc::no_such_file_or_directory.
  virtual std::expected<EntryInfo, std::error_code> info(const std::filesystem::path& path, Links links) = 0;
  // The absolute form with every link resolved; fails when path does not exist.
  virtual std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) = 0;
  // The final path of the opened file exactly as the system reports it
  // (Windows: the extended-length form, "\\?\C:\..." or "\\?\UNC\..."),
  // for what is derived from a file's own name; canonical_path elsewhere.
  virtual std::expected<std::filesystem::path, std::error_code> final_path_name(const std::filesystem::path& path) {
    return canonical_path(path);
  }
  // Creates one folder level; errc::file_exists when anything has the name,
  // for the caller to judge.
  virtual std::expected<void, std::error_code> create_folder(const std::filesystem::path& path) = 0;
  // Creates a folder and its missing parents; an existing folder is success.
  virtual std::expected<void, std::error_code> create_folders(const std::filesystem::path& path) = 0;
  // The same, each folder made here open to the current user only (mode
  // 0700; on Windows a protected access list naming the user); folders that
  // exist keep their own access. The default makes them as create_folders.
  virtual std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& path) {
    return create_folders(path);
  }
  // Renames from over to in one step, replacing a file at to: a reader of to
  // sees the old file or the new one, never neither and never a mixture.
  // Fails when to is a folder (errc::is_a_directory).
  virtual std::expected<void, std::error_code> rename_replace(const std::filesystem::path& from,
                                                              const std::filesystem::path& to) = 0;
  // Renames from to `to` only when nothing has that name, the check and the
  // move in one step: errc::file_exists when anything does, a link
  // included. errc::not_supported where the system or the file system
  // cannot do that (the default), for the caller to reserve the name another
  // way.
  virtual std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to) {
    (void)from;
    (void)to;
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  // Removes a file (a link itself, never what it leads to). true when a file
  // was removed, false when nothing had the name.
  virtual std::expected<bool, std::error_code> remove_file(const std::filesystem::path& path) = 0;
  // Hides a folder from the user's usual view; failures are ignored (the
  // stand-in has no such attribute and does nothing).
  virtual void mark_hidden(const std::filesystem::path& folder) = 0;
  // Free bytes the current user may still write on the volume that holds
  // the existing folder; nullopt when the system cannot say (the default).
  virtual std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
    (void)folder;
    return std::nullopt;
  }

  // Shortcuts over open() for the program's usual opens.

  // A file to read, following links (the caller named the file it wants).
  std::expected<File, std::error_code> open_for_reading(const std::filesystem::path& path) {
    return open(path, {.access = Access::read, .creation = Creation::open_existing});
  }
  // An existing file, without following a link at the end of path.
  std::expected<File, std::error_code> open_no_follow(const std::filesystem::path& path, Access access) {
    return open(path, {.access = access, .creation = Creation::open_existing, .follow_links = false});
  }
  // A new file; fails (errc::file_exists) when anything has the name.
  std::expected<File, std::error_code> create_new(const std::filesystem::path& path, Access access) {
    return open(path, {.access = access, .creation = Creation::create_new, .follow_links = false});
  }
  // A new file, readable and writable, open to the current user only.
  std::expected<File, std::error_code> create_private(const std::filesystem::path& path) {
    return open(
        path,
        {.access = Access::read_write, .creation = Creation::create_new, .follow_links = false, .owner_only = true});
  }
  // The entry itself, a link at the end of path reported as a link.
  std::expected<EntryInfo, std::error_code> look_no_follow(const std::filesystem::path& path) {
    return info(path, Links::no_follow);
  }
};

// The system's own files. Lives as long as the process; any thread.
FileSystem& real_file_system();

// Whether an error means the disk, or the user's share of it, is full. Any
// thread; cannot fail.
bool is_no_space(std::error_code ec);

}  // namespace velkrin::platform
