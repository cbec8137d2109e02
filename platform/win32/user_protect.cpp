// Data protection for the current user (DPAPI, user scope): the system keeps
// the user's keys, so there is no key folder and no key file to guard.
#include "platform/user_protect.h"

#include <windows.h>
#include <dpapi.h>

#include <algorithm>
#include <array>
#include <optional>

#include "platform/win32/error.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

std::string_view user_protect_label() noexcept { return "dpapi"; }

namespace {

// A protected blob starts with its format version and the identifier of
// the system's protection provider (20 bytes); the rest is the provider's.
constexpr std::size_t kBlobStartSize = 20;

DATA_BLOB blob_of(std::span<const std::uint8_t> bytes) {
  // DPAPI wants a pointer even for no bytes.
  static std::uint8_t none = 0;
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   bytes.empty() ? &none : const_cast<BYTE*>(bytes.data())};
}

// The system allocates output with LocalAlloc; this frees it, wiping first
// when it held a secret.
struct LocalBlob {
  DATA_BLOB blob{0, nullptr};
  bool secret = false;
  ~LocalBlob() {
    if (blob.pbData == nullptr) return;
    if (secret) SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
};

// This system's blob start, learnt once from a blob of its own, so that
// bytes of another kind are told apart from a damaged blob before the
// provider sees them.
const std::optional<std::array<std::uint8_t, kBlobStartSize>>& system_blob_start() {
  static const auto start = []() -> std::optional<std::array<std::uint8_t, kBlobStartSize>> {
    DATA_BLOB in = blob_of({});
    LocalBlob out;
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob) ||
        out.blob.cbData < kBlobStartSize) {
      return std::nullopt;
    }
    std::array<std::uint8_t, kBlobStartSize> bytes;
    std::copy_n(out.blob.pbData, kBlobStartSize, bytes.begin());
    return bytes;
  }();
  return start;
}

}  // namespace

// DPAPI keeps the user's keys with the login, in no file of ours.
std::filesystem::path UserProtector::key_file() const { return {}; }

std::expected<UserProtector, std::error_code> UserProtector::create(std::filesystem::path key_folder) {
  return UserProtector(std::move(key_folder));
}

std::expected<std::vector<std::uint8_t>, std::error_code> UserProtector::protect(
    std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy, std::string_view description) const {
  if (data.size() > MAXDWORD || entropy.size() > MAXDWORD) {
    return std::unexpected(std::make_error_code(std::errc::value_too_large));
  }
  DATA_BLOB in = blob_of(data);
  DATA_BLOB extra = blob_of(entropy);
  const std::wstring label = win32::to_utf16(description);
  LocalBlob out;
  if (!CryptProtectData(&in, label.c_str(), &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    return std::unexpected(win32::last_error());
  }
  return std::vector<std::uint8_t>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

std::expected<SecretBytes, std::error_code> UserProtector::unprotect(std::span<const std::uint8_t> blob,
                                                                     std::span<const std::uint8_t> entropy) const {
  const auto& start = system_blob_start();
  if (blob.size() <= kBlobStartSize || blob.size() > MAXDWORD || entropy.size() > MAXDWORD ||
      (start && !std::equal(start->begin(), start->end(), blob.begin()))) {
    return std::unexpected(make_error_code(UserProtectErrc::not_a_protected_blob));
  }
  DATA_BLOB in = blob_of(blob);
  DATA_BLOB extra = blob_of(entropy);
  LocalBlob out;
  out.secret = true;
  if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    const DWORD code = GetLastError();
    switch (code) {
      // The master key named in the blob is not among this user's.
      case static_cast<DWORD>(NTE_BAD_KEY_STATE):
      case static_cast<DWORD>(NTE_BAD_KEYSET): return std::unexpected(make_error_code(UserProtectErrc::other_user));
      // The integrity check failed: altered bytes or other entropy.
      case ERROR_INVALID_DATA:
      case static_cast<DWORD>(NTE_BAD_DATA):
      case static_cast<DWORD>(NTE_BAD_SIGNATURE):
      case static_cast<DWORD>(NTE_BAD_HASH): return std::unexpected(make_error_code(UserProtectErrc::damaged));
      case static_cast<DWORD>(CRYPT_E_ASN1_BADTAG):
      case static_cast<DWORD>(NTE_BAD_LEN):
      case static_cast<DWORD>(NTE_BAD_VER):
      case ERROR_INVALID_PARAMETER:
        return std::unexpected(make_error_code(UserProtectErrc::not_a_protected_blob));
      default: return std::unexpected(win32::os_error(code));
    }
  }
  SecretBytes plain(out.blob.pbData, out.blob.pbData + out.blob.cbData);
  return plain;
}

}  // namespace velkrin::platform
