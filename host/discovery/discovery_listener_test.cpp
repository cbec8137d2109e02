/*
 * Runs a real listener on loopback and checks what it sends and passes on. The fixture's probes
 * take the place of the multicast group, the hotspot phone and a querying phone; start() points
 * the listener at them, and hints from the discovery thread are collected under mu_. The fixture's
 * tests first take the opening announce off the group probe, so that a later read there sees what
 * the test itself caused.
 */
#include "host/discovery/discovery_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "host/testing/udp_probe.h"
#include "platform/net_reach.h"
#include "platform/testing/eventually.h"

namespace velkrin::host {
namespace {

using namespace std::chrono_literals;
using discovery::DiscoveryKind;
using discovery::DiscoveryPacket;
using testing::UdpProbe;

// Everything runs on 127.0.0.1: the "group" and the hotspot phone are
// loopback probes, so no datagram leaves the machine.
class DiscoveryListenerTest : public ::testing::Test {
 protected:
  // The default interval of 60 s leaves just the opening announce within a test's run, so a second
  // one must come from announce().
  void start(std::chrono::milliseconds interval = 60s) {
    own_id_.fill(0xAA);
    DiscoveryConfig c;
    c.bind_address = "127.0.0.1";
    c.port = 0;
    c.group = "127.0.0.1";
    c.group_port = group_.port();
    c.announce_interval = interval;
    c.packet_source = make_packet_source(own_id_, 41771, 41772, "Office PC", [this] { return pairing_open_.load(); });
    c.extra_targets = [this](std::uint16_t) {
      return std::vector<Ipv4Endpoint>{{*platform::parse_ipv4("127.0.0.1"), hotspot_.port()}};
    };
    c.seen = [this](const DiscoveryHint& h) {
      std::lock_guard lock(mu_);
      hints_.push_back(h);
      cv_.notify_all();
    };
    auto l = DiscoveryListener::start(std::move(c));
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
  }

  std::uint16_t port() const { return listener_->local_endpoint().port; }

  static DiscoveryPacket phone_packet(DiscoveryKind kind) {
    DiscoveryPacket p;
    p.minor_min = 0;
    p.minor_max = 1;
    p.kind = kind;
    p.role = 1;
    p.device_id.fill(0x42);
    p.tcp_port = 41771;
    p.name = "iPhone";
    return p;
  }

  // Gives nothing both when no datagram comes in time and when one comes that does not decode, so
  // ASSERT_TRUE on the result checks both.
  static std::optional<DiscoveryPacket> next_packet(UdpProbe& probe, std::chrono::milliseconds limit = platform::testing::kEventBound) {
    auto d = probe.receive(limit);
    if (!d) return std::nullopt;
    auto p = discovery::decode_discovery_packet(d->bytes);
    if (!p) return std::nullopt;
    return *p;
  }

  std::vector<DiscoveryHint> hints() {
    std::lock_guard lock(mu_);
    return hints_;
  }

  discovery::DeviceId own_id_{};
  std::atomic<bool> pairing_open_{false};
  UdpProbe group_, hotspot_, phone_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DiscoveryHint> hints_;
  // Declared last and so destroyed first: its destructor stops the thread while the probes, the
  // mutex and the hints that the callbacks use still exist.
  std::unique_ptr<DiscoveryListener> listener_;
};

TEST_F(DiscoveryListenerTest, AnnouncesAtOnceThenEveryInterval) {
  const auto started = std::chrono::steady_clock::now();
  start(300ms);
  const auto first = next_packet(group_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, DiscoveryKind::announce);
  // 2 with pairing closed; with pairing_open_ set the same field reads 3 below.
  EXPECT_EQ(first->flags, 2);
  EXPECT_EQ(first->role, 2);
  EXPECT_EQ(first->minor_min, 0);
  EXPECT_EQ(first->minor_max, 1);
  EXPECT_EQ(first->device_id, own_id_);
  EXPECT_EQ(first->tcp_port, 41771);
  EXPECT_EQ(first->http_port, 41772);
  EXPECT_EQ(first->name, "Office PC");
  // The hotspot phone gets the same announce.
  const auto to_phone = next_packet(hotspot_);
  ASSERT_TRUE(to_phone);
  EXPECT_EQ(*to_phone, *first);

  pairing_open_ = true;
  // The packet source is asked afresh each time: an announce after the flag
  // says so. One read late here may still have gone out before it.
  std::optional<DiscoveryPacket> later;
  // With a 300 ms interval an announce with flags 2 may already be queued when the flag is set;
  // five reads leave room for that.
  for (int i = 0; i < 5 && !(later && later->flags == 3); ++i) later = next_packet(group_);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->flags, 3);
  // Any announce after the first comes an interval or more after the start.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(DiscoveryListenerTest, QueryIsAnsweredAtItsSourcePortAndPassedOnAsAHint) {
  start();
  ASSERT_TRUE(next_packet(group_));  // the first announce
  phone_.send(*discovery::encode_discovery_packet(phone_packet(DiscoveryKind::query)), port());
  const auto reply = phone_.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->from.port(), port());
  const auto packet = discovery::decode_discovery_packet(reply->bytes);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->kind, DiscoveryKind::reply);
  EXPECT_EQ(packet->device_id, own_id_);

  // The reply is sent before the hint is passed on, so having the reply does not mean the hint is
  // there yet; the wait closes that gap.
  std::unique_lock lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, platform::testing::kEventBound, [&] { return !hints_.empty(); }));
  ASSERT_EQ(hints_.size(), 1u);
  EXPECT_EQ(hints_[0].claimed_device_id, phone_packet(DiscoveryKind::query).device_id);
  EXPECT_EQ(hints_[0].claimed_role, 1);
  EXPECT_EQ(hints_[0].claimed_name, "iPhone");
  EXPECT_EQ(hints_[0].from.addr.text(), "127.0.0.1");
  EXPECT_EQ(hints_[0].from.port, phone_.port());
}

// Sends the datagrams to be ignored first and two good queries after them, all from one socket. An
// answer to an ignored one would leave a reply over at the end, or show up as a third hint.
TEST_F(DiscoveryListenerTest, OnlyCompatibleQueriesFromOthersAreAnswered) {
  start();
  ASSERT_TRUE(next_packet(group_));
  auto own = phone_packet(DiscoveryKind::query);
  own.device_id = own_id_;  // our own datagram come back
  auto v1 = phone_packet(DiscoveryKind::query);
  v1.version = 1;
  auto newer = phone_packet(DiscoveryKind::query);
  // 2 to 3 has no minor version in common with the PC's own range, 0 to 1.
  newer.minor_min = 2;
  newer.minor_max = 3;
  Bytes short_one = *discovery::encode_discovery_packet(phone_packet(DiscoveryKind::query));
  short_one.pop_back();  // 32 bytes
  Bytes long_one = *discovery::encode_discovery_packet(phone_packet(DiscoveryKind::query));
  long_one.resize(513, 0);  // 513 bytes of zero-length entries
  const std::vector<Bytes> ignored = {
      *discovery::encode_discovery_packet(own),
      *discovery::encode_discovery_packet(v1),
      *discovery::encode_discovery_packet(newer),
      *discovery::encode_discovery_packet(phone_packet(DiscoveryKind::announce)),
      *discovery::encode_discovery_packet(phone_packet(DiscoveryKind::goodbye)),
      *discovery::encode_discovery_packet(phone_packet(DiscoveryKind::reply)),
      short_one,
      long_one,
  };
  for (const auto& d : ignored) phone_.send(d, port());

  // Then the smallest and the largest datagrams that decode: both answered,
  // and nothing before them was.
  auto minimal = phone_packet(DiscoveryKind::query);
  minimal.name.clear();
  Bytes smallest = *discovery::encode_discovery_packet(minimal);
  ASSERT_EQ(smallest.size(), 33u);
  minimal.name = "x";
  Bytes largest = *discovery::encode_discovery_packet(minimal);
  // The packet is 34 bytes with its one-letter name; the 478 zero bytes added make 239 entries of
  // two bytes each.
  largest.resize(512, 0);  // 239 empty extension entries
  for (const auto& d : {smallest, largest}) {
    phone_.send(d, port());
    const auto reply = phone_.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(discovery::decode_discovery_packet(reply->bytes)->kind, DiscoveryKind::reply);
  }
  // Two queries, two replies already read: one more would belong to an ignored datagram. The wait
  // also gives the thread time to pass on the last hint before they are counted.
  EXPECT_FALSE(phone_.receive(200ms));
  EXPECT_EQ(hints().size(), 2u);
}

TEST_F(DiscoveryListenerTest, AnnounceOnRequestAndGoodbyeToTheGroupOnly) {
  start();
  ASSERT_TRUE(next_packet(group_));
  ASSERT_TRUE(next_packet(hotspot_));
  // Set before announce(), because the packet source reads the flag on the discovery thread when
  // the packet is made; the extra announce must therefore show flags 3.
  pairing_open_ = true;
  listener_->announce();
  const auto extra = next_packet(group_);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->kind, DiscoveryKind::announce);
  EXPECT_EQ(extra->flags, 3);
  ASSERT_TRUE(next_packet(hotspot_));

  listener_->stop();
  const auto bye = next_packet(group_);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->kind, DiscoveryKind::goodbye);
  EXPECT_FALSE(hotspot_.receive(300ms));
  listener_->announce();  // after stop: nothing, and no crash
  // The second stop() must not send a second goodbye, nor the late announce() a packet.
  listener_->stop();
  EXPECT_FALSE(group_.receive(200ms));
}

// The last holder may let go in a callback on the listener's own thread (the
// host ends while a phone's query is passed on): the stop runs there and does
// not wait for the thread it runs on.
TEST(DiscoveryListenerEnd, ReleasedByACallbackOnItsOwnThread) {
  UdpProbe group, phone;
  auto holder = std::make_shared<std::unique_ptr<DiscoveryListener>>();
  auto released = std::make_shared<std::promise<void>>();
  DiscoveryConfig c;
  c.bind_address = "127.0.0.1";
  c.port = 0;
  c.group = "127.0.0.1";
  c.group_port = group.port();
  c.announce_interval = 60s;
  discovery::DeviceId own{};
  c.packet_source = make_packet_source(own, 41771, 41772, "Office PC", nullptr);
  c.seen = [holder, released](const DiscoveryHint&) {
    // A second query would find the holder empty; without this check set_value() would run twice
    // and throw.
    if (!*holder) return;
    holder->reset();
    // Reached only when the destructor has returned, so a ready future shows that the stop did not
    // wait for its own thread.
    released->set_value();
  };
  auto started = DiscoveryListener::start(std::move(c));
  ASSERT_TRUE(started) << started.error().message();
  const std::uint16_t port = (*started)->local_endpoint().port;
  *holder = std::move(*started);
  // The query goes out only after the holder has been filled, or the callback could find it empty
  // and never fulfil the promise.
  DiscoveryPacket query;
  query.minor_min = 0;
  query.minor_max = 1;
  query.kind = DiscoveryKind::query;
  query.role = 1;
  query.device_id.fill(0x42);
  query.tcp_port = 41771;
  query.name = "iPhone";
  auto done = released->get_future();
  phone.send(*discovery::encode_discovery_packet(query), port);
  ASSERT_EQ(done.wait_for(platform::testing::kEventBound), std::future_status::ready);
}

TEST(DiscoveryListenerStart, SetUpFailuresAreErrors) {
  DiscoveryConfig c;
  c.packet_source = [](DiscoveryKind k) {
    DiscoveryPacket p;
    p.kind = k;
    return p;
  };
  c.port = 0;
  c.bind_address = "not an address";
  EXPECT_EQ(DiscoveryListener::start(c).error(), std::errc::invalid_argument);
  // Tests are held to loopback: an address of the machine's network is
  // refused before any socket is made.
  platform::set_loopback_only_for_test(true);
  for (const char* address : {"0.0.0.0", "192.0.2.1"}) {
    c.bind_address = address;
    const auto refused = DiscoveryListener::start(c);
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error(), std::errc::permission_denied) << address;
  }
}

}  // namespace
}  // namespace velkrin::host
