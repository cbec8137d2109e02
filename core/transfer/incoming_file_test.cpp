#include "core/transfer/incoming_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <functional>
#include <utility>

#include "core/crypto/random.h"
#include "core/transfer/sidecar.h"
#include "platform/testing/fault_file_system.h"
#include "platform/testing/links.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::transfer {
namespace {

using platform::testing::FileStep;

class IncomingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inbox_ = dir_ / "inbox";
  }

  // A file with all its bytes written and its single chunk verified.
  std::unique_ptr<IncomingFile> written(const Bytes& content, bool resumable) {
    auto f = std::make_unique<IncomingFile>();
    f->meta.file_id[0] = 1;
    f->meta.name = "report.pdf";
    f->meta.size = content.size();
    f->inbox = inbox_;
    f->files = &disk_;
    const fs::path folder = partial_folder(inbox_, "PHONE");
    f->partial_path = resumable ? resumable_partial_path(folder, f->meta.file_id) : fresh_partial_path(folder, f->meta.file_id);
    if (resumable) {
      f->resumable = true;
      f->sidecar_path = sidecar_path(folder, f->meta.file_id);
    }
    EXPECT_TRUE(write_data(*f, content));
    f->chunk_hashes.push_back(f->chunk_hasher.finish());
    if (resumable) {
      EXPECT_TRUE(write_sidecar(files_, f->sidecar_path, sidecar_for(f->meta, f->chunk_hashes)));
    }
    return f;
  }

  static Bytes file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
  }

  platform::testing::TempDir temp_{"velkrin-incoming"};
  const fs::path dir_ = temp_.path();
  // Passes every step on until a test sets a fault.
  platform::testing::FaultFileSystem disk_;
  platform::FileSystem& files_ = disk_;
  fs::path inbox_;
};

TEST_F(IncomingFileTest, FullDiskKeepsAResumableFileAndDropsASmallOne) {
  const Bytes content = crypto::random_bytes(3000);
  for (bool resumable : {true, false}) {
    SCOPED_TRACE(resumable);
    auto f = written(content, resumable);
    disk_.fail_nth(FileStep::flush, 1, std::make_error_code(std::errc::no_space_on_device));
    auto r = finish_received_file(*f, content.size(), crypto::blake3(content));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().numeric_code(), 307);
    EXPECT_EQ(r.error().reason(), "no_space");
    const fs::path part = f->partial_path, side = f->sidecar_path;
    f.reset();
    EXPECT_EQ(fs::exists(part), resumable);
    if (resumable) {
      EXPECT_TRUE(fs::exists(side));
    }
    EXPECT_FALSE(fs::exists(inbox_ / "report.pdf"));
    fs::remove(part);
    if (resumable) fs::remove(side);
  }
}

TEST_F(IncomingFileTest, WriteFailureIsAnIoFailureWithItsReason) {
  auto f = written(Bytes(10, 1), false);
  disk_.set_fault([](FileStep, const fs::path&) { return std::make_error_code(std::errc::no_space_on_device); });
  auto w = write_data(*f, Bytes(5, 2));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().reason(), "no_space");
  EXPECT_TRUE(w.error().detail().starts_with("write: "));
  EXPECT_EQ(f->received, 10u);
}

TEST_F(IncomingFileTest, FailedRenameLeavesNoEmptyFinalFile) {
  const Bytes content = crypto::random_bytes(100);
  auto f = written(content, true);
  disk_.fail_nth(FileStep::rename, 1, std::make_error_code(std::errc::io_error));
  auto r = finish_received_file(*f, content.size(), crypto::blake3(content));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().numeric_code(), 307);
  EXPECT_FALSE(fs::exists(inbox_ / "report.pdf"));
  EXPECT_TRUE(fs::exists(f->partial_path));  // resumable: kept for a later offer
  EXPECT_TRUE(fs::exists(f->sidecar_path));
}

// The file goes to the first free variant of its name, and a file already
// there stays as it was: moved in one step where the system can, and where
// it cannot, through an empty file that reserves the name first.
TEST_F(IncomingFileTest, AVerifiedFileTakesTheFirstFreeNameAndLeavesTakenOnesAlone) {
  const Bytes content = crypto::random_bytes(100);
  for (bool one_step : {true, false}) {
    SCOPED_TRACE(one_step ? "moved in one step" : "name reserved first");
    fs::remove_all(dir_);
    fs::create_directories(inbox_);
    std::ofstream(inbox_ / "report.pdf") << "old";
    auto f = written(content, false);
    bool refused = false;
    if (!one_step) {
      // The first move asked for is the one that never replaces: refused.
      disk_.set_fault([&](FileStep step, const fs::path&) {
        if (step != FileStep::rename || std::exchange(refused, true)) return std::error_code{};
        return std::make_error_code(std::errc::not_supported);
      });
    }
    auto r = finish_received_file(*f, content.size(), crypto::blake3(content));
    disk_.set_fault(nullptr);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, inbox_ / "report (1).pdf");
    EXPECT_EQ(file_bytes(*r), content);
    EXPECT_EQ(file_bytes(inbox_ / "report.pdf"), Bytes({'o', 'l', 'd'}));
    EXPECT_FALSE(fs::exists(f->partial_path));
    EXPECT_EQ(refused, !one_step);
  }
}

// A write the system put off can fail only when the file is closed: the file
// is then not finished, and a resumable one stays for a later offer.
TEST_F(IncomingFileTest, AFailedCloseFinishesNothing) {
  const Bytes content = crypto::random_bytes(100);
  for (bool resumable : {true, false}) {
    SCOPED_TRACE(resumable);
    auto f = written(content, resumable);
    disk_.set_fault([](FileStep step, const fs::path& path) {
      return step == FileStep::close && path.extension() == ".part" ? std::make_error_code(std::errc::io_error)
                                                                    : std::error_code{};
    });
    auto r = finish_received_file(*f, content.size(), crypto::blake3(content));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().numeric_code(), 307);
    EXPECT_EQ(r.error().reason(), "io_error");
    disk_.set_fault(nullptr);
    const fs::path part = f->partial_path;
    f.reset();
    EXPECT_FALSE(fs::exists(inbox_ / "report.pdf"));
    EXPECT_EQ(fs::exists(part), resumable);
    fs::remove_all(inbox_);
  }
}

// Takes every name claim_inbox_name would try for name in folder.
void fill_every_name(const fs::path& folder, std::string_view stem, std::string_view ext) {
  fs::create_directories(folder);
  for (int n = 0; n < 10000; ++n) {
    std::ofstream(folder / (n == 0 ? fmt::format("{}{}", stem, ext) : fmt::format("{} ({}){}", stem, n, ext)));
  }
}

struct NoNameCase {
  const char* what;
  const char* name;
  std::function<void(const fs::path& inbox, const fs::path& outside)> arrange;
  const char* reason;                    // of the refused final name
  std::optional<std::string> stored_as;  // the fallback under the inbox; none: kept as partial
};

TEST_F(IncomingFileTest, AVerifiedFileWithoutItsFinalNameIsNeverThrownAway) {
  const auto link_sub = [](const fs::path& inbox, const fs::path& outside) {
    fs::create_directories(inbox);
    ASSERT_TRUE(platform::testing::make_symlink(outside, inbox / "sub"));
  };
  const NoNameCase cases[] = {
      {"a link on the way", "sub/report.pdf", link_sub, "symlink_in_path", "report.pdf"},
      {"a file on the way", "sub/report.pdf",
       [](const fs::path& inbox, const fs::path&) {
         fs::create_directories(inbox);
         std::ofstream(inbox / "sub") << "x";
       },
       "not_a_directory", "report.pdf"},
      {"every name taken in its folder", "sub/report.pdf",
       [](const fs::path& inbox, const fs::path&) { fill_every_name(inbox / "sub", "report", ".pdf"); },
       "no_free_name", "report.pdf"},
      {"every name taken at the top", "report.pdf",
       [](const fs::path& inbox, const fs::path&) { fill_every_name(inbox, "report", ".pdf"); }, "no_free_name",
       std::nullopt},
      {"a link on the way, every name taken at the top", "sub/report.pdf",
       [&](const fs::path& inbox, const fs::path& outside) {
         fill_every_name(inbox, "report", ".pdf");
         link_sub(inbox, outside);
       },
       "symlink_in_path", std::nullopt},
  };
  const Bytes content = crypto::random_bytes(3000);
  // Where no link is to be had, the cases that need one are left out.
  fs::create_directories(dir_ / "probe");
  const auto links = platform::testing::make_symlink(dir_ / "probe", dir_ / "probe-link");
  for (const NoNameCase& c : cases) {
    if (!links && std::string_view(c.what).starts_with("a link")) continue;
    for (bool resumable : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, resumable ? "resumable" : "small"));
      fs::remove_all(dir_);
      fs::create_directories(dir_ / "outside");
      auto f = written(content, resumable);
      f->meta.name = c.name;
      c.arrange(inbox_, dir_ / "outside");
      auto r = finish_received_file(*f, content.size(), crypto::blake3(content));
      const fs::path part = f->partial_path, side = f->sidecar_path;
      f.reset();  // as the finishing thread does
      EXPECT_TRUE(fs::is_empty(dir_ / "outside"));  // nothing went through the link
      if (c.stored_as) {
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(*r, inbox_ / *c.stored_as);
        EXPECT_EQ(file_bytes(*r), content);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(side));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().numeric_code(), 307);
        EXPECT_EQ(r.error().reason(), c.reason);
        EXPECT_EQ(file_bytes(part), content);  // kept for a later claim
        EXPECT_EQ(fs::exists(side), resumable);
      }
    }
  }
  if (!links) {
    GTEST_SKIP() << "the cases with a link were left out: " << platform::testing::no_symlink_reason(links.error());
  }
}

TEST_F(IncomingFileTest, ShortFileOrWrongSizeFailsWith309AndRemovesEverything) {
  const Bytes content = crypto::random_bytes(100);
  auto f = written(content, true);
  auto r = finish_received_file(*f, content.size() + 1, crypto::blake3(content));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().numeric_code(), 309);
  EXPECT_EQ(r.error().message(), "file end before all data");
  EXPECT_FALSE(r.error().reason());
  EXPECT_FALSE(fs::exists(f->partial_path));
  EXPECT_FALSE(fs::exists(f->sidecar_path));
}

}  // namespace
}  // namespace velkrin::transfer

namespace velkrin::transfer {
namespace {

// Partial files kept for resumes are bounded by age and by their total size,
// the oldest going first; a partial file and its record go together, and
// files in use stay whatever their age.
TEST(PrunePartialFiles, TooOldOrBeyondTheTotalOldestFirst) {
  platform::testing::TempDir temp{"velkrin-prune"};
  const fs::path inbox = temp.path() / "inbox";
  using namespace std::chrono_literals;
  struct Entry {
    const char* device;
    const char* name;
    std::size_t bytes;
    std::chrono::hours age;
  } entries[] = {
      {"PHONEA", "aa.part", 100, 24h * 8}, {"PHONEA", "aa.json", 10, 24h * 8},  // older than a week
      {"PHONEA", "bb.part", 300, 24h}, {"PHONEA", "bb.json", 10, 24h},        // the oldest left
      {"PHONEA", "cc.tmp", 5, 24h * 30},                                        // a record's leftover
      {"PHONEB", "dd-0011223344556677.part", 200, 2h},
      {"PHONEB", "ee.part", 400, 24h * 3}, {"PHONEB", "ee.json", 10, 24h * 9},  // in use
  };
  const auto now = fs::file_time_type::clock::now();
  for (const auto& e : entries) {
    const fs::path p = partial_folder(inbox, e.device) / e.name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(e.bytes, 'x');
    fs::last_write_time(p, now - e.age);
  }
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path in_use = partial_folder(inbox, "PHONEB") / "ee.part";
  auto remaining = [&] {
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(inbox / kPartialFolder)) {
      if (e.is_regular_file()) left.insert(e.path().filename().string());
    }
    return left;
  };
  // 1035 bytes in all; ee's 410 stay, in use. Within 700: aa and cc go for
  // their age, then bb (the oldest left) while the total is above it.
  const PartialClaim claim(in_use);
  auto pruned = prune_partial_files(platform::real_file_system(), inbox, {.max_total = 700}, now_ns);
  EXPECT_EQ(pruned.files, 5u);
  EXPECT_EQ(pruned.bytes, 425u);
  EXPECT_EQ(remaining(), (std::set<std::string>{"dd-0011223344556677.part", "ee.part", "ee.json"}));
  // One phone's folder alone, with nothing allowed beyond what is in use.
  pruned = prune_partial_files(platform::real_file_system(), inbox, {.max_total = 0}, now_ns, "PHONEB");
  EXPECT_EQ(pruned.files, 1u);
  EXPECT_EQ(remaining(), (std::set<std::string>{"ee.part", "ee.json"}));
  // Within both bounds nothing goes; without a partial folder nothing fails.
  EXPECT_EQ(prune_partial_files(platform::real_file_system(), inbox, {}, now_ns).files, 0u);
  EXPECT_EQ(prune_partial_files(platform::real_file_system(), temp.path() / "none", {}, now_ns).files, 0u);
}

// A disk short of room: partial files give way until it has min_free, the
// one named first before the oldest, those in use never.
TEST(PrunePartialFiles, ShortOfRoomTheNamedOneFirstThenTheOldest) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> space_left;  // nullopt: the real disk's room
    const char* first;                        // partial file named first, or none
    std::set<std::string> left;
  };
  const Case cases[] = {
      // ff (150) first, then aa (110) and bb (200): 460 free.
      {"the failed one first", 0, "ff-0123456789abcdef.part", {"cc.part", "gg.part"}},
      // aa (110), bb (200), cc (300): 610 free.
      {"oldest first", 0, nullptr, {"ff-0123456789abcdef.part", "gg.part"}},
      {"room enough", 450, "ff-0123456789abcdef.part", {"aa.part", "aa.json", "bb.part", "cc.part", "ff-0123456789abcdef.part", "gg.part"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::testing::TempDir temp{"velkrin-room"};
    const fs::path inbox = temp.path() / "inbox";
    const fs::path folder = partial_folder(inbox, "PHONEA");
    const struct {
      const char* name;
      std::size_t bytes;
      std::chrono::hours age;
    } entries[] = {
        {"gg.part", 500, 24h * 6},  // the oldest, in use
        {"aa.part", 100, 24h * 3}, {"aa.json", 10, 24h * 3}, {"bb.part", 200, 24h * 2},
        {"cc.part", 300, 24h},     {"ff-0123456789abcdef.part", 150, 0h},
    };
    fs::create_directories(folder);
    const auto now = fs::file_time_type::clock::now();
    for (const auto& e : entries) {
      std::ofstream(folder / e.name, std::ios::binary) << std::string(e.bytes, 'x');
      fs::last_write_time(folder / e.name, now - e.age);
    }
    const PartialClaim claim(folder / "gg.part");
    platform::testing::FaultFileSystem disk;
    disk.set_space_left(c.space_left);
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const fs::path first = c.first ? folder / c.first : fs::path();
    const auto pruned = prune_partial_files(disk, inbox, {.min_free = 450}, now_ns, "PHONEA", first);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(pruned.free_before, c.space_left);
  }
}

}  // namespace
}  // namespace velkrin::transfer
