/*
 * Hashes label, fingerprint and variant into one digest whose front becomes the id, and checks a
 * claimed id by computing it again for both variants.
 */
#include "core/families/backup_file_id.h"

#include <algorithm>

#include "core/crypto/blake3.h"

namespace velkrin::families {

FileId backup_file_id(const Digest& fp, std::uint8_t variant) {
  crypto::Blake3 h;
  h.update(ByteView(reinterpret_cast<const std::uint8_t*>(kBackupFileIdContext.data()), kBackupFileIdContext.size()));
  h.update(ByteView(fp.data(), fp.size()));
  // Hashed last, so one fingerprint gives a different id for each variant.
  h.update(ByteView(&variant, 1));
  const auto digest = h.finish();
  FileId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

bool verify_backup_item(const Digest& fp, const FileId& file_id) {
  return backup_file_id(fp, 0) == file_id || backup_file_id(fp, 1) == file_id;
}

}  // namespace velkrin::families
