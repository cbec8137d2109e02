/*
 * Builds real Host objects and checks what they expose, with no listener, network or window shell
 * running. A key store feeds load_identity, parts_for packs the resulting identity with a default
 * config into HostParts, and Host::create turns these into the host under test. The tests then
 * read the values back through the server info, the session settings, the event sinks and the weak
 * slot. The last test needs no host: it checks the start-up functions that choose names and
 * folders.
 */
#include "host/service/host.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/encoding/encoding.h"
#include "core/keystore/memory_key_store.h"
#include "core/keystore/protected_file_key_store.h"
#include "core/testing/openssl_oracle.h"
#include "core/testing/test_util.h"
#include "host/identity/load_identity.h"
#include "platform/path_text.h"
#include "platform/testing/temp_dir.h"
#include "platform/user_protect.h"

namespace velkrin::host {
namespace {

namespace stdfs = std::filesystem;

// Records every event the host reports, as JSON.
struct RecordingSink {
  std::mutex mutex;
  std::vector<std::string> events;
  // The returned sink captures this recorder by address, and the host's config keeps the sink.
  // Declare the recorder before the host in a test, so that it is destroyed after it.
  HostEventSink sink() {
    return std::make_shared<const std::function<void(HostEvent)>>([this](HostEvent e) {
      std::string json;
      // A failed ASSERT returns from this lambda only, so the test goes on with that event missing
      // from the list. Serializing comes before the lock, which then covers just the append.
      ASSERT_TRUE(events::serialize_host_event(e, json));
      std::lock_guard lock(mutex);
      events.push_back(json);
    });
  }
};

class HostTest : public ::testing::Test {
 protected:
  // Takes over just the identity fields these tests need and leaves the TLS private key out. The
  // source identity stays intact, so one test can build several hosts from it. The managers are
  // left null.
  HostParts parts_for(const HostIdentity& identity, HostEventSink sink = {}) {
    HostParts parts;
    parts.config = default_host_config(dir_ / "data");
    parts.config.name = "Desk";
    parts.config.hooks.event_sink = std::move(sink);
    parts.identity.static_private = identity.static_private;
    parts.identity.static_public = identity.static_public;
    parts.identity.tls.cert = identity.tls.cert;
    parts.tcp = {"0.0.0.0", kSessionPort};
    parts.http = {"0.0.0.0", kHttpsPort};
    return parts;
  }

  platform::testing::TempDir temp_{"velkrin_host"};
  // Must stay below temp_: members are initialised in declaration order, and this one reads
  // temp_.path().
  stdfs::path dir_ = temp_.path();
};

// From the key files of a first start to the ServerInfo the user sees: the
// pin in both forms is what openssl computes over the stored certificate.
TEST_F(HostTest, ServerInfoShowsTheIdentityAndTheBoundAddresses) {
  VELKRIN_SKIP_WITHOUT_TOOL("openssl");
  keystore::ProtectedFileKeyStore store(dir_ / "keys", *platform::UserProtector::create(dir_ / "protect"));
  auto identity = load_identity(store, "Desk");
  ASSERT_TRUE(identity) << identity.error().display();
  auto host = Host::create(parts_for(*identity));
  ASSERT_TRUE(host) << host.error().display();
  // A snapshot is a separate value, so the discovery changes further down do not show in it; those
  // checks take new snapshots.
  const ServerInfo info = (*host)->server_info_snapshot();

  auto stored_cert = store.get("tls-cert");
  // Two layers are checked before the double dereference below: the read succeeded, and the entry
  // was there.
  ASSERT_TRUE(stored_cert && *stored_cert);
  // Leaves cert.pem in dir_, which the two openssl calls below read. The expected pins thus come
  // from the stored certificate and not from the host's own hashing.
  ASSERT_TRUE(velkrin::testing::der_cert_to_pem(**stored_cert, dir_));
  EXPECT_EQ(info.spki_sha256, velkrin::testing::openssl_spki_sha256_hex(dir_ / "cert.pem"));
  EXPECT_EQ(info.spki_sha256_b64, velkrin::testing::openssl_spki_sha256_base64(dir_ / "cert.pem"));
  // A SHA-256 hash has 32 bytes: ten groups of 3 give 40 characters, and the 2 bytes left over
  // give 3 characters and a single "=", 44 in all.
  EXPECT_EQ(info.spki_sha256_b64.size(), 44u);
  EXPECT_TRUE(info.spki_sha256_b64.ends_with("=") && !info.spki_sha256_b64.ends_with("=="));

  EXPECT_EQ(info.name, "Desk");
  EXPECT_EQ(info.static_pk, encoding::hex_encode(identity->static_public));
  EXPECT_EQ(info.device_id, ::velkrin::identity::device_id_text_for_key(identity->static_public));
  EXPECT_EQ(info.device_id.size(), 26u);
  EXPECT_EQ(info.keystore, platform::user_protect_label());
  EXPECT_EQ(info.data_dir, dir_ / "data");
  EXPECT_EQ(info.inbox_dir, dir_ / "data" / "inbox");

  std::string json;
  serialize_server_info(info, json);
  // Backslashes in a Windows path are doubled in JSON, so C:\a must appear as C:\\a. Paths with
  // forward slashes pass through unchanged.
  auto json_path = [](const stdfs::path& p) {
    std::string out;
    for (const char c : platform::path_utf8(p)) {
      if (c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  // Comparing the whole text pins the field names and their order as well as the values. With
  // discovery not running, udp is written as null and not left out.
  EXPECT_EQ(json, "{\"name\":\"Desk\",\"device_id\":\"" + info.device_id + "\",\"static_pk\":\"" + info.static_pk +
                      "\",\"tcp\":\"0.0.0.0:41771\",\"udp\":null,\"http\":\"0.0.0.0:41772\",\"spki_sha256\":\"" +
                      info.spki_sha256 + "\",\"spki_sha256_b64\":\"" + info.spki_sha256_b64 +
                      "\",\"keystore\":\"" + info.keystore + "\",\"data_dir\":\"" + json_path(dir_ / "data") + "\",\"inbox_dir\":\"" +
                      json_path(dir_ / "data" / "inbox") + "\"}");

  // Discovery's address appears while it runs.
  (*host)->set_discovery(DiscoveryState{{"0.0.0.0", kDiscoveryPort}, nullptr});
  // The same number as the session port is no clash, since UDP and TCP ports are separate. The
  // literal makes the test fail if the constant changes.
  EXPECT_EQ((*host)->server_info_snapshot().udp, (SocketAddress{"0.0.0.0", 41771}));
  (*host)->set_discovery(std::nullopt);
  EXPECT_FALSE((*host)->server_info_snapshot().udp);
}

TEST_F(HostTest, AddressesAsTexts) {
  EXPECT_EQ((SocketAddress{"0.0.0.0", 50000}).text(), "0.0.0.0:50000");
  EXPECT_EQ((SocketAddress{"127.0.0.1", 0}).text(), "127.0.0.1:0");
  // An IPv6 address gets brackets so that the colon before the port cannot be taken for part of
  // the address.
  EXPECT_EQ((SocketAddress{"::", 41771}).text(), "[::]:41771");
}

TEST_F(HostTest, SessionSettingsCarryTheStaticKeyRoleAndPin) {
  keystore::MemoryKeyStore store;
  auto identity = load_identity(store, "Desk");
  ASSERT_TRUE(identity);
  auto parts = parts_for(*identity);
  // Differs from the config's http_port, which stays 41772, so the checks below prove that the
  // bound address is what reaches the session settings and the server info.
  parts.http = {"0.0.0.0", 50000};
  auto host = Host::create(std::move(parts));
  ASSERT_TRUE(host);
  const auto& s = (*host)->session_settings();
  EXPECT_EQ(s.name, "Desk");
  EXPECT_EQ(s.role, 2);
  EXPECT_EQ(s.static_public, identity->static_public);
  EXPECT_EQ(s.static_private.array(), identity->static_private.array());
  // Derives the public key again from the private one, which shows that the two stored halves
  // belong together.
  EXPECT_EQ(crypto::x25519_public_from_private(s.static_private), s.static_public);
  EXPECT_EQ(s.http_port, 50000);
  ASSERT_TRUE(s.http_spki_sha256);
  // The settings hold the pin as raw bytes and the server info as hex text; both must describe the
  // same certificate.
  EXPECT_EQ(encoding::hex_encode(*s.http_spki_sha256), (*host)->server_info_snapshot().spki_sha256);
  EXPECT_EQ((*host)->server_info_snapshot().http.text(), "0.0.0.0:50000");
  // One trust store, shared by the sessions and the host.
  EXPECT_EQ(s.trust_store, (*host)->trust_store());
  ASSERT_TRUE(s.pairing_slot);
  // The tables start empty.
  EXPECT_TRUE((*host)->tables.live.empty());
  // The counter holds the number the next accepted session gets, so it reads 1 before there is any
  // session.
  EXPECT_EQ((*host)->tables.session_counter.load(), 1u);

  // A certificate that does not parse makes no host.
  auto broken = parts_for(*identity);
  // These two bytes are an empty DER SEQUENCE: well-formed as an element, but with none of the
  // fields a certificate needs.
  broken.identity.tls.cert = Bytes{0x30, 0x00};
  EXPECT_EQ(Host::create(std::move(broken)).error(), wire::error_new(101, "certificate DER"));
}

TEST_F(HostTest, EventsAndStreamEventsReachTheSink) {
  keystore::MemoryKeyStore store;
  auto identity = load_identity(store, "Desk");
  ASSERT_TRUE(identity);
  RecordingSink recorded;
  auto host = Host::create(parts_for(*identity, recorded.sink()));
  ASSERT_TRUE(host);
  (*host)->emit(events::Revoked{"X"});
  // Before the shell installs its stream sink, stream events are host events.
  (*host)->streams->emit_stream_event(events::StreamResumed{"s", "mirror"});
  // Keeps just the state word of each event, enough to tell which sink an event reached.
  struct ShellSink : StreamSink {
    std::vector<std::string> seen;
    void stream_event(const events::StreamEvent& e) override { seen.emplace_back(events::stream_state(e)); }
  };
  auto shell = std::make_shared<ShellSink>();
  (*host)->streams->set_stream_sink(shell);
  (*host)->streams->emit_stream_event(events::StreamEnded{"s", "mirror", "pc_quit"});
  // The "ended" event is absent here: once a stream sink is installed, stream events go to it
  // instead of the host's sink, not to both.
  EXPECT_EQ(recorded.events, (std::vector<std::string>{
                                 R"({"ev":"revoked","peer_id":"X"})",
                                 R"({"ev":"stream","stream":{"state":"resumed","stream_id":"s","kind":"mirror"}})"}));
  EXPECT_EQ(shell->seen, std::vector<std::string>{"ended"});
  // Reporting a stream event does not register a stream, so none is live even after "resumed".
  EXPECT_TRUE((*host)->streams->live_streams().empty());

  // A host without a sink drops events quietly.
  auto quiet = Host::create(parts_for(*identity));
  // There is no value to compare after this: the test passes if emit returns normally with a null
  // sink.
  ASSERT_TRUE(quiet);
  (*quiet)->emit(events::Revoked{"X"});
}

TEST_F(HostTest, TheLateSlotGivesTheHostOnlyWhileItLives) {
  keystore::MemoryKeyStore store;
  auto identity = load_identity(store, "Desk");
  ASSERT_TRUE(identity);
  WeakHostSlot slot;
  EXPECT_EQ(slot.lock(), nullptr);
  {
    // The only lasting strong reference in this test. When the block ends the host is destroyed,
    // which shows that neither the slot nor the host's own parts keep it alive.
    auto host = Host::create(parts_for(*identity));
    ASSERT_TRUE(host);
    slot.fill(*host);
    EXPECT_EQ(slot.lock(), *host);
  }
  EXPECT_EQ(slot.lock(), nullptr);
}

TEST(HostConfig, StartUpChoicesFromWhatTheSystemGives) {
  EXPECT_EQ(host_name_from(std::nullopt), "Windows PC");
  // A variable that is set but empty counts as absent, so phones are not shown a blank name.
  EXPECT_EQ(host_name_from(""), "Windows PC");
  EXPECT_EQ(host_name_from("DESK-7"), "DESK-7");

  const stdfs::path data = "/d";
  EXPECT_EQ(inbox_dir_for(stdfs::path("/u/Downloads"), data), stdfs::path("/u/Downloads/Velkrin"));
  EXPECT_EQ(inbox_dir_for(std::nullopt, data), stdfs::path("/d/inbox"));
  EXPECT_EQ(editing_dir_for(stdfs::path("/u/Documents"), data), stdfs::path("/u/Documents/Velkrin/Editing"));
  EXPECT_EQ(editing_dir_for(std::nullopt, data), stdfs::path("/d/Editing"));
  EXPECT_EQ(captures_dir_for(stdfs::path("/u/Pictures"), "/tmp"), stdfs::path("/u/Pictures/Velkrin"));
  EXPECT_EQ(captures_dir_for(std::nullopt, "/tmp"), stdfs::path("/tmp/Velkrin"));
  // All three inputs are given here to prove the order: the known folder wins, and the next lines
  // remove one input at a time down to the "." fallback.
  EXPECT_EQ(pictures_dir_for(stdfs::path("/k/Pics"), "/p", "/h"), stdfs::path("/k/Pics"));
  EXPECT_EQ(pictures_dir_for(std::nullopt, "/p", "/h"), stdfs::path("/p/Pictures"));
  EXPECT_EQ(pictures_dir_for(std::nullopt, std::nullopt, "/h"), stdfs::path("/h/Pictures"));
  EXPECT_EQ(pictures_dir_for(std::nullopt, std::nullopt, std::nullopt), stdfs::path("./Pictures"));

  const HostConfig config = default_host_config(data);
  EXPECT_EQ(config.inbox_dir, stdfs::path("/d/inbox"));
  EXPECT_EQ(config.tcp_port, 41771);
  EXPECT_EQ(config.http_port, 41772);
  EXPECT_EQ(config.discovery_port, std::optional<std::uint16_t>(41771));
  EXPECT_EQ(config.bind_addr, "0.0.0.0");
  EXPECT_TRUE(config.open_links_auto);
  // Joined with ||, so the check fails if even one of these three hooks is present in the default
  // record.
  EXPECT_FALSE(config.hooks.key_store || config.hooks.event_sink || config.hooks.printer);
}

}  // namespace
}  // namespace velkrin::host
