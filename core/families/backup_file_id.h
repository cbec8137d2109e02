#pragma once
// The file id of a backed-up item, derived from the item's fingerprint, so the
// PC can tell that an item description names the file it claims to. Phone
// and PC must use the same context label.
#include <cstdint>
#include <string_view>

#include "core/families/family.h"

namespace velkrin::families {

// Hashed in front of the fingerprint; exactly 25 ASCII bytes.
inline constexpr std::string_view kBackupFileIdContext = "velkrin backup file id v1";
static_assert(kBackupFileIdContext.size() == 25);

// The first 16 bytes of plain BLAKE3 over context, fp and the variant byte.
FileId backup_file_id(const Digest& fp, std::uint8_t variant);

// True when file_id is the id of fp with variant 0 or, failing that, 1.
bool verify_backup_item(const Digest& fp, const FileId& file_id);

}  // namespace velkrin::families
