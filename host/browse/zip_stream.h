#pragma once
// A folder download as one stored ZIP archive, produced while it is sent and
// never written to disk: local header and data per member, then the central
// directory and the end record. No compression, data descriptors, extra
// fields or comments, so the length is known from the plan.
//
// Each member is read twice: once for its CRC-32 before its header, once for
// its data, whose CRC-32 is computed again; a member that changed between
// the passes (even at the same length) ends the stream with an error instead
// of leaving a corrupt archive on the phone.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "host/browse/fetch_plan.h"
#include "platform/file.h"
#include "platform/fs_safety.h"

namespace velkrin::host::browse {

// Why the archive could not go on; the messages are what the user reads.
enum class ZipError {
  left_root = 1,  // "a file left the shared folder"
  changed,        // "a file changed while it was being zipped"
  shorter,        // "a file got shorter while it was being zipped"
};
const std::error_category& zip_category() noexcept;
std::error_code make_error_code(ZipError e) noexcept;

// MS-DOS time and date of an instant (ms since 1970), in UTC; none, before
// 1980 or after 2107 gives 1980-01-01 00:00 (time 0, date 0x0021).
std::pair<std::uint16_t, std::uint16_t> dos_datetime(std::optional<std::int64_t> ms);

// Pulled by one sender thread; owns at most one open member file.
class ZipStream {
 public:
  ZipStream(platform::SafeFs& fs, std::filesystem::path root, std::vector<ZipMember> members);

  // 1 or more bytes into out (out not empty), 0 at the end, or the error.
  std::expected<std::size_t, std::error_code> read(MutableByteView out);

 private:
  std::expected<void, std::error_code> start_member();

  platform::SafeFs& fs_;
  std::filesystem::path root_;
  std::vector<ZipMember> members_;
  std::size_t next_ = 0;
  Bytes pending_;
  std::size_t pending_pos_ = 0;
  platform::File current_;
  std::uint64_t left_ = 0;
  std::uint32_t crc_planned_ = 0;
  std::uint32_t crc_running_ = 0;
  Bytes central_;
  std::uint64_t offset_ = 0;
  bool finished_ = false;
};

}  // namespace velkrin::host::browse

template <>
struct std::is_error_code_enum<velkrin::host::browse::ZipError> : std::true_type {};
