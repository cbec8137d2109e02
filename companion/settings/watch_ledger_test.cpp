/*
 * Checks which ledger texts are accepted, when an item counts as already sent, and what the file
 * looks like. The first test parses text only, the second works on a ledger in memory, and the
 * last goes through the disk and back.
 */
#include "companion/settings/watch_ledger.h"

#include <gtest/gtest.h>

#include "companion/testing/temp_dir.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(LedgerRead, EntryForms) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Only the middle number may be negative: -5 is accepted there, while -1 is refused as size or
  // file count. Fewer or more than three numbers are refused too.
  const Case cases[] = {
      {R"({"sent": {"a.jpg": [12, -5, 1]}})", true},
      {R"({"sent": {}})", true},
      {R"({"sent": {"a": [12, 5]}})", false},
      {R"({"sent": {"a": [-1, 5, 1]}})", false},
      {R"({"sent": {"a": [1, 5, -1]}})", false},
      {R"({"sent": {"a": [1, 5, 1, 0]}})", false},
      {R"({"sent": {"a": [1, 5.5, 1]}})", false},
      {R"({"sent": {"a": {"size": 1}}})", false},
      {R"({})", false},
      {R"({"sent": null})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger_from_json(c.text).has_value(), c.ok) << c.text;
  // For a repeated item name the last entry wins.
  const auto l = ledger_from_json(R"({"sent": {"a": [1, 2, 3], "a": [4, -5, 6]}})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->sent.at("a"), (LedgerEntry{4, -5, 6}));
}

TEST(Ledger, KeptItemsAreSentOnceUntilTheyChange) {
  Ledger l;
  const LedgerEntry e{1000, 1'700'000'000'000, 1};
  EXPECT_FALSE(ledger_already_sent(l, "photo.jpg", e));
  ledger_record(l, "photo.jpg", e);
  EXPECT_TRUE(ledger_already_sent(l, "photo.jpg", e));
  // Each of the three checks changes one number, so every part of the entry is shown to count.
  EXPECT_FALSE(ledger_already_sent(l, "photo.jpg", {1001, e.mtime_ms, 1}));
  EXPECT_FALSE(ledger_already_sent(l, "photo.jpg", {1000, e.mtime_ms + 1, 1}));
  EXPECT_FALSE(ledger_already_sent(l, "photo.jpg", {1000, e.mtime_ms, 2}));
  ledger_record(l, "photo.jpg", {1001, e.mtime_ms, 1});
  EXPECT_TRUE(ledger_already_sent(l, "photo.jpg", {1001, e.mtime_ms, 1}));
}

TEST(LedgerFile, CompactThroughTmpSibling) {
  TempDir dir;
  const auto path = dir / "watch-sent.json";
  Ledger l;
  // Recorded in the opposite order to the expected text, since the file lists items by name.
  ledger_record(l, "b folder", {30, -5, 3});
  ledger_record(l, "a.jpg", {12, 1700000000000, 1});
  ASSERT_TRUE(write_ledger(path, l));
  EXPECT_EQ(read_text(path), R"({"sent":{"a.jpg":[12,1700000000000,1],"b folder":[30,-5,3]}})");
  EXPECT_EQ(read_ledger(path), l);
  EXPECT_FALSE(std::filesystem::exists(dir / "watch-sent.tmp"));
  // One bad entry refuses the whole file, so no part of it is kept.
  write_text(path, R"({"sent": {"a": [-1, 5, 1]}})");
  EXPECT_TRUE(read_ledger(path).sent.empty());
}

}  // namespace
}  // namespace velkrin::companion
