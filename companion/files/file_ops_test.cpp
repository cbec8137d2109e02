/*
 * Exercises the file operations on real files in temporary folders, and the tick conversion on
 * plain numbers. The write tests look at the target after both success and failure, since the old
 * content must survive a failed write. The entry tests compare a file with a link to it.
 */
#include "companion/files/file_ops.h"

#include <gtest/gtest.h>

#include "companion/testing/temp_dir.h"
#include "platform/testing/links.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(FiletimeToUnixMs, Conversions) {
  constexpr std::uint64_t epoch = 116444736000000000ULL;
  // Splits a 64-bit tick count into the low and high halves the function takes.
  auto conv = [](std::uint64_t ft) {
    return filetime_to_unix_ms(static_cast<std::uint32_t>(ft), static_cast<std::uint32_t>(ft >> 32));
  };
  EXPECT_EQ(conv(epoch), 0);
  EXPECT_EQ(conv(epoch + 10'000'000), 1000);
  // 1234.5678 ms is cut to 1234, not rounded.
  EXPECT_EQ(conv(epoch + 12'345'678), 1234);
  EXPECT_EQ(conv(epoch - 1), 0);
  EXPECT_EQ(conv(0), 0);
  // 2024-01-01T00:00:00Z
  EXPECT_EQ(conv(133485408000000000ULL), 1704067200000);
  // The largest input checks that converting seconds and remainder apart equals one division by
  // 10'000 and still fits the signed result.
  EXPECT_EQ(conv(~0ULL), static_cast<std::int64_t>((~0ULL - epoch) / 10'000));
}

TEST(WriteAtomic, CreatesMissingFoldersAndReplacesWhole) {
  TempDir dir;
  const auto target = dir / "sync" / "deep" / "replica.json";
  ASSERT_TRUE(write_atomic(target, as_bytes("first")));
  ASSERT_TRUE(write_atomic(target, as_bytes("second")));
  EXPECT_EQ(read_text(target), "second");
  // The temporary sibling must be gone once it has been renamed onto the target.
  EXPECT_FALSE(std::filesystem::exists(dir / "sync" / "deep" / "replica.tmp"));
}

TEST(WriteAtomic, FailureKeepsThePreviousFile) {
  TempDir dir;
  const auto target = dir / "replica.json";
  write_text(target, "old");
  std::filesystem::create_directory(dir / "replica.tmp");  // the sibling cannot be opened
  EXPECT_FALSE(write_atomic(target, as_bytes("new")));
  EXPECT_EQ(read_text(target), "old");
  write_text(dir / "blocker", "");
  // The parent is a regular file, so creating the folder fails before any bytes are written.
  EXPECT_FALSE(write_atomic(dir / "blocker" / "x.json", as_bytes("y")));
}

TEST(EntryInfo, ReadsWithoutFollowingLinks) {
  TempDir dir;
  write_text(dir / "f.txt", "12345");
  VELKRIN_SYMLINK_OR_SKIP(dir / "f.txt", dir / "l.txt");
  const auto f = read_entry_info(dir / "f.txt");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_regular);
  EXPECT_EQ(f->size, 5u);
  // The bound is in milliseconds: a time left in seconds would be about a thousand times smaller
  // and fail.
  EXPECT_GT(f->mtime_ms, 1'600'000'000'000);
  const auto l = read_entry_info(dir / "l.txt");
  ASSERT_TRUE(l);
  EXPECT_TRUE(is_link_entry(dir / "l.txt", *l));
  EXPECT_FALSE(is_link_entry(dir / "f.txt", *f));
  EXPECT_FALSE(read_entry_info(dir / "missing"));
  EXPECT_TRUE(can_open_for_read(dir / "f.txt"));
  EXPECT_FALSE(can_open_for_read(dir / "missing"));

  ASSERT_TRUE(ensure_sent_folder(dir / "watch"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "watch" / "Sent"));
}

}  // namespace
}  // namespace velkrin::companion
