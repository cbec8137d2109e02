#include "platform/testing/small_disk.h"

namespace velkrin::platform::testing {

// A small disk of its own on Windows would be a virtual disk, which only an
// administrator may attach.
std::expected<std::vector<std::uint8_t>, std::error_code> run_on_small_disk(
    const std::filesystem::path&, std::uint64_t, const std::function<std::vector<std::uint8_t>()>&) {
  return std::unexpected(std::make_error_code(std::errc::not_supported));
}

}  // namespace velkrin::platform::testing
