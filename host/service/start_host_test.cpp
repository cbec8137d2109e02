/*
 * Runs start_host_service for real on loopback: a start with both ports answering, then starts
 * that meet a taken port, a broken trust store, spoiled key files, a broken replica or a fault
 * injected late. The fixture's inputs() hands the same data folder, key store and event log to
 * each start, so a second start in one test meets what the first one left. Failed starts are
 * judged by the fields of the error and by what remains afterwards: ports, files and reported
 * events. The key-file cases build their own folders and a file-backed store, because the
 * fixture's in-memory store has no files to spoil.
 */
#include "host/service/start_host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "core/keystore/memory_key_store.h"
#include "core/keystore/protected_file_key_store.h"
#include "host/identity/load_identity.h"
#include "host/service/running_host_test_util.h"
#include "platform/tcp_socket.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/user_protect_probe.h"
#include "platform/user_protect.h"

namespace velkrin::host {
namespace {

using platform::testing::read_file;
using platform::testing::write_file;

// A completed TCP connect is the whole probe: it shows that something listens on the port, not
// that it speaks the right protocol.
bool accepts(std::uint16_t port) { return platform::TcpSocket::connect("127.0.0.1", port).has_value(); }

class StartHost : public ::testing::Test {
 protected:
  StartHostInputs inputs() { return testing::loopback_host_inputs(temp_ / "data", log_, keys_); }
  // Copies under the log's mutex, so a test can look through the events without holding the lock
  // while a host still reports into the log.
  std::vector<HostEvent> events() {
    std::lock_guard lock(log_->mu);
    return log_->events;
  }
  std::filesystem::path data() const { return temp_ / "data"; }

  // Declared first and so destroyed last, after the key store and the log. The hosts are locals of
  // the test bodies, so the tests have let go of them before the folder goes.
  platform::testing::TempDir temp_{"velkrin-start-host"};
  std::shared_ptr<keystore::MemoryKeyStore> keys_ = std::make_shared<keystore::MemoryKeyStore>();
  std::shared_ptr<testing::EventLog> log_ = std::make_shared<testing::EventLog>();
};

TEST_F(StartHost, ListensOnBothPortsAndAnnouncesItselfOnce) {
  auto host = start_host_service(inputs());
  ASSERT_TRUE(host) << host.error().text;
  const ServerInfo info = (*host)->server_info_snapshot();
  EXPECT_EQ(info.tcp.ip, "127.0.0.1");
  // The snapshot must carry the port really bound; a 0 here would leave accepts() below with
  // nothing to reach.
  EXPECT_NE(info.tcp.port, 0);
  EXPECT_NE(info.http.port, 0);
  EXPECT_EQ(info.udp, std::nullopt);  // discovery off
  EXPECT_EQ(info.keystore, platform::user_protect_label());
  EXPECT_EQ(info.inbox_dir, data() / "inbox");
  EXPECT_TRUE(std::filesystem::is_directory(info.inbox_dir));
  EXPECT_TRUE(accepts(info.tcp.port));
  EXPECT_TRUE(accepts(info.http.port));
  // No trusted.json: no phones, and none is written.
  EXPECT_TRUE((*host)->trust_store()->store.devices.empty());
  EXPECT_FALSE(std::filesystem::exists(data() / "trusted.json"));

  const auto seen = events();
  // Asserted rather than expected, like the type below: seen[0] and std::get are valid only once
  // both checks hold.
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<events::Listening>(seen[0]));
  EXPECT_EQ(std::get<events::Listening>(seen[0]).info, info);

  // A second start over the same store keeps the identity.
  auto again = start_host_service(inputs());
  ASSERT_TRUE(again) << again.error().text;
  // The first host is still held here, so the two overlap. Sharing keys_ is what makes both values
  // repeat; a start that made new keys each time would differ in them.
  EXPECT_EQ((*again)->server_info_snapshot().static_pk, info.static_pk);
  EXPECT_EQ((*again)->server_info_snapshot().spki_sha256, info.spki_sha256);
}

TEST_F(StartHost, PortsInUseFailWithTheSystemsErrorAndFreeWhatWasBound) {
  // Port 0 lets the system pick a free port. The listener stays open through both rounds, so the
  // address is truly in use each time.
  auto taken = platform::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  // Built from the standard error code because the wording belongs to the system; on Linux it
  // reads "i/o: Address already in use".
  const std::string in_use = "i/o: " + std::make_error_code(std::errc::address_in_use).message();
  // The first round puts the taken port on the session listener, the second on the HTTPS server.
  for (bool session : {true, false}) {
    auto in = inputs();
    (session ? in.config.tcp_port : in.config.http_port) = taken->port();
    // A fixed session port when the HTTPS one fails: it must be free again.
    auto spare = platform::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(spare);
    const std::uint16_t spare_port = spare->port();
    if (!session) {
      // The spare listener served only to learn a free number. It must close before the start, or
      // the session bind would fail first and the HTTPS failure would never be reached.
      spare->close();
      in.config.tcp_port = spare_port;
    }
    auto host = start_host_service(std::move(in));
    ASSERT_FALSE(host) << (session ? "session" : "https");
    EXPECT_EQ(host.error().text, in_use);
    if (!session) {
      // Binding the same number again works only if the failed start let go of its session
      // listener.
      EXPECT_TRUE(platform::TcpListener::bind("127.0.0.1", spare_port)) << "session port left bound";
    }
  }
  // Covers both rounds, since they share one log: a host that did not come up must not have been
  // announced.
  EXPECT_TRUE(events().empty());
}

TEST_F(StartHost, ADamagedTrustStoreFailsWithItsParserTextAndStaysAsItWas) {
  // A JSON array cut off inside its first object, so parsing has to fail and cannot yield an empty
  // list.
  write_file(data() / "trusted.json", "[{\"device_id\": ");
  auto host = start_host_service(inputs());
  ASSERT_FALSE(host);
  // Only the prefix is compared; the rest is the parser's own wording.
  EXPECT_TRUE(host.error().text.starts_with("protocol error MalformedFrame: trust store: ")) << host.error().text;
  EXPECT_EQ(host.error().problem, StartProblem::trust_damaged);
  EXPECT_EQ(host.error().file, data() / "trusted.json");
  EXPECT_EQ(host.error().move_away, data() / "trusted.json");
  EXPECT_EQ(host.error().folder, data()) << "the user is shown the folder that holds it";
  // Byte for byte as written: a start that replaced the file with an empty list would lose the
  // phones it held.
  EXPECT_EQ(read_file(data() / "trusted.json"), "[{\"device_id\": ");
  EXPECT_TRUE(events().empty());
  // A trust store that cannot be read is not known to be damaged.
  std::filesystem::remove(data() / "trusted.json");
  // A folder under the file's name exists but cannot be read as a file, so the failure comes from
  // reading and not from parsing.
  std::filesystem::create_directories(data() / "trusted.json");
  auto unreadable = start_host_service(inputs());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().problem, StartProblem::none) << unreadable.error().text;
}

// The key files on disk, spoiled after the first start made them: the start
// names the file and what to move away, a distinct problem for each, instead
// of one text that blames another user for all of them.
TEST_F(StartHost, ADamagedOrMissingKeyFileIsNamed) {
  if (!platform::testing::key_folder_stands_for_a_user()) {
    GTEST_SKIP() << "one protection key per login here: no key file of ours to spoil";
  }
  // The folders differ for each case and are known only inside the loop, so both the spoiling and
  // the path expected in the error are functions of them.
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& keys, const std::filesystem::path& protect)> spoil;
    StartProblem problem;
    std::function<std::filesystem::path(const std::filesystem::path& keys, const std::filesystem::path& protect)> file;
  };
  const Case cases[] = {
      {"a key file cut short",
       [](const auto& keys, const auto&) {
         const auto blob = read_file(keys / "noise-static.dpapi");
         // Keeps the first half, rounded down: a blob of 101 bytes is left with 50.
         write_file(keys / "noise-static.dpapi", blob.substr(0, blob.size() / 2));
       },
       StartProblem::key_damaged, [](const auto& keys, const auto&) { return keys / "noise-static.dpapi"; }},
      {"a flipped byte in a key file",
       [](const auto& keys, const auto&) {
         auto blob = read_file(keys / "noise-static.dpapi");
         // Flips the lowest bit of the last byte, 0x40 to 0x41 for instance. The length stays the
         // same, so only a check of the contents can notice it.
         blob.back() = static_cast<char>(blob.back() ^ 1);
         write_file(keys / "noise-static.dpapi", blob);
       },
       StartProblem::key_damaged, [](const auto& keys, const auto&) { return keys / "noise-static.dpapi"; }},
      {"the protection key deleted",
       [](const auto&, const auto& protect) { std::filesystem::remove(protect / "protect.key"); },
       StartProblem::protect_key_missing, [](const auto&, const auto& protect) { return protect / "protect.key"; }},
      {"the protection key made anew",
       [](const auto&, const auto& protect) {
         std::filesystem::remove(protect / "protect.key");
         auto other = platform::UserProtector::create(protect);
         // An ASSERT in here leaves the lambda only; the loop carries on with that case, the
         // failure already recorded. Once this has run, the key file is intact but was sealed
         // under another key, which is why the error names it and not protect.key.
         ASSERT_TRUE(other);
         ASSERT_TRUE(other->protect(std::vector<std::uint8_t>{1}, {}, "x"));
       },
       StartProblem::key_other_user, [](const auto& keys, const auto&) { return keys / "noise-static.dpapi"; }},
      {"a changed byte in the protection key",
       [](const auto&, const auto& protect) {
         auto key = read_file(protect / "protect.key");
         key[0] = static_cast<char>(key[0] ^ 1);
         write_file(protect / "protect.key", key);
         // Puts the mode back to owner read and write, 0600, after the rewrite. Otherwise loose
         // permissions could cause the failure, which is the next case's subject, and the changed
         // byte would prove nothing.
         std::filesystem::permissions(protect / "protect.key", std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::owner_write,
                                      std::filesystem::perm_options::replace);
       },
       StartProblem::protect_key_unusable, [](const auto&, const auto& protect) { return protect / "protect.key"; }},
      {"the protection key readable by others",
       [](const auto&, const auto& protect) {
         // Leaves the contents alone and adds one permission bit: 0600 would become 0604. The mode
         // by itself must be enough to refuse the key.
         std::filesystem::permissions(protect / "protect.key", std::filesystem::perms::others_read,
                                      std::filesystem::perm_options::add);
       },
       StartProblem::protect_key_unusable, [](const auto&, const auto& protect) { return protect / "protect.key"; }},
  };
  for (const auto& c : cases) {
    // A new folder for each case, because the spoiling is lasting and would leak into the next
    // one.
    platform::testing::TempDir dir{"velkrin-start-keys"};
    const auto protect = dir.path() / "protect";
    const auto keys = dir.path() / "data" / "keys";
    auto protector = platform::UserProtector::create(protect);
    ASSERT_TRUE(protector);
    auto store = std::make_shared<keystore::ProtectedFileKeyStore>(keys, *protector);
    // Called directly, without a host: all that is needed from the first run is the files that
    // spoil() then damages.
    ASSERT_TRUE(load_identity(*store, "Test PC")) << c.what;
    c.spoil(keys, protect);

    // Uses the very store that loaded the identity before the spoiling, so the start has to find
    // the damage on disk; a store answering from memory would let it succeed.
    auto host = start_host_service(testing::loopback_host_inputs(dir.path() / "data", log_, store));
    ASSERT_FALSE(host) << c.what;
    EXPECT_EQ(host.error().problem, c.problem) << c.what << ": " << host.error().text;
    EXPECT_EQ(host.error().file, c.file(keys, protect)) << c.what;
    // The keys folder is the one to move away even when the file at fault is protect.key, which
    // lies outside it.
    EXPECT_EQ(host.error().move_away, keys) << c.what;
    EXPECT_EQ(host.error().folder, keys) << c.what;
    EXPECT_TRUE(host.error().text.starts_with("i/o: ")) << c.what << ": " << host.error().text;
  }
  // A key store without files has nothing to name.
  EXPECT_EQ(identity_failure(wire::ProtocolError::io(make_error_code(platform::UserProtectErrc::damaged)), "noise-static",
                             nullptr)
                .problem,
            StartProblem::none);
}

TEST_F(StartHost, ADamagedReplicaIsSetAsideAndANewOneStarts) {
  // Unlike a damaged trusted.json, which stops the start, a replica that does not parse is moved
  // aside under another name and the start goes on.
  write_file(data() / "sync" / "replica.json", "{\"notes\": [oops");
  auto host = start_host_service(inputs());
  ASSERT_TRUE(host) << host.error().text;
  EXPECT_EQ(read_file(data() / "sync" / "replica.unreadable"), "{\"notes\": [oops");
  const std::string& device = (*host)->sync->replica.device;
  // The length comes first because find_first_not_of also returns npos for an empty string. 32
  // lowercase hex digits amount to 16 bytes.
  ASSERT_EQ(device.size(), 32u);
  EXPECT_EQ(device.find_first_not_of("0123456789abcdef"), std::string::npos) << device;
}

// A start that fails after the HTTPS server is up leaves nothing behind:
// the server no longer answers and the session port is free.
TEST_F(StartHost, AFailureAfterTheServersStartedStopsThem) {
  auto in = inputs();
  std::uint16_t https_port = 0;
  // The HTTPS port is only known once bound: take a free one beforehand.
  {
    // The probe closes at the end of this block, which frees the number before the host binds it.
    auto probe = platform::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(probe);
    https_port = probe->port();
  }
  in.config.http_port = https_port;
  // Capturing by reference works because the hook runs inside start_host_service, while these
  // locals still exist. It returns a value, so it can use EXPECT but not ASSERT, which needs a
  // void function.
  in.late_fault = [&]() -> std::optional<std::string> {
    EXPECT_TRUE(accepts(https_port)) << "the server runs when the fault comes";
    return "injected";
  };
  auto host = start_host_service(std::move(in));
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().text, "injected");
  // Checked straight after the return: the server must have stopped by then, not some time later.
  EXPECT_FALSE(accepts(https_port)) << "the HTTPS server kept running";
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace velkrin::host
