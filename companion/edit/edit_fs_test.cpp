#include "companion/edit/edit_fs.h"

#include <gtest/gtest.h>

#include "companion/edit/edit_session_list.h"
#include "companion/testing/temp_dir.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/testing/links.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(DiskEditFs, StampsOnlyRegularFiles) {
  TempDir dir;
  DiskEditFs fs;
  write_text(dir / "a.txt", "hello");
  {
    // Milliseconds: the standard library of the Windows build sets whole seconds only.
    auto f = platform::real_file_system().open(dir / "a.txt", {.access = platform::Access::write});
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->set_mtime_ms(1'700'000'000'123));
  }
  EXPECT_EQ(fs.file_stamp(dir / "a.txt"), (FileStamp{5, 1'700'000'000'123}));
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(fs.file_stamp(dir / "folder"));
  EXPECT_FALSE(fs.path_exists(dir / "folder"));
  EXPECT_FALSE(fs.path_exists(dir / "missing"));
  EXPECT_TRUE(fs.path_exists(dir / "a.txt"));

  const auto before_1970 = std::chrono::system_clock::time_point(std::chrono::seconds(-100));
  std::filesystem::last_write_time(dir / "a.txt", std::chrono::file_clock::from_sys(before_1970));
  EXPECT_EQ(fs.file_stamp(dir / "a.txt")->mtime_ms, 0);
}

// A file being edited that became a link (to a file of the user's or to one
// of a folder the phone should never see) has no stamp, and the poller's copy
// neither reads through it nor writes through a link at its target.
TEST(DiskEditFs, NeverFollowsALink) {
  TempDir dir;
  DiskEditFs fs;
  write_text(dir / "secret.txt", "secret");
  VELKRIN_SYMLINK_OR_SKIP(dir / "secret.txt", dir / "edited.txt");
  EXPECT_EQ(fs.file_stamp(dir / "edited.txt"), std::nullopt);
  EXPECT_FALSE(fs.path_exists(dir / "edited.txt"));
  EXPECT_FALSE(fs.copy_file(dir / "edited.txt", dir / "reading"));
  EXPECT_FALSE(std::filesystem::exists(dir / "reading"));

  write_text(dir / "saved.txt", "saved");
  VELKRIN_SYMLINK_OR_SKIP(dir / "secret.txt", dir / "snapshot");
  EXPECT_FALSE(fs.copy_file(dir / "saved.txt", dir / "snapshot"));
  EXPECT_EQ(read_text(dir / "secret.txt"), "secret");
}

TEST(DiskEditFs, MoveCopyRemoveEnsure) {
  TempDir dir;
  DiskEditFs fs;
  write_text(dir / "a", "A");
  write_text(dir / "b", "B");
  ASSERT_TRUE(fs.copy_file(dir / "a", dir / "b"));
  EXPECT_EQ(read_text(dir / "b"), "A");
  write_text(dir / "c", "C");
  ASSERT_TRUE(fs.move_file(dir / "c", dir / "b"));
  EXPECT_EQ(read_text(dir / "b"), "C");
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
  EXPECT_FALSE(fs.move_file(dir / "c", dir / "d"));
  EXPECT_FALSE(fs.copy_file(dir / "c", dir / "d"));

  fs.remove_file(dir / "missing");  // nothing happens, nothing is reported
  fs.remove_file(dir / "b");
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
  ASSERT_TRUE(fs.ensure_dir(dir / "x" / "y" / "z"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x" / "y" / "z"));
  write_text(dir / "file", "");
  EXPECT_FALSE(fs.ensure_dir(dir / "file" / "sub"));
}

// Placing a file and freezing a snapshot never overwrite what is there: not
// a file, not a link (which is not followed either), across volumes neither.
TEST(DiskEditFs, MoveNoReplaceLeavesEveryExistingNameAlone) {
  TempDir dir;
  DiskEditFs fs;
  write_text(dir / "src", "new");
  write_text(dir / "taken", "old");
  auto r = fs.move_no_replace(dir / "src", dir / "taken");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_EQ(read_text(dir / "taken"), "old");
  EXPECT_EQ(read_text(dir / "src"), "new");

  ASSERT_TRUE(fs.move_no_replace(dir / "src", dir / "free"));
  EXPECT_EQ(read_text(dir / "free"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "src"));
  EXPECT_FALSE(fs.move_no_replace(dir / "src", dir / "again"));  // nothing to move

  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  if (std::filesystem::is_directory(shm, ec)) {
    // Across volumes: the copy is made into a new file only.
    const auto across = shm / ("velkrin_move_nr_" + std::to_string(platform::current_process_id()));
    write_text(across, "occupied");
    EXPECT_FALSE(fs.move_no_replace(dir / "free", across));
    EXPECT_EQ(read_text(across), "occupied");
    std::filesystem::remove(across);
    ASSERT_TRUE(fs.move_no_replace(dir / "free", across));
    EXPECT_EQ(read_text(across), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "free"));
    std::filesystem::remove(across);
    write_text(dir / "free", "new");
  }

  // A link under the name is neither replaced nor followed.
  write_text(dir / "elsewhere", "kept");
  VELKRIN_SYMLINK_OR_SKIP(dir / "elsewhere", dir / "link");
  r = fs.move_no_replace(dir / "free", dir / "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_EQ(read_text(dir / "elsewhere"), "kept");
  EXPECT_EQ(read_text(dir / "free"), "new");
}

// /dev/shm is another file system than the temporary folder on most machines:
// a rename across them fails and the move falls back to copy and delete.
TEST(DiskEditFs, MoveAcrossFileSystems) {
  const std::filesystem::path shm = "/dev/shm";
  std::error_code ec;
  if (!std::filesystem::is_directory(shm, ec)) GTEST_SKIP() << "no /dev/shm";
  TempDir dir;
  const auto target = shm / ("velkrin_move_" + std::to_string(platform::current_process_id()));
  write_text(dir / "src", "payload");
  DiskEditFs fs;
  ASSERT_TRUE(fs.move_file(dir / "src", target));
  EXPECT_EQ(read_text(target), "payload");
  EXPECT_FALSE(std::filesystem::exists(dir / "src"));
  std::filesystem::remove(target);
}

TEST(EditSessionList, RowsNewestFirst) {
  TempDir dir;
  write_text(dir / "b.docx", "x");
  std::filesystem::create_directory(dir / "folder");
  Book book;
  auto add = [&](std::uint8_t first, std::uint64_t opened, std::filesystem::path path, std::optional<Pending> p) {
    Session s;
    s.id[0] = first;
    s.opened_ms = opened;
    s.path = std::move(path);
    s.phone_name = "from phone";
    s.peer_id = "PEER";
    s.peer_name = "Ann";
    s.pending = std::move(p);
    book.insert(std::move(s));
  };
  add(1, 5, dir / "gone.txt", std::nullopt);
  add(2, 9, dir / "b.docx", Pending{1, "/s", {}, 1, 1, true});
  add(3, 7, dir / "folder", Pending{1, "/s", {}, 1, 1, false});
  add(4, 7, dir / "folder" / "", std::nullopt);
  DiskEditFs fs;
  const auto rows = edit_session_list(book, fs);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].opened_ms, 9u);
  EXPECT_EQ(rows[0].name, "b.docx");
  EXPECT_EQ(rows[0].state, "sending");
  EXPECT_FALSE(rows[0].missing);
  EXPECT_EQ(rows[1].id, "03000000000000000000000000000000");  // equal times keep the book's order
  EXPECT_EQ(rows[1].state, "waiting");
  EXPECT_TRUE(rows[1].missing);  // a folder is not the edited file
  EXPECT_EQ(rows[2].name, "from phone");  // no file name in the path
  EXPECT_EQ(rows[3].opened_ms, 5u);
  EXPECT_EQ(rows[3].state, "open");
  EXPECT_TRUE(rows[3].missing);
  EXPECT_EQ(rows[3].path, (dir / "gone.txt").string());
  EXPECT_EQ(rows[3].peer, "Ann");
}

// A name no UTF-8 reader accepts: a lone surrogate on Windows, the same
// bytes on Linux. Each byte of it reads as U+FFFD.
TEST(EditSessionList, IllFormedPathTextIsReplaced) {
  Book book;
  Session s;
  s.path = platform::path_from_utf8("/x/caf\xED\xA0\x80.txt");
  book.insert(s);
  DiskEditFs fs;
  const auto rows = edit_session_list(book, fs);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "caf\uFFFD\uFFFD\uFFFD.txt");
  EXPECT_EQ(rows[0].path, "/x/caf\uFFFD\uFFFD\uFFFD.txt");
}

}  // namespace
}  // namespace velkrin::companion
