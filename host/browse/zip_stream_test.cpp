// The folder archive: its planning limits, its exact length, the MS-DOS time
// stamps, and the members that change, shrink or leave while it is read.
#include "host/browse/zip_stream.h"

#include <gtest/gtest.h>

// Requests are written with only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <zlib.h>

#include "platform/testing/memory_safe_fs.h"

namespace velkrin::host::browse {
namespace {

namespace fam = families;

// Builds the expected instants from calendar fields with the standard calendar types, so the table
// does not depend on the conversion it tests.
std::int64_t utc_ms(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{mo} / std::chrono::day{d}};
  return duration_cast<milliseconds>((date + hours{h} + minutes{mi} + seconds{s}).time_since_epoch()).count();
}

TEST(DosDateTime, Table) {
  struct Case {
    std::optional<std::int64_t> ms;
    std::uint16_t time, date;
  };
  // The rows sit on both sides of each limit: the last millisecond of 1979 and the first of 1980,
  // the last second of 2107 and the first of 2108. The 2107 row fills the date field to its top:
  // 127 * 512 + 12 * 32 + 31 is 0xFF9F. Its odd second, 59, is stored as 29.
  const Case cases[] = {
      {std::nullopt, 0, 0x0021},
      {utc_ms(1979, 12, 31, 23, 59, 59), 0, 0x0021},
      {315'532'799'999, 0, 0x0021},
      {315'532'800'000, 0, 0x0021},  // 1980-01-01 00:00:00 itself
      {utc_ms(2108, 1, 1, 0, 0, 0), 0, 0x0021},
      {utc_ms(2107, 12, 31, 23, 59, 59), 0xBF7D, 0xFF9F},
      {utc_ms(2024, 2, 29, 13, 7, 59), 13 * 2048 + 7 * 32 + 29, (44 << 9) | (2 << 5) | 29},
      {-1, 0, 0x0021},
  };
  for (const auto& c : cases) {
    const auto [time, date] = dos_datetime(c.ms);
    // The instant is printed on failure to tell the rows apart; the row without a time prints 0.
    EXPECT_EQ(time, c.time) << c.ms.value_or(0);
    EXPECT_EQ(date, c.date) << c.ms.value_or(0);
  }
}

// One share, "rshare", rooted at /s with an empty folder f. Each test fills the folder, plans a
// fetch through plan() and, where the bytes matter, pulls the archive through drain().
class ZipFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs.add_folder("/s");
    fs.add_folder("/s/f");
    roots.push_back({"rshare", "Share", "/s", false});
  }
  std::expected<FetchPlan, fam::BrowseErrorCode> plan(std::vector<std::string> paths, bool zip = true,
                                                      std::string root = "rshare") {
    return plan_fetch(state, roots, {.req_id = 1, .root = root, .paths = std::move(paths), .zip = zip});
  }
  // The whole stream, read in odd-sized pieces, or its error.
  std::expected<Bytes, std::error_code> drain(const ZipPlan& z) {
    // The root is the share's own folder, not the zipped one, because member paths are opened
    // relative to the share.
    ZipStream stream(fs, "/s", z.members);
    Bytes out;
    // 977 does not divide the 65536-byte block or match a header length, so reads end in the
    // middle of records and the position kept between calls is exercised.
    std::uint8_t buf[977];
    for (;;) {
      auto n = stream.read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      out.insert(out.end(), buf, buf + *n);
    }
  }
  platform::testing::MemorySafeFs fs;
  BrowseState state{fs};
  SharedRoots roots;
};

std::uint32_t le32(const Bytes& b, std::size_t at) {
  // Bytes promote to int, so the top one is widened to unsigned first; a value of 0x80 or more
  // would otherwise be shifted into the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST_F(ZipFetch, LengthIsThePlannedSizeAndMembersAreStored) {
  fs.add_file("/s/f/b.txt", {'b', 'b'}, utc_ms(2020, 5, 6, 7, 8, 10));
  fs.add_folder("/s/f/sub");
  // Longer than one 65536-byte block, so the CRC has to be carried across reads. The name has a
  // two-byte UTF-8 letter, which makes lengths in bytes and in characters differ.
  fs.add_file("/s/f/sub/ä.bin", Bytes(70000, 7));
  fs.add_file("/s/f/a.txt", {});
  // The hidden file and the link below must both be missing from the member list.
  fs.add_file("/s/f/.hid", {1});
  fs.set_attributes("/s/f/.hid", true, false);
  fs.add_link("/s/f/link", "/s/f/b.txt");
  auto p = plan({"f"});
  ASSERT_TRUE(p);
  const auto& z = std::get<ZipPlan>(p->plan);
  EXPECT_EQ(z.archive_name, "f.zip");
  std::vector<std::string> paths;
  for (const auto& m : z.members) paths.push_back(m.archive_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b.txt", "sub/ä.bin"}));
  // The end record takes 22 bytes. Each member takes its data, its name twice, and 30 + 46 = 76
  // bytes of fixed header and directory entry. "sub/ä.bin" is 10 bytes long, so the sum is 22 + 86
  // + 88 + 70096 = 70292.
  const std::uint64_t expect = 22 + (0 + 2 * 5 + 76) + (2 + 2 * 5 + 76) + (70000 + 2 * 10 + 76);
  EXPECT_EQ(z.archive_size, expect);
  auto bytes = drain(z);
  ASSERT_TRUE(bytes) << bytes.error().message();
  ASSERT_EQ(bytes->size(), expect);
  // The second member's local header: its CRC and stored sizes.
  const std::size_t second = 30 + 5;
  EXPECT_EQ(le32(*bytes, second), 0x04034b50u);
  // In a local header the CRC is at byte 14 and the stored size at 18. zlib computes the expected
  // value independently of the host's own CRC code.
  EXPECT_EQ(le32(*bytes, second + 14), static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>("bb"), 2)));
  EXPECT_EQ(le32(*bytes, second + 18), 2u);
  // The archive has no comment, so the end record is exactly the last 22 bytes.
  EXPECT_EQ(le32(*bytes, bytes->size() - 22), 0x06054b50u);

  // The empty path means the share itself, and the archive is then named after the share's label,
  // not its folder.
  auto root_zip = plan({""});
  ASSERT_TRUE(root_zip);
  EXPECT_EQ(std::get<ZipPlan>(root_zip->plan).archive_name, "Share.zip");
}

TEST_F(ZipFetch, EmptyFolderIsTheEndRecordAlone) {
  auto p = plan({"f"});
  ASSERT_TRUE(p);
  auto bytes = drain(std::get<ZipPlan>(p->plan));
  ASSERT_TRUE(bytes);
  // Without members the counts, directory size, directory offset and comment length are all zero,
  // so only the signature is set.
  Bytes end_record(22, 0);
  end_record[0] = 0x50, end_record[1] = 0x4b, end_record[2] = 0x05, end_record[3] = 0x06;
  EXPECT_EQ(*bytes, end_record);
}

TEST_F(ZipFetch, MemberAndDepthLimits) {
  for (int i = 0; i < 500; ++i) fs.add_file("/s/f/" + std::to_string(i), {1});
  auto ok = plan({"f"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<ZipPlan>(ok->plan).members.size(), 500u);
  fs.add_folder("/s/f/more");
  fs.add_file("/s/f/more/x", {1});
  EXPECT_EQ(plan({"f"}).error(), fam::BrowseErrorCode::TooLarge);  // the 501st file

  fs.add_folder("/s/wide");
  // These folders hold no files, so the member limit cannot be what refuses them; the count of
  // entries seen does.
  for (int i = 0; i < 502; ++i) fs.add_folder("/s/wide/" + std::to_string(i));
  EXPECT_EQ(plan({"wide"}).error(), fam::BrowseErrorCode::TooLarge);  // more than 501 entries

  std::string deep = "/s/deep";
  fs.add_folder(deep);
  // A file at level n has n slashes in its archive path. Levels 1 to 31 give the 31 members, while
  // levels 32 and 33 are dropped without failing the plan.
  for (int level = 1; level <= 33; ++level) {
    deep += "/d";
    fs.add_folder(deep);
    fs.add_file(deep + "/file", {1});
  }
  auto d = plan({"deep"});
  ASSERT_TRUE(d);
  const auto& members = std::get<ZipPlan>(d->plan).members;
  ASSERT_EQ(members.size(), 31u);  // folders of 31 names are entered; the 32nd level is left out
  std::ptrdiff_t deepest = 0;
  for (const auto& m : members) deepest = std::max(deepest, std::count(m.archive_path.begin(), m.archive_path.end(), '/'));
  EXPECT_EQ(deepest, 31);
}

TEST_F(ZipFetch, RequestRefusals) {
  fs.add_file("/s/f/a", {1});
  // One path over the limit; the hundred at the end of the test are accepted.
  std::vector<std::string> many(101, "f/a");
  struct Case {
    std::vector<std::string> paths;
    bool zip;
    std::string root;
    fam::BrowseErrorCode code;
  };
  // A malformed root id is BadRequest, while a well-formed one that names no share is NotShared.
  // Asking for a folder without zip, or a file with it, gives the two kind errors.
  const Case cases[] = {
      {many, false, "rshare", fam::BrowseErrorCode::BadRequest},
      {{}, false, "rshare", fam::BrowseErrorCode::BadRequest},
      {{"f", "f"}, true, "rshare", fam::BrowseErrorCode::BadRequest},
      {{"f/a"}, false, "r!", fam::BrowseErrorCode::BadRequest},
      {{"f/a"}, false, std::string(65, 'r'), fam::BrowseErrorCode::BadRequest},
      {{"f/a"}, false, "rnope", fam::BrowseErrorCode::NotShared},
      {{"f"}, false, "rshare", fam::BrowseErrorCode::NotAFile},
      {{"f/a"}, true, "rshare", fam::BrowseErrorCode::NotAFolder},
      {{"../etc"}, true, "rshare", fam::BrowseErrorCode::Outside},
  };
  for (const auto& c : cases) {
    auto p = plan(c.paths, c.zip, c.root);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.code) << c.paths.size() << " " << c.root;
  }
  std::vector<std::string> hundred(100, "f/a");
  auto files = plan(hundred, false);
  ASSERT_TRUE(files);
  // Repeated paths are allowed, and the second item gets a numbered name so the two do not
  // collide.
  EXPECT_EQ(std::get<FilesPlan>(files->plan).items[1].name, "a (2)");
}

TEST_F(ZipFetch, MemberChangedAtEqualLengthBetweenPasses) {
  fs.add_file("/s/f/a.txt", {'o', 'l', 'd'});
  auto p = plan({"f"});
  ASSERT_TRUE(p);
  // The CRC pass has read "old"; the data pass would hand out "new".
  fs.on_rewind([this](const std::string& path) { fs.set_content(path, {'n', 'e', 'w'}); });
  auto bytes = drain(std::get<ZipPlan>(p->plan));
  ASSERT_FALSE(bytes);
  // Comparing with the enum directly works through make_error_code and the is_error_code_enum
  // specialization.
  EXPECT_EQ(bytes.error(), ZipError::changed);
  EXPECT_EQ(bytes.error().message(), "a file changed while it was being zipped");
}

TEST_F(ZipFetch, MembersThatShrinkGrowOrLeave) {
  fs.add_file("/s/f/a.txt", {'1', '2', '3'});
  auto p = plan({"f"});
  ASSERT_TRUE(p);
  // A copy of the plan, reused for every case below, so the files change while the planned size
  // stays 3.
  const auto z = std::get<ZipPlan>(p->plan);

  fs.set_content("/s/f/a.txt", {'1'});  // truncated after planning
  EXPECT_EQ(drain(z).error(), ZipError::changed);

  fs.set_content("/s/f/a.txt", {'1', '2', '3'});
  // The cut comes between the passes: the CRC pass reads three bytes, then the data pass gets one
  // and hits the end with two still owed.
  fs.on_rewind([this](const std::string& path) { fs.set_content(path, {'1'}); });
  auto shorter = drain(z);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), ZipError::shorter);
  EXPECT_EQ(shorter.error().message(), "a file got shorter while it was being zipped");

  fs.on_rewind({});
  fs.set_content("/s/f/a.txt", {'1', '2', '3', '4'});  // grew: the planned length fails the first pass
  EXPECT_EQ(drain(z).error(), ZipError::changed);

  platform::testing::MemorySafeFs swapped;
  swapped.add_folder("/s");
  swapped.add_folder("/s/elsewhere");
  // Same name, length and content as the planned file, so the link on the way is the only reason
  // left to refuse it.
  swapped.add_file("/s/elsewhere/a.txt", {'1', '2', '3'});
  swapped.add_link("/s/f", "/s/elsewhere", true);  // the folder became a junction
  ZipStream stream(swapped, "/s", z.members);
  std::uint8_t buf[64];
  auto r = stream.read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ZipError::left_root);
  EXPECT_EQ(r.error().message(), "a file left the shared folder");
}

}  // namespace
}  // namespace velkrin::host::browse
