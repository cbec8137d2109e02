#pragma once
// Protecting bytes for the current user: what the user's login protects on
// the desktop (DPAPI's current-user scope on Windows). A blob made here can
// be opened again only by the same user, with the same entropy bytes; any
// change to the blob is detected.
//
// The Linux stand-in keeps one random 32-byte key per user in a 0600 file
// ("protect.key", with its id in "protect.key.id" to tell a changed key from
// another user's blobs) in a key folder and seals blobs with
// XChaCha20-Poly1305. The
// folder is the one given to create(); when none is given, the environment's
// VELKRIN_PROTECT_DIR; else $XDG_DATA_HOME/velkrin/protect, else
// $HOME/.local/share/velkrin/protect. Another key folder models another user.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/secret_bytes.h"

namespace velkrin::platform {

// Failures of the protection itself; file and system failures come as the
// operating system's own error codes.
enum class UserProtectErrc {
  no_key_folder = 1,     // no folder for the user's key could be determined
  not_a_protected_blob,  // the bytes are not a blob made by protect()
  other_user,            // the blob was made for another user (or with a key this user no longer has)
  damaged,               // the blob was altered, or the entropy differs
  bad_key_file,          // the user's key file has the wrong size, type, owner or permissions, or was changed
  crypto_failure,        // the cipher itself failed
  no_user_key,           // this user has no key (its file is gone): nothing protected before opens
};

// The name of what protects the user's keys, shown beside them: "dpapi" on
// Windows; the Linux stand-in names its key file instead.
std::string_view user_protect_label() noexcept;

const std::error_category& user_protect_category() noexcept;
std::error_code make_error_code(UserProtectErrc e) noexcept;

// Copyable handle; holds no secret. All methods are const and may be called
// from any thread at the same time, also from several processes sharing a
// key folder (the first protect creates the key; racing creators agree on one).
class UserProtector {
 public:
  // key_folder: stand-in only (ignored where the system keeps the user's keys).
  // Empty: VELKRIN_PROTECT_DIR or the default above. Touches no file; fails
  // with no_key_folder when no folder can be determined.
  static std::expected<UserProtector, std::error_code> create(std::filesystem::path key_folder = {});

  // Seals data for the current user. entropy: extra bytes that unprotect must
  // be given again (not stored in the blob). description: a label kept in the
  // blob in clear. Creates the user's key (and its folder) when missing.
  std::expected<std::vector<std::uint8_t>, std::error_code> protect(std::span<const std::uint8_t> data,
                                                                    std::span<const std::uint8_t> entropy,
                                                                    std::string_view description) const;

  // Opens a blob of protect(). The plaintext belongs to the caller and wipes
  // itself. Fails with not_a_protected_blob, other_user, damaged, bad_key_file,
  // no_user_key (the stand-in's key file is missing; Windows says other_user)
  // or a system error reading the key; never creates a key.
  std::expected<SecretBytes, std::error_code> unprotect(std::span<const std::uint8_t> blob,
                                                        std::span<const std::uint8_t> entropy) const;

  const std::filesystem::path& key_folder() const { return folder_; }
  // The file that holds the user's key where it is one the user can see (the
  // stand-in's "protect.key" in the key folder); empty where the system keeps
  // the key itself (Windows).
  std::filesystem::path key_file() const;

 private:
  explicit UserProtector(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace velkrin::platform

template <>
struct std::is_error_code_enum<velkrin::platform::UserProtectErrc> : std::true_type {};
