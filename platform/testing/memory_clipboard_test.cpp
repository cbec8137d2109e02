// The marks of a private copy as the Linux stand-in's clipboard reads them:
// the Windows programs' formats (the model keeps Windows' rules) and the
// Linux password managers' hint; and the wait for a change.
#include "platform/testing/memory_clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/eventually.h"

namespace velkrin::platform::testing {
namespace {

using Block = std::vector<std::uint8_t>;

Block block_of(std::string_view s) { return Block(s.begin(), s.end()); }

// A change wakes the wait with the new number (the waiter no longer waits
// past the number now), a number already past the one seen ends it at once,
// and a stop ends it while nothing changes.
TEST(ClipboardChangeWait, AChangeOrAStopEndsIt) {
  constexpr auto kLong = std::chrono::hours(1);
  MemoryClipboard c;
  const auto first = c.sequence_number();
  EXPECT_TRUE(c.tells_changes());
  std::uint32_t woke_with = 0;
  std::jthread waiter([&] { woke_with = c.wait_for_change(first, kLong, {}); });
  ASSERT_TRUE(eventually([&] { return c.change_waiters() == 1; }));
  EXPECT_EQ(c.settled_waiters(), 1) << "waits past the number now";
  c.copy_text("C:\\a.exe", "x");
  EXPECT_EQ(c.settled_waiters(), 0) << "the change is not looked at yet";
  waiter.join();
  EXPECT_NE(woke_with, first);
  EXPECT_EQ(woke_with, c.sequence_number());
  EXPECT_EQ(c.wait_for_change(first, kLong, {}), woke_with) << "already past";

  std::stop_source stop;
  std::jthread stopped([&] { woke_with = c.wait_for_change(c.sequence_number(), kLong, stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return c.change_waiters() == 1; }));
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(woke_with, c.sequence_number()) << "unchanged";
  EXPECT_EQ(c.change_waiters(), 0);
}

TEST(ClipboardFlag, ZeroOnlyForAFourByteZeroValue) {
  MemoryClipboard c;
  const auto flag = c.register_format("CanIncludeInClipboardHistory");
  const struct {
    const char* name;
    std::optional<Block> block;
    bool zero;
  } cases[] = {
      {"zero", Block{0, 0, 0, 0}, true},
      {"zero and more", Block{0, 0, 0, 0, 7}, true},
      {"one", Block{1, 0, 0, 0}, false},
      {"two bytes", Block{0, 0}, false},
      {"absent", std::nullopt, false},
  };
  for (const auto& k : cases) {
    std::map<std::uint32_t, Block> formats{{kClipText, clipboard_text_bytes("x")}};
    if (k.block) formats[flag] = *k.block;
    c.copy("C:\\app.exe", formats);
    ASSERT_TRUE(c.open());
    EXPECT_EQ(clipboard_flag_is_zero(c, flag), k.zero) << k.name;
    EXPECT_FALSE(clipboard_flag_is_zero(c, 0)) << "a failed registration";
    c.close();
  }
}

TEST(ClipboardPrivateMarks, WindowsFormatsAndThePasswordManagerHint) {
  const struct {
    const char* name;
    const char* format;  // with the text; none: the text alone
    Block block;
    bool marked;
  } cases[] = {
      {"text alone", nullptr, {}, false},
      {"exclude marker", "ExcludeClipboardContentFromMonitorProcessing", Block{0}, true},
      {"no history", "CanIncludeInClipboardHistory", Block{0, 0, 0, 0}, true},
      {"history allowed", "CanIncludeInClipboardHistory", Block{1, 0, 0, 0}, false},
      {"no cloud", "CanUploadToCloudClipboard", Block{0, 0, 0, 0}, true},
      {"cloud allowed", "CanUploadToCloudClipboard", Block{1, 0, 0, 0}, false},
      {"a short cloud block", "CanUploadToCloudClipboard", Block{0, 0}, false},
      {"password manager secret", "x-kde-passwordManagerHint", block_of("secret"), true},
      {"password manager other hint", "x-kde-passwordManagerHint", block_of("public"), false},
      {"password manager longer hint", "x-kde-passwordManagerHint", block_of("secrets"), false},
  };
  for (const auto& k : cases) {
    MemoryClipboard c;
    std::map<std::uint32_t, Block> formats{{kClipText, clipboard_text_bytes("hunter2")}};
    if (k.format) formats[c.register_format(k.format)] = k.block;
    c.copy("/usr/bin/keepassxc", formats);
    ASSERT_TRUE(c.open());
    EXPECT_EQ(c.marked_private(), k.marked) << k.name;
    c.close();
  }
}

}  // namespace
}  // namespace velkrin::platform::testing
