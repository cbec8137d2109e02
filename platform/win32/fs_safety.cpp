// Look-ups and opens that never follow a link the caller did not ask for:
// symbolic links and junctions (name-surrogate reparse points) are opened as
// themselves and refused, so a link swapped in after a check is noticed by
// the handle that was opened.
#include "platform/fs_safety.h"

#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/file_handle.h"
#include "platform/win32/security.h"

namespace velkrin::platform {

using win32::handle_of;

namespace {

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

// Opens path itself, a link at its end included; folders too.
HANDLE open_entry(const std::filesystem::path& path, DWORD access, DWORD flags) {
  return CreateFileW(path.c_str(), access, win32::kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

std::expected<HANDLE, std::error_code> create(const std::filesystem::path& path, DWORD access, bool owner_only) {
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
  // CREATE_NEW fails on anything at the name, a dangling link included.
  const HANDLE h = CreateFileW(path.c_str(), access, win32::kShareAll, &attributes, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const DWORD code = GetLastError();
  if (attributes.lpSecurityDescriptor != nullptr) LocalFree(attributes.lpSecurityDescriptor);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::os_error(code));
  return h;
}

// The long-path forms the system hands back, made ordinary: \\?\C:\x is
// C:\x and \\?\UNC\server\share is \\server\share.
std::filesystem::path without_long_prefix(std::wstring text) {
  if (text.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + text.substr(8);
  if (text.starts_with(L"\\\\?\\")) return text.substr(4);
  return text;
}

}  // namespace

std::expected<EntryInfo, std::error_code> look_no_follow(const std::filesystem::path& path) {
  Handle h(open_entry(path, FILE_READ_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT));
  if (h.h == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error());
  return win32::info_of(h.h);
}

std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) {
  Handle h(open_entry(path, FILE_READ_ATTRIBUTES, 0));
  if (h.h == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error());
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h.h, text.data(), static_cast<DWORD>(text.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(win32::last_error());
    if (n < text.size()) {
      text.resize(n);
      return without_long_prefix(std::move(text));
    }
    text.resize(n);
  }
}

void mark_hidden(const std::filesystem::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(folder.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
}

std::expected<void, std::error_code> create_folder(const std::filesystem::path& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) return std::unexpected(win32::last_error());
  return {};
}

std::expected<void, std::error_code> create_folders(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  for (auto p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    const DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(win32::last_error());
    }
  }
  return {};
}

std::expected<void, std::error_code> rename_replace(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(win32::last_error());
  }
  return {};
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return std::unexpected(win32::os_error(code));
  }
  return {};
}

std::expected<SafeFile, std::error_code> SafeFile::create_new(const std::filesystem::path& path, bool want_read) {
  auto h = create(path, GENERIC_WRITE | (want_read ? GENERIC_READ : 0), false);
  if (!h) return std::unexpected(h.error());
  return SafeFile(win32::fd_of(*h));
}

std::expected<SafeFile, std::error_code> SafeFile::create_private(const std::filesystem::path& path) {
  auto h = create(path, GENERIC_READ | GENERIC_WRITE, true);
  if (!h) return std::unexpected(h.error());
  return SafeFile(win32::fd_of(*h));
}

std::expected<SafeFile, std::error_code> SafeFile::open_existing(const std::filesystem::path& path, bool want_read,
                                                                 bool want_write) {
  DWORD access = FILE_READ_ATTRIBUTES;
  if (want_read) access |= GENERIC_READ;
  if (want_write) access |= GENERIC_WRITE;
  Handle h(CreateFileW(path.c_str(), access, win32::kShareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.h == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error());
  // The link itself was opened: refuse it as an open without following
  // links does elsewhere.
  auto info = win32::info_of(h.h);
  if (!info) return std::unexpected(info.error());
  if (info->kind == EntryKind::link) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  if (info->kind == EntryKind::folder) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  return SafeFile(win32::fd_of(h.release()));
}

SafeFile::~SafeFile() { close(); }

SafeFile::SafeFile(SafeFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SafeFile& SafeFile::operator=(SafeFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SafeFile::close() {
  if (fd_ >= 0) CloseHandle(handle_of(std::exchange(fd_, -1)));
}

std::expected<EntryInfo, std::error_code> SafeFile::info() const { return win32::info_of(handle_of(fd_)); }

std::expected<void, std::error_code> SafeFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD done = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(handle_of(fd_), bytes.data(), chunk, &done, nullptr)) return std::unexpected(win32::last_error());
    bytes = bytes.subspan(done);
  }
  return {};
}

std::expected<void, std::error_code> SafeFile::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    DWORD got = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
    if (!ReadFile(handle_of(fd_), out.data(), chunk, &got, nullptr)) return std::unexpected(win32::last_error());
    if (got == 0) return std::unexpected(std::make_error_code(std::errc::no_message_available));
    out = out.subspan(got);
  }
  return {};
}

std::expected<void, std::error_code> SafeFile::set_length(std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(handle_of(fd_), FileEndOfFileInfo, &end, sizeof end)) {
    return std::unexpected(win32::last_error());
  }
  return {};
}

std::expected<void, std::error_code> SafeFile::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_of(fd_), to, nullptr, FILE_BEGIN)) return std::unexpected(win32::last_error());
  return {};
}

std::expected<void, std::error_code> SafeFile::flush_to_disk() {
  if (!FlushFileBuffers(handle_of(fd_))) return std::unexpected(win32::last_error());
  return {};
}

std::expected<void, std::error_code> SafeFile::set_mtime_ms(std::int64_t ms) {
  ms = std::max<std::int64_t>(ms, 0);
  FILE_BASIC_INFO basic{};  // zero fields are left as they are
  basic.LastWriteTime.QuadPart = ms * 10000 + 116444736000000000;
  if (!SetFileInformationByHandle(handle_of(fd_), FileBasicInfo, &basic, sizeof basic)) {
    return std::unexpected(win32::last_error());
  }
  return {};
}

}  // namespace velkrin::platform
