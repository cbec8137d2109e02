#include "platform/win32/file_handle.h"

#include "platform/win32/error.h"

namespace velkrin::platform::win32 {

std::expected<EntryInfo, std::error_code> info_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  BY_HANDLE_FILE_INFORMATION file{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandle(h, &file)) {
    return std::unexpected(last_error());
  }
  EntryInfo info;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag)) {
    info.kind = EntryKind::link;
  } else if ((file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = EntryKind::folder;
  } else if (GetFileType(h) == FILE_TYPE_DISK) {
    info.kind = EntryKind::file;
    info.size = (static_cast<std::uint64_t>(file.nFileSizeHigh) << 32) | file.nFileSizeLow;
  }
  const std::int64_t written =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(file.ftLastWriteTime.dwHighDateTime) << 32) |
                                file.ftLastWriteTime.dwLowDateTime);
  info.mtime_ns = (written - kEpochDifference) * 100;
  info.identity = {file.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(file.nFileIndexHigh) << 32) | file.nFileIndexLow};
  return info;
}

}  // namespace velkrin::platform::win32
