// The clipboard door's requests, answered on a clipboard of the test's own:
// what a test program's copy puts there, a hold that blocks opens for its
// time, a locked desktop, and requests it refuses.
#include "platform/standin/clipboard_door.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/testing/eventually.h"

namespace velkrin::platform::standin {
namespace {

nlohmann::json door_ask(testing::MemoryClipboard& clipboard, const nlohmann::json& request) {
  return nlohmann::json::parse(clipboard_door_answer(clipboard, request.dump()));
}

TEST(ClipboardDoor, CopiesAsANamedProgramAndReadsBack) {
  testing::MemoryClipboard clipboard;
  const auto before = clipboard.sequence_number();
  // "hé" in UTF-16LE with its zero unit, and a privacy marker by name.
  const auto copied =
      door_ask(clipboard, {{"op", "copy"},
                           {"app", "C:\\Tools\\Notes.exe"},
                           {"formats", {{13, "6800e9000000"}, {"CanIncludeInClipboardHistory", "00000000"}}}});
  ASSERT_EQ(copied["ok"], true) << copied;
  EXPECT_GT(clipboard.sequence_number(), before);
  const auto marker = clipboard.register_format("CanIncludeInClipboardHistory");
  EXPECT_NE(marker, 0u);

  ASSERT_TRUE(clipboard.open());
  EXPECT_EQ(clipboard.owner_program_path(), "C:\\Tools\\Notes.exe");
  EXPECT_EQ(clipboard_text_of(*clipboard.data(kClipText, 64)), "hé");
  EXPECT_EQ(clipboard.data(marker, 64), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  clipboard.close();

  const auto read = door_ask(clipboard, {{"op", "read"}});
  EXPECT_EQ(read["owner"], "C:\\Tools\\Notes.exe");
  EXPECT_EQ(read["formats"]["13"], "6800e9000000");
  EXPECT_EQ(read["formats"][std::to_string(marker)], "00000000");
  EXPECT_EQ(read["sequence_reads"], 2);
  EXPECT_EQ(read["opens"], 1);
}

TEST(ClipboardDoor, HoldBlocksOpensUntilItsTimeIsUpAndLockHidesTheDesktop) {
  testing::MemoryClipboard clipboard;
  constexpr auto kHold = std::chrono::milliseconds(1000);
  const auto asked = std::chrono::steady_clock::now();  // the hold starts after this
  ASSERT_EQ(door_ask(clipboard, {{"op", "hold"}, {"ms", kHold.count()}})["ok"], true);
  const bool opened_at_once = clipboard.open();
  // Judged only when the open came inside the hold: a machine that stalled
  // past it has nothing to show.
  if (std::chrono::steady_clock::now() - asked < kHold) {
    EXPECT_FALSE(opened_at_once);
  }
  if (opened_at_once) clipboard.close();
  ASSERT_TRUE(testing::eventually([&] { return clipboard.open(); })) << "the hold never ended";
  clipboard.close();

  ASSERT_EQ(door_ask(clipboard, {{"op", "lock"}, {"locked", true}})["ok"], true);
  EXPECT_FALSE(clipboard.input_desktop_available());
  ASSERT_EQ(door_ask(clipboard, {{"op", "lock"}, {"locked", false}})["ok"], true);
  EXPECT_TRUE(clipboard.input_desktop_available());
}

TEST(ClipboardDoor, RefusesMalformedRequestsAndLeavesTheClipboardAlone) {
  testing::MemoryClipboard clipboard;
  clipboard.copy_text("C:\\a.exe", "kept");
  const auto seq = clipboard.sequence_number();
  const char* requests[] = {
      "not json",
      "[1]",
      R"({"op":"paste"})",
      R"({"op":"copy","formats":[]})",
      R"({"op":"copy","app":"x.exe","formats":[[13,"abc"]]})",  // odd hex
      R"({"op":"copy","app":"x.exe","formats":[[13,"zz"]]})",
      R"({"op":"copy","app":"x.exe","formats":[[70000,"00"]]})",  // no such format number
      R"({"op":"copy","app":"x.exe","formats":[["",""]]})",       // no name to register
      R"({"op":"hold","ms":60001})",
      R"({"op":"hold","ms":-1})",
      R"({"op":"lock","locked":1})",
  };
  for (const char* request : requests) {
    const auto answer = nlohmann::json::parse(clipboard_door_answer(clipboard, request));
    EXPECT_TRUE(answer.contains("error")) << request << " " << answer;
  }
  EXPECT_EQ(clipboard.sequence_number(), seq);
  ASSERT_TRUE(clipboard.open());
  EXPECT_EQ(clipboard_text_of(*clipboard.data(kClipText, 64)), "kept");
  clipboard.close();
}

}  // namespace
}  // namespace velkrin::platform::standin
