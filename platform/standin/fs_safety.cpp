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

#include "platform/standin/file_descriptor.h"
#include "platform/standin/os_error.h"

namespace velkrin::platform {

namespace {

using standin::last_os_error;
using standin::os_error;

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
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
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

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
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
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
    if (relative.empty() || relative.front() == '/') return std::unexpected(os_error(EINVAL));
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return std::unexpected(last_os_error());
    open_how how{};
    // Non-blocking: a pipe put in a file's place must not hang the sender.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string rel(relative);
    long fd = -1;
    do {
      fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    const auto err = last_os_error();
    ::close(root_fd);
    if (fd < 0) return std::unexpected(err);
    File file = standin::adopt_descriptor(static_cast<int>(fd));
    auto info = file.info();
    if (!info) return std::unexpected(info.error());
    if (info->kind != EntryKind::file) return std::unexpected(os_error(EINVAL));
    return file;
  }

  bool case_insensitive() const override { return false; }
};

}  // namespace

SafeFs& system_safe_fs() {
  static LinuxSafeFs fs;
  return fs;
}

}  // namespace velkrin::platform
