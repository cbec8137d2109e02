/*
 * Exercises two kinds of memory for repeats: one that holds the digest of just the latest content,
 * and a list of digests with optional payloads whose byte total has to follow each removal.
 */
#include "companion/sync/clip_dedupe.h"

#include <gtest/gtest.h>

namespace velkrin::companion::sync {
namespace {

TEST(ClipDedupe, RemembersTheLastContent) {
  std::optional<crypto::Sha256Digest> last;
  const Bytes a = to_bytes("A");
  const Bytes b = to_bytes("B");
  EXPECT_TRUE(clip_dedupe_changed(last, a));
  EXPECT_FALSE(clip_dedupe_changed(last, a));
  EXPECT_TRUE(clip_dedupe_changed(last, b));
  // A counts as new again because B took its place; no older digest is kept.
  EXPECT_TRUE(clip_dedupe_changed(last, a));
  // Empty content is never new and does not make A forgotten.
  EXPECT_FALSE(clip_dedupe_changed(last, {}));
  EXPECT_FALSE(clip_dedupe_changed(last, a));
}

TEST(SeenContains, RemovesTheFirstEntryOfTheKey) {
  RecentPayloads recent;
  auto add = [&](std::string_view key, std::optional<std::size_t> size) {
    RecentPayloads::Entry e{crypto::sha256(as_bytes(key)), std::nullopt};
    if (size) {
      e.payload = Bytes(*size, 1);
      // The total counts payload bytes alone, so the three entries below give 10 + 100 + 0 = 110.
      recent.total += *size;
    }
    recent.entries.push_back(std::move(e));
  };
  add("k1", 10);
  add("k2", 100);
  add("k3", std::nullopt);
  seen_contains(recent, as_bytes("absent"));
  EXPECT_EQ(recent.entries.size(), 3u);
  EXPECT_EQ(recent.total, 110u);
  seen_contains(recent, as_bytes("k2"));
  EXPECT_EQ(recent.entries.size(), 2u);
  EXPECT_EQ(recent.total, 10u);
  EXPECT_EQ(recent.entries[0].digest, crypto::sha256(as_bytes("k1")));
  EXPECT_EQ(recent.entries[1].digest, crypto::sha256(as_bytes("k3")));
  // This entry has no payload, so taking it out leaves the total at 10.
  seen_contains(recent, as_bytes("k3"));
  EXPECT_EQ(recent.total, 10u);
}

}  // namespace
}  // namespace velkrin::companion::sync
