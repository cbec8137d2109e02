/*
 * Checks the trust store's text format, its file handling, revocation and lookup by key. Two
 * sample devices, one with its optional values set and one without, feed most of the tests, and
 * kGolden fixes the exact text they must produce. The format tests work on text in memory,
 * including a table of refused inputs with the start of each message; the file tests load and save
 * in a temporary folder. The last group changes device lists directly and checks which records are
 * affected.
 */
#include "core/identity/trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/encoding/encoding.h"
#include "core/testing/test_util.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::identity {
namespace {

namespace stdfs = std::filesystem;

// The lower-case hex of 32 bytes of 0x01, which the lookup test builds as a binary key. It shares
// no prefix with kPkB, so a prefix can pick out one of the two devices.
const std::string kPkA = "0101010101010101010101010101010101010101010101010101010101010101";
const std::string kPkB = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// The name holds double quotes, which must be escaped in the file, and the two UTF-8 bytes of an
// accented letter, which must be written as they are.
TrustedDevice full_device() {
  TrustedDevice d;
  d.device_id = "aaaqeayeaudaocajbifqydiob4";
  d.static_pk = kPkA;
  d.name = "Ann's \"phone\" \xc3\xa9";
  d.role = 1;
  d.paired_at_ms = 1700000000000;
  d.last_seen_ms = 1700000000500;
  d.http_spki_sha256 = std::string(64, 'c');
  d.http_port = 41772;
  d.http_token = std::string(64, 'd');
  d.auto_accept = true;
  d.revoked = false;
  d.last_addr = "192.168.1.20:50123";
  return d;
}

// The optional fields keep their defaults, so they must appear as null. The last-seen time is the
// largest 64-bit value, which would lose digits if it ever passed through a double.
TrustedDevice bare_device() {
  TrustedDevice d;
  d.device_id = "77777777777777777777777774";
  d.static_pk = kPkB;
  d.name = "B";
  d.role = 0;
  d.paired_at_ms = 5;
  d.last_seen_ms = 18446744073709551615u;
  return d;
}

// The file exactly as it must be written: twelve keys in order, nulls for
// absent values, no final line break.
const char* const kGolden = R"({
  "devices": [
    {
      "device_id": "aaaqeayeaudaocajbifqydiob4",
      "static_pk": "0101010101010101010101010101010101010101010101010101010101010101",
      "name": "Ann's \"phone\" é",
      "role": 1,
      "paired_at_ms": 1700000000000,
      "last_seen_ms": 1700000000500,
      "http_spki_sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
      "http_port": 41772,
      "http_token": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
      "auto_accept": true,
      "revoked": false,
      "last_addr": "192.168.1.20:50123"
    },
    {
      "device_id": "77777777777777777777777774",
      "static_pk": "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
      "name": "B",
      "role": 0,
      "paired_at_ms": 5,
      "last_seen_ms": 18446744073709551615,
      "http_spki_sha256": null,
      "http_port": null,
      "http_token": null,
      "auto_accept": false,
      "revoked": false,
      "last_addr": null
    }
  ]
})";

TEST(TrustStoreFormat, WritesTheExactTextAndReadsItBack) {
  const std::vector<TrustedDevice> devices = {full_device(), bare_device()};
  const auto text = trust_store_json(devices);
  // Comparing the whole text catches changes in key order, indentation or the final line break
  // that reading the file back would not show.
  EXPECT_EQ(text, kGolden);
  const auto back = parse_trust_store(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->devices, devices);
  // Text in memory has no origin, so the parser must not make up a path.
  EXPECT_FALSE(back->path.has_value());
}

TEST(TrustStoreFormat, EmptyList) {
  EXPECT_EQ(trust_store_json({}), "{\n  \"devices\": []\n}");
  const auto back = parse_trust_store("{\n  \"devices\": []\n}");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->devices.empty());
}

TEST(TrustStoreFormat, RequiredKeysOnlyTakeDefaultsAndUnknownKeysAreDropped) {
  // Unknown keys stand before and after the device list and between a device's fields, some with
  // nested values. This shows that skipping one leaves the reader in the right place for the next
  // known key.
  const auto parsed = parse_trust_store(R"({"extra": {"deep": [1, {"x": null}]}, "devices": [
      {"device_id": "id", "static_pk": "pk", "name": "n", "future": [true], "role": 3,
       "paired_at_ms": 1, "last_seen_ms": 2}], "also": 1})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  ASSERT_EQ(parsed->devices.size(), 1u);
  const auto& d = parsed->devices[0];
  EXPECT_EQ(d.role, 3);
  EXPECT_FALSE(d.http_spki_sha256 || d.http_port || d.http_token || d.last_addr);
  EXPECT_FALSE(d.auto_accept);
  EXPECT_FALSE(d.revoked);
  const auto text = trust_store_json(parsed->devices);
  // Only known fields are kept in memory, so an unknown key is gone after loading and saving.
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_NE(text.find("\"http_port\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"revoked\": false,"), std::string::npos);
}

TEST(TrustStoreFormat, PositionalForms) {
  // The outermost array is the store, the next one the device list and the innermost a device,
  // whose values are matched to fields by position: 80 is the eighth element and so the port.
  auto all = parse_trust_store(R"([[["id", "pk", "n", 1, 2, 3, "s", 80, "t", true, true, "a"]]])");
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->devices.size(), 1u);
  EXPECT_EQ(all->devices[0].http_port, std::optional<std::uint16_t>(80));
  EXPECT_EQ(all->devices[0].last_addr, std::optional<std::string>("a"));
  EXPECT_TRUE(all->devices[0].revoked);

  // Six values are the shortest device allowed; the rest take their defaults. The store here is an
  // object, so the two notations can be mixed.
  auto six = parse_trust_store(R"({"devices": [["id", "pk", "n", 1, 2, 3]]})");
  ASSERT_TRUE(six.has_value()) << six.error().display();
  EXPECT_FALSE(six->devices[0].revoked);
  EXPECT_EQ(six->devices[0].last_seen_ms, 3u);
}

// The field what names the case in failure messages; expected needs to be only a prefix, so a case
// can leave out the exact position.
struct BadCase {
  const char* what;
  std::string json;
  const char* expected;  // the start of the description after "trust store: "
};

TEST(TrustStoreFormat, RefusesBadContentWithItsPosition) {
  // Holds the six required fields and ends inside the open device after a comma. A case appends
  // one more field and the closing brackets, so that this field is the only thing that can be
  // wrong.
  const std::string head = R"({"devices": [{"device_id": "i", "static_pk": "p", "name": "n", "role": 1, )"
                           R"("paired_at_ms": 1, "last_seen_ms": 1, )";
  // The inputs cover separate stages: structure, types, ranges, repeated and missing keys, array
  // lengths and plain syntax errors. Where a full position is given it can be counted by hand: in
  // the trailing content case the object ends at column 15 and the stray letter is at column 17.
  const std::vector<BadCase> cases = {
      {"no devices", "{}", "missing field `devices` at line 1 column 2"},
      {"devices twice", R"({"devices": [], "devices": []})", "duplicate field `devices` at line 1 column"},
      {"devices not a list", R"({"devices": {}})", "invalid type: map, expected a sequence"},
      {"revoked null", head + R"("revoked": null}]})", "invalid type: null, expected a boolean"},
      {"port too big", head + R"("http_port": 70000}]})", "invalid value: integer `70000`, expected u16"},
      {"port negative", head + R"("http_port": -1}]})", "invalid value: integer `-1`, expected u16"},
      {"role too big", R"({"devices": [{"device_id": "i", "static_pk": "p", "name": "n", "role": 256}]})",
       "invalid value: integer `256`, expected u8"},
      {"fraction", R"({"devices": [{"device_id": "i", "static_pk": "p", "name": "n", "role": 1.5}]})",
       "invalid type: floating point `1.5`, expected u8"},
      {"huge time",
       R"({"devices": [{"device_id": "i", "static_pk": "p", "name": "n", "role": 1, "paired_at_ms": 18446744073709551616}]})",
       "invalid type: floating point"},
      {"name not text", R"({"devices": [{"device_id": "i", "static_pk": "p", "name": 7}]})",
       "invalid type: integer `7`, expected a string"},
      {"duplicate key", head + R"("revoked": true, "revoked": false}]})", "duplicate field `revoked`"},
      {"missing required", R"({"devices": [{"device_id": "i", "static_pk": "p", "name": "n", "role": 1,
  "paired_at_ms": 1}]})",
       "missing field `last_seen_ms` at line 2 column 20"},
      {"empty positional store", "[]", "invalid length 0, expected struct TrustStore with 1 element"},
      {"second positional element", "[[], []]", "trailing characters"},
      {"short positional device", R"({"devices": [["id", "pk", "n", 1, 2]]})", "invalid length 5"},
      {"long positional device", R"([[["id", "pk", "n", 1, 2, 3, null, null, null, false, false, null, 1]]])",
       "trailing characters"},
      {"device not a record", R"({"devices": [1]})", "invalid type: integer `1`, expected struct TrustedDevice"},
      {"trailing content", R"({"devices": []} x)", "parse error at line 1, column 17"},
      {"syntax error", "{\"devices\": [\n  {,\n]}", "parse error at line 2, column 4"},
      {"not json at all", "", "parse error at line 1, column 1"},
      {"too deep", R"({"x": )" + std::string(5000, '[') + std::string(5000, ']') + R"(, "devices": []})",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    const auto r = parse_trust_store(c.json);
    // Stops at the first case that is accepted, because reading the error of a successful result
    // would not be valid.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().numeric_code(), 101) << c.what;
    const std::string msg(r.error().message());
    EXPECT_TRUE(msg.starts_with(std::string("trust store: ") + c.expected)) << c.what << ": " << msg;
    // The table often leaves the position out, so its presence is checked here for all cases,
    // whether the message came from the reader or from the JSON parser.
    EXPECT_NE(msg.find("line"), std::string::npos) << c.what << ": " << msg;
    EXPECT_NE(msg.find("column"), std::string::npos) << c.what << ": " << msg;
  }
}

TEST(TrustStoreFormat, RangeLimitsThemselvesAreAccepted) {
  // 255, 65535 and 18446744073709551615 are the largest values of their types; the error table has
  // the next one up for role and for the time. A null token must read as absent.
  const auto r = parse_trust_store(R"({"devices": [{"device_id": "i", "static_pk": "p", "name": "n", "role": 255,
      "paired_at_ms": 0, "last_seen_ms": 18446744073709551615, "http_port": 65535, "http_token": null}]})");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->devices[0].role, 255);
  EXPECT_EQ(r->devices[0].http_port, std::optional<std::uint16_t>(65535));
}

// Each test gets a new temporary folder, so no trust store file is left over from another test.
class TrustStoreFile : public ::testing::Test {
 protected:
  // Reads in binary mode, so that line breaks are compared exactly as they were written.
  std::string read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Declared before dir_, which is initialized from it.
  platform::testing::TempDir temp_{"velkrin-trust"};
  stdfs::path dir_ = temp_.path();
};

TEST_F(TrustStoreFile, MissingFileIsAnEmptyStoreAndTheFirstSaveCreatesIt) {
  const auto path = dir_ / "trusted.json";
  auto store = load_trust_store(path);
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->devices.empty());
  // The empty store must remember the path, or the save below would succeed without writing
  // anything.
  EXPECT_EQ(store->path, std::optional<stdfs::path>(path));

  store->devices = {full_device(), bare_device()};
  ASSERT_TRUE(save_trust_store(*store).has_value());
  EXPECT_EQ(read(path), kGolden);
  // The temporary file has been renamed to the final name, so it must no longer exist.
  EXPECT_FALSE(stdfs::exists(dir_ / "trusted.tmp"));

  const auto again = load_trust_store(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->devices, store->devices);
}

TEST_F(TrustStoreFile, DamagedFileGivesTheReadersDescription) {
  const auto path = dir_ / "trusted.json";
  // The list is closed with the wrong bracket. The message must reach the caller through
  // load_trust_store with its prefix and position intact.
  std::ofstream(path) << "{\"devices\": [}";
  const auto r = load_trust_store(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().numeric_code(), 101);
  EXPECT_TRUE(std::string(r.error().message()).starts_with("trust store: parse error at line 1, column"));
}

TEST_F(TrustStoreFile, UnreadableFileIsAnIoError) {
  const auto path = dir_ / "trusted.json";
  // A folder in place of the file exists but cannot be read as one. That must be an error, not the
  // empty store given for a missing file.
  stdfs::create_directory(path);
  const auto r = load_trust_store(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_io());
}

TEST_F(TrustStoreFile, StoreWithoutPathSavesNothing) {
  TrustStore store;
  store.devices = {full_device()};
  // Having no path counts as success, and the empty folder shows that nothing was written
  // elsewhere.
  EXPECT_TRUE(save_trust_store(store).has_value());
  EXPECT_TRUE(stdfs::is_empty(dir_));
}

// A rename onto a folder that is not empty fails: the old content stays and
// no temporary file is left behind.
TEST_F(TrustStoreFile, FailedRenameLeavesOldFileAndNoTemporary) {
  const auto path = dir_ / "trusted.json";
  stdfs::create_directory(path);
  // The file inside makes the folder non-empty, so the rename cannot replace it, and it also
  // serves as the old content to look for afterwards.
  std::ofstream(path / "keep") << "old";
  TrustStore store;
  store.path = path;
  store.devices = {full_device()};
  const auto r = save_trust_store(store);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(read(path / "keep"), "old");
  // The failure comes after the temporary file was written, so its absence shows that the error
  // path removes it.
  EXPECT_FALSE(stdfs::exists(dir_ / "trusted.tmp"));
}

TEST(TrustStoreRevoke, MatchesByIdOrByStaticKeyPrefix) {
  struct Case {
    std::string id;
    bool matches;
  };
  // Seven and eight characters of the same key lie on either side of the minimum length, and the
  // empty id must not match although it is a prefix of any text.
  const std::vector<Case> cases = {
      {"aaaqeayeaudaocajbifqydiob4", true},  // device id
      {"aaaqeay", false},                    // a prefix of the id is not enough
      {"0101010", false},                    // seven characters of the key
      {"01010101", true},                    // eight
      {kPkA, true},                          // the whole key
      {"ABCDEF01", false},                   // upper case does not match the stored hex
      {"", false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because a match changes the list.
    std::vector<TrustedDevice> devices = {full_device(), bare_device()};
    EXPECT_EQ(revoke_trusted_device(devices, c.id), c.matches) << c.id;
    EXPECT_EQ(devices[0].revoked, c.matches) << c.id;
    // The token must go when the device matches and stay when it does not, so a near miss leaves
    // the record as it was.
    EXPECT_EQ(devices[0].http_token.has_value(), !c.matches) << c.id;
    EXPECT_FALSE(devices[1].revoked) << c.id;
    EXPECT_EQ(devices.size(), 2u);
  }
}

TEST(TrustStoreRevoke, EveryMatchIsRevokedAndMissingTokenIsFine) {
  auto a = bare_device();
  auto b = bare_device();
  // Same key under another device id: the key prefix has to reach both records, while the full
  // device with its different key stays untouched.
  b.device_id = "other";
  std::vector<TrustedDevice> devices = {a, b, full_device()};
  EXPECT_TRUE(revoke_trusted_device(devices, "abcdef01"));
  EXPECT_TRUE(devices[0].revoked);
  EXPECT_TRUE(devices[1].revoked);
  // This device never had a token, so clearing it must be harmless.
  EXPECT_FALSE(devices[0].http_token.has_value());
  EXPECT_FALSE(devices[2].revoked);
}

TEST(TrustStoreLookup, FirstRecordWithTheKeyDecides) {
  StaticPublicKey a;
  a.fill(0x01);
  StaticPublicKey b = a;
  // Differs from the first key in its last byte only, so a lookup that compared just a prefix
  // would wrongly find it.
  b[31] = 0x02;

  auto revoked = full_device();
  revoked.revoked = true;
  auto later = full_device();
  later.name = "later";
  // Two records share one key but differ in state. The revoked one comes first and has to win over
  // the trusted one behind it.
  std::vector<TrustedDevice> devices = {revoked, later};

  auto r = trusted_revoked_state(devices, a);
  EXPECT_EQ(r.state, TrustState::revoked);
  // The address is compared, not the content, to show that the result points into the searched
  // list.
  EXPECT_EQ(r.device, &devices[0]);

  // With the first record trusted again the state changes, but the pointer must still be to the
  // first record and not to the later one.
  devices[0].revoked = false;
  r = trusted_revoked_state(devices, a);
  EXPECT_EQ(r.state, TrustState::trusted);
  EXPECT_EQ(r.device, &devices[0]);

  r = trusted_revoked_state(devices, b);
  EXPECT_EQ(r.state, TrustState::unknown);
  EXPECT_EQ(r.device, nullptr);

  // The stored text must be the exact lower-case hex.
  StaticPublicKey c;
  // The value 0xab is written with letters, so changing the case alters the stored text; a key of
  // 0x01 bytes has only digits and would prove nothing.
  c.fill(0xab);
  devices[0].static_pk = encoding::hex_encode(c);
  EXPECT_EQ(trusted_revoked_state(devices, c).state, TrustState::trusted);
  // The stored key still denotes the same bytes, but the lookup compares text, so the record is no
  // longer found.
  for (auto& ch : devices[0].static_pk) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(trusted_revoked_state(devices, c).state, TrustState::unknown);
}

}  // namespace
}  // namespace velkrin::identity
