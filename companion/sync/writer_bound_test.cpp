#include "companion/sync/writer_bound.h"

#include <gtest/gtest.h>

namespace velkrin::companion::sync {
namespace {

Op note(std::string d, std::uint64_t n, std::string r, std::string text = "t") {
  Op op;
  op.d = std::move(d);
  op.n = n;
  op.w = 1000 + n;
  op.r = std::move(r);
  op.f.emplace("title", std::move(text));
  return op;
}

std::size_t live_records(const Stream& s) { return s.records.size(); }

// Three notes per device: the fourth new note of a device is taken as a
// void operation, so the device's next operations still apply in order;
// edits of its notes, other devices and the exempt one go on.
TEST(WriterBound, ANewRecordPastTheCountIsVoidAndTheDeviceGoesOn) {
  WriterBound bound({.records = 3, .bytes = 1 << 20}, "pc");
  Stream s;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(apply_op(s, note("a", n, "a" + std::to_string(n)), &bound), ApplyOutcome::applied);
  }
  EXPECT_EQ(apply_op(s, note("a", 4, "a4"), &bound), ApplyOutcome::applied);
  EXPECT_EQ(s.logs["a"].size(), 4u) << "the refused one keeps its number";
  EXPECT_TRUE(s.logs["a"][3].is_void());
  EXPECT_FALSE(s.records.contains("a4"));
  // Its later operations: an edit of a note it holds applies, a new note
  // does not.
  EXPECT_EQ(apply_op(s, note("a", 5, "a1", "edited"), &bound), ApplyOutcome::applied);
  EXPECT_EQ(s.records["a1"]->fields.at("title").v, FieldValue(std::string("edited")));
  EXPECT_EQ(apply_op(s, note("a", 6, "a4", "again"), &bound), ApplyOutcome::applied);
  EXPECT_FALSE(s.records.contains("a4"));
  EXPECT_EQ(s.logs["a"].size(), 6u);

  EXPECT_EQ(apply_op(s, note("b", 1, "b1"), &bound), ApplyOutcome::applied);
  for (std::uint64_t n = 1; n <= 5; ++n) {
    ASSERT_EQ(apply_op(s, note("pc", n, "pc" + std::to_string(n)), &bound), ApplyOutcome::applied);
  }
  EXPECT_EQ(live_records(s), 3u + 1u + 5u);

  const auto told = bound.take_refusals();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].device, "a");
  EXPECT_EQ(told[0].records, 3u);
  EXPECT_TRUE(bound.take_refusals().empty()) << "each device is told once";
}

TEST(WriterBound, AnOperationPastTheBytesIsVoidWhateverItsRecord) {
  const std::size_t one = op_size_estimate(note("a", 1, "r", std::string(1000, 'x')));
  WriterBound bound({.records = 100, .bytes = 2 * one}, "pc");
  Stream s;
  EXPECT_EQ(apply_op(s, note("a", 1, "r", std::string(1000, 'x')), &bound), ApplyOutcome::applied);
  EXPECT_EQ(apply_op(s, note("a", 2, "r", std::string(1000, 'y')), &bound), ApplyOutcome::applied);
  EXPECT_EQ(apply_op(s, note("a", 3, "r", std::string(1000, 'z')), &bound), ApplyOutcome::applied);
  EXPECT_TRUE(s.logs["a"][2].is_void());
  EXPECT_EQ(s.records["r"]->fields.at("title").v, FieldValue(std::string(1000, 'y')));
  // One operation larger than the whole bound, on a device of its own.
  EXPECT_EQ(apply_op(s, note("b", 1, "q", std::string(3000, 'x')), &bound), ApplyOutcome::applied);
  EXPECT_TRUE(s.logs["b"][0].is_void());
  EXPECT_EQ(bound.take_refusals().size(), 2u);
}

// Early operations wait and are held to the bound when they are merged; the
// tallies of a log that was there before the bound come from the log, and
// again after a reset (operations made void there no longer count).
TEST(WriterBound, WaitingOperationsAndEarlierLogsCount) {
  Stream s;
  for (std::uint64_t n = 1; n <= 2; ++n) {
    ASSERT_EQ(apply_op(s, note("a", n, "a" + std::to_string(n))), ApplyOutcome::applied);
  }
  WriterBound bound({.records = 3, .bytes = 1 << 20}, "pc");
  EXPECT_EQ(apply_op(s, note("a", 5, "a5"), &bound), ApplyOutcome::pending);
  EXPECT_EQ(apply_op(s, note("a", 4, "a4"), &bound), ApplyOutcome::pending);
  EXPECT_EQ(apply_op(s, note("a", 3, "a3"), &bound), ApplyOutcome::applied);
  EXPECT_EQ(s.logs["a"].size(), 5u);
  EXPECT_TRUE(s.records.contains("a3"));
  EXPECT_FALSE(s.records.contains("a4"));
  EXPECT_FALSE(s.records.contains("a5"));

  // Compaction made a1's operation void and dropped the record.
  s.logs["a"].replace(0, void_op("a", 1, 1001, 0));
  s.records.erase("a1");
  EXPECT_EQ(apply_op(s, note("a", 6, "a6"), &bound), ApplyOutcome::applied);
  EXPECT_FALSE(s.records.contains("a6")) << "the tally is kept until a reset";
  bound.reset();
  EXPECT_EQ(apply_op(s, note("a", 7, "a7"), &bound), ApplyOutcome::applied);
  EXPECT_TRUE(s.records.contains("a7"));
}

}  // namespace
}  // namespace velkrin::companion::sync
