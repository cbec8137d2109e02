// The file facility's contract, the same on every system (these run on Linux
// and, cross-built, on Windows).
#include "platform/file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/links.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::platform {
namespace {

namespace fs = std::filesystem;

// The span borrows the text's storage, so it must not outlive that text; here each span is used up
// within the statement that makes it. No closing zero is counted: bytes_of("x") is one byte.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads through the standard library rather than the facility under test, so the two check each
// other. Binary mode keeps zero bytes and line ends as stored. A file that cannot be opened also
// gives an empty string.
std::string content_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement, so no handle is left open to disturb
// the steps that follow. Existing content is replaced.
void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Links need rights on some systems; tests that need one skip without.
bool make_link(const fs::path& target, const fs::path& link) {
  return platform::testing::make_symlink(target, link).has_value();
}

class FileTest : public ::testing::Test {
 protected:
  FileSystem& files = real_file_system();
  // The test framework builds a new fixture for each test, so this member is constructed afresh
  // every time.
  testing::TempDir dir{"velkrin_file"};
};

TEST_F(FileTest, WritesReadsSeeksAndCuts) {
  // Both rights are needed, since the same handle writes the text and reads it back.
  auto f = files.create_new(dir / "a.bin", Access::read_write);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->write_all(bytes_of("hello world")));
  std::uint8_t buf[5];
  // Position is past the end: nothing to read.
  EXPECT_EQ(f->read_some(buf).value(), 0u);
  // "hello " takes offsets 0 to 5, so 6 is the "w" and the five-byte buffer takes exactly "world".
  ASSERT_TRUE(f->seek(6));
  ASSERT_TRUE(f->read_exact(buf));
  EXPECT_EQ(std::string(buf, buf + 5), "world");
  // read_at leaves the position alone.
  EXPECT_EQ(f->read_at(0, buf).value(), 5u);
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
  // The file has 11 bytes, so only "ld" is left from offset 9. A short read is a success that
  // reports its count.
  EXPECT_EQ(f->read_at(9, buf).value(), 2u);
  EXPECT_EQ(f->read_at(50, buf).value(), 0u);
  // The position is still 11 (6 plus the five bytes of "world"), because the read_at calls did not
  // move it. read_exact cannot fill the buffer there and gives an error, where read_some answers
  // 0.
  EXPECT_EQ(f->read_exact(buf).error(), std::errc::no_message_available);

  ASSERT_TRUE(f->set_length(5));
  EXPECT_EQ(f->info()->size, 5u);
  ASSERT_TRUE(f->seek(7));  // past the end: the gap reads as zeros
  // The file ends at 5 and the write starts at 7, so bytes 5 and 6 form the gap and the new length
  // is 8.
  ASSERT_TRUE(f->write_all(bytes_of("!")));
  ASSERT_TRUE(f->flush_to_disk());
  ASSERT_TRUE(f->close());
  // The explicit length is needed: built from the literal alone, the string would stop at the
  // first zero byte.
  EXPECT_EQ(content_of(dir / "a.bin"), std::string("hello\0\0!", 8));
}

TEST_F(FileTest, ClosedHandlesRefuseEveryCall) {
  // A File that never held a handle must answer just as one that was closed, which the second half
  // checks.
  File none;
  std::uint8_t b[1];
  EXPECT_FALSE(none.is_open());
  EXPECT_EQ(none.read_some(b).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(none.write_all(bytes_of("x")).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(none.info().error(), std::errc::bad_file_descriptor);
  EXPECT_TRUE(none.close());

  auto f = files.create_new(dir / "c", Access::write);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->close());
  EXPECT_FALSE(f->is_open());
  EXPECT_EQ(f->flush_to_disk().error(), std::errc::bad_file_descriptor);
  // Closing twice is a success, so cleanup code need not track whether a close already happened.
  EXPECT_TRUE(f->close());
}

TEST_F(FileTest, CreationRules) {
  put(dir / "old", "content");
  // create_new never takes over a name.
  EXPECT_EQ(files.create_new(dir / "old", Access::write).error(), std::errc::file_exists);
  fs::create_directory(dir / "folder");
  // A folder counts as a taken name here and gives file_exists; is_a_directory is the answer of
  // the modes that would open what exists.
  EXPECT_EQ(files.create_new(dir / "folder", Access::write).error(), std::errc::file_exists);
  EXPECT_EQ(files.create_private(dir / "old").error(), std::errc::file_exists);
  // open_existing needs something there.
  EXPECT_EQ(files.open_for_reading(dir / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(files.open_no_follow(dir / "missing", Access::read).error(), std::errc::no_such_file_or_directory);
  // open_or_create keeps what is there; create_or_truncate empties it.
  {
    // The inner scope ends the handle's life before the content is read back by name.
    auto f = files.open(dir / "old", {.access = Access::write, .creation = Creation::open_or_create});
    ASSERT_TRUE(f);
    // Seven is the length of "content": opening for writing alone must not cut the file.
    EXPECT_EQ(f->info()->size, 7u);
  }
  EXPECT_EQ(content_of(dir / "old"), "content");
  {
    // Nothing is written through this handle, so the empty content checked below comes from the
    // open itself.
    auto f = files.open(dir / "old", {.access = Access::write, .creation = Creation::create_or_truncate});
    ASSERT_TRUE(f);
  }
  EXPECT_EQ(content_of(dir / "old"), "");
  {
    auto f = files.open(dir / "fresh", {.access = Access::write, .creation = Creation::open_or_create});
    ASSERT_TRUE(f);
  }
  EXPECT_TRUE(fs::exists(dir / "fresh"));
  // A folder is never opened as a file.
  EXPECT_EQ(files.open_for_reading(dir / "folder").error(), std::errc::is_a_directory);
  EXPECT_EQ(files.open(dir / "folder", {.access = Access::write, .creation = Creation::create_or_truncate}).error(),
            std::errc::is_a_directory);
}

TEST_F(FileTest, LinksAreFollowedOnlyWhenAsked) {
  put(dir / "target", "t");
  if (!make_link(dir / "target", dir / "link")) GTEST_SKIP() << "no links here";
  EXPECT_TRUE(files.open_for_reading(dir / "link"));
  EXPECT_EQ(files.open_no_follow(dir / "link", Access::read).error(), std::errc::too_many_symbolic_link_levels);
  // The same name gives two answers: the link itself here, and what it points to when the caller
  // asks to follow.
  EXPECT_EQ(files.look_no_follow(dir / "link")->kind, EntryKind::link);
  EXPECT_EQ(files.info(dir / "link", Links::follow)->kind, EntryKind::file);
  // Even a link to nowhere holds its name.
  ASSERT_TRUE(make_link(dir / "nowhere", dir / "dangling"));
  // If creation followed the link, it would make "nowhere" and report success. The next line
  // proves that no such file appeared.
  EXPECT_EQ(files.create_new(dir / "dangling", Access::write).error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // Removing a link removes the link only.
  EXPECT_TRUE(files.remove_file(dir / "link").value());
  EXPECT_EQ(content_of(dir / "target"), "t");
  // Both sides are resolved, since the temporary folder may itself lie below a link and the plain
  // path would then differ.
  EXPECT_EQ(files.canonical_path(dir / "target").value(), fs::canonical(dir / "target"));
}

TEST_F(FileTest, InfoKindSizeTimeAndIdentity) {
  auto f = files.create_new(dir / "a", Access::read_write);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all(bytes_of("12345")));
  // Set after the write, because writing updates the time as well. 1700000000123 ms times
  // 1,000,000 gives the 1700000000123000000 ns expected below, so the odd 123 shows that
  // milliseconds are not rounded to seconds.
  ASSERT_TRUE(f->set_mtime_ms(1700000000123));
  // This snapshot is compared with later lookups, after the time is changed and the file renamed;
  // only its identity must still match then.
  const auto by_handle = f->info();
  ASSERT_TRUE(by_handle);
  EXPECT_EQ(by_handle->kind, EntryKind::file);
  EXPECT_EQ(by_handle->size, 5u);
  EXPECT_EQ(by_handle->mtime_ns, 1700000000123000000);
  const auto by_path = files.info(dir / "a", Links::follow);
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->identity, by_handle->identity);
  EXPECT_EQ(by_path->mtime_ns, by_handle->mtime_ns);
  // Times before 1970 are set as 1970.
  ASSERT_TRUE(f->set_mtime_ms(-5));
  EXPECT_EQ(f->info()->mtime_ns, 0);

  // Same size and same content as "a", so nothing but the identity tells the two files apart.
  put(dir / "b", "12345");
  EXPECT_NE(files.info(dir / "b", Links::follow)->identity, by_handle->identity);
  // A file keeps its identity under a new name, and the handle follows it.
  ASSERT_TRUE(files.rename_replace(dir / "a", dir / "moved"));
  EXPECT_EQ(files.info(dir / "moved", Links::follow)->identity, by_handle->identity);
  EXPECT_EQ(f->info()->identity, by_handle->identity);

  EXPECT_EQ(files.info(dir.path(), Links::no_follow)->kind, EntryKind::folder);
  EXPECT_EQ(files.info(dir / "missing", Links::follow).error(), std::errc::no_such_file_or_directory);
}

// A file held open may be renamed over and removed: nobody waits on
// anybody's handle.
TEST_F(FileTest, RenamingOverAnOpenFileWorks) {
  put(dir / "target", "old");
  put(dir / "new", "new");
  auto reader = files.open_for_reading(dir / "target");
  ASSERT_TRUE(reader);
  const auto renamed = files.rename_replace(dir / "new", dir / "target");
  // Only this one error means the system lacks the feature; another failure falls through to the
  // assertion and fails the test.
  if (!renamed && renamed.error() == std::errc::permission_denied) {
    GTEST_SKIP() << "this system will not rename over a file held open (it lacks the POSIX-style rename)";
  }
  ASSERT_TRUE(renamed) << renamed.error().message();
  // The name now leads to the new file while the open handle stays with the old one.
  EXPECT_EQ(content_of(dir / "target"), "new");
  std::uint8_t b[3];
  ASSERT_TRUE(reader->read_exact(b));
  EXPECT_EQ(std::string(b, b + 3), "old");  // the handle still reads what it opened
}

TEST_F(FileTest, RemovingAnOpenFileWorks) {
  put(dir / "target", "old");
  auto held = files.open_for_reading(dir / "target");
  ASSERT_TRUE(held);
  // True means that something was deleted. Once the name is gone, a second call succeeds with
  // false instead of giving an error.
  EXPECT_TRUE(files.remove_file(dir / "target").value());
  if (fs::exists(dir / "target")) {
    // The handle must close before the name is checked again, since it is what keeps the name
    // alive on such systems.
    held->close();
    EXPECT_FALSE(fs::exists(dir / "target"));  // gone with its last handle at least
    GTEST_SKIP() << "this system keeps a removed file's name until its last handle closes (it lacks the "
                    "POSIX-style delete)";
  }
  EXPECT_FALSE(files.remove_file(dir / "target").value());
  std::uint8_t b[3];
  ASSERT_TRUE(held->read_exact(b));  // the handle still reads what it opened
  EXPECT_EQ(std::string(b, b + 3), "old");
}

TEST_F(FileTest, RenameReplacesFilesButNotFolders) {
  put(dir / "a", "a");
  fs::create_directories(dir / "folder" / "child");
  EXPECT_EQ(files.rename_replace(dir / "a", dir / "folder").error(), std::errc::is_a_directory);
  // A refused rename must leave the source where it was.
  EXPECT_EQ(content_of(dir / "a"), "a");
  EXPECT_EQ(files.rename_replace(dir / "missing", dir / "b").error(), std::errc::no_such_file_or_directory);
}

// A name that is taken stays as it was, whatever holds it (a link to
// nowhere included), and nothing moves; a free name takes the file.
TEST_F(FileTest, RenameWithoutReplacingLeavesEveryTakenNameAlone) {
  put(dir / "a", "a");
  put(dir / "taken", "t");
  fs::create_directories(dir / "folder");
  std::vector<fs::path> taken{dir / "taken", dir / "folder"};
  // Without the right to make links, the test still covers the other two names.
  if (make_link(dir / "nowhere", dir / "dangling")) taken.push_back(dir / "dangling");
  for (const fs::path& to : taken) {
    auto r = files.rename_no_replace(dir / "a", to);
    if (!r && r.error() == std::errc::not_supported) GTEST_SKIP() << "this system moves no file without replacing";
    ASSERT_FALSE(r) << to;
    EXPECT_EQ(r.error(), std::errc::file_exists) << to;
    // Each round moves the same source, so a refused attempt must leave it in place for the next
    // one.
    EXPECT_EQ(content_of(dir / "a"), "a");
  }
  EXPECT_EQ(content_of(dir / "taken"), "t");
  // The file was neither moved into the folder nor, as the next line checks, through the dangling
  // link to its target.
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  ASSERT_TRUE(files.rename_no_replace(dir / "a", dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(content_of(dir / "b"), "a");
}

TEST_F(FileTest, Folders) {
  ASSERT_TRUE(files.create_folder(dir / "one"));
  EXPECT_EQ(files.create_folder(dir / "one").error(), std::errc::file_exists);
  // create_folder makes only the last name, so the missing parent "x" is an error; create_folders
  // makes the parents too.
  EXPECT_EQ(files.create_folder(dir / "x" / "y").error(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE(files.create_folders(dir / "x" / "y" / "z"));
  ASSERT_TRUE(files.create_folders(dir / "x" / "y" / "z"));  // already there: fine
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y" / "z"));
  files.mark_hidden(dir / "one");  // never fails
  EXPECT_TRUE(fs::is_directory(dir / "one"));
}

TEST(NoSpace, DiskFullIsNoSpaceOtherErrorsAreNot) {
  EXPECT_TRUE(is_no_space(std::make_error_code(std::errc::no_space_on_device)));
  EXPECT_FALSE(is_no_space(std::make_error_code(std::errc::io_error)));
  EXPECT_FALSE(is_no_space(std::make_error_code(std::errc::permission_denied)));
  // A default error code has the value 0, meaning no error.
  EXPECT_FALSE(is_no_space({}));
}

}  // namespace
}  // namespace velkrin::platform
