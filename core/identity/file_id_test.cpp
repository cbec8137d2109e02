/*
 * Checks that a file's id depends on its resolved path, its size and its modification time in
 * milliseconds, and on nothing else the tests vary. The fixture writes small files in a temporary
 * folder and sets their times exactly, then compares file_id_for with one of two references: the
 * b3sum tool run over the same bytes, or file_id_from_parts given the expected parts. The
 * remaining tests cover aliases through symbolic links, times before 1970, names and folders that
 * are not well-formed UTF-8, and the conversion of clock values to Unix milliseconds.
 */
#include "core/identity/file_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <type_traits>

#include "core/identity/clock.h"
#include "core/pairing/labels.h"
#include "core/testing/test_util.h"
#include "core/testing/utf8_cases.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/testing/links.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::identity {
namespace {

namespace stdfs = std::filesystem;

// Names in any bytes can be made only where names are bytes (Linux); Windows
// names are UTF-16 and cannot hold the ill-formed forms these tests need.
constexpr bool kNamesAreBytes = std::is_same_v<stdfs::path::value_type, char>;

class FileIdTest : public ::testing::Test {
 protected:
  stdfs::path write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Takes the time as seconds and nanoseconds since 1970. It returns void because the ASSERT
  // macros can only be used in such functions; b3sum_id returns a string and therefore uses
  // EXPECT.
  static void set_mtime(const stdfs::path& p, std::int64_t sec, long nsec) {
    const std::chrono::sys_time<std::chrono::nanoseconds> t{std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)};
    const auto wanted = std::chrono::file_clock::from_sys(t);
    std::error_code ec;
    stdfs::last_write_time(p, wanted, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Reading the time back shows whether the fraction survived. With nsec 0 there is no fraction
    // to lose, so the check is skipped.
    if (nsec == 0 || stdfs::last_write_time(p) == wanted) return;
    // The standard library of the Windows build sets whole seconds only: the
    // file facility sets milliseconds.
    auto file = platform::real_file_system().open(p, {.access = platform::Access::write});
    ASSERT_TRUE(file);
    // For 1700000000 s and 123456789 ns this gives 1700000000123 ms; the division drops the rest
    // below a millisecond.
    ASSERT_TRUE(file->set_mtime_ms(sec * 1000 + nsec / 1000000));
  }

  // BLAKE3 derive-key by b3sum over the bytes the id is defined on.
  std::string b3sum_id(const std::string& path_text, std::uint64_t size, std::uint64_t mtime) {
    std::string input = path_text;
    // Size and time follow the path as eight bytes each, highest byte first: a size of 10 becomes
    // seven zero bytes and then 0x0A. Another byte order would give another hash.
    for (int i = 7; i >= 0; --i) input.push_back(static_cast<char>(size >> (8 * i)));
    for (int i = 7; i >= 0; --i) input.push_back(static_cast<char>(mtime >> (8 * i)));
    auto in = dir_ / "b3sum-input";
    std::ofstream(in, std::ios::binary) << input;
    auto out = velkrin::testing::run_capture("b3sum --no-names --length 16 --derive-key '" +
                                             std::string(pairing::kFileIdLabel) + "' '" + in.string() + "'");
    EXPECT_TRUE(out.has_value());
    // Sixteen bytes of output are 32 hex digits; the cut removes the line break the tool prints
    // after them.
    return out ? out->substr(0, 32) : "";
  }

  // Must stay declared before dir_, whose initializer calls temp_.path(); members are initialized
  // in declaration order.
  platform::testing::TempDir temp_{"velkrin-file-id"};
  stdfs::path dir_ = temp_.path();
};

TEST_F(FileIdTest, MatchesB3sumOverCanonicalPathSizeAndTime) {
  VELKRIN_SKIP_WITHOUT_TOOL("b3sum");
  auto p = write("report.pdf", "0123456789");
  set_mtime(p, 1700000000, 123456789);
  auto meta = file_id_for(p);
  ASSERT_TRUE(meta.has_value()) << meta.error().display();
  EXPECT_EQ(meta->name, "report.pdf");
  EXPECT_EQ(meta->size, 10u);
  EXPECT_EQ(meta->mtime_ms, std::optional<std::uint64_t>(1700000000123u));
  EXPECT_EQ(meta->chunk_size, 4194304u);
  EXPECT_EQ(velkrin::testing::hex(meta->file_id), b3sum_id(stdfs::canonical(p).string(), 10, 1700000000123u));
}

// The path hashed is the one the system reports for the opened file, as a
// phone deriving the same id takes it: on Windows its "\\?\" form.
TEST_F(FileIdTest, DerivedFromTheSystemsFinalNameOfTheFile) {
  // The name holds a non-ASCII letter and a space, so the test also covers the conversion between
  // UTF-8 and the platform's own path text.
  const auto name = platform::path_from_utf8("photo-\u03C0 1.bin");
  const auto p = dir_ / name;
  std::ofstream(p, std::ios::binary) << "0123456789";
  set_mtime(p, 1700000000, 0);
  const auto final_name = platform::real_file_system().final_path_name(dir_ / "." / name);
  const auto canonical = platform::real_file_system().canonical_path(p);
  ASSERT_TRUE(final_name && canonical);
  const std::string final_text = platform::path_utf8(*final_name);
  const std::string canonical_text = platform::path_utf8(*canonical);
  EXPECT_TRUE(final_text == canonical_text || final_text == "\\\\?\\" + canonical_text) << final_text;
  // The extra "." spells the path differently from p, yet the id has to match the one made from
  // the resolved name.
  auto meta = file_id_for(dir_ / "." / name);
  ASSERT_TRUE(meta.has_value()) << meta.error().display();
  EXPECT_EQ(meta->file_id, file_id_from_parts(final_text, 10, 1700000000000u));
}

TEST_F(FileIdTest, StableUntilSizeOrTimeChanges) {
  auto p = write("a.txt", "hello");
  set_mtime(p, 1600000000, 0);
  const auto first = file_id_for(p);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(file_id_for(p)->file_id, first->file_id);

  // The content is untouched, so the size stays 5 and only the time can change the id.
  set_mtime(p, 1600000000, 1000000);  // one millisecond later
  const auto touched = file_id_for(p);
  EXPECT_NE(touched->file_id, first->file_id);

  write("a.txt", "hello!");
  // Rewriting the file moved its time. Putting the old time back leaves the size, now 6 instead of
  // 5, as the only difference from the first id.
  set_mtime(p, 1600000000, 0);
  EXPECT_NE(file_id_for(p)->file_id, first->file_id);
}

TEST_F(FileIdTest, OtherPathsToTheSameFileShareItsIdButKeepTheirOwnName) {
  auto p = write("real.bin", "xyz");
  VELKRIN_SYMLINK_OR_SKIP(dir_, dir_ / "alias");
  VELKRIN_SYMLINK_OR_SKIP(p, dir_ / "link.bin");
  const auto direct = file_id_for(p);
  const auto through_dir = file_id_for(dir_ / "alias" / "real.bin");
  const auto through_link = file_id_for(dir_ / "link.bin");
  ASSERT_TRUE(direct && through_dir && through_link);
  EXPECT_EQ(through_dir->file_id, direct->file_id);
  EXPECT_EQ(through_link->file_id, direct->file_id);
  // The id comes from the resolved target, but the name reported is the one the caller asked for.
  EXPECT_EQ(through_link->name, "link.bin");
}

TEST_F(FileIdTest, TimeBefore1970HasNoMtimeAndHashesLikeZero) {
  auto p = write("old.txt", "abc");
  // One day before the epoch. An unsigned millisecond count cannot hold it, so the test expects no
  // time at all rather than a wrapped number.
  set_mtime(p, -86400, 0);
  const auto old = file_id_for(p);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->mtime_ms, std::nullopt);
  set_mtime(p, 0, 0);
  const auto epoch = file_id_for(p);
  EXPECT_EQ(epoch->mtime_ms, std::optional<std::uint64_t>(0));
  // Path and size are the same in both calls, so equal ids show that an absent time is hashed as
  // 0.
  EXPECT_EQ(epoch->file_id, old->file_id);
}

TEST_F(FileIdTest, Errors) {
  const auto missing = file_id_for(dir_ / "nope.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_io());

  if (kNamesAreBytes) {
    // The bytes 0xFF and 0xFE never occur in UTF-8, so this name cannot be given as text.
    auto bad = write(std::string("bad\xff\xfe.txt"), "x");
    const auto bad_name = file_id_for(bad);
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(bad_name.error(), wire::error_new(101, "file name"));
  }

  // A root path has no last component, hence no file name, and gets the same error as an
  // unreadable name.
  const auto root = file_id_for(dir_.root_path());
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error(), wire::error_new(101, "file name"));
}

// A folder whose name is not UTF-8 is not the file's own name: the id is
// made over the path with U+FFFD in its place.
TEST_F(FileIdTest, PathThatIsNotUtf8IsHashedLossily) {
  if (!kNamesAreBytes) GTEST_SKIP() << "names here are UTF-16";
  stdfs::create_directory(dir_ / std::string("d\xe9r"));
  auto p = write(std::string("d\xe9r/f.txt"), "1");
  set_mtime(p, 1000, 0);
  const auto meta = file_id_for(p);
  ASSERT_TRUE(meta.has_value());
  // 0xE9 announces a three-byte sequence, but "r" does not continue it. That single byte becomes
  // U+FFFD, written EF BF BD, and the "r" stays.
  const auto canon = stdfs::canonical(dir_).string() + "/d\xef\xbf\xbdr/f.txt";
  EXPECT_EQ(velkrin::testing::hex(meta->file_id), b3sum_id(canon, 1, 1000000));
}

// Every ill-formed form: a file name must be well-formed, a folder name is
// read with one U+FFFD per maximal ill-formed subpart.
TEST_F(FileIdTest, Utf8TableForNamesAndFolders) {
  if (!kNamesAreBytes) GTEST_SKIP() << "names here are UTF-16";
  const auto canon_dir = stdfs::canonical(dir_).string();
  int n = 0;
  for (const auto& c : velkrin::testing::kUtf8Cases) {
    SCOPED_TRACE(velkrin::testing::hex(as_bytes(c.input)));
    // The counter keeps the folders apart even where two inputs have the same lossy form. It is
    // already advanced here, which is why the expected name below uses n - 1.
    const std::string folder = "d" + std::to_string(n++) + std::string(c.input);
    stdfs::create_directory(dir_ / folder);
    const auto file = write(folder + "/f" + std::string(c.input), "12");
    set_mtime(file, 1000, 0);
    const auto named = file_id_for(file);
    ASSERT_EQ(named.has_value(), c.valid);

    // The second file has a plain name in the same folder, so it must get an id even when the
    // folder's own name is ill-formed.
    const auto plain = write(folder + "/g", "12");
    set_mtime(plain, 1000, 0);
    const auto meta = file_id_for(plain);
    ASSERT_TRUE(meta.has_value());
    const std::string lossy_folder = "d" + std::to_string(n - 1) + std::string(c.lossy);
    EXPECT_EQ(meta->file_id, file_id_from_parts(canon_dir + "/" + lossy_folder + "/g", 2, 1000000));
  }
}

TEST(UnixMs, NeverNegative) {
  using namespace std::chrono;
  // A time before 1970 is clamped to 0, and 1999 microseconds are cut to 1 millisecond, not
  // rounded to 2.
  EXPECT_EQ(unix_ms_from(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(unix_ms_from(system_clock::time_point(microseconds(1999))), 1u);
  const auto now = unix_now_ms();
  EXPECT_GT(now, 1600000000000u);
}

}  // namespace
}  // namespace velkrin::identity
