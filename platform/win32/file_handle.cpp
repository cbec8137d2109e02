#include "platform/win32/file_handle.h"

#include "platform/win32/error.h"

namespace velkrin::platform::win32 {

namespace {
// 100-nanosecond intervals between 1601 (the system's epoch) and 1970.
constexpr std::int64_t kEpochDifference = 116444736000000000;
}  // namespace

std::expected<EntryInfo, std::error_code> info_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return std::unexpected(last_error());
  }
  EntryInfo info;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag)) {
    info.kind = EntryKind::link;
  } else if (standard.Directory) {
    info.kind = EntryKind::folder;
  } else if (GetFileType(h) == FILE_TYPE_DISK) {
    info.kind = EntryKind::file;
    info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  }
  return info;
}

std::expected<std::int64_t, std::error_code> mtime_ns_of(HANDLE h) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return std::unexpected(last_error());
  return (basic.LastWriteTime.QuadPart - kEpochDifference) * 100;
}

}  // namespace velkrin::platform::win32
