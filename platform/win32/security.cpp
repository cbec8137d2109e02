/*
 * Finds the SID of the process's user and builds from it a security descriptor for that user
 * alone. The SID is handed out as bytes the caller owns, and its text form is what the descriptor
 * is composed from. Failures travel up as the system's error codes.
 */
#include "platform/win32/security.h"

#include <sddl.h>

#include <string>

namespace velkrin::platform::win32 {

std::expected<std::vector<std::uint8_t>, DWORD> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(GetLastError());
  DWORD length = 0;
  // This call only asks for the size and is expected to fail. A length still at 0 is caught below.
  GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  std::vector<std::uint8_t> buffer(length);
  const bool ok = length != 0 && GetTokenInformation(token, TokenUser, buffer.data(), length, &length);
  // Read before CloseHandle, which could replace it.
  const DWORD code = GetLastError();
  CloseHandle(token);
  if (!ok) return std::unexpected(code);
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  // User.Sid points into the token buffer, so the SID is copied out before that buffer is
  // destroyed.
  const DWORD sid_length = GetLengthSid(user->User.Sid);
  std::vector<std::uint8_t> sid(sid_length);
  if (!CopySid(sid_length, sid.data(), user->User.Sid)) return std::unexpected(GetLastError());
  return sid;
}

std::expected<std::wstring, DWORD> sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::unexpected(GetLastError());
  std::wstring out(text);
  LocalFree(text);
  return out;
}

std::expected<std::wstring, DWORD> current_user_sid_text() {
  auto sid = current_user_sid();
  if (!sid) return std::unexpected(sid.error());
  return sid_text(reinterpret_cast<PSID>(sid->data()));
}

std::expected<PSECURITY_DESCRIPTOR, DWORD> owner_only_descriptor(PSID user) {
  const auto sid = sid_text(user);
  if (!sid) return std::unexpected(sid.error());
  // The P keeps a parent's inheritable entries out, so the single GA (full access) entry stays the
  // only one.
  const std::wstring sddl = L"O:" + *sid + L"D:P(A;;GA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(GetLastError());
  }
  return sd;
}

}  // namespace velkrin::platform::win32
