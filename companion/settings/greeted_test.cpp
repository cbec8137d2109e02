/*
 * Checks the greeted set through a full read, insert and write cycle, then the texts its reader
 * refuses or accepts.
 */
#include "companion/settings/greeted.h"

#include <gtest/gtest.h>

#include "companion/testing/temp_dir.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Greeted, ReadInsertWrite) {
  TempDir dir;
  const auto path = dir / "greeted.json";
  EXPECT_TRUE(read_greeted(path).empty());
  // The repeated, unsorted ids show that reading sorts and merges them, so the file written later
  // lists each once.
  write_text(path, R"({"devices": ["B", "A", "B"]})");
  auto g = read_greeted(path);
  EXPECT_EQ(g, (Greeted{"A", "B"}));
  EXPECT_FALSE(greeted_insert(g, "A"));
  EXPECT_TRUE(greeted_insert(g, "C"));
  ASSERT_TRUE(write_greeted(path, g));
  EXPECT_EQ(read_text(path), R"({"devices":["A","B","C"]})");
  ASSERT_TRUE(write_greeted(path, {}));
  EXPECT_EQ(read_text(path), R"({"devices":[]})");
}

TEST(Greeted, BrokenFilesAreEmpty) {
  for (std::string_view text : {R"({"devices": "A"})", R"({"devices": [1]})", R"({"devices": null})",
                                R"({"devices": [], "devices": []})", "{"}) {
    EXPECT_FALSE(greeted_from_json(text)) << text;
  }
  // The outer array is the record in array form, its first value being the "devices" list.
  EXPECT_EQ(greeted_from_json(R"([["X"]])"), (Greeted{"X"}));
  EXPECT_EQ(greeted_from_json("{}"), Greeted{});
}

}  // namespace
}  // namespace velkrin::companion
