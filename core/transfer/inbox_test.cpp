/*
 * Runs the inbox's path checks, name claiming and partial-file naming against the real file
 * system, in a temporary folder that each test gets afresh. The fixture only computes the inbox
 * path and does not create the folder, so a test that needs it there makes it first, while the
 * resolve test relies on it being absent. Refusals are compared by numeric code or by full message
 * text, so a reworded message breaks these tests. Where a refusal matters, the disk is inspected
 * afterwards too, to show that nothing was created or changed.
 */
#include "core/transfer/inbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.h"
#include "platform/testing/links.h"

namespace velkrin::transfer {
namespace {

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inbox_ = dir_ / "data" / "inbox";
  }
  static void touch(const fs::path& p, std::string_view text = "") { std::ofstream(p) << text; }
  static std::string message_of(const wire::ProtocolError& e) { return std::string(e.message()); }

  // Must stay declared before dir_, which is initialised from it; members are built in declaration
  // order.
  platform::testing::TempDir temp_{"velkrin-inbox"};
  const fs::path dir_ = temp_.path();
  platform::FileSystem& files_ = platform::real_file_system();
  fs::path inbox_;
};

TEST_F(InboxTest, BadComponentsAreRefusedAsEscapes) {
  // The last entry gives its length, 3, because a view built from the bare literal would end at
  // the zero byte and be just "a".
  const std::string_view bad[] = {"", ".", "..", "a:b", "a\\b", "a/b", std::string_view("a\0b", 3)};
  for (std::string_view c : bad) {
    auto r = check_path_component(c);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().numeric_code(), 307);
    EXPECT_EQ(message_of(r.error()), "path_escapes_inbox: path leaves the inbox (bad component)");
  }
  EXPECT_TRUE(check_path_component("photo.jpg"));
  EXPECT_TRUE(check_path_component("..."));
}

TEST_F(InboxTest, ReservedFirstFolderInAnyCase) {
  EXPECT_TRUE(is_reserved_first_component(".velkrin-partial"));
  EXPECT_TRUE(is_reserved_first_component(".VELKRIN-PARTIAL/x"));
  EXPECT_TRUE(is_reserved_first_component(".Velkrin-Partial/a/b"));
  // The whole first component has to match: one extra letter makes it an ordinary name, and the
  // same folder deeper down is not reserved.
  EXPECT_FALSE(is_reserved_first_component(".velkrin-partialx"));
  EXPECT_FALSE(is_reserved_first_component("a/.velkrin-partial/x"));
}

TEST_F(InboxTest, ResolveCreatesRootAndFolders) {
  auto r = resolve_in_inbox(files_, inbox_, {"a", "b"});
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, inbox_ / "a" / "b");
  EXPECT_TRUE(fs::is_directory(inbox_ / "a" / "b"));
}

TEST_F(InboxTest, LinksAndFilesOnTheWayAreRefused) {
  fs::create_directories(inbox_ / "inside");
  VELKRIN_SYMLINK_OR_SKIP(inbox_ / "inside", inbox_ / "link_in");  // even pointing inside
  // Points at the parent of the inbox, so following it would lead outside.
  VELKRIN_SYMLINK_OR_SKIP(dir_, inbox_ / "link_out");
  touch(inbox_ / "file");
  struct Case {
    std::vector<std::string> components;
    std::string message;
  };
  const std::string link = "symlink_in_path: path leaves the inbox (link inside the inbox)";
  const std::string notdir = "not_a_directory: a path component is not a directory";
  for (const Case& c : {Case{{"link_in"}, link}, Case{{"link_out", "x"}, link}, Case{{"file"}, notdir},
                        Case{{"file", "x"}, notdir}}) {
    auto r = resolve_in_inbox(files_, inbox_, c.components);
    ASSERT_FALSE(r) << c.components[0];
    EXPECT_EQ(message_of(r.error()), c.message);
    auto w = check_folder_walk(files_, inbox_, c.components);
    ASSERT_FALSE(w) << c.components[0];
    EXPECT_EQ(message_of(w.error()), c.message);
  }
  // resolve_in_inbox makes missing folders, so had it followed link_out, "x" would now exist here.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  // A missing part ends the walk without creating anything.
  EXPECT_TRUE(check_folder_walk(files_, inbox_, {"inside", "new", "deeper"}));
  EXPECT_FALSE(fs::exists(inbox_ / "inside" / "new"));
}

TEST_F(InboxTest, PartialFileIsNeverOpenedThroughALink) {
  fs::create_directories(inbox_);
  touch(dir_ / "victim", "keep");
  VELKRIN_SYMLINK_OR_SKIP(dir_ / "victim", inbox_ / "p.part");
  auto r = open_partial_safely(files_, inbox_ / "p.part", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "partial_unsafe: path leaves the inbox (partial file is a link or not a file)");
  fs::create_directory(inbox_ / "d.part");
  EXPECT_FALSE(open_partial_safely(files_, inbox_ / "d.part", false));
  auto made = open_partial_safely(files_, inbox_ / "new.part", false);
  ASSERT_TRUE(made);
  // The length 3 leaves out the literal's closing zero byte, which the size check below depends
  // on.
  ASSERT_TRUE(made->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3)));
  made->close();
  EXPECT_EQ(fs::file_size(inbox_ / "new.part"), 3u);
  std::ifstream victim(dir_ / "victim");
  std::string text;
  victim >> text;
  // The refused open must not have truncated or written the link's target either.
  EXPECT_EQ(text, "keep");
}

TEST_F(InboxTest, ClaimPicksTheFirstFreeName) {
  fs::create_directories(inbox_);
  touch(inbox_ / "photo.jpg", "x");
  touch(inbox_ / "photo (1).jpg", "x");
  auto r = claim_inbox_name(files_, inbox_, "photo.jpg");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->filename(), "photo (2).jpg");
  // The claim itself leaves an empty file, which holds the name until the data is moved over it.
  EXPECT_EQ(fs::file_size(*r), 0u);
  touch(inbox_ / "a.tar.gz");
  // The number goes before the last extension only; a name whose sole dot leads it counts as
  // having none, so there it goes at the end.
  EXPECT_EQ(claim_inbox_name(files_, inbox_, "a.tar.gz")->filename(), "a.tar (1).gz");
  touch(inbox_ / ".profile");
  EXPECT_EQ(claim_inbox_name(files_, inbox_, ".profile")->filename(), ".profile (1)");
  auto nested = claim_inbox_name(files_, inbox_, "a/b/c.txt");
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, inbox_ / "a" / "b" / "c.txt");
  auto bad = claim_inbox_name(files_, inbox_, "a/../b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().numeric_code(), 101);
}

TEST_F(InboxTest, PartialNames) {
  wire::FileId id{};
  id[0] = 0xab;
  id[15] = 0x01;
  const fs::path folder = partial_folder(inbox_, "DEVICE");
  EXPECT_EQ(folder, inbox_ / ".velkrin-partial" / "DEVICE");
  // Built from the folder and id alone, so a later attempt finds the same file. Pruning groups
  // files by the name up to its first dot, so the partial, its record and the record's temporary
  // file must share this stem.
  EXPECT_EQ(resumable_partial_path(folder, id).filename(), "ab000000000000000000000000000001.part");
  EXPECT_EQ(sidecar_path(folder, id).filename(), "ab000000000000000000000000000001.json");
  EXPECT_EQ(sidecar_tmp_path(sidecar_path(folder, id)).filename(), "ab000000000000000000000000000001.tmp");
  const std::string fresh = fresh_partial_path(folder, id).filename().string();
  // 32 hex digits of the id, a dash, 16 more characters and ".part" make 54.
  EXPECT_EQ(fresh.size(), 32u + 1 + 16 + 5);
  EXPECT_EQ(fresh.substr(0, 33), "ab000000000000000000000000000001-");
  // A second call for the same id gives another name, so two attempts do not share a file.
  EXPECT_NE(fresh, fresh_partial_path(folder, id).filename().string());
}

}  // namespace
}  // namespace velkrin::transfer
