#pragma once
// Symbolic links for the tests of code that must never follow one.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velkrin::platform::testing {

// Makes a symbolic link at `at` leading to `target` (a folder link when
// target is a folder), one that the file facility sees as a link. Fails
// where the system or the rights give none (errc::not_supported when a link
// was made but is not seen as one, as under wine): the test then skips. Any
// thread.
std::expected<void, std::error_code> make_symlink(const std::filesystem::path& target,
                                                  const std::filesystem::path& at);

// Why a test that needs a link skips, from make_symlink's error.
inline std::string no_symlink_reason(std::error_code ec) {
  if (ec == std::errc::not_supported) return "this system makes no symbolic link that it sees as one";
  return "no symbolic link to be had here: " + ec.message();
}

}  // namespace velkrin::platform::testing

// In a test body: makes the link, or skips the test saying why.
#define VELKRIN_SYMLINK_OR_SKIP(target, at)                                                   \
  do {                                                                                        \
    if (auto made_ = ::velkrin::platform::testing::make_symlink((target), (at)); !made_) {    \
      GTEST_SKIP() << ::velkrin::platform::testing::no_symlink_reason(made_.error());         \
    }                                                                                         \
  } while (0)
