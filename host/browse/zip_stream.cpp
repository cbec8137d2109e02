/*
 * Turns a planned list of members into ZIP bytes as the caller pulls them. read() works as a loop
 * over three sources: bytes waiting in pending_, then the rest of the open member file, then
 * start_member(), which refills both for the next member. start_member() also adds each member's
 * entry to central_ and moves offset_ on, so that once the members run out read() can send the
 * directory and the end record from pending_. The first pass over a file fixes its CRC-32, and the
 * second must reproduce it.
 */
#include "host/browse/zip_stream.h"

#include <algorithm>
#include <chrono>

#include "core/text/civil_time.h"
#include "host/zip/zip_records.h"

namespace velkrin::host::browse {

namespace {

class ZipCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zip"; }
  std::string message(int v) const override {
    switch (static_cast<ZipError>(v)) {
      case ZipError::left_root: return "a file left the shared folder";
      case ZipError::changed: return "a file changed while it was being zipped";
      case ZipError::shorter: return "a file got shorter while it was being zipped";
    }
    return "zip error";
  }
};

constexpr std::size_t kBlock = 65536;


}  // namespace

const std::error_category& zip_category() noexcept {
  // Error categories are compared by address, so the codes have to share this one object for == to
  // work between them.
  static const ZipCategory category;
  return category;
}

std::error_code make_error_code(ZipError e) noexcept { return {static_cast<int>(e), zip_category()}; }

std::pair<std::uint16_t, std::uint16_t> dos_datetime(std::optional<std::int64_t> ms) {
  constexpr std::pair<std::uint16_t, std::uint16_t> kFloor{0, 0x0021};
  // The bound is the last millisecond of 1979, so the subtraction of 1980 below cannot go
  // negative.
  if (!ms || *ms <= 315'532'799'999) return kFloor;
  const auto t = text::utc_civil(std::chrono::floor<std::chrono::seconds>(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(*ms))));
  if (t.year > 2107) return kFloor;
  // Seconds are stored halved: 13:07:59 gives 13 * 2048 + 7 * 32 + 29, which reads back as
  // 13:07:58.
  const auto time = static_cast<std::uint16_t>(t.hour * 2048 + t.minute * 32 + t.second / 2);
  // The year has seven bits counted from 1980, hence the limit of 2107. 2024-02-29 gives 44 * 512
  // + 2 * 32 + 29.
  const auto date = static_cast<std::uint16_t>((t.year - 1980) * 512 + static_cast<int>(t.month) * 32 +
                                               static_cast<int>(t.day));
  return {time, date};
}

ZipStream::ZipStream(platform::SafeFs& fs, std::filesystem::path root, std::vector<ZipMember> members)
    : fs_(fs), root_(std::move(root)), members_(std::move(members)) {}

std::expected<void, std::error_code> ZipStream::start_member() {
  const ZipMember& m = members_[next_];
  // The open itself proves the member is still a plain file inside the
  // root with no link on the way; nothing is checked by path beforehand.
  auto file = fs_.open_beneath(root_, m.rel);
  if (!file) {
    const auto e = file.error();
    if (e == std::errc::no_such_file_or_directory || e == std::errc::too_many_symbolic_link_levels ||
        e == std::errc::cross_device_link || e == std::errc::invalid_argument || e == std::errc::not_a_directory) {
      return std::unexpected(make_error_code(ZipError::left_root));
    }
    return std::unexpected(e);
  }
  Bytes block(kBlock);
  std::uint32_t crc = 0;
  std::uint64_t count = 0;
  for (;;) {
    auto n = file->read_some(block);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    crc = zip::crc32_update(crc, block.data(), *n);
    count += *n;
    // One byte over the plan already settles the outcome, so a file that keeps growing is not read
    // to its end.
    if (count > m.size) break;
  }
  if (count != m.size) return std::unexpected(make_error_code(ZipError::changed));
  if (auto s = file->seek(0); !s) return std::unexpected(s.error());

  const auto [time, date] = dos_datetime(m.mtime_ms);
  pending_.clear();
  pending_pos_ = 0;
  const zip::MemberRecord record{m.archive_path, crc, static_cast<std::uint32_t>(m.size), time, date};
  zip::put_local_header(pending_, record);
  // The entry needs the offset where this member's local header starts, so it is written before
  // offset_ moves past header and data. After an empty "a.txt" the offset is 30 + 5 = 35.
  zip::put_central_entry(central_, record, static_cast<std::uint32_t>(offset_));

  offset_ += pending_.size() + m.size;
  current_ = std::move(*file);
  left_ = m.size;
  crc_planned_ = crc;
  crc_running_ = 0;
  ++next_;
  return {};
}

std::expected<std::size_t, std::error_code> ZipStream::read(MutableByteView out) {
  for (;;) {
    if (pending_pos_ < pending_.size()) {
      const auto n = std::min(out.size(), pending_.size() - pending_pos_);
      std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), n, out.begin());
      pending_pos_ += n;
      return n;
    }
    if (current_.is_open()) {
      if (left_ > 0) {
        // Capping the read at left_ keeps bytes appended after the first pass out of the archive.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
        auto n = current_.read_some(out.first(want));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(make_error_code(ZipError::shorter));
        crc_running_ = zip::crc32_update(crc_running_, out.data(), *n);
        left_ -= *n;
        // The data pass must be the bytes the header promised.
        if (left_ == 0 && crc_running_ != crc_planned_) return std::unexpected(make_error_code(ZipError::changed));
        return *n;
      }
      (void)current_.close();
    }
    // Checked only after pending_ is drained, so the directory and end record go out before the 0
    // that ends the stream.
    if (finished_) return 0;
    if (next_ < members_.size()) {
      if (auto s = start_member(); !s) return std::unexpected(s.error());
      continue;
    }
    pending_ = std::move(central_);
    pending_pos_ = 0;
    // Taken before put_end_record appends to the same buffer; otherwise the end record would count
    // itself as directory.
    const std::uint64_t central_size = pending_.size();
    zip::put_end_record(pending_, static_cast<std::uint16_t>(members_.size()), static_cast<std::uint32_t>(central_size),
                        static_cast<std::uint32_t>(offset_));
    finished_ = true;
  }
}

}  // namespace velkrin::host::browse
