/*
 * Exercises the lookup functions on a bare map and the registry through its public members. Time
 * is passed in as fixed instants around t0, so expiry edges are tested without waiting. The trust
 * rule is tested apart from the registry, on a plain device list.
 */
#include "core/stream/stream_registry.h"

#include <gtest/gtest.h>

namespace velkrin::stream {
namespace {

using namespace std::chrono_literals;

// The key bytes are one above the id bytes, so id 7 gives key bytes of 8 and a mix-up of the two
// would show.
StreamGrantRecord grant(std::uint8_t id_byte, identity::MonotonicInstant expiry, std::string peer = "PEER") {
  StreamGrantRecord g;
  g.peer = std::move(peer);
  g.expiry = expiry;
  g.stream_id.fill(id_byte);
  g.key.array().fill(static_cast<std::uint8_t>(id_byte + 1));
  return g;
}

TEST(StreamRegistry, LiveUntilStrictlyBeforeExpiry) {
  const identity::MonotonicInstant t0{std::chrono::seconds(1000)};
  StreamGrants grants;
  grants.emplace(grant(1, t0).stream_id, grant(1, t0));
  StreamId id{};
  id.fill(1);
  EXPECT_EQ(find_live_stream(grants, id, t0), nullptr) << "at the exact expiry instant it has gone";
  const StreamGrantRecord* g = find_live_stream(grants, id, t0 - 1ns);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->peer, "PEER");
  EXPECT_EQ(find_live_stream(grants, id, t0 + 1h), nullptr);
  EXPECT_EQ(grants.size(), 1u) << "a lookup removes nothing";
  StreamId other = id;
  // Differs from the stored id in its last byte only, so the whole id has to match.
  other[15] = 2;
  EXPECT_EQ(find_live_stream(grants, other, t0 - 1h), nullptr);
}

TEST(StreamRegistry, InsertReplacesAndExpiredAreDropped) {
  const identity::MonotonicInstant t0{std::chrono::seconds(1000)};
  StreamRegistry reg;
  reg.insert(grant(1, t0, "A"));
  reg.insert(grant(1, t0 + 10s, "B"));  // the same id again
  reg.insert(grant(2, t0 + 5s, "C"));
  {
    // The scope must end before the next registry call: the mutex is not recursive, and
    // erase_expired on the same thread would block on it.
    auto locked = reg.lock();
    EXPECT_EQ(locked.grants().size(), 2u);
    StreamId id{};
    id.fill(1);
    // At t0 + 6s grant A would have expired, so finding a record shows that the expiry was
    // replaced along with the peer.
    ASSERT_NE(locked.find_live(id, t0 + 6s), nullptr);
    EXPECT_EQ(locked.find_live(id, t0 + 6s)->peer, "B");
  }
  // Grant C expires at exactly this instant and is dropped, while B lives until t0 + 10s; hence
  // one.
  EXPECT_EQ(reg.erase_expired(t0 + 5s), 1u);
  StreamId two{};
  two.fill(2);
  // Already removed by erase_expired, so there is nothing left to erase.
  EXPECT_FALSE(reg.erase(two));
  StreamId one{};
  one.fill(1);
  EXPECT_TRUE(reg.erase(one));
}

TEST(StreamRegistry, LiveGrantNeedsATrustedPeer) {
  const identity::MonotonicInstant t0{std::chrono::seconds(1000)};
  StreamRegistry reg;
  reg.insert(grant(7, t0 + 1s, "PHONE"));
  StreamId id{};
  id.fill(7);
  std::string asked;
  auto g = reg.live_grant(id, t0, [&](std::string_view peer) {
    asked = peer;
    // The check runs without the registry lock: taking it here must not block.
    auto locked = reg.lock();
    return true;
  });
  ASSERT_TRUE(g);
  EXPECT_EQ(asked, "PHONE");
  EXPECT_EQ(g->peer, "PHONE");
  EXPECT_EQ(g->key.array()[0], 8);
  EXPECT_FALSE(reg.live_grant(id, t0, [](std::string_view) { return false; }));
  EXPECT_FALSE(reg.live_grant(id, t0, StreamPeerCheck{})) << "no check means no trust";
  // The peer check says yes here, so the refusal comes from the expiry alone.
  EXPECT_FALSE(reg.live_grant(id, t0 + 1s, [](std::string_view) { return true; }));
}

TEST(StreamRegistry, TrustedPeerIsPairedNotRevokedAndAutoAccepted) {
  std::vector<identity::TrustedDevice> devices(4);
  devices[0].device_id = "AAA";
  devices[0].auto_accept = true;
  devices[1].device_id = "BBB";
  devices[1].auto_accept = true;
  devices[1].revoked = true;
  // Leaves auto_accept at its default, which the expectation below takes to be off.
  devices[2].device_id = "CCC";
  devices[3].device_id = "aaa";
  EXPECT_TRUE(is_stream_peer_trusted(devices, "AAA"));
  EXPECT_FALSE(is_stream_peer_trusted(devices, "BBB"));
  EXPECT_FALSE(is_stream_peer_trusted(devices, "CCC"));
  EXPECT_FALSE(is_stream_peer_trusted(devices, "aaa"));
  EXPECT_FALSE(is_stream_peer_trusted(devices, "DDD"));
  EXPECT_FALSE(is_stream_peer_trusted(devices, ""));
}

}  // namespace
}  // namespace velkrin::stream
