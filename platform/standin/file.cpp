// Files on Linux: one descriptor per open file, errno mapped in os_error.h.
#include "platform/file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/placed_files.h"
#include "platform/standin/file_descriptor.h"
#include "platform/standin/os_error.h"

namespace velkrin::platform {

namespace {

using standin::last_os_error;
using standin::os_error;

EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  if (S_ISREG(st.st_mode)) info.kind = EntryKind::file;
  else if (S_ISDIR(st.st_mode)) info.kind = EntryKind::folder;
  else if (S_ISLNK(st.st_mode)) info.kind = EntryKind::link;
  else info.kind = EntryKind::other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  // The cast comes before the multiplication so that it runs in 64 bits: 2 s and 5 ns give
  // 2'000'000'005.
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // Inode numbers repeat between file systems, so only the pair with the device tells two files
  // apart.
  info.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return info;
}

// off_t is signed: an offset above its maximum would turn negative in the cast, so callers refuse
// it with EINVAL first.
bool fits_off_t(std::uint64_t v) { return v <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()); }

// Sole owner of its descriptor, which is why it can't be copied: two owners would close the same
// number twice. -1 means already closed.
class FdFile final : public OpenFile {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;

  // May return fewer bytes than asked for; 0 for a non-empty buffer means the end of the file. A
  // read interrupted by a signal is tried again.
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out) override {
    for (;;) {
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_os_error());
    }
  }

  // pread leaves the file position alone, so this can be mixed with read_some and write_all
  // without a seek back.
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (!fits_off_t(offset)) return std::unexpected(os_error(EINVAL));
    for (;;) {
      const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_os_error());
    }
  }

  // write may take only part of the bytes: if 4 of 10 are taken, the next round offers the other
  // 6. After an error, the part already taken stays written. Empty input succeeds without a system
  // call.
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_os_error());
      }
      if (n == 0) return std::unexpected(os_error(EIO));  // no progress: never loop for ever
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<void, std::error_code> seek(std::uint64_t offset) override {
    if (!fits_off_t(offset)) return std::unexpected(os_error(EINVAL));
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(last_os_error());
    return {};
  }

  // Growing the file fills the new part with zeros. The file position doesn't move, even when it
  // ends up beyond the new end.
  std::expected<void, std::error_code> set_length(std::uint64_t length) override {
    if (!fits_off_t(length)) return std::unexpected(os_error(EINVAL));
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return std::unexpected(last_os_error());
    }
    return {};
  }

  std::expected<void, std::error_code> flush_to_disk() override {
    if (::fsync(fd_) != 0) return std::unexpected(last_os_error());
    return {};
  }

  std::expected<EntryInfo, std::error_code> info() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(last_os_error());
    return info_of(st);
  }

  std::expected<void, std::error_code> set_mtime_ms(std::int64_t ms) override {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; only the second entry, the modification time, is set.
    times[0].tv_nsec = UTIME_OMIT;
    // Split into whole seconds and the rest in nanoseconds: 1500 ms becomes 1 s and 500,000,000
    // ns.
    times[1].tv_sec = static_cast<time_t>(ms / 1000);
    times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    if (::futimens(fd_, times) != 0) return std::unexpected(last_os_error());
    return {};
  }

  std::expected<void, std::error_code> close() override {
    // The descriptor is gone after close whatever it returns; never retried.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) return std::unexpected(last_os_error());
    return {};
  }

 private:
  int fd_;
};

// O_CLOEXEC keeps the descriptor out of programs started later. O_NOFOLLOW concerns only the last
// component of the path: a link there fails the open, while links in the folders before it are
// still followed.
int open_flags(const OpenOptions& o) {
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (o.access) {
    case Access::read: flags |= O_RDONLY; break;
    case Access::write: flags |= O_WRONLY; break;
    case Access::read_write: flags |= O_RDWR; break;
  }
  switch (o.creation) {
    case Creation::open_existing: break;
    case Creation::create_new: flags |= O_CREAT | O_EXCL; break;
    case Creation::open_or_create: flags |= O_CREAT; break;
    case Creation::create_or_truncate: flags |= O_CREAT | O_TRUNC; break;
  }
  if (!o.follow_links) flags |= O_NOFOLLOW;
  return flags;
}

class PosixFileSystem final : public FileSystem {
 public:
  std::expected<File, std::error_code> open(const std::filesystem::path& path, const OpenOptions& options) override {
    // Used only when the open creates a file, and the umask may take bits away; an existing file
    // keeps its mode.
    const mode_t mode = options.owner_only ? 0600 : 0644;
    int fd;
    do {
      // O_NONBLOCK keeps a pipe planted at the path from holding the open up.
      fd = ::open(path.c_str(), open_flags(options), mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_os_error());
    // Wrapped before the checks below, so that each early return closes the descriptor.
    File file(std::make_unique<FdFile>(fd));
    // An exclusive create that succeeded made a new plain file: nothing to
    // look at (one system call less for every file received).
    if (options.creation == Creation::create_new) return file;
    struct stat st {};
    // Asks the descriptor, not the path, so the answer is about what was opened even if the path
    // has since been replaced.
    if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
    // Linux lets a folder be opened for reading; it is refused here so that callers get only
    // things they can read as files.
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    // The flag changes nothing on a plain file: only what is not one (a pipe,
    // a device) is made blocking again, which spares two system calls a file.
    if (!S_ISREG(st.st_mode)) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return file;
  }

  std::expected<EntryInfo, std::error_code> info(const std::filesystem::path& path, Links links) override {
    struct stat st {};
    // lstat describes a link itself, so EntryKind::link can be reported; stat describes what the
    // link leads to and fails when that is missing.
    const int rc = links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::unexpected(last_os_error());
    return info_of(st);
  }

  std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) override {
    return standin::canonical_of(path);
  }

  std::expected<void, std::error_code> create_folder(const std::filesystem::path& path) override {
    if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(last_os_error());
    return {};
  }

  std::expected<void, std::error_code> create_folders(const std::filesystem::path& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }

  // Walks up from path to the nearest existing folder, noting what is missing, then creates that
  // from the top down. With only /a present, /a/b/c notes c, then b, and makes b first, since
  // mkdir needs the parent. Folders that already exist keep their mode.
  std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& path) override {
    std::vector<std::filesystem::path> missing;
    for (auto p = path; !p.empty(); p = p.parent_path()) {
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
        break;
      }
      // Only a missing entry justifies going further up; another error, such as a refused search,
      // would make the walk's findings unreliable.
      if (errno != ENOENT) return std::unexpected(last_os_error());
      missing.push_back(p);
      // The root is its own parent, so without this stop the loop would not end there. A relative
      // path ends through the empty parent instead.
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // The mode is asked exactly: a umask may take bits away, never add them.
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
    }
    return {};
  }

  std::expected<void, std::error_code> rename_replace(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) override {
    // Within one file system the target is swapped in one step, so readers find the old file or
    // the new one. Across file systems rename fails with EXDEV; nothing is copied.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
    return {};
  }

  std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) override {
#ifdef RENAME_NOREPLACE
    // The kernel checks for the target and renames in one step. A separate check beforehand would
    // leave a gap in which a target could appear and be overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL: a file system without the flag; ENOSYS: a kernel without the call.
    if (errno == EINVAL || errno == ENOSYS) return std::unexpected(std::make_error_code(std::errc::not_supported));
    return std::unexpected(last_os_error());
#else
    (void)from;
    (void)to;
    return std::unexpected(std::make_error_code(std::errc::not_supported));
#endif
  }

  // False means there was nothing to remove, which isn't an error. A link is removed itself, not
  // what it leads to.
  std::expected<bool, std::error_code> remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(last_os_error());
  }

  void mark_hidden(const std::filesystem::path&) override {}

  std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) override {
    return free_bytes_for_user(folder);
  }
};

}  // namespace

namespace standin {
File adopt_descriptor(int fd) { return File(std::make_unique<FdFile>(fd)); }

std::expected<std::filesystem::path, std::error_code> canonical_of(const std::filesystem::path& path) {
  // The kernel's own name for what the path leads to: one open and one
  // readlink, where realpath reads a link at every component (a dozen system
  // calls for a path in the inbox, several times per received file).
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  char name[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), name, sizeof name);
  ::close(fd);
  // readlink adds no terminator and cuts a long name without an error, so a result that fills the
  // buffer counts as possibly cut and goes to realpath. The leading slash rules out names that
  // aren't paths.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof name && name[0] == '/') {
    return std::filesystem::path(std::string(name, static_cast<std::size_t>(n)));
  }
  // No /proc (or a name it cannot give): resolve it link by link.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(last_os_error());
  return std::filesystem::path(resolved.get());
}
}  // namespace standin

FileSystem& real_file_system() {
  // Never destroyed: threads nobody joins (the log writer) may write at exit.
  static auto* const files = new PosixFileSystem();
  return *files;
}

// A used-up quota counts as a full disk. Comparing with conditions rather than codes lets errors
// of both the generic and the system category match.
bool is_no_space(std::error_code ec) {
  return ec == std::errc::no_space_on_device || ec == std::error_condition(EDQUOT, std::generic_category());
}

}  // namespace velkrin::platform
