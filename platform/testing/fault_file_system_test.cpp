/*
 * Checks the failing disk against real files in a temporary folder: a chosen step fails while its
 * neighbours pass, a limited disk takes part of a write, and removal returns room. Results are
 * read back with a plain ifstream, outside the wrapper, so the checks add nothing to the step
 * counts.
 */
#include "platform/testing/fault_file_system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/testing/temp_dir.h"

namespace velkrin::platform::testing {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string content_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string, not as an error.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FaultFileSystem, FailsTheChosenStepOnlyAndPassesTheRestOn) {
  TempDir dir;
  FaultFileSystem disk;
  disk.fail_nth(FileStep::write, 2, std::make_error_code(std::errc::io_error));
  auto f = disk.create_new(dir / "a", Access::write);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->write_all(bytes_of("one ")));
  EXPECT_EQ(f->write_all(bytes_of("two ")).error(), std::errc::io_error);
  EXPECT_TRUE(f->write_all(bytes_of("three")));
  EXPECT_TRUE(f->close());
  // The failed write never reached the inner file, so "two " leaves no gap or part behind.
  EXPECT_EQ(content_of(dir / "a"), "one three");
  // The refused write is counted as well: two passed and one failed.
  EXPECT_EQ(disk.count(FileStep::write), 3);
  EXPECT_EQ(disk.count(FileStep::open), 1);

  disk.set_fault([](FileStep step, const std::filesystem::path& p) -> std::error_code {
    if (step == FileStep::rename && p.filename() == "a") return std::make_error_code(std::errc::permission_denied);
    return {};
  });
  EXPECT_EQ(disk.rename_replace(dir / "a", dir / "b").error(), std::errc::permission_denied);
  EXPECT_TRUE(std::filesystem::exists(dir / "a"));
  // A null function is an empty fault, so the same rename now passes.
  disk.set_fault(nullptr);
  EXPECT_TRUE(disk.rename_replace(dir / "a", dir / "b"));
  EXPECT_EQ(content_of(dir / "b"), "one three");
}

TEST(FaultFileSystem, AFullDiskTakesWhatFitsThenRefuses) {
  TempDir dir;
  FaultFileSystem disk;
  auto f = disk.create_new(dir / "a", Access::write);
  ASSERT_TRUE(f);
  // Set after the open, to show that an open file obeys the new limit. "abcd" leaves 2, "efgh"
  // puts down "ef" and fails, and "i" finds 0 left.
  disk.set_space_left(6);
  EXPECT_TRUE(f->write_all(bytes_of("abcd")));
  EXPECT_EQ(f->write_all(bytes_of("efgh")).error(), std::errc::no_space_on_device);
  EXPECT_EQ(f->write_all(bytes_of("i")).error(), std::errc::no_space_on_device);
  EXPECT_EQ(content_of(dir / "a"), "abcdef");
  disk.set_space_left(std::nullopt);
  // The file position stands after "ef", so the text continues from there.
  EXPECT_TRUE(f->write_all(bytes_of("ghi")));
  EXPECT_EQ(content_of(dir / "a"), "abcdefghi");
}

TEST(FaultFileSystem, ARemovedFileGivesItsRoomBack) {
  TempDir dir;
  FaultFileSystem disk;
  auto f = disk.create_new(dir / "a", Access::write);
  ASSERT_TRUE(f);
  disk.set_space_left(6);
  EXPECT_EQ(f->write_all(bytes_of("abcdefgh")).error(), std::errc::no_space_on_device);
  EXPECT_EQ(disk.free_space(dir.path()), std::optional<std::uint64_t>(0));
  EXPECT_TRUE(f->close());
  EXPECT_EQ(disk.remove_file(dir / "a"), true);
  // Only 6 of the 8 bytes fitted, so the file's size, and the room returned, is 6.
  EXPECT_EQ(disk.free_space(dir.path()), std::optional<std::uint64_t>(6));
  // Nothing is left to remove, which must not count as a second refund.
  EXPECT_EQ(disk.remove_file(dir / "a"), false);
  EXPECT_EQ(disk.free_space(dir.path()), std::optional<std::uint64_t>(6));
}

}  // namespace
}  // namespace velkrin::platform::testing
