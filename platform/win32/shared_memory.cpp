// Named sections backed by the paging file. The creator's descriptor names
// the current user as owner and grants that user alone any access; an
// existing section is used only when it carries exactly such rights.
#include "platform/shared_memory.h"

#include <windows.h>
#include <aclapi.h>

#include <utility>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/owned_handle.h"
#include "platform/win32/security.h"
#include "platform/win32/text.h"

namespace velkrin::platform {
namespace {

using Kind = SharedMemoryError::Kind;

SharedMemoryError os_failure(Kind kind, std::string_view context, DWORD code) {
  return {kind, static_cast<int>(code), std::string(context) + ": " + win32::system_message(code)};
}

SharedMemoryError refused(std::string_view why) { return {Kind::refused, 0, std::string(why)}; }

// A name is one component, optionally after the "Global\" or "Local\"
// namespace prefix.
std::expected<std::wstring, SharedMemoryError> object_name(std::string_view name) {
  std::string_view rest = name;
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  if (rest.empty() || name.size() > 250 || rest.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      rest == "." || rest == "..") {
    return std::unexpected(refused("shared memory: unusable section name"));
  }
  return win32::to_utf16(name);
}

using Handle = win32::OwnedHandle;

std::expected<std::vector<std::uint8_t>, SharedMemoryError> current_user_sid() {
  auto sid = win32::current_user_sid();
  if (!sid) return std::unexpected(os_failure(Kind::failed, "shared memory: the user's SID", sid.error()));
  return std::move(*sid);
}

std::expected<PSECURITY_DESCRIPTOR, SharedMemoryError> owner_only_descriptor(PSID user) {
  auto sd = win32::owner_only_descriptor(user);
  if (!sd) return std::unexpected(os_failure(Kind::failed, "shared memory: security descriptor", sd.error()));
  return *sd;
}

// An existing section is ours only when the current user owns it and no
// entry of its DACL lets anyone else in: otherwise another account could
// read the camera or feed it frames.
std::expected<void, SharedMemoryError> check_ours(HANDLE section, PSID user) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(section, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return std::unexpected(os_failure(Kind::failed, "shared memory: GetSecurityInfo", rc));
  std::expected<void, SharedMemoryError> verdict;
  if (owner == nullptr || !EqualSid(owner, user)) {
    verdict = std::unexpected(refused("shared memory: section belongs to another user"));
  } else if (dacl == nullptr) {
    verdict = std::unexpected(refused("shared memory: section is open to other users"));  // no DACL: everyone
  } else {
    for (DWORD i = 0; i < dacl->AceCount && verdict; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) {
        verdict = std::unexpected(os_failure(Kind::failed, "shared memory: GetAce", GetLastError()));
        break;
      }
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // taking rights away is harmless
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
          !EqualSid(reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart), user)) {
        verdict = std::unexpected(refused("shared memory: section is open to other users"));
      }
    }
  }
  LocalFree(sd);
  return verdict;
}

std::size_t page_size() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwPageSize;
}

std::size_t round_to_pages(std::size_t size) {
  const std::size_t page = page_size();
  return (size + page - 1) / page * page;
}

// Maps exactly `size` bytes after checking the section's own size, which
// the system keeps in whole pages: `exact` asks for the same number of
// pages, otherwise at least as many as `size` needs.
std::expected<std::uint8_t*, SharedMemoryError> map_checked(HANDLE section, std::size_t size, bool exact) {
  void* whole = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (whole == nullptr) {
    return std::unexpected(os_failure(Kind::failed, "shared memory: MapViewOfFile", GetLastError()));
  }
  MEMORY_BASIC_INFORMATION info{};
  const bool known = VirtualQuery(whole, &info, sizeof info) == sizeof info;
  UnmapViewOfFile(whole);
  if (!known) return std::unexpected(os_failure(Kind::failed, "shared memory: VirtualQuery", GetLastError()));
  const std::size_t want = round_to_pages(size);
  if (exact ? info.RegionSize != want : info.RegionSize < want) {
    return std::unexpected(refused("shared memory: section has another size"));
  }
  void* view = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (view == nullptr) {
    return std::unexpected(os_failure(Kind::failed, "shared memory: MapViewOfFile", GetLastError()));
  }
  return static_cast<std::uint8_t*>(view);
}

}  // namespace

std::expected<SharedMemory, SharedMemoryError> SharedMemory::create_or_open(std::string_view name,
                                                                          std::size_t size) {
  auto wide = object_name(name);
  if (!wide) return std::unexpected(wide.error());
  if (size == 0) return std::unexpected(refused("shared memory: empty section"));
  auto user = current_user_sid();
  if (!user) return std::unexpected(user.error());
  auto sd = owner_only_descriptor(user->data());
  if (!sd) return std::unexpected(sd.error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, *sd, FALSE};
  const auto size64 = static_cast<std::uint64_t>(size);
  HANDLE raw = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, static_cast<DWORD>(size64 >> 32),
                                  static_cast<DWORD>(size64), wide->c_str());
  const DWORD code = GetLastError();
  LocalFree(*sd);
  if (raw == nullptr) {
    // A section another account made without giving us access.
    if (code == ERROR_ACCESS_DENIED) return std::unexpected(refused("shared memory: section belongs to another user"));
    // The name is taken by an object of another kind (an event, a mutex ...).
    if (code == ERROR_INVALID_HANDLE) return std::unexpected(refused("shared memory: name in use by another object"));
    return std::unexpected(os_failure(Kind::failed, "shared memory: CreateFileMapping", code));
  }
  Handle section(raw);
  // An existing section keeps its own size and descriptor; ours apply only
  // to a new one.
  const bool created = code != ERROR_ALREADY_EXISTS;
  if (!created) {
    if (auto ok = check_ours(section.h, user->data()); !ok) return std::unexpected(ok.error());
  }
  auto data = map_checked(section.h, size, true);
  if (!data) return std::unexpected(data.error());
  return SharedMemory(*data, size, created, reinterpret_cast<std::uintptr_t>(section.release()));
}

std::expected<SharedMemory, SharedMemoryError> SharedMemory::open_existing(std::string_view name,
                                                                         std::size_t size) {
  auto wide = object_name(name);
  if (!wide) return std::unexpected(wide.error());
  if (size == 0) return std::unexpected(refused("shared memory: empty section"));
  auto user = current_user_sid();
  if (!user) return std::unexpected(user.error());
  HANDLE raw = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, wide->c_str());
  if (raw == nullptr) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::unexpected(os_failure(Kind::absent, "shared memory: OpenFileMapping", code));
    if (code == ERROR_ACCESS_DENIED) return std::unexpected(refused("shared memory: section belongs to another user"));
    return std::unexpected(os_failure(Kind::failed, "shared memory: OpenFileMapping", code));
  }
  Handle section(raw);
  if (auto ok = check_ours(section.h, user->data()); !ok) return std::unexpected(ok.error());
  auto data = map_checked(section.h, size, false);
  if (!data) return std::unexpected(data.error());
  return SharedMemory(*data, size, false, reinterpret_cast<std::uintptr_t>(section.release()));
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      created_(other.created_),
      section_(std::exchange(other.section_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    created_ = other.created_;
    section_ = std::exchange(other.section_, 0);
  }
  return *this;
}

SharedMemory::~SharedMemory() { release(); }

void SharedMemory::release() noexcept {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  if (section_ != 0) CloseHandle(reinterpret_cast<HANDLE>(section_));
  data_ = nullptr;
  size_ = 0;
  section_ = 0;
}

// The name of a section lives as long as a handle to it: there is nothing
// to take away by name.
std::expected<void, SharedMemoryError> remove_shared_memory(std::string_view name) {
  auto wide = object_name(name);
  if (!wide) return std::unexpected(wide.error());
  return {};
}

}  // namespace velkrin::platform
