/*
 * Checks the shared state's starting values, the outbox's length limit, the payload cache's limits
 * and the routing of media frames to subscribed channels. The tests build their own objects, so
 * they share nothing and can run in any order. The cache is filled under a key text but read back
 * by the SHA-256 of that text, which digest_of computes. ScriptedChannel takes the place of a
 * page's channel and fails when told to.
 */
#include "app/state/app_state.h"

#include <gtest/gtest.h>

#include "app/state/media_channels.h"
#include "app/state/stream_state.h"
#include "core/crypto/hash.h"

namespace velkrin::app {
namespace {

TEST(AppState, StartsWithTheDefaultsAndTheGivenPort) {
  const AppState state(8443);
  const auto s = state.app_settings.get();
  EXPECT_EQ(s.clipboard_poll_ms, 750u);
  EXPECT_EQ(s.https_port, 8443);
  EXPECT_EQ(s.bind_addr, "0.0.0.0");
  EXPECT_FALSE(s.clipboard_watch);
  EXPECT_TRUE(s.clipboard_autocopy);
  EXPECT_FALSE(s.autostart);
  EXPECT_TRUE(s.open_links_auto);
  EXPECT_FALSE(running_host(state));
  EXPECT_FALSE(state.server_info_copy.get());
  EXPECT_FALSE(state.saved_language.get());
  EXPECT_FALSE(state.last_clip_digest.get());
  EXPECT_FALSE(state.log_guard.get());
  EXPECT_TRUE(state.device_settings.get().devices.empty());
  EXPECT_EQ(state.outbox_queue.with([](const OutboxQueue& q) { return q.size(); }), 0u);

  const StreamState streams;
  EXPECT_EQ(streams.stream_prefs.get(), (StreamPrefs{true, true, true, std::string(), false, false}));
  EXPECT_FALSE(streams.vcam_error.get());
  EXPECT_FALSE(streams.vcam_handle.get());
}

// Pushes "0" to "1000", one more than fits: "0" is dropped, so index i holds the text i + 1.
TEST(AppState, TheOutboxKeepsTheNewestThousandInOrder) {
  OutboxQueue q;
  for (int i = 0; i < 1001; ++i) q.push(OutboxText{std::to_string(i)});
  ASSERT_EQ(q.size(), 1000u);
  EXPECT_EQ(q.items().front(), OutboxItem(OutboxText{"1"}));
  EXPECT_EQ(q.items().back(), OutboxItem(OutboxText{"1000"}));
  for (std::size_t i = 1; i < q.size(); ++i) {
    EXPECT_EQ(std::get<OutboxText>(q.items()[i]).text, std::to_string(i + 1));
  }
}

Digest digest_of(std::string_view text) { return crypto::sha256(as_bytes(text)); }

TEST(PayloadCache, KeepsWhatFitsAndDropsTheOldestOverTheLimits) {
  PayloadCache c;
  c.store("big", Bytes(393'217, 1));  // one byte over the limit: not kept
  c.store("empty", Bytes{});
  EXPECT_EQ(c.size(), 0u);
  c.store("max", Bytes(393'216, 2));
  EXPECT_EQ(c.size(), 1u);

  PayloadCache n;
  // Ten bytes apiece keep the total far below the byte limit, so the eviction can come from the
  // entry count alone.
  for (int i = 0; i < 33; ++i) n.store("k" + std::to_string(i), Bytes(10, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(n.size(), 32u);
  EXPECT_FALSE(n.lookup(digest_of("k0")));  // the 33rd evicted the oldest
  EXPECT_EQ(n.lookup(digest_of("k32")), Bytes(10, 32));

  // The same key replaces its entry; storing none removes it.
  n.store("k5", Bytes(3, 9));
  EXPECT_EQ(n.lookup(digest_of("k5")), Bytes(3, 9));
  EXPECT_EQ(n.size(), 32u);
  // 31 untouched entries of 10 bytes and the new one of 3 make 313; a replacement must give back
  // the old entry's bytes.
  EXPECT_EQ(n.total_bytes(), 31u * 10 + 3);
  n.store("k5", std::nullopt);
  EXPECT_FALSE(n.lookup(digest_of("k5")));

  // Eleven entries of 384 KiB pass 4 MiB: the oldest go, the new one stays.
  PayloadCache b;
  for (int i = 0; i < 11; ++i) b.store("b" + std::to_string(i), Bytes(393'216, 1));
  EXPECT_LE(b.total_bytes(), 4u * 1024 * 1024);
  // Ten entries take 3,932,160 bytes; an eleventh would make 4,325,376, over the 4,194,304
  // allowed.
  EXPECT_EQ(b.size(), 10u);
  EXPECT_FALSE(b.lookup(digest_of("b0")));
  EXPECT_TRUE(b.lookup(digest_of("b10")));
}

class ScriptedChannel final : public platform::Channel {
 public:
  explicit ScriptedChannel(bool ok) : ok_(ok) {}
  platform::ShellResult<> send(std::span<const std::uint8_t> m) override {
    // Recorded before the result is chosen, so a failing channel still shows how often it was
    // tried.
    got.emplace_back(m.begin(), m.end());
    if (ok_) return {};
    return std::unexpected(platform::ShellError{platform::ShellErrorKind::closed, "gone"});
  }
  std::vector<Bytes> got;

 private:
  bool ok_;
};

TEST(MediaChannels, FramesGoToWhoWantsThemAndFailedChannelsLeave) {
  MediaChannels mc;
  auto every = std::make_shared<ScriptedChannel>(true);
  auto mirror = std::make_shared<ScriptedChannel>(true);
  auto one = std::make_shared<ScriptedChannel>(true);
  auto broken = std::make_shared<ScriptedChannel>(false);
  mc.add({"main", std::nullopt, every});
  mc.add({"mirror-a", "mirror", mirror});
  mc.add({"mirror-b", "s2", one});
  mc.add({"mirror-c", "camera", broken});

  const Bytes frame{1, 2, 3};
  const auto deliver = [&](std::string_view kind, std::string_view id) {
    return mc.deliver({kind, id, 0, true, false}, frame).delivered;
  };
  // "main" wants every stream and "mirror-a" matches the kind; "s2" and "camera" match neither the
  // kind nor the id.
  EXPECT_EQ(deliver("mirror", "s1"), 2u);
  EXPECT_EQ(deliver("camera", "s2"), 2u);  // every, one; broken fails
  EXPECT_EQ(every->got.size(), 2u);
  EXPECT_EQ(mirror->got.size(), 1u);
  EXPECT_EQ(one->got.size(), 1u);
  EXPECT_EQ(broken->got.size(), 1u);
  // A closed channel counts as gone, not busy, so "mirror-c" has lost its subscription.
  EXPECT_EQ(mc.subscriptions().size(), 3u);
  deliver("camera", "s9");
  EXPECT_EQ(broken->got.size(), 1u);  // removed after failing

  mc.remove_window("main");
  EXPECT_EQ(mc.subscriptions().size(), 2u);
}

}  // namespace
}  // namespace velkrin::app
