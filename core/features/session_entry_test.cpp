/*
 * Records failures in a session's file_outcomes and reads them back with lookup_session_entry. The
 * message is expected to come back split at the colon into reason and detail.
 */
#include "core/features/session_entry.h"

#include <gtest/gtest.h>

#include "core/session/session_test_util.h"

namespace velkrin::features {
namespace {

using wire::ErrorCode;

wire::FileId fid(std::uint8_t b) {
  wire::FileId id{};
  id.fill(b);
  return id;
}

TEST(SessionEntry, CopiesTheRecordedFailureOfThatFileOnly) {
  session::testkit::SessionRig rig;
  rig.start();
  auto& s = rig.session();
  s.file_outcomes.record(fid(1), wire::error_new(ErrorCode::NoSpace, "no_space: 12 MB short on C:"));
  // Nothing follows the colon, so the detail is empty and the lookup turns it into nullopt: the
  // entry is io_error without a detail.
  s.file_outcomes.record(fid(2), wire::error_new(ErrorCode::Io, "io_error: "));
  s.file_outcomes.record(fid(3), wire::error_new(ErrorCode::Cancelled, "cancelled by the phone"));  // no reason word

  const auto first = lookup_session_entry(s, fid(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (SessionEntry{"no_space", "12 MB short on C:"}));
  EXPECT_EQ(lookup_session_entry(s, fid(2)), (SessionEntry{"io_error", std::nullopt}));
  EXPECT_EQ(lookup_session_entry(s, fid(3)), std::nullopt);
  EXPECT_EQ(lookup_session_entry(s, fid(4)), std::nullopt);

  // The answer is a copy: a later failure of the same file does not change it.
  s.file_outcomes.record(fid(1), wire::error_new(ErrorCode::Io, "permission_denied: locked"));
  EXPECT_EQ(first->reason, "no_space");
  // A second record for the same id replaces the first, so a new lookup gives permission_denied
  // while the earlier copy keeps no_space.
  EXPECT_EQ(lookup_session_entry(s, fid(1)), (SessionEntry{"permission_denied", "locked"}));
}

TEST(SessionEntry, NothingOnAFreshSession) {
  session::testkit::SessionRig rig;
  rig.start();
  EXPECT_EQ(lookup_session_entry(rig.session(), fid(1)), std::nullopt);
}

}  // namespace
}  // namespace velkrin::features
