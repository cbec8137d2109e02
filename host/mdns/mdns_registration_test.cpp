/*
 * Checks the published record and the order of calls a registration makes, using a fake responder
 * that writes each call to a log kept by the test. The facts callbacks capture test variables by
 * reference, so a test changes the device name or pairing state between two registrations and
 * reads the effect from the log. One test also runs a real discovery listener on loopback to show
 * that discovery does not depend on mDNS.
 */
#include "host/mdns/mdns_registration.h"

#include <gtest/gtest.h>

#include "core/text/utf8.h"
#include "host/testing/udp_probe.h"

namespace velkrin::host {
namespace {

using namespace std::chrono_literals;

// Records what the publishing code asks of a responder; refuses what the
// real one refuses.
struct Calls {
  std::vector<std::string> log;
  std::vector<mdns::ServiceRecord> registered;
  int starts = 0;
  bool fail_start = false;
};

// Writes to a Calls object owned by the test. The tests declare that object before the
// MdnsRegistration, so it is still alive when the registration's destructor shuts the fake down
// and logs the call.
class FakeResponder final : public mdns::ServiceResponder {
 public:
  explicit FakeResponder(Calls& calls) : calls_(calls) {}
  std::expected<void, std::string> register_service(const mdns::ServiceRecord& s) override {
    // Logged before the check, so a refused record shows up in the log but not in the registered
    // list.
    calls_.log.push_back("register " + mdns::name_text(mdns::full_name(s)));
    if (auto ok = mdns::check_service(s); !ok) return std::unexpected(ok.error());
    calls_.registered.push_back(s);
    return {};
  }
  void unregister_service(const mdns::DnsName& name) override {
    calls_.log.push_back("unregister " + mdns::name_text(name));
  }
  void shutdown() override { calls_.log.push_back("shutdown"); }

 private:
  Calls& calls_;
};

// Captures calls by reference: a test can flip fail_start between two registrations. The start
// counter rises before the failure check, so failed attempts count too.
ResponderFactory fake_factory(Calls& calls) {
  return [&calls]() -> std::expected<std::unique_ptr<mdns::ServiceResponder>, std::string> {
    ++calls.starts;
    if (calls.fail_start) return std::unexpected("bind udp 5353: Address already in use");
    return std::make_unique<FakeResponder>(calls);
  };
}

MdnsFacts facts(std::string name, bool pairing_open = false) {
  return {std::move(name), "abcdefghijklmnopqrstuvwxyz", 41771, 41772, pairing_open};
}

TEST(MdnsRecord, PublishedRecord) {
  const auto r = mdns_service_record(facts("Office PC", true));
  EXPECT_EQ(r.instance, "Office PC");
  EXPECT_EQ(mdns::name_text(r.service_type), "_velkrin._tcp.local.");
  EXPECT_EQ(r.host, (mdns::DnsName{"Office-PC", "local"}));  // a hyphen for each space
  EXPECT_EQ(r.port, 41771);
  EXPECT_EQ(r.txt, (std::map<std::string, std::string>{{"v", "0.1"},
                                                       {"vmin", "0.0"},
                                                       {"id", "abcdefghijklmnopqrstuvwxyz"},
                                                       {"n", "Office PC"},
                                                       {"r", "2"},
                                                       {"hp", "41772"},
                                                       {"pw", "1"}}));
  EXPECT_EQ(mdns_service_record(facts("Office PC", false)).txt.at("pw"), "0");
}

// A DNS label holds at most 63 bytes: a longer device name must be cut for
// the instance name and the host name as for "n", and never inside a
// character, or the responder refuses the whole service.
TEST(MdnsRecord, LongNamesAreCutAtACharacterBoundary) {
  // Seven bytes over the limit and all single-byte characters, so the cut falls at exactly 63.
  const std::string ascii70(70, 'a');
  // 31 two-byte characters (62 bytes), then a three-byte one that would end at
  // byte 65: the cut falls before it.
  std::string utf8;
  for (int i = 0; i < 31; ++i) utf8 += "\xC3\xA9";  // U+00E9
  utf8 += "\xE2\x82\xAC" "tail";                      // U+20AC
  // The third name puts its space at byte 63, the last that fits; the four-byte character after it
  // would end at byte 67 and is dropped whole.
  for (const auto& name : {ascii70, utf8, std::string(62, 'b') + " \xF0\x9F\x98\x80"}) {
    const auto r = mdns_service_record(facts(name));
    EXPECT_TRUE(mdns::check_service(r)) << name;
    EXPECT_LE(r.instance.size(), 63u);
    EXPECT_TRUE(text::is_valid_utf8(r.instance)) << name;
    // Shows that the cut only drops bytes from the end and changes none of those kept.
    EXPECT_TRUE(name.starts_with(r.instance));
    EXPECT_EQ(r.instance, r.txt.at("n"));
    EXPECT_LE(r.host[0].size(), 63u);
    EXPECT_TRUE(text::is_valid_utf8(r.host[0]));
  }
  EXPECT_EQ(mdns_service_record(facts(ascii70)).instance, std::string(63, 'a'));
  EXPECT_EQ(mdns_service_record(facts(utf8)).instance.size(), 62u);
  // The space that survives the cut as the last byte becomes a hyphen in the host label, giving 63
  // bytes in all.
  EXPECT_EQ(mdns_service_record(facts(std::string(62, 'b') + " \xF0\x9F\x98\x80")).host[0], std::string(62, 'b') + "-");
}

TEST(MdnsRegistration, EachCallReplacesThePreviousRegistration) {
  Calls calls;
  bool pairing = false;
  // The callback reads pairing when it is called, so the second registration sees the new value
  // without a new object.
  MdnsRegistration reg([&] { return facts("Office PC", pairing); }, true, fake_factory(calls));
  EXPECT_EQ(reg.registered_name(), std::nullopt);
  reg.register_mdns();
  pairing = true;
  reg.register_mdns();
  // The second registration reuses the running responder; only the service is replaced.
  EXPECT_EQ(calls.starts, 1);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"register Office PC._velkrin._tcp.local.",
                                                 "unregister Office PC._velkrin._tcp.local.",
                                                 "register Office PC._velkrin._tcp.local."}));
  EXPECT_EQ(calls.registered.back().txt.at("pw"), "1");
  EXPECT_EQ(reg.registered_name(), "Office PC._velkrin._tcp.local.");
  reg.shutdown();
  EXPECT_EQ(calls.log.back(), "shutdown");
  // The withdrawal comes just before the responder's own shutdown, so it still reaches a running
  // responder.
  EXPECT_EQ(calls.log.at(calls.log.size() - 2), "unregister Office PC._velkrin._tcp.local.");
  EXPECT_EQ(reg.registered_name(), std::nullopt);
}

TEST(MdnsRegistration, SwitchedOffDoesNothing) {
  Calls calls;
  MdnsRegistration reg([] { return facts("PC"); }, false, fake_factory(calls));
  reg.register_mdns();
  EXPECT_EQ(calls.starts, 0);
  EXPECT_TRUE(calls.log.empty());
}

TEST(MdnsRegistration, ResponderThatCannotStartIsRetriedAndDiscoveryStillAnnounces) {
  Calls calls;
  calls.fail_start = true;
  MdnsRegistration reg([] { return facts("PC"); }, true, fake_factory(calls));

  // Stands in for the discovery group on loopback: the listener's group address and port point at
  // this probe, which then receives its datagrams.
  testing::UdpProbe group;
  DiscoverySlot slot;
  DiscoveryConfig c;
  c.bind_address = "127.0.0.1";
  c.port = 0;
  c.group = "127.0.0.1";
  c.group_port = group.port();
  // Long enough that no periodic announce should arrive during the test; the datagrams counted
  // below then come from explicit calls.
  c.announce_interval = 60s;
  c.extra_targets = [](std::uint16_t) { return std::vector<Ipv4Endpoint>{}; };
  c.packet_source = make_packet_source(discovery::DeviceId{}, 41771, 41772, "PC", [] { return false; });
  auto listener = DiscoveryListener::start(c);
  ASSERT_TRUE(listener);
  slot.listener = std::move(*listener);
  ASSERT_TRUE(group.receive());  // the listener's own first announce

  announce(reg, slot);
  EXPECT_EQ(calls.starts, 1);
  // The factory failed before it made a responder, so nothing could be logged.
  EXPECT_TRUE(calls.log.empty());
  const auto d = group.receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(discovery::decode_discovery_packet(d->bytes)->kind, discovery::DiscoveryKind::announce);

  calls.fail_start = false;
  announce(reg, slot);
  EXPECT_EQ(calls.starts, 2);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"register PC._velkrin._tcp.local."}));
  // Takes this announce off the probe, so that the next datagram read below is the goodbye.
  ASSERT_TRUE(group.receive());

  {
    // Held only for this block, because announce below locks the same mutex.
    std::lock_guard lock(slot.mu);
    slot.listener.reset();  // stops it: the goodbye
  }
  announce(reg, slot);  // without discovery: mDNS only, no datagram
  const auto bye = group.receive();
  ASSERT_TRUE(bye);
  EXPECT_EQ(discovery::decode_discovery_packet(bye->bytes)->kind, discovery::DiscoveryKind::goodbye);
  // The goodbye was the last datagram: 200 ms of silence shows that the announce call without a
  // listener sent nothing to the group.
  EXPECT_FALSE(group.receive(200ms));
}

TEST(MdnsRegistration, RefusedRecordLeavesNothingRegistered) {
  Calls calls;
  std::string name = "PC";
  MdnsRegistration reg([&] { return facts(name); }, true, fake_factory(calls));
  reg.register_mdns();
  name = "";  // an empty label: refused
  reg.register_mdns();
  // Only the first record was accepted. The log now holds register PC, unregister PC and the
  // refused register, at indices 0 to 2, so the old service is gone although the new one failed.
  EXPECT_EQ(calls.registered.size(), 1u);
  EXPECT_EQ(calls.log.at(1), "unregister PC._velkrin._tcp.local.");
  name = "PC 2";
  reg.register_mdns();
  // The refused record's name is the one withdrawn next (an unknown name is
  // ignored by the responder).
  EXPECT_EQ(calls.log.at(3), "unregister ._velkrin._tcp.local.");
  // A refusal does not block the next registration: the same responder accepts the new name.
  EXPECT_EQ(calls.registered.back().instance, "PC 2");
}

}  // namespace
}  // namespace velkrin::host
