// Shared folders on Windows: metadata from the entry itself (a reparse point
// opened as itself), listings by FindFirstFileExW, and opens beneath a root
// that refuse a link at the end and then prove, on the opened handle, that
// the file is the one the root and the relative names lead to with no link
// on the way.
#include "platform/fs_safety.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/win32/error.h"
#include "platform/win32/file_handle.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

using win32::last_error;

std::error_code generic(std::errc e) { return std::make_error_code(e); }

struct Closer {
  HANDLE h;
  ~Closer() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

bool valid_utf16(std::wstring_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const wchar_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

SafeMeta meta_from(DWORD attributes, DWORD tag, FILETIME written, std::uint64_t size) {
  SafeMeta m;
  const bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (reparse && (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT)) {
    m.kind = EntryKind::link;
  } else if (reparse && IsReparseTagNameSurrogate(tag)) {
    m.kind = EntryKind::other;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    m.kind = EntryKind::folder;
  } else {
    m.kind = EntryKind::file;
    m.size = size;
  }
  const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) |
                                               written.dwLowDateTime);
  if (ticks >= win32::kEpochDifference) m.mtime_ms = (ticks - win32::kEpochDifference) / 10000;
  m.hidden = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
  return m;
}

std::wstring folded(std::wstring s) {
  for (auto& c : s) {
    if (c == L'/') c = L'\\';
    c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  }
  while (!s.empty() && s.back() == L'\\') s.pop_back();
  return s;
}

class WindowsSafeFs final : public SafeFs {
 public:
  std::expected<SafeMeta, std::error_code> metadata(const std::filesystem::path& path) override {
    Closer h{CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, win32::kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    BY_HANDLE_FILE_INFORMATION file{};
    if (!GetFileInformationByHandleEx(h.h, FileAttributeTagInfo, &tag, sizeof tag) ||
        !GetFileInformationByHandle(h.h, &file)) {
      return std::unexpected(last_error());
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(file.nFileSizeHigh) << 32) | file.nFileSizeLow;
    return meta_from(tag.FileAttributes, tag.ReparseTag, file.ftLastWriteTime, size);
  }

  std::expected<SafeDirListing, std::error_code> read_dir(const std::filesystem::path& path,
                                                          std::size_t limit) override {
    const std::wstring pattern = (path / L"*").native();
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
      const auto e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND) return SafeDirListing{};  // an empty volume root
      return std::unexpected(win32::os_error(e));
    }
    SafeDirListing out;
    do {
      const std::wstring_view name = data.cFileName;
      if (name == L"." || name == L".." || !valid_utf16(name)) continue;
      if (out.entries.size() >= limit) {
        out.truncated = true;
        break;
      }
      const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
      out.entries.push_back(
          {win32::to_utf8(name), meta_from(data.dwFileAttributes, tag, data.ftLastWriteTime, size)});
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return out;
  }

  std::expected<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path) override {
    return real_file_system().canonical_path(path);
  }

  std::expected<File, std::error_code> open_beneath(const std::filesystem::path& root,
                                                    std::string_view relative) override {
    if (relative.empty() || relative.front() == '/') return std::unexpected(generic(std::errc::invalid_argument));
    std::filesystem::path full = root;
    std::size_t i = 0;
    while (i <= relative.size()) {
      const auto j = std::min(relative.find('/', i), relative.size());
      const auto part = relative.substr(i, j - i);
      if (part == "..") return std::unexpected(generic(std::errc::cross_device_link));
      if (!part.empty() && part != ".") full /= path_from_utf8(part);
      i = j + 1;
    }
    auto& files = real_file_system();
    auto file = files.open(full, {.access = Access::read, .creation = Creation::open_existing, .follow_links = false});
    if (!file) {
      if (file.error() == std::errc::is_a_directory) return std::unexpected(generic(std::errc::invalid_argument));
      return std::unexpected(file.error());
    }
    auto opened = file->info();
    if (!opened) return std::unexpected(opened.error());
    if (opened->kind != EntryKind::file) return std::unexpected(generic(std::errc::invalid_argument));
    // The handle is the proof: its file must be the one the canonical names
    // lead to, and those names must be the root's followed by the relative
    // ones, so no junction or link on the way redirected the open.
    auto canonical_root = files.canonical_path(root);
    auto canonical_full = files.canonical_path(full);
    if (!canonical_root || !canonical_full) {
      return std::unexpected(generic(std::errc::too_many_symbolic_link_levels));
    }
    if (folded(canonical_full->native()) != folded((*canonical_root / full.lexically_relative(root)).native())) {
      return std::unexpected(generic(std::errc::too_many_symbolic_link_levels));
    }
    auto named = files.info(*canonical_full, Links::no_follow);
    if (!named || named->identity != opened->identity) {
      return std::unexpected(generic(std::errc::too_many_symbolic_link_levels));
    }
    return std::move(*file);
  }

  bool case_insensitive() const override { return true; }
};

bool gone(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// Deletes path. A link or junction is removed as itself (RemoveDirectoryW
// and DeleteFileW never follow the entry they are given). A folder is held
// open, checked through its handle to be no link, and kept from being
// renamed or deleted (no delete sharing) while it is emptied, so nothing can
// be swapped in for it or for a folder above it.
std::error_code remove_entry(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    return gone(e) ? std::error_code{} : win32::os_error(e);
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder) {
    Closer held{CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (held.h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      return gone(e) ? std::error_code{} : win32::os_error(e);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(held.h, FileAttributeTagInfo, &tag, sizeof tag)) return last_error();
    const bool link =
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
    if (!link && (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      std::vector<std::wstring> names;
      WIN32_FIND_DATAW data{};
      HANDLE find = FindFirstFileExW((path / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
      if (find == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND) return win32::os_error(e);
      } else {
        do {
          const std::wstring_view name = data.cFileName;
          if (name != L"." && name != L"..") names.emplace_back(name);
        } while (FindNextFileW(find, &data));
        const DWORD e = GetLastError();
        FindClose(find);
        if (e != ERROR_NO_MORE_FILES) return win32::os_error(e);
      }
      for (const auto& name : names) {
        if (const auto err = remove_entry(path / name)) return err;
      }
    }
    CloseHandle(held.h);
    held.h = INVALID_HANDLE_VALUE;
  }
  const BOOL removed = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (removed) return {};
  const DWORD e = GetLastError();
  return gone(e) ? std::error_code{} : win32::os_error(e);
}

}  // namespace

SafeFs& system_safe_fs() {
  static WindowsSafeFs fs;
  return fs;
}

std::expected<void, std::error_code> remove_tree_no_follow(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty() || name == L"." || name == L"..") return std::unexpected(generic(std::errc::invalid_argument));
  if (const auto err = remove_entry(path)) return std::unexpected(err);
  return {};
}

}  // namespace velkrin::platform
