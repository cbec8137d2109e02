#pragma once
// Checks that an installer from a phone is the offered file and was signed
// with the program's update key (a Minisign key).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "platform/file.h"

namespace velkrin::host {

enum class UpdateVerifyFailure : std::uint8_t {
  size = 0,
  checksum = 1,
  not_installer = 2,
  signature = 3,
  version = 4,
  disk = 5,
};

// "size", "checksum", "not_installer", "signature", "version", "disk".
std::string_view update_failure_reason(UpdateVerifyFailure f);

struct UpdateOffer {
  std::uint64_t size = 0;
  Bytes sha256;          // must be 32 bytes to match anything
  std::string version;
  std::string minisig;   // Base64 of the Minisign signature file
};

// nullopt on success. The file is read once; nothing is logged or changed.
std::optional<UpdateVerifyFailure> verify_update_file(const std::filesystem::path& path, const UpdateOffer& offer,
                                                      std::string_view update_key);
// The same checks over content already read (from a handle the caller keeps
// open, so the file that runs is the file that was checked).
std::optional<UpdateVerifyFailure> verify_update_content(ByteView content, const UpdateOffer& offer,
                                                         std::string_view update_key);

// An installer copy that passed every check, still open. Run this copy and not
// the downloaded file: the phone's transfer folder may be written by others
// between the check and the start.
struct VerifiedInstaller {
  std::filesystem::path path;  // inside the private folder given
  platform::File file;         // the copy, open for reading and writing
};

// Copies the file at downloaded into a new file only this user may change,
// created under private_dir with a fresh name, then checks the bytes read back
// from that copy. The downloaded file is read once, before the check, and not
// opened again. On any failure the copy is removed; a read or write fault is
// `disk`. private_dir should be a folder only this user may write.
std::expected<VerifiedInstaller, UpdateVerifyFailure> copy_and_verify_update(
    const std::filesystem::path& downloaded, const std::filesystem::path& private_dir, const UpdateOffer& offer,
    std::string_view update_key);

// The parsed parts of Minisign files.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Both take the Base64 text of the file, with surrounding whitespace allowed.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text);
std::optional<MinisignSignature> parse_minisign_signature(std::string_view base64_text);
bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, ByteView content);

}  // namespace velkrin::host
