/*
 * Compares whole encoded payloads of the three reply frames with maps built by the test helpers.
 * Comparing the full payload also catches a wrong entry count or an optional that should have been
 * left out, which looking up single keys could miss.
 */
#include "core/families/backup_done_reply.h"

#include <gtest/gtest.h>

#include "core/testing/cbor_build.h"

namespace velkrin::families {
namespace {

namespace cb = velkrin::testing::cb;

TEST(BackupReplies, DoneReplyAlwaysHasSevenEntries) {
  // Zero totals are still written: a first run that placed nothing.
  const Frame f = encode_backup_done_reply(BackupDoneReply{9, 0, 2, false, 0, 0, 1700000000123});
  EXPECT_EQ(f.type, BACKUP_DONE);
  EXPECT_EQ(f.flags, 0x01);
  EXPECT_EQ(f.payload, cb::map({{"run_id", cb::u(9)},
                                {"sent", cb::u(0)},
                                {"failed", cb::u(2)},
                                {"complete", cb::boolean(false)},
                                {"items", cb::u(0)},
                                {"bytes", cb::u(0)},
                                {"last_ms", cb::u(1700000000123)}}));
}

TEST(BackupReplies, AcceptedStartIntoAnEmptyFolder) {
  // No free-space figure, no earlier run: six entries with the folder.
  const Frame f = encode_backup_event(BackupStartReply{4, true, {}, 0, 0, {}, {}, "D:\\Backup\\Phone", false});
  // The empty braces leave reason, free and last_ms unset, so 5 fixed entries plus folder make 6.
  // The zero items and bytes are plain fields and still appear.
  EXPECT_EQ(f.payload, cb::map({{"run_id", cb::u(4)},
                                {"ok", cb::boolean(true)},
                                {"items", cb::u(0)},
                                {"bytes", cb::u(0)},
                                {"folder", cb::t("D:\\Backup\\Phone")},
                                {"sidecars", cb::boolean(false)}}));
}

TEST(BackupReplies, BatchReplyWithNeedsAndNoSpace) {
  // Uses edge values: 0xFFFFFFFF is the largest batch number its 32-bit field holds, and 255 the
  // highest position a need list may name. The reason brings the map to 5 entries.
  const Frame f = encode_backup_need(BackupNeed{4, 0xFFFFFFFF, {0, 3, 255}, 2, "no_space"});
  EXPECT_EQ(f.type, BACKUP_NEED);
  EXPECT_EQ(f.payload, cb::map({{"run_id", cb::u(4)},
                                {"batch", cb::u(0xFFFFFFFF)},
                                {"need", cb::array({cb::u(0), cb::u(3), cb::u(255)})},
                                {"have", cb::u(2)},
                                {"reason", cb::t("no_space")}}));
}

}  // namespace
}  // namespace velkrin::families
