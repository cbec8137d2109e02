#pragma once
// The key store on disk: one file per entry in a keys folder, each file the
// entry's bytes protected for the current user (platform/user_protect.h), so
// that another user of the machine, or a copy of the files taken elsewhere,
// cannot read them.
//
// Entry "noise-static" lives in "<keys folder>/noise-static.dpapi"; while it
// is written, in "noise-static.dpapi.tmp", flushed to disk and renamed over it.
// The file holds exactly the protected blob.
#include <filesystem>
#include <string_view>

#include "core/keystore/key_store.h"
#include "platform/user_protect.h"

namespace velkrin::keystore {

// Extra bytes bound into every key file's protection. Files written with one
// value can never be read with another: do not change.
inline constexpr std::string_view kKeyStoreEntropy = "velkrin-keystore-v1";
static_assert(kKeyStoreEntropy.size() == 19);
inline constexpr std::string_view kKeyFileDescription = "Velkrin key";

// The file of an entry, or 101 "secret name" when is_valid_id refuses it.
std::expected<std::filesystem::path, wire::ProtocolError> key_file_path(const std::filesystem::path& keys_folder,
                                                                        std::string_view name);

// No lock of its own (see KeyStore): different names may be used from several
// threads; two concurrent puts of one name would race on its temporary file.
// Errors: 101 "secret name"; Io with the system's error code for file
// failures, and with the platform/user_protect.h code when protecting or
// unprotecting fails (another user's file, a damaged file).
class ProtectedFileKeyStore : public KeyStore {
 public:
  ProtectedFileKeyStore(std::filesystem::path keys_folder, platform::UserProtector protector);

  // A missing file is no entry.
  std::expected<std::optional<SecretBuffer>, wire::ProtocolError> get(std::string_view name) override;
  // Creates the keys folder with its parents when missing.
  std::expected<void, wire::ProtocolError> put(std::string_view name, ByteView bytes) override;
  std::expected<bool, wire::ProtocolError> remove(std::string_view name) override;
  // Files named "<valid id>.dpapi"; temporary files and other names are not
  // entries. A folder that cannot be read lists nothing.
  std::expected<std::vector<std::string>, wire::ProtocolError> list() override;

  const std::filesystem::path& keys_folder() const { return folder_; }
  const platform::UserProtector& protector() const { return protector_; }

 private:
  std::filesystem::path folder_;
  platform::UserProtector protector_;
};

}  // namespace velkrin::keystore
