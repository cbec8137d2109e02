// The handle's own rules, the same on every system: a closed handle refuses
// every call, and read_exact is built on read_some once for all
// implementations.
#include "platform/file.h"

namespace velkrin::platform {

namespace {

// A default-constructed, closed or moved-from File has a null open_, and the calls that need an
// open file then answer with this error.
std::error_code not_open() { return std::make_error_code(std::errc::bad_file_descriptor); }

}  // namespace

std::expected<std::size_t, std::error_code> File::read_some(std::span<std::uint8_t> out) {
  if (!open_) return std::unexpected(not_open());
  return open_->read_some(out);
}

std::expected<void, std::error_code> File::read_exact(std::span<std::uint8_t> out) {
  if (!open_) return std::unexpected(not_open());
  // One read may give fewer bytes than asked for: a 10-byte out may take reads of 6 and 4. An
  // empty out succeeds without reading.
  while (!out.empty()) {
    auto n = open_->read_some(out);
    if (!n) return std::unexpected(n.error());
    // out is not empty here, so zero bytes means the end of the file; without this check the loop
    // would spin forever.
    if (*n == 0) return std::unexpected(std::make_error_code(std::errc::no_message_available));
    // Relies on read_some never reporting more than out.size(), since subspan is undefined beyond
    // it.
    out = out.subspan(*n);
  }
  return {};
}

std::expected<std::size_t, std::error_code> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!open_) return std::unexpected(not_open());
  return open_->read_at(offset, out);
}

std::expected<void, std::error_code> File::write_all(std::span<const std::uint8_t> bytes) {
  if (!open_) return std::unexpected(not_open());
  return open_->write_all(bytes);
}

std::expected<void, std::error_code> File::seek(std::uint64_t offset) {
  if (!open_) return std::unexpected(not_open());
  return open_->seek(offset);
}

std::expected<void, std::error_code> File::set_length(std::uint64_t length) {
  if (!open_) return std::unexpected(not_open());
  return open_->set_length(length);
}

std::expected<void, std::error_code> File::flush_to_disk() {
  if (!open_) return std::unexpected(not_open());
  return open_->flush_to_disk();
}

std::expected<EntryInfo, std::error_code> File::info() const {
  if (!open_) return std::unexpected(not_open());
  return open_->info();
}

std::expected<void, std::error_code> File::set_mtime_ms(std::int64_t ms) {
  if (!open_) return std::unexpected(not_open());
  // For example, -5 is passed on as 0, and 1500 unchanged.
  return open_->set_mtime_ms(ms < 0 ? 0 : ms);
}

std::expected<void, std::error_code> File::close() {
  if (!open_) return {};
  // open_ becomes null before the implementation closes, so a failed close is not retried; the
  // local destroys the OpenFile on return.
  auto open = std::move(open_);
  return open->close();
}

}  // namespace velkrin::platform
