/*
 * Checks link kinds, the link record's bytes, nearby reports and progress events. The pure
 * functions are compared with fixed tables and byte strings. The others run against the fixture's
 * host: a test fills the trust, live or name table under its mutex, calls the function with a
 * chosen time or notice, and reads what was raised with take_events. Times are passed in, so no
 * test waits for the 45 seconds to go by.
 */
#include "host/service/session_progress.h"

#include <gtest/gtest.h>

#include "core/families/backup_file_id.h"
#include "core/identity/device_id.h"
#include "host/backup/backup_service.h"
#include "platform/path_text.h"
#include "host/service/peers.h"
#include "host/service/running_host_test_util.h"

namespace velkrin::host {
namespace {

// Mapped addresses must reach the same link as their plain form, whatever the case of the prefix,
// while real IPv6 and loopback addresses end in "other".
TEST(SessionLinkKind, TheLinkWhoseAddressTheSessionUses) {
  const std::vector<NetworkLink> links = {{"usb", "172.20.10.2"}, {"wifi", "192.168.1.20"}, {"ethernet", "10.0.0.5"}};
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"192.168.1.20:41771", "wifi"},
      {"10.0.0.5:41771", "ethernet"},
      {"[::ffff:192.168.1.20]:41771", "wifi"},
      {"[::FFFF:172.20.10.2]:41771", "usb"},
      {"[fe80::1]:41771", "other"},
      {"[::1]:41771", "other"},
      {"127.0.0.1:41771", "other"},
      {"192.168.1.2:41771", "other"},  // a prefix of a link's address is not that address
      {std::nullopt, "other"},
  };
  for (const auto& [address, kind] : cases) EXPECT_EQ(session_link_kind(address, links), kind) << address.value_or("none");
}

// The payload is compared whole, which pins key order, text lengths and integer widths. 41771 is
// 0xA32B, so it is written as 0x19, the head of a two-byte unsigned number, and then A3 2B.
TEST(LinkRecordFrame, FieldsInTheirOrder) {
  const auto frame = link_record_frame("wifi", {{"wifi", "192.168.1.20"}}, 41771, 41772);
  EXPECT_EQ(frame.type, 0xCE);
  EXPECT_EQ(frame.flags, 0x01);
  const Bytes expected = {
      0xA5,                                                  // map of 5
      0x61, 'v', 0x01,                                       // "v": 1
      0x64, 'l', 'i', 'n', 'k', 0x64, 'w', 'i', 'f', 'i',    // "link": "wifi"
      0x65, 'a', 'd', 'd', 'r', 's', 0x81,                   // "addrs": [ one
      0xA2, 0x62, 'i', 'p',                                  //   {"ip":
      0x6C, '1', '9', '2', '.', '1', '6', '8', '.', '1', '.', '2', '0',
      0x64, 'k', 'i', 'n', 'd', 0x64, 'w', 'i', 'f', 'i',    //    "kind": "wifi"} ]
      0x68, 't', 'c', 'p', '_', 'p', 'o', 'r', 't', 0x19, 0xA3, 0x2B,            // "tcp_port": 41771
      0x69, 'h', 't', 't', 'p', '_', 'p', 'o', 'r', 't', 0x19, 0xA3, 0x2C,       // "http_port": 41772
  };
  EXPECT_EQ(frame.payload, expected);

  // Four links more than the record takes, so both the array head and the loop have to be cut to
  // the limit.
  std::vector<NetworkLink> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back({"wifi", "10.0.0." + std::to_string(i)});
  const auto capped = link_record_frame("other", twenty, 1, 2);
  // "addrs" holds the first 16: the array head follows the key.
  const Bytes key = {0x65, 'a', 'd', 'd', 'r', 's'};
  auto at = std::search(capped.payload.begin(), capped.payload.end(), key.begin(), key.end());
  ASSERT_NE(at, capped.payload.end());
  // The key takes 6 bytes, its length head and five letters, so the next byte is the array head.
  // CBOR keeps lengths up to 23 in the head itself: 0x80 plus 16 is 0x90.
  EXPECT_EQ(*(at + 6), 0x90);  // array of 16
}

// Devices are told apart by one fill byte: id_of(n), hint(n) and a trust entry made with id_of(n)
// all speak of the same device.
class Nearby : public testing::RunningHost {
 protected:
  // Adds the device to the list in memory only. The id is text because report_nearby_peer compares
  // the store with the text form of the claimed id.
  void trust(const std::string& id, const std::string& name, bool revoked = false) {
    identity::TrustedDevice d;
    d.device_id = id;
    d.name = name;
    d.role = 1;
    d.revoked = revoked;
    std::lock_guard lock(host_->trust_store()->mutex);
    host_->trust_store()->store.devices.push_back(d);
  }
  // The claimed name is the same for every hint and differs from the stored names, so a test can
  // tell which of the two was reported.
  static DiscoveryHint hint(std::uint8_t fill, std::uint8_t role = 1) {
    DiscoveryHint h;
    h.claimed_device_id.fill(fill);
    h.claimed_role = role;
    h.claimed_name = "claimed";
    return h;
  }
  static std::string id_of(std::uint8_t fill) {
    identity::DeviceId id;
    id.fill(fill);
    return identity::device_id_text(id);
  }
};

TEST_F(Nearby, APairedPhoneIsReportedOncePer45SecondsOfSilence) {
  trust(id_of(1), "Anna's phone");
  const auto t0 = std::chrono::steady_clock::now();
  // Nine datagrams, 5 s apart. Only the first finds no entry; each of the others finds one 5 s old
  // and refreshes it.
  for (int s = 0; s <= 40; s += 5) report_nearby_peer(*host_, hint(1), t0 + std::chrono::seconds(s));
  auto seen = take_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<events::Nearby>(seen[0]).peer, "Anna's phone");  // the stored name, not the claimed one
  EXPECT_EQ(std::get<events::Nearby>(seen[0]).peer_id, id_of(1));
  // 45 s after the last datagram it is new again.
  report_nearby_peer(*host_, hint(1), t0 + std::chrono::seconds(85));
  // The last refresh was at 40 s, so 85 s is exactly 45 s later, the first moment that no longer
  // counts as recent.
  EXPECT_EQ(take_events().size(), 1u);
}

TEST_F(Nearby, RevokedUnpairedConnectedAndNonPhonesAreNeverNearby) {
  trust(id_of(2), "revoked", true);
  trust(id_of(3), "connected");
  trust(id_of(4), "a PC");
  {
    // An entry without a session is enough here, since the report only asks whether the id is in
    // the table.
    std::lock_guard lock(host_->tables.live_mutex);
    host_->tables.live[id_of(3)] = std::make_shared<LiveSession>();
  }
  // Each hint is turned away for a different reason: 2 is revoked, 3 is in the live table, 5 was
  // never paired, and 4 is paired but claims role 2.
  for (auto h : {hint(2), hint(3), hint(5), hint(4, 2)}) report_nearby_peer(*host_, h);
  EXPECT_TRUE(take_events().empty());
  // All four return before the nearby table is written, so the session list has nothing to show
  // either.
  EXPECT_TRUE(session_list(*host_).empty());
}

TEST_F(Nearby, ALinkChangeSkipsATableEntryWithoutASession) {
  // The links watcher walks the live table while entries are being set up.
  LiveSession bare;
  // The call has to return before it asks the missing session for its connection.
  send_session_link(*host_, id_of(3), bare, {{"wifi", "192.168.1.20"}});
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Nearby, TheSessionListHoldsRecentUnconnectedPairedPhones) {
  trust(id_of(6), "six");
  trust(id_of(7), "seven");
  const auto now = std::chrono::steady_clock::now();
  // The two stamps lie on either side of the 45 s limit as seen from now: 30 s keeps seven in the
  // list, 46 s leaves six out.
  report_nearby_peer(*host_, hint(7), now - std::chrono::seconds(30));
  report_nearby_peer(*host_, hint(6), now - std::chrono::seconds(46));
  EXPECT_EQ(session_list(*host_, now), std::vector<std::string>{id_of(7)});
  {
    std::lock_guard lock(host_->tables.live_mutex);
    // Seven is still recent in the nearby table, but an entry in the live table takes it off the
    // list.
    host_->tables.live[id_of(7)] = std::make_shared<LiveSession>();
  }
  EXPECT_TRUE(session_list(*host_, now).empty());
}

TEST_F(Nearby, PrincipalNamesAndPeerDescriptions) {
  // The stored name must not win here: "dev" is expected to read "dev token" although a device
  // with that id is paired.
  trust("dev", "a phone called dev");
  trust(id_of(8), "eight", true);
  {
    std::lock_guard lock(host_->trust_store()->mutex);
    // back() is eight, the device added last. It is revoked as well, and its description is
    // expected to end in false in spite of this setting.
    host_->trust_store()->store.devices.back().auto_accept = true;
  }
  EXPECT_EQ(principal_name(*host_, "dev"), "dev token");
  EXPECT_EQ(principal_name(*host_, id_of(8)), "eight");
  EXPECT_EQ(principal_name(*host_, id_of(9)), "?");
  EXPECT_EQ(find_paired_device(*host_, id_of(8)), (PeerDescription{id_of(8), "eight", false}));
  EXPECT_EQ(find_paired_device(*host_, id_of(9)), (PeerDescription{id_of(9), "?", false}));
}

class Progress : public testing::RunningHost {
 protected:
  // A send carries no name, as the code under test has to find it in the outgoing table. The file
  // id is the same for both directions.
  session::ProgressEvent notice(std::uint64_t done, std::uint64_t resumed_from, session::Direction dir) {
    session::ProgressEvent e;
    e.name = dir == session::Direction::receive ? "in.bin" : "";
    e.file_id.fill(0x0F);
    e.bytes_done = done;
    e.bytes_total = 1000;
    e.resumed_from = resumed_from;
    e.rate_bps = 12.5;
    e.elapsed = std::chrono::milliseconds(1500);
    e.direction = dir;
    return e;
  }
};

TEST_F(Progress, EventsCarryTheNoticeAndSendsTakeTheRegisteredName) {
  // The id is 16 bytes of 0x0F, so its hex text is "0f" sixteen times, the key used in both
  // tables.
  const std::string id = [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "0f";
    return s;
  }();
  on_session_event("PEER", host_, notice(500, 500, session::Direction::receive));
  {
    std::lock_guard lock(host_->tables.transfer_start_mutex);
    ASSERT_TRUE(host_->tables.transfer_start.contains(id));
    // No byte beyond the resume point yet: the first-data line is still to come.
    EXPECT_FALSE(host_->tables.transfer_start.at(id).first_data_logged);
  }
  on_session_event("PEER", host_, notice(600, 500, session::Direction::receive));
  {
    std::lock_guard lock(host_->tables.transfer_start_mutex);
    EXPECT_TRUE(host_->tables.transfer_start.at(id).first_data_logged);
  }
  // Sent before a name is registered, so this event has none; the next send, after the
  // registration, has "out.bin".
  on_session_event("PEER", host_, notice(10, 0, session::Direction::send));
  {
    std::lock_guard lock(host_->tables.outgoing_mutex);
    host_->tables.outgoing_names[id] = "out.bin";
  }
  on_session_event("PEER", host_, notice(20, 0, session::Direction::send));
  // The outgoing table now holds a name for this very id, and a received file must still not
  // borrow it.
  auto in_without_name = notice(700, 500, session::Direction::receive);
  in_without_name.name.clear();
  on_session_event("PEER", host_, in_without_name);

  const auto seen = take_events();
  // Every notice gives one event, in order: received 500, received 600, sent 10, sent 20 and
  // received 700.
  ASSERT_EQ(seen.size(), 5u);
  const auto& first = std::get<events::Progress>(seen[0]);
  EXPECT_EQ(first.peer_id, "PEER");
  EXPECT_EQ(first.direction, "receive");
  EXPECT_EQ(first.file_id, id);
  EXPECT_EQ(first.name, "in.bin");
  EXPECT_EQ(first.bytes_done, 500u);
  EXPECT_EQ(first.resumed_from, 500u);
  EXPECT_EQ(first.elapsed_ms, 1500u);
  EXPECT_EQ(first.rate_bps, 12.5);
  EXPECT_EQ(std::get<events::Progress>(seen[2]).name, std::nullopt);
  EXPECT_EQ(std::get<events::Progress>(seen[2]).direction, "send");
  EXPECT_EQ(std::get<events::Progress>(seen[3]).name, "out.bin");
  EXPECT_EQ(std::get<events::Progress>(seen[4]).name, std::nullopt);
}

// A file the phone's backup run asked for is no transfer: no progress event
// and no transfer-start entry, which only the ordinary road takes out again.
TEST_F(Progress, BackupFilesFeedNoTransferTiming) {
  {
    // The backup service's settings callback takes this same mutex when it copies the settings.
    std::lock_guard lock(host_->backup_mutex);
    host_->backup_settings.folder = platform::path_utf8(temp_.path() / "Backups");
  }
  ASSERT_TRUE(host_->backup);
  families::HaveItem it;
  it.fp.fill(0x31);
  it.file_id = families::backup_file_id(it.fp, false);
  it.name = "IMG.jpg";
  it.size = 1000;
  it.kind = families::BackupItemKind::Photo;
  it.created_ms = 1715953501000;
  host_->backup->handle("PEER", nullptr, families::BackupStart{1, "phone-1", "Anna", 0, 0, std::nullopt});
  host_->backup->handle("PEER", nullptr, families::BackupBatch{1, 1, {it}});
  // Makes sure the run really waits for this file; otherwise the checks below would not be testing
  // the early return.
  ASSERT_TRUE(host_->backup->expects("PEER", it.file_id));
  // Clears what the backup set-up itself raised.
  take_events();
  auto e = notice(0, 0, session::Direction::receive);
  e.file_id = it.file_id;
  on_session_event("PEER", host_, e);
  // 600 bytes beyond a resume point of 0 would log first data on the ordinary path, so this notice
  // must stop before the table too.
  e.bytes_done = 600;
  on_session_event("PEER", host_, e);
  {
    std::lock_guard lock(host_->tables.transfer_start_mutex);
    EXPECT_TRUE(host_->tables.transfer_start.empty());
  }
  // Looks for the event type and not for an empty list, so that events of the backup run itself do
  // not matter.
  for (const auto& ev : take_events()) EXPECT_FALSE(std::holds_alternative<events::Progress>(ev));
}

}  // namespace
}  // namespace velkrin::host
