// Files on Windows: one kernel handle per open file, opened with every kind
// of sharing (unless writers are to be kept out) so that nobody waits on the
// program's handles; errors mapped in win32/error.cpp.
#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/placed_files.h"
#include "platform/win32/error.h"
#include "platform/win32/file_handle.h"
#include "platform/win32/owned_handle.h"
#include "platform/win32/security.h"

namespace velkrin::platform {

namespace {

using win32::last_error;

// Declared by the headers only for newer targets than ours (Windows 10
// 1809); the value follows FileIdExtdDirectoryRestartInfo.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// ReadFile and WriteFile take at most a DWORD at a time.
constexpr std::size_t kMaxStep = 1u << 30;

std::error_code generic(std::errc e) { return std::make_error_code(e); }

class HandleFile final : public OpenFile {
 public:
  // volume: the serial number of the volume the file is on, which no rename
  // changes (wine stops reporting it by handle once the file is renamed).
  HandleFile(HANDLE h, std::uint64_t volume) : h_(h), volume_(volume) {}
  ~HandleFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HandleFile(const HandleFile&) = delete;
  HandleFile& operator=(const HandleFile&) = delete;

  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out) override {
    DWORD got = 0;
    const auto step = static_cast<DWORD>(std::min(out.size(), kMaxStep));
    if (!ReadFile(h_, out.data(), step, &got, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
      return std::unexpected(win32::os_error(code));
    }
    return got;
  }

  // A positioned read on a handle opened for ordinary (not overlapped) use
  // moves its position, so the position is put back afterwards.
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(generic(std::errc::invalid_argument));
    LARGE_INTEGER zero{};
    LARGE_INTEGER here{};
    if (!SetFilePointerEx(h_, zero, &here, FILE_CURRENT)) return std::unexpected(last_error());
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const auto step = static_cast<DWORD>(std::min(out.size(), kMaxStep));
    const bool ok = ReadFile(h_, out.data(), step, &got, &at) != 0;
    const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    SetFilePointerEx(h_, here, nullptr, FILE_BEGIN);
    if (!ok) {
      if (code == ERROR_HANDLE_EOF) return 0;
      return std::unexpected(win32::os_error(code));
    }
    return got;
  }

  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      DWORD done = 0;
      const auto step = static_cast<DWORD>(std::min(bytes.size(), kMaxStep));
      if (!WriteFile(h_, bytes.data(), step, &done, nullptr)) return std::unexpected(last_error());
      if (done == 0) return std::unexpected(generic(std::errc::io_error));  // no progress: never loop for ever
      bytes = bytes.subspan(done);
    }
    return {};
  }

  std::expected<void, std::error_code> seek(std::uint64_t offset) override {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(generic(std::errc::invalid_argument));
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(h_, to, nullptr, FILE_BEGIN)) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, std::error_code> set_length(std::uint64_t length) override {
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(generic(std::errc::invalid_argument));
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(h_, FileEndOfFileInfo, &end, sizeof end)) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, std::error_code> flush_to_disk() override {
    if (!FlushFileBuffers(h_)) return std::unexpected(last_error());
    return {};
  }

  std::expected<EntryInfo, std::error_code> info() const override {
    auto info = win32::info_of(h_);
    if (info) info->identity.volume = volume_;
    return info;
  }

  std::expected<void, std::error_code> set_mtime_ms(std::int64_t ms) override {
    FILE_BASIC_INFO basic{};  // zero fields are left as they are
    basic.LastWriteTime.QuadPart = std::max<std::int64_t>(ms, 0) * 10000 + win32::kEpochDifference;
    if (!SetFileInformationByHandle(h_, FileBasicInfo, &basic, sizeof basic)) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, std::error_code> close() override {
    if (!CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE))) return std::unexpected(last_error());
    return {};
  }

 private:
  HANDLE h_;
  std::uint64_t volume_;
};

using Handle = win32::OwnedHandle;

// Opens path itself for a look (folders too); a link at its end is followed
// only when asked.
HANDLE open_entry(const std::filesystem::path& path, Links links) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, win32::kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (links == Links::no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                     nullptr);
}

DWORD disposition_of(Creation c) {
  switch (c) {
    case Creation::open_existing: return OPEN_EXISTING;
    case Creation::create_new: return CREATE_NEW;
    case Creation::open_or_create: return OPEN_ALWAYS;
    case Creation::create_or_truncate: return CREATE_ALWAYS;
  }
  return OPEN_EXISTING;
}

DWORD access_of(Access a) {
  // Attributes are always readable so that info() works on any handle.
  switch (a) {
    case Access::read: return GENERIC_READ | FILE_READ_ATTRIBUTES;
    case Access::write: return GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    case Access::read_write: return GENERIC_READ | GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  }
  return FILE_READ_ATTRIBUTES;
}

// The long-path forms the system hands back, made ordinary: \\?\C:\x is
// C:\x and \\?\UNC\server\share is \\server\share.
std::filesystem::path without_long_prefix(std::wstring text) {
  if (text.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + text.substr(8);
  if (text.starts_with(L"\\\\?\\")) return text.substr(4);
  return text;
}

class Win32FileSystem final : public FileSystem {
 public:
  std::expected<File, std::error_code> open(const std::filesystem::path& path, const OpenOptions& options) override {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};  // never inherited
    std::vector<std::uint8_t> user;
    if (options.owner_only && options.creation != Creation::open_existing) {
      auto sid = win32::current_user_sid();
      if (!sid) return std::unexpected(win32::os_error(sid.error()));
      user = std::move(*sid);
      auto sd = win32::owner_only_descriptor(user.data());
      if (!sd) return std::unexpected(win32::os_error(sd.error()));
      attributes.lpSecurityDescriptor = *sd;
    }
    const DWORD share = options.keep_writers_out ? FILE_SHARE_READ | FILE_SHARE_DELETE : win32::kShareAll;
    // Backup semantics let a folder be opened, so that it is refused with
    // the right error; the reparse-point flag opens a link as itself.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS |
                        (options.follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle h(CreateFileW(path.c_str(), access_of(options.access), share, &attributes,
                         disposition_of(options.creation), flags, nullptr));
    const DWORD code = GetLastError();
    if (attributes.lpSecurityDescriptor != nullptr) LocalFree(attributes.lpSecurityDescriptor);
    if (h.h == INVALID_HANDLE_VALUE) {
      if (code == ERROR_SHARING_VIOLATION && options.keep_writers_out) {
        return std::unexpected(generic(std::errc::device_or_resource_busy));
      }
      // A folder at the name refuses with "access denied" (or, under wine,
      // "already exists"): say what a folder is, as everywhere.
      const DWORD there = GetFileAttributesW(path.c_str());
      if (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          (there & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return std::unexpected(generic(options.creation == Creation::create_new ? std::errc::file_exists
                                                                                : std::errc::is_a_directory));
      }
      return std::unexpected(win32::os_error(code));
    }
    auto info = win32::info_of(h.h);
    if (!info) return std::unexpected(info.error());
    if (info->kind == EntryKind::link) return std::unexpected(generic(std::errc::too_many_symbolic_link_levels));
    if (info->kind == EntryKind::folder) return std::unexpected(generic(std::errc::is_a_directory));
    return File(std::make_unique<HandleFile>(h.release(), info->identity.volume));
  }

  std::expected<EntryInfo, std::error_code> info(const std::filesystem::path& path, Links links) override {
    Handle h(open_entry(path, links));
    if (h.h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return win32::info_of(h.h);
  }

  std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) override {
    auto text = final_name(path);
    if (!text) return std::unexpected(text.error());
    return without_long_prefix(std::move(*text));
  }

  std::expected<std::filesystem::path, std::error_code> final_path_name(const std::filesystem::path& path) override {
    auto text = final_name(path);
    if (!text) return std::unexpected(text.error());
    return std::filesystem::path(std::move(*text));
  }

  // As the system names the opened file: "\\?\C:\...".
  std::expected<std::wstring, std::error_code> final_name(const std::filesystem::path& path) {
    Handle h(open_entry(path, Links::follow));
    if (h.h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetFinalPathNameByHandleW(h.h, text.data(), static_cast<DWORD>(text.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return std::unexpected(last_error());
      if (n < text.size()) {
        text.resize(n);
        return text;
      }
      text.resize(n);
    }
  }

  std::expected<void, std::error_code> create_folder(const std::filesystem::path& path) override {
    if (!CreateDirectoryW(path.c_str(), nullptr)) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, std::error_code> create_folders(const std::filesystem::path& path) override {
    return make_folders(path, false);
  }

  std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& path) override {
    return make_folders(path, true);
  }

  std::expected<void, std::error_code> make_folders(const std::filesystem::path& path, bool owner_only) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    std::vector<std::uint8_t> user;
    if (owner_only) {
      auto sid = win32::current_user_sid();
      if (!sid) return std::unexpected(win32::os_error(sid.error()));
      user = std::move(*sid);
      auto sd = win32::owner_only_descriptor(user.data());
      if (!sd) return std::unexpected(win32::os_error(sd.error()));
      attributes.lpSecurityDescriptor = *sd;
    }
    auto made = make_missing_folders(path, owner_only ? &attributes : nullptr);
    if (attributes.lpSecurityDescriptor != nullptr) LocalFree(attributes.lpSecurityDescriptor);
    return made;
  }

  std::expected<void, std::error_code> make_missing_folders(const std::filesystem::path& path,
                                                            SECURITY_ATTRIBUTES* attributes) {
    std::vector<std::filesystem::path> missing;
    for (auto p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      const DWORD attributes = GetFileAttributesW(p.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(generic(std::errc::not_a_directory));
        break;
      }
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!CreateDirectoryW(it->c_str(), attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::unexpected(last_error());
      }
    }
    return {};
  }

  // The system's POSIX-style rename replaces a file that others hold open
  // (they keep reading the old one); where it is not offered, the classic
  // rename, which refuses to replace a file held open.
  std::expected<void, std::error_code> rename_replace(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) override {
    std::error_code ec;
    const std::wstring target = std::filesystem::absolute(to, ec).native();
    if (ec) return std::unexpected(ec);
    {
      Handle h(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, win32::kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (h.h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
      const std::size_t name_bytes = target.size() * sizeof(wchar_t);
      std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
      auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
      rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
      rename->RootDirectory = nullptr;
      rename->FileNameLength = static_cast<DWORD>(name_bytes);
      std::copy(target.begin(), target.end(), rename->FileName);
      if (SetFileInformationByHandle(h.h, kFileRenameInfoEx, rename, static_cast<DWORD>(buffer.size()))) return {};
      const DWORD code = GetLastError();
      if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
        return std::unexpected(win32::os_error(code));
      }
    }
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const DWORD code = GetLastError();
      const DWORD there = GetFileAttributesW(to.c_str());
      if (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(generic(std::errc::is_a_directory));
      }
      return std::unexpected(win32::os_error(code));
    }
    return {};
  }

  // Without MOVEFILE_REPLACE_EXISTING the move fails on any entry under the
  // name, a link included: the check and the move are one step.
  std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) override {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
      return std::unexpected(generic(std::errc::file_exists));
    }
    return std::unexpected(win32::os_error(code));
  }

  // The name goes at once even while others hold the file open (the
  // system's POSIX-style deletion); where that is not offered, the file goes
  // when its last handle closes.
  std::expected<bool, std::error_code> remove_file(const std::filesystem::path& path) override {
    Handle h(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, win32::kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
      return std::unexpected(win32::os_error(code));
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h.h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return std::unexpected(generic(std::errc::is_a_directory));
    }
    FILE_DISPOSITION_INFO_EX posix{};
    posix.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    if (SetFileInformationByHandle(h.h, kFileDispositionInfoEx, &posix, sizeof posix)) return true;
    FILE_DISPOSITION_INFO plain{};
    plain.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h.h, FileDispositionInfo, &plain, sizeof plain)) {
      return std::unexpected(last_error());
    }
    return true;
  }

  void mark_hidden(const std::filesystem::path& folder) override {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(folder.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
  }

  std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) override {
    return free_bytes_for_user(folder);
  }
};

}  // namespace

FileSystem& real_file_system() {
  // Never destroyed: threads nobody joins (the log writer) may write at exit.
  static auto* const files = new Win32FileSystem();
  return *files;
}

bool is_no_space(std::error_code ec) { return ec == std::errc::no_space_on_device; }

}  // namespace velkrin::platform
