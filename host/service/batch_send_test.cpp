// The verdict a phone's batch report gets: what the watched folder logs and
// counts as that phone's failure.
#include "host/service/batch_send.h"

#include <gtest/gtest.h>

namespace velkrin::host {
namespace {

using session::BatchReport;
using session::FileOutcome;
using wire::ErrorCode;

FileOutcome outcome(ErrorCode code, std::optional<session::ReasonDetail> failure = std::nullopt) {
  FileOutcome o;
  o.code = code;
  o.failure = std::move(failure);
  return o;
}

TEST(BatchVerdict, TheFirstFailedFileWithAReasonNamesItElseTheCount) {
  BatchReport all_ok{.outcomes = {outcome(ErrorCode::Ok), outcome(ErrorCode::Ok)}, .delivered = 2};
  EXPECT_TRUE(batch_report_verdict(all_ok));

  BatchReport reasoned{.outcomes = {outcome(ErrorCode::Ok),
                                    outcome(ErrorCode::NoSpace, session::ReasonDetail{"no_space", "the phone is full"}),
                                    outcome(ErrorCode::Io, session::ReasonDetail{"io_error", "later"})},
                       .delivered = 1,
                       .failed = 2};
  auto v = batch_report_verdict(reasoned);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), ErrorCode::NoSpace);
  EXPECT_EQ(v.error().message(), "no_space: the phone is full");
  EXPECT_EQ(v.error().reason(), "no_space");

  // The first failed file carries no reason: the count, as an I/O failure.
  BatchReport counted{
      .outcomes = {outcome(ErrorCode::Io), outcome(ErrorCode::NoSpace, session::ReasonDetail{"no_space", "x"}),
                   outcome(ErrorCode::Ok)},
      .delivered = 1,
      .failed = 2};
  v = batch_report_verdict(counted);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().numeric_code(), 307);
  EXPECT_EQ(v.error().message(), "2 of 3 files failed");
}

}  // namespace
}  // namespace velkrin::host
