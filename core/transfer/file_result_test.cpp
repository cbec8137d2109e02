/*
 * Checks which errors give a file result a reason and detail, where a long detail is cut, and
 * which outcomes the table drops once it is full.
 */
#include "core/transfer/file_result.h"

#include <gtest/gtest.h>

namespace velkrin::transfer {
namespace {

using wire::ErrorCode;

TEST(FileResult, ReasonAndDetailOnlyWithAReasonWord) {
  const wire::FileId id{1};
  auto closed = file_result_from_error(id, wire::ProtocolError::closed());
  EXPECT_EQ(closed.code, ErrorCode::Internal);
  EXPECT_FALSE(closed.reason);
  auto plain = file_result_from_error(id, wire::error_new(ErrorCode::ChunkHashMismatch, "chunk 3"));
  EXPECT_FALSE(plain.reason);
  EXPECT_FALSE(plain.detail);
  auto full = file_result_from_error(id, wire::ProtocolError::io(std::make_error_code(std::errc::no_space_on_device)));
  EXPECT_EQ(full.code, ErrorCode::Io);
  EXPECT_EQ(full.reason, "no_space");
  EXPECT_TRUE(full.detail && !full.detail->empty());
  // The word must match whole: "no_spacer" merely begins with a known reason.
  EXPECT_FALSE(file_result_from_error(id, wire::error_new(ErrorCode::Io, "no_spacer: x")).reason);
}

TEST(FileResult, DetailIsCutOnACharacterBoundary) {
  EXPECT_EQ(cut_utf8(std::string(256, 'a'), 256).size(), 256u);
  EXPECT_EQ(cut_utf8(std::string(300, 'a'), 256).size(), 256u);
  // Bytes 255 and 256 (from 1) begin a three-byte character: cut to 254.
  EXPECT_EQ(cut_utf8(std::string(254, 'a') + "\xe2\x82\xac" + "zz", 256).size(), 254u);
  const auto r = file_result_from_error({}, wire::error_new(ErrorCode::Io, "io_error: " + std::string(300, 'd')));
  EXPECT_EQ(r.detail->size(), 256u);
}

TEST(FileOutcomes, KeepsTheLast1024ByFirstInsertion) {
  FileOutcomes t;
  // Spreads i over two bytes so that ids 0 to 1024 stay distinct: 1024 gives f[0] = 0 and f[1] =
  // 4, where one byte alone would repeat id 0.
  auto id = [](int i) {
    wire::FileId f{};
    f[0] = static_cast<std::uint8_t>(i);
    f[1] = static_cast<std::uint8_t>(i >> 8);
    return f;
  };
  const auto err = wire::error_new(ErrorCode::Io, "io_error: " + std::string(300, 'x'));
  t.record(id(0), wire::error_new(ErrorCode::ChunkHashMismatch, "chunk 1"));  // no reason: not kept
  EXPECT_FALSE(t.lookup(id(0)));
  for (int i = 0; i < 1024; ++i) t.record(id(i), err);
  EXPECT_EQ(t.lookup(id(0))->detail.size(), 300u);  // kept whole
  // The table is full here, yet nothing is dropped, because id 0 is already in it and its outcome
  // is just replaced.
  t.record(id(0), wire::error_new(ErrorCode::Io, "no_space: full"));
  EXPECT_EQ(t.lookup(id(0))->reason, "no_space");
  // The 1025th id pushes out id 0, although that was written last: the update did not move it back
  // in the order.
  t.record(id(1024), err);
  EXPECT_FALSE(t.lookup(id(0)));
  EXPECT_TRUE(t.lookup(id(1)));
  EXPECT_TRUE(t.lookup(id(1024)));
}

}  // namespace
}  // namespace velkrin::transfer
