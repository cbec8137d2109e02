/*
 * Runs load_identity over protected files and over an in-memory store, and checks the identity it
 * returns, what is stored afterwards, the writes that led there and the log. RecordingStore sits
 * between load_identity and the store that holds the entries, so a test can check the order of
 * writes and make a chosen put fail as if the start had stopped there. Where a state has to last,
 * the load is repeated over the same store and must give the same identity. The fixture holds the
 * log guard, and the log is read only once that guard is replaced. The openssl tool serves as an
 * independent judge of whether key halves and certificate belong together.
 */
#include "host/identity/load_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "companion/settings/json_node.h"
#include "core/encoding/encoding.h"
#include "core/keystore/certificate_pin.h"
#include "core/keystore/memory_key_store.h"
#include "core/keystore/protected_file_key_store.h"
#include "core/log/log.h"
#include "core/testing/openssl_oracle.h"
#include "core/testing/test_util.h"
#include "host/identity/id_record.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/user_protect_probe.h"

namespace velkrin::host {
namespace {

namespace stdfs = std::filesystem;
using keystore::KeyStore;
using keystore::SecretBuffer;

// A store over another that records every write and can fail chosen puts.
class RecordingStore : public KeyStore {
 public:
  explicit RecordingStore(KeyStore& inner) : inner_(inner) {}
  std::vector<std::string> writes;  // "put <name>" / "remove <name>"
  // Entry names whose put fails before it reaches the inner store, which therefore keeps its
  // earlier state. Reads and removals are passed on whatever this holds.
  std::set<std::string> fail_put;

  // One fixed error, so a test can compare and see that load_identity hands on the store's error
  // unchanged.
  static wire::ProtocolError failure() { return wire::ProtocolError::io_errno(EIO); }

  std::expected<std::optional<SecretBuffer>, wire::ProtocolError> get(std::string_view name) override {
    return inner_.get(name);
  }
  std::expected<void, wire::ProtocolError> put(std::string_view name, ByteView bytes) override {
    // Noted before the failure check, so an attempt that fails is in the list as well;
    // AStoreThatFailsEndsTheLoadWithItsError counts on that.
    writes.push_back("put " + std::string(name));
    if (fail_put.contains(std::string(name))) return std::unexpected(failure());
    return inner_.put(name, bytes);
  }
  std::expected<bool, wire::ProtocolError> remove(std::string_view name) override {
    // Noted whether or not the entry exists, so even a needless removal breaks a test that expects
    // no writes.
    writes.push_back("remove " + std::string(name));
    return inner_.remove(name);
  }
  std::expected<std::vector<std::string>, wire::ProtocolError> list() override { return inner_.list(); }

 private:
  // Borrowed, not owned: the wrapped store must outlive this object. Tests go on using it directly
  // to see what was really stored.
  KeyStore& inner_;
};

std::string text_of(KeyStore& store, std::string_view name) {
  auto got = store.get(name);
  if (!got || !*got) return "<none>";
  return std::string(as_chars(**got));
}

// Binary mode keeps line ends as they were written. A file that does not open gives an empty
// string, not an error.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoadIdentityTest : public ::testing::Test {
 protected:
  // Has to run before the load whose messages a test wants to see; the guard is kept in log_ until
  // logged() replaces it.
  void start_log() {
    auto guard = log::init(dir_ / "logs", log::Level::info);
    ASSERT_TRUE(guard);
    log_ = std::move(*guard);
  }
  // Everything logged since start_log (ends the writer; call once).
  std::string logged() {
    log_ = log::LogGuard{};
    return read_text(dir_ / "logs" / log::daily_file_name(std::chrono::system_clock::now()));
  }
  // The SHA-256 of the public key that openssl derives from a PKCS#8 key.
  std::string openssl_key_pin(ByteView pkcs8) {
    velkrin::testing::write_bytes(dir_ / "key.der", pkcs8);
    // sha256sum prints 64 hex digits (32 bytes) and then an input name, so the first 64 characters
    // are the digest. A failed run gives a text that equals no pin, which fails the caller's
    // comparison with a readable reason.
    auto out = velkrin::testing::run_capture("openssl pkey -inform DER -in " +
                                             velkrin::testing::shell_quote(dir_ / "key.der") +
                                             " -pubout -outform DER | sha256sum");
    return out ? out->substr(0, 64) : "<openssl failed>";
  }

  // The order of these members matters: dir_ is initialised from temp_, and destruction in reverse
  // ends the log guard before the folder's owner goes.
  platform::testing::TempDir temp_{"velkrin_identity"};
  stdfs::path dir_ = temp_.path();
  log::LogGuard log_;
};

TEST_F(LoadIdentityTest, FirstStartMakesBothAndTheSecondReadsTheSameBytesWithoutWriting) {
  VELKRIN_SKIP_WITHOUT_TOOL("openssl");
  start_log();
  auto protector = platform::UserProtector::create(dir_ / "protect");
  ASSERT_TRUE(protector);
  keystore::ProtectedFileKeyStore files(dir_ / "keys", *protector);
  RecordingStore first(files);
  auto made = load_identity(first, "Desk");
  ASSERT_TRUE(made) << made.error().display();
  // The TLS key is stored before its certificate. A stop between the two then leaves a lone key,
  // for which a certificate can be made again; the other order would leave a lone certificate,
  // which load_identity refuses.
  EXPECT_EQ(first.writes, (std::vector<std::string>{"put noise-static", "put tls-key", "put tls-cert"}));
  EXPECT_EQ(*files.list(), (std::vector<std::string>{"noise-static", "tls-cert", "tls-key"}));

  // The record: four members in order, role 2, public = X25519(private) by openssl.
  const auto record = text_of(files, "noise-static");
  auto json = companion::parse_json(record);
  ASSERT_TRUE(json) << record;
  ASSERT_EQ(json->members.size(), 4u);
  EXPECT_EQ(json->members[0].key, "private");
  EXPECT_EQ(json->members[1].key, "public");
  EXPECT_EQ(json->members[2].key, "name");
  EXPECT_EQ(json->members[2].value.text, "Desk");
  EXPECT_EQ(json->members[3].key, "role");
  EXPECT_EQ(json->members[3].value.unsigned_number, 2u);
  EXPECT_EQ(json->members[0].value.text, encoding::hex_encode(made->static_private.view()));
  EXPECT_EQ(json->members[1].value.text, encoding::hex_encode(made->static_public));
  // PKCS#8 prefix of a raw X25519 private key, so that openssl derives the public half.
  Bytes pkcs8 = *encoding::hex_decode("302e020100300506032b656e04220420");
  // The 16 prefix bytes and the 32 raw key bytes make a 48-byte DER file that openssl can read.
  append(pkcs8, made->static_private.view());
  velkrin::testing::write_bytes(dir_ / "x25519.der", pkcs8);
  // The DER form of the public key ends with its 32 raw bytes. od prints them as hex without
  // offsets and tr takes out the blanks and line ends, which leaves the form that hex_encode
  // gives.
  auto x_pub = velkrin::testing::run_capture("openssl pkey -inform DER -in " +
                                             velkrin::testing::shell_quote(dir_ / "x25519.der") +
                                             " -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
  ASSERT_TRUE(x_pub);
  EXPECT_EQ(*x_pub, encoding::hex_encode(made->static_public));

  // The TLS key is the certificate's key.
  auto pin = keystore::spki_from_cert_der(made->tls.cert);
  ASSERT_TRUE(pin);
  // The left side is derived from the private key, the right side from the certificate, so they
  // agree only if the two belong together.
  EXPECT_EQ(openssl_key_pin(made->tls.key), keystore::spki_pin_hex(*pin));

  // A later start: new objects over the same folders.
  keystore::ProtectedFileKeyStore again_files(dir_ / "keys", *platform::UserProtector::create(dir_ / "protect"));
  RecordingStore again(again_files);
  // The other name must have no effect: a name goes into a record only when that record is made,
  // so the stored "Desk" stays and the record's bytes do not change.
  auto loaded = load_identity(again, "Another name");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(again.writes.empty());
  EXPECT_EQ(loaded->static_private.array(), made->static_private.array());
  EXPECT_EQ(loaded->static_public, made->static_public);
  EXPECT_EQ(loaded->tls.cert, made->tls.cert);
  EXPECT_EQ(loaded->tls.key, made->tls.key);
  EXPECT_EQ(text_of(again_files, "noise-static"), record);

  // The log covers both starts, and neither had an old entry to convert. This comes last because
  // logged() ends the writer.
  EXPECT_EQ(logged().find("imported"), std::string::npos);
}

// A legacy TLS entry: 4-byte big-endian length, certificate, key.
Bytes legacy_entry(const keystore::TlsIdentity& identity, std::optional<std::uint32_t> length = std::nullopt) {
  // A given length lets a case state one that does not fit the certificate; without it the real
  // size is used.
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(identity.cert.size()));
  // Highest byte first: a certificate of 300 bytes (0x0000012c) gives 0, 0, 1, 44.
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  append(out, identity.cert);
  out.insert(out.end(), identity.key.begin(), identity.key.end());
  return out;
}

// A start that finds the other keys but not the identity key makes a new one
// and says so (phones paired with the old key will not know this PC); the
// first start says nothing of it.
TEST_F(LoadIdentityTest, AMissingIdentityKeyIsMadeAgainAndLogged) {
  keystore::MemoryKeyStore store;
  start_log();
  auto first = load_identity(store, "Desk");
  ASSERT_TRUE(first);
  // Only the success of the call is checked here, since an expected<bool> that holds false still
  // counts as true. The changed public key below shows that the entry was gone.
  ASSERT_TRUE(store.remove("noise-static"));
  auto again = load_identity(store, "Desk");
  ASSERT_TRUE(again);
  EXPECT_NE(again->static_public, first->static_public);
  const std::string text = logged();
  constexpr std::string_view kLine = "WARN velkrin: identity key missing";
  const auto at = text.find(kLine);
  ASSERT_NE(at, std::string::npos) << text;
  // The log spans both starts, so the search goes on behind the first hit; a second hit would mean
  // that the first start had warned too.
  EXPECT_EQ(text.find("identity key missing", at + kLine.size()), std::string::npos) << "once: not at the first start";
}

// Each case fills a fresh memory store, loads once and checks the import line, the old entry's
// fate and the error or identity. The cases that load are then loaded a second time to show that
// the conversion has settled.
TEST_F(LoadIdentityTest, ConvertsTheOldLayout) {
  // Two separate identities, so that a result can be told apart as the converted one, the one
  // already current or a newly made one.
  auto old_tls = keystore::generate_tls_identity();
  auto current_tls = keystore::generate_tls_identity();
  ASSERT_TRUE(old_tls && current_tls);
  const Bytes alice_priv = *encoding::hex_decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes alice_pub = *encoding::hex_decode("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bob_pub = *encoding::hex_decode("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // The old raw entry is the private half followed by the public half, 32 + 32 = 64 bytes.
  // raw_mismatch has the same size but ends in the public key of another pair.
  Bytes raw_ok = alice_priv;
  append(raw_ok, alice_pub);
  Bytes raw_mismatch = alice_priv;
  append(raw_mismatch, bob_pub);
  // 62 letters and two quotes make 64 bytes, the size of a raw key. Size alone therefore cannot
  // decide the conversion: this entry must stay as it is and fail later as a record that is not an
  // object.
  const std::string json64 = "\"" + std::string(62, 'a') + "\"";
  const Bytes old_entry = legacy_entry(*old_tls);
  // Cut right behind the certificate: the length field is true, but no byte is left for the key.
  const Bytes no_key_byte(old_entry.begin(), old_entry.begin() + 4 + static_cast<std::ptrdiff_t>(old_tls->cert.size()));

  enum class Tls { none, old_cert, current };  // which certificate the result must carry
  struct Case {
    const char* what;
    std::map<std::string, Bytes> stored;
    std::string error;  // empty: loads
    Tls tls = Tls::none;
    bool legacy_left = false;  // "https-identity" still stored afterwards
    std::string log;           // the import line's fields, or "" for no import line
  };
  // The import line tells what was converted, not whether the load succeeded: the raw key whose
  // halves differ is logged with identity=true and still ends in an error. An old TLS entry beside
  // a current pair is dropped without an import line, because nothing was taken from it.
  const Case cases[] = {
      {"raw key", {{"noise-static", raw_ok}}, "", Tls::none, false, "identity=true tls=false"},
      {"raw key with halves that differ", {{"noise-static", raw_mismatch}},
       "identity: public key does not match private key", Tls::none, false, "identity=true tls=false"},
      {"a 64-byte JSON string is no raw key", {{"noise-static", to_bytes(json64)}},
       "identity: expected an object at offset 0", Tls::none, false, ""},
      {"old TLS entry alone", {{"https-identity", legacy_entry(*old_tls)}}, "", Tls::old_cert, false,
       "identity=false tls=true"},
      {"old TLS entry beside the current pair",
       {{"https-identity", legacy_entry(*old_tls)},
        {"tls-cert", current_tls->cert},
        {"tls-key", Bytes(current_tls->key.begin(), current_tls->key.end())}},
       "", Tls::current, false, ""},
      {"old TLS entry of 4 bytes", {{"https-identity", Bytes{0, 0, 0, 0}}}, "", Tls::none, true, ""},
      {"old TLS entry whose length runs past it",
       {{"https-identity", legacy_entry(*old_tls, static_cast<std::uint32_t>(old_tls->cert.size() + old_tls->key.size()))}},
       "", Tls::none, true, ""},
      {"old TLS entry with no key byte", {{"https-identity", no_key_byte}},
       "", Tls::none, true, ""},
      {"both at once", {{"noise-static", raw_ok}, {"https-identity", legacy_entry(*old_tls)}}, "", Tls::old_cert,
       false, "identity=true tls=true"},
      {"only tls-cert", {{"tls-cert", current_tls->cert}}, "TLS identity: only one of tls-cert / tls-key present",
       Tls::none, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::testing::TempDir logs{"velkrin_identity_log"};
    auto guard = log::init(logs.path(), log::Level::info);
    ASSERT_TRUE(guard);
    keystore::MemoryKeyStore store;
    for (const auto& [name, bytes] : c.stored) ASSERT_TRUE(store.put(name, bytes));
    auto got = load_identity(store, "Desk");
    *guard = log::LogGuard{};
    // Read after the guard was replaced, so the writer has ended, and before the second load, so
    // only the first load's messages count.
    const auto log_text = read_text(logs.path() / log::daily_file_name(std::chrono::system_clock::now()));
    if (c.log.empty()) {
      EXPECT_EQ(log_text.find("imported pre-0.2 keys"), std::string::npos) << log_text;
    } else {
      EXPECT_NE(log_text.find("INFO velkrin: imported pre-0.2 keys into named secrets " + c.log), std::string::npos)
          << log_text;
    }
    // Stands before the error branch so that it also covers the cases whose load fails.
    EXPECT_EQ(store.get("https-identity")->has_value(), c.legacy_left);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), wire::error_new(101, c.error)) << got.error().display();
      // A failed load has no identity to compare and nothing to repeat.
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    // The cases with a "noise-static" entry that get this far all hold raw_ok, so the expected
    // halves are alice's.
    if (c.stored.contains("noise-static")) {
      EXPECT_EQ(Bytes(got->static_public.begin(), got->static_public.end()), alice_pub);
      EXPECT_EQ(Bytes(got->static_private.view().begin(), got->static_private.view().end()), alice_priv);
      auto json = companion::parse_json(text_of(store, "noise-static"));
      ASSERT_TRUE(json);
      // A raw key carries no name, so the converted record takes the device name of the start that
      // converts it.
      EXPECT_EQ(json->members[2].value.text, "Desk");
    }
    if (c.tls == Tls::old_cert) {
      EXPECT_EQ(got->tls.cert, old_tls->cert);
      EXPECT_EQ(got->tls.key, old_tls->key);
    } else if (c.tls == Tls::current) {
      EXPECT_EQ(got->tls.cert, current_tls->cert);
    } else {
      // With Tls::none the pair must be newly made, so it matches neither prepared certificate.
      EXPECT_NE(got->tls.cert, old_tls->cert);
      EXPECT_NE(got->tls.cert, current_tls->cert);
    }
    EXPECT_EQ(text_of(store, "tls-cert"), std::string(as_chars(got->tls.cert)));

    // The next start converts nothing, writes nothing but the removal of an
    // old entry that the new pair now replaces, and reads the same identity.
    RecordingStore next(store);
    auto again = load_identity(next, "Desk");
    ASSERT_TRUE(again);
    EXPECT_EQ(next.writes,
              c.legacy_left ? std::vector<std::string>{"remove https-identity"} : std::vector<std::string>{});
    EXPECT_EQ(again->tls.cert, got->tls.cert);
    EXPECT_EQ(again->static_public, got->static_public);
  }
}

// A start that stopped between writing the TLS key and its certificate (here:
// the certificate's write fails) must not keep every later start from working.
TEST_F(LoadIdentityTest, AHalfWrittenTlsPairIsMadeWholeOnTheNextStart) {
  VELKRIN_SKIP_WITHOUT_TOOL("openssl");
  start_log();
  keystore::MemoryKeyStore store;
  RecordingStore crashing(store);
  crashing.fail_put = {"tls-cert"};
  auto first = load_identity(crashing, "Desk");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), RecordingStore::failure());
  // The failed put never reached the inner store, so this is what a start stopped between the two
  // writes leaves behind.
  EXPECT_EQ(*store.list(), (std::vector<std::string>{"noise-static", "tls-key"}));
  // Taken before the second load, to show that the repair keeps this key and does not make
  // another. The pin depends on the key, so a new one would shut out phones that had pinned it.
  const auto lone_key = *store.get("tls-key");

  auto second = load_identity(store, "Desk");
  ASSERT_TRUE(second) << second.error().display();
  // The stored key is kept, and the new certificate is its certificate.
  EXPECT_EQ(second->tls.key, *lone_key);
  auto pin = keystore::spki_from_cert_der(second->tls.cert);
  ASSERT_TRUE(pin);
  EXPECT_EQ(openssl_key_pin(second->tls.key), keystore::spki_pin_hex(*pin));
  EXPECT_NE(logged().find("WARN velkrin: tls-cert missing beside tls-key"), std::string::npos);

  RecordingStore third(store);
  auto again = load_identity(third, "Desk");
  ASSERT_TRUE(again);
  // The repair was stored, so it happens once and a later start finds a whole pair.
  EXPECT_TRUE(third.writes.empty());
  EXPECT_EQ(again->tls.cert, second->tls.cert);
}

// The same stop during the conversion of an old TLS entry: the old entry is
// still there and is converted again, whole.
TEST_F(LoadIdentityTest, AHalfWrittenConversionIsDoneAgain) {
  auto old_tls = keystore::generate_tls_identity();
  ASSERT_TRUE(old_tls);
  keystore::MemoryKeyStore store;
  ASSERT_TRUE(store.put("https-identity", legacy_entry(*old_tls)));
  RecordingStore crashing(store);
  crashing.fail_put = {"tls-cert"};
  ASSERT_FALSE(load_identity(crashing, "Desk"));
  // The old entry may go only after both new entries are written; here it still holds the only
  // stored copy of the certificate.
  EXPECT_TRUE(store.get("https-identity")->has_value());

  auto second = load_identity(store, "Desk");
  ASSERT_TRUE(second) << second.error().display();
  // Getting the old certificate back shows that the conversion comes before the repair of a lone
  // key, which would have made a new certificate.
  EXPECT_EQ(second->tls.cert, old_tls->cert);
  EXPECT_EQ(second->tls.key, old_tls->key);
  EXPECT_FALSE(store.get("https-identity")->has_value());
}

TEST_F(LoadIdentityTest, AStoreThatFailsEndsTheLoadWithItsError) {
  keystore::MemoryKeyStore store;
  RecordingStore failing(store);
  failing.fail_put = {"noise-static"};
  auto got = load_identity(failing, "Desk");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RecordingStore::failure());
  EXPECT_EQ(failing.writes, std::vector<std::string>{"put noise-static"});  // nothing after the failure

  // A protected file of another user (another key folder) does not open.
  if (!platform::testing::key_folder_stands_for_a_user()) {
    // This leaves the test at once, but the checks on the failing put above have already run.
    GTEST_SKIP() << "one protection key per login here: a test cannot play a second user";
  }
  keystore::ProtectedFileKeyStore mine(dir_ / "keys", *platform::UserProtector::create(dir_ / "alice"));
  ASSERT_TRUE(load_identity(mine, "Desk"));
  // Both stores share one folder of entries and differ only in the protection key, so this one
  // finds entries that it cannot open.
  keystore::ProtectedFileKeyStore theirs(dir_ / "keys", *platform::UserProtector::create(dir_ / "bob"));
  auto refused = load_identity(theirs, "Desk");
  // An entry that does not open must end the load. Taking it for a missing one would overwrite the
  // identity that the phones know.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_io()) << refused.error().display();
}

}  // namespace
}  // namespace velkrin::host
