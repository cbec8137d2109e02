// Shared folders on Linux: lstat-based metadata (a dot name is hidden),
// realpath, and opens beneath a root through openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, checked with fstat on the descriptor it gave.
#include "platform/fs_safety.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/standin/file_descriptor.h"
#include "platform/standin/os_error.h"
#include "platform/standin/unique_fd.h"

namespace velkrin::platform {

namespace {

using standin::last_os_error;
using standin::os_error;

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence and the top bits of the code point; each
    // continuation byte adds six more.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The length has to be the shortest possible: C0 AF decodes to 0x2F, a slash, but uses two
    // bytes, so it is refused. ED A0 80 gives the surrogate 0xD800 and F4 90 80 80 gives 0x110000,
    // refused as well.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The stat data must come from a call that does not follow links, or the link case can never be
// reached. Size is filled in for plain files only, and a time before 1970 leaves mtime_ms unset.
// Nanoseconds are cut to whole milliseconds: 1 s and 1,999,999 ns give 1001.
SafeMeta meta_of(const struct stat& st, std::string_view name) {
  SafeMeta m;
  if (S_ISLNK(st.st_mode)) m.kind = EntryKind::link;
  else if (S_ISDIR(st.st_mode)) m.kind = EntryKind::folder;
  else if (S_ISREG(st.st_mode)) m.kind = EntryKind::file;
  else m.kind = EntryKind::other;
  if (m.kind == EntryKind::file) m.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    m.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }
  m.hidden = !name.empty() && name.front() == '.';
  return m;
}

// closedir also closes the descriptor that fdopendir took over, so that descriptor must not be
// closed separately.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

class LinuxSafeFs final : public SafeFs {
 public:
  std::expected<SafeMeta, std::error_code> metadata(const std::filesystem::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
    return meta_of(st, path.filename().native());
  }

  std::expected<SafeDirListing, std::error_code> read_dir(const std::filesystem::path& path,
                                                          std::size_t limit) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    // On success the stream owns fd; on failure fd is still ours. The error is read before close,
    // which may overwrite errno.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      const auto err = last_os_error();
      ::close(fd);
      return std::unexpected(err);
    }
    SafeDirListing out;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || !valid_utf8(name)) continue;
      struct stat st {};
      // Looked up relative to the open folder, so renaming the folder meanwhile does no harm. An
      // entry that vanished since readdir is skipped.
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // The limit is tested after the filters, so truncated means that one more listable entry
      // exists. Two good names with limit 2 leave it false; with limit 1 it becomes true.
      if (out.entries.size() >= limit) {
        out.truncated = true;
        break;
      }
      out.entries.push_back({std::string(name), meta_of(st, name)});
    }
    return out;
  }

  std::expected<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path) override {
    return standin::canonical_of(path);
  }

  std::expected<File, std::error_code> open_beneath(const std::filesystem::path& root,
                                                    std::string_view relative) override {
    // Refused here so that both cases report EINVAL instead of whatever error the kernel would
    // choose.
    if (relative.empty() || relative.front() == '/') return std::unexpected(os_error(EINVAL));
    // O_PATH is enough for a starting point. Links in the root's own path are followed here; the
    // ban on links covers only the relative part.
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return std::unexpected(last_os_error());
    open_how how{};
    // Non-blocking: a pipe put in a file's place must not hang the sender.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // A string_view need not end in a null byte, which the system call requires.
    const std::string rel(relative);
    long fd = -1;
    // Besides EINTR, openat2 gives EAGAIN when a rename at the same moment keeps it from proving
    // that a \"..\" stayed beneath the root. Trying again is the expected answer.
    do {
      fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    // Saved before close can change errno; it has a meaning only if fd is negative.
    const auto err = last_os_error();
    ::close(root_fd);
    if (fd < 0) return std::unexpected(err);
    File file = standin::adopt_descriptor(static_cast<int>(fd));
    auto info = file.info();
    if (!info) return std::unexpected(info.error());
    // Folders and pipes also open successfully with these flags, so the kind of what was opened
    // decides.
    if (info->kind != EntryKind::file) return std::unexpected(os_error(EINVAL));
    return file;
  }

  bool case_insensitive() const override { return false; }
};

// Deletes name inside the folder parent. A folder is opened with O_NOFOLLOW
// and emptied through its own descriptor, so a link swapped in for it is
// never entered; anything else goes by unlinkat, a link as itself.
std::error_code remove_at(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as deleted, here and at the later steps, so a deletion
    // running alongside is no error.
    return errno == ENOENT ? std::error_code{} : last_os_error();
  }
  if (S_ISDIR(st.st_mode)) {
    standin::UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
      if (errno == ENOENT) return {};
      if (errno != ELOOP && errno != ENOTDIR) return last_os_error();
      // Replaced by something that is not a folder since it was looked at.
    } else {
      // The listing gets its own descriptor; dir stays for the deletes.
      const int listing_fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
      if (listing_fd < 0) return last_os_error();
      std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listing_fd));
      if (!listing) {
        const auto err = last_os_error();
        ::close(listing_fd);
        return err;
      }
      std::vector<std::string> names;
      // readdir returns null both at the end and on an error; only errno, cleared beforehand,
      // tells them apart.
      errno = 0;
      while (const dirent* e = ::readdir(listing.get())) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      if (errno != 0) return last_os_error();
      // The names are collected and the stream closed before anything is deleted. The folder is
      // therefore not changed while being read, and each level of recursion keeps one descriptor
      // open, not two.
      listing.reset();
      for (const auto& n : names) {
        // The first failure ends the whole removal; what was deleted before it stays deleted.
        if (const auto err = remove_at(dir.get(), n.c_str())) return err;
      }
      // The folder must be empty by now. An entry added since the listing makes this fail, and the
      // error is returned.
      if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
      return last_os_error();
    }
  }
  // Also reached when a folder was swapped for something else. Without AT_REMOVEDIR this call
  // cannot remove a folder.
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return {};
  return last_os_error();
}

}  // namespace

// Built on first use and shared by all callers, which get a reference and do not own it. The class
// has no fields, so calls share no state through it.
SafeFs& system_safe_fs() {
  static LinuxSafeFs fs;
  return fs;
}

// Splits the path into a parent, opened with its links followed, and a last name, which is never
// followed. A path ending in a slash has an empty last name and is refused, as are \".\" and
// \"..\".
std::expected<void, std::error_code> remove_tree_no_follow(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(os_error(EINVAL));
  auto parent_path = path.parent_path();
  // A bare name such as \"a\" has no parent part and is meant relative to the current folder.
  if (parent_path.empty()) parent_path = ".";
  const standin::UniqueFd parent(::open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    // Without the parent there is nothing to delete, which counts as success.
    if (errno == ENOENT) return {};
    return std::unexpected(last_os_error());
  }
  if (const auto err = remove_at(parent.get(), name.c_str())) return std::unexpected(err);
  return {};
}

}  // namespace velkrin::platform
