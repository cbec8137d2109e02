#pragma once
// A real disk that fills up, for the few tests that must see the system's
// own "no space" rather than a stand-in's idea of it (the rest fail their
// writes through fault_file_system.h).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

namespace velkrin::platform::testing {

// Runs body in a child process in which folder (an existing, empty folder)
// holds a fresh file system of `bytes` bytes, seen by that child alone and
// gone with it; gives the bytes body returned. body must not touch state it
// shares with the parent's other threads. Blocks until the child ends.
// Fails with errc::not_supported where the system offers no such thing and
// errc::operation_not_permitted without the rights to mount (the test skips
// on either); errc::io_error when the child did not finish.
std::expected<std::vector<std::uint8_t>, std::error_code> run_on_small_disk(
    const std::filesystem::path& folder, std::uint64_t bytes, const std::function<std::vector<std::uint8_t>()>& body);

}  // namespace velkrin::platform::testing
