/*
 * Saves real files in a temporary folder and checks the names, the contents and what stays behind.
 * The save tests go through save_json_file, so they cover dump_json and save_text_file together,
 * including the order in which those two can fail. The layout test uses Python as a second JSON
 * writer and compares the two texts byte for byte.
 */
#include "companion/settings/settings_file.h"

#include <gtest/gtest.h>

#include "companion/testing/temp_dir.h"
#include "core/testing/test_util.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(SaveSibling, NamesPerMethod) {
  // Only names are computed here, so the folder need not exist.
  const std::filesystem::path dir = "/cfg";
  EXPECT_EQ(save_sibling(dir / "device-settings.json", SaveMethod::json_tmp_sibling),
            dir / "device-settings.json.tmp");
  EXPECT_EQ(save_sibling(dir / "capture-settings.json", SaveMethod::tmp_sibling), dir / "capture-settings.tmp");
  EXPECT_EQ(save_sibling(dir / "replica.json", SaveMethod::atomic), dir / "replica.tmp");
}

TEST(SaveJsonFile, CreatesFoldersAndReplacesWhole) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "x.json";
  OrderedJson v = {{"k", 1}};
  for (auto method : {SaveMethod::json_tmp_sibling, SaveMethod::tmp_sibling, SaveMethod::atomic, SaveMethod::in_place}) {
    // Removing the folder makes each method start with missing parents; the second save below then
    // replaces an existing file.
    std::filesystem::remove_all(dir / "a");
    ASSERT_TRUE(save_json_file(target, v, JsonLayout::compact, method));
    EXPECT_EQ(read_text(target), R"({"k":1})");
    ASSERT_TRUE(save_json_file(target, {{"k", 22}}, JsonLayout::compact, method));
    EXPECT_EQ(read_text(target), R"({"k":22})");
    // A single entry in the folder shows that the temporary sibling was renamed and not left
    // beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a" / "b"), {}), 1);
  }
}

TEST(SaveJsonFile, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  const auto target = dir / "device-settings.json";
  write_text(target, "previous");
  // The temporary file cannot be created: a folder holds its name.
  std::filesystem::create_directory(dir / "device-settings.json.tmp");
  // Opening the sibling fails before the rename, so the target is not touched.
  EXPECT_FALSE(save_json_file(target, {{"devices", OrderedJson::object()}}, JsonLayout::pretty,
                              SaveMethod::json_tmp_sibling));
  EXPECT_EQ(read_text(target), "previous");

  // A text that is not valid UTF-8 cannot be written at all.
  const auto r = save_json_file(dir / "other.json", {{"path", "C:\\bad\xff"}}, JsonLayout::pretty,
                                SaveMethod::tmp_sibling);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::illegal_byte_sequence);
  // The byte 0xff cannot occur in UTF-8, so dump_json fails before save_text_file runs and nothing
  // reaches the disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "other.json"));
}

// The layouts match Python's json module (indent=2, ensure_ascii off;
// compact with no separators' blanks), an independent writer.
TEST(DumpJson, LayoutsMatchAnIndependentWriter) {
  VELKRIN_SKIP_WITHOUT_TOOL("python3");
  OrderedJson v = OrderedJson::object();
  v["z"] = OrderedJson::object();
  v["a"] = OrderedJson::array();
  v["ids"] = {1, 2, 255};
  v["text"] = std::string("quote\" back\\ tab\t nl\n ctl\x01 del\x7f é ✓ /", 35);
  v["n"] = nullptr;
  v["big"] = std::uint64_t{18446744073709551615ULL};
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  // With the line above, this covers the largest unsigned and the smallest signed value.
  v["neg"] = std::int64_t{-9223372036854775807LL - 1};
  v["nested"] = {{"b", true}, {"list", {OrderedJson::object(), OrderedJson::array()}}};
  const auto pretty = dump_json(v, JsonLayout::pretty);
  const auto compact = dump_json(v, JsonLayout::compact);
  ASSERT_TRUE(pretty && compact);

  TempDir dir;
  write_text(dir / "in.json", *compact);
  // The script may hold no double quotes, since it is passed inside a double-quoted shell
  // argument. It parses the compact text, keeps the key order, and writes the pretty and the
  // compact form with a NUL between them.
  const std::string script =
      "import json,sys; v=json.load(open(sys.argv[1]),object_pairs_hook=__import__('collections').OrderedDict);"
      "sys.stdout.write(json.dumps(v,indent=2,ensure_ascii=False)+'\\x00'+"
      "json.dumps(v,separators=(',',':'),ensure_ascii=False))";
  const auto out = velkrin::testing::run_capture("/usr/bin/python3 -c \"" + script + "\" " + (dir / "in.json").string());
  ASSERT_TRUE(out) << "python3 failed";
  // JSON text holds no raw NUL, because control characters are escaped, so the first one is the
  // separator.
  const auto nul = out->find('\0');
  ASSERT_NE(nul, std::string::npos);
  EXPECT_EQ(*pretty, out->substr(0, nul));
  EXPECT_EQ(*compact, out->substr(nul + 1));
}

}  // namespace
}  // namespace velkrin::companion
