/*
 * Checks the identity record through an in-memory store: the exact text that saving produces, the
 * verdict and message for many hand-written records, and the recognition of the old 64-byte form.
 * Tables pair each input with its expected result, and most error texts include an offset, so
 * changing a message or where the cursor stops breaks them. The last test also covers the JSON
 * grammar through is_json_document.
 */
#include "host/identity/id_record.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding/encoding.h"
#include "core/keystore/memory_key_store.h"
#include "host/identity/json_scan.h"

namespace velkrin::host {
namespace {

// RFC 7748 section 6.1: Alice's key pair.
constexpr std::string_view kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
// Must stay the partner of the private key above, because loading recomputes it and refuses any
// other.
constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
// Bob's public key: a valid key, but not Alice's.
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

std::string stored_text(keystore::KeyStore& store) {
  auto got = store.get(kIdentityEntry);
  if (!got || !*got) return "<none>";
  return std::string(as_chars(**got));
}

IdRecord alice(std::string name) {
  IdRecord r;
  // Dereferenced unchecked: both constants are valid hexadecimal of 32 bytes, the size of the
  // arrays they are copied into.
  const auto priv = *encoding::hex_decode(kAlicePrivate);
  const auto pub = *encoding::hex_decode(kAlicePublic);
  std::copy(priv.begin(), priv.end(), r.private_key.data());
  std::copy(pub.begin(), pub.end(), r.public_key.begin());
  r.name = std::move(name);
  r.role = kPcRole;
  return r;
}

TEST(IdRecord, SavesTheIndentedRecordAndReadsItBack) {
  keystore::MemoryKeyStore store;
  // The name holds a quote, a line feed and a backslash, which must be escaped, and a two-byte
  // letter, which must pass through unchanged.
  ASSERT_TRUE(save_id_record(store, alice("Desk \"PC\"\n\\ é")));
  // Compared as whole text, so member order, indentation and the missing final newline are all
  // fixed here.
  EXPECT_EQ(stored_text(store), std::string("{\n  \"private\": \"") + std::string(kAlicePrivate) +
                                    "\",\n  \"public\": \"" + std::string(kAlicePublic) +
                                    "\",\n  \"name\": \"Desk \\\"PC\\\"\\n\\\\ é\",\n  \"role\": 2\n}");
  auto loaded = load_id_record(store);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(encoding::hex_encode((*loaded)->private_key.view()), kAlicePrivate);
  EXPECT_EQ(encoding::hex_encode((*loaded)->public_key), kAlicePublic);
  EXPECT_EQ((*loaded)->name, "Desk \"PC\"\n\\ é");
  EXPECT_EQ((*loaded)->role, 2);

  // An empty store is a success without a record, not an error.
  keystore::MemoryKeyStore empty;
  auto none = load_id_record(empty);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(IdRecord, ReadingJudgesEveryShape) {
  const std::string priv(kAlicePrivate), pub(kAlicePublic);
  auto record = [&](std::string members) { return "{" + members + "}"; };
  // This text is 173 characters long, 175 with its braces, which is why a trailing "x" is reported
  // at offset 175. The role's value sits at offset 173 of the braced text and the name's value at
  // 161.
  const std::string good = "\"private\":\"" + priv + "\",\"public\":\"" + pub + "\",\"name\":\"PC\",\"role\":2";
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // The loading cases vary white space, unknown members and the spelling of the digits. The
  // failing ones go from missing and duplicate members through bad values to keys that are too
  // short, hold a "g" or do not match. For 256 and 2.0 the offset is that of the number's first
  // digit, not of the character that ruled it out.
  const Case cases[] = {
      {record(good), ""},
      {" " + record(good) + "\n\t", ""},
      {record("\"extra\":{\"a\":[1,2.5e3,null,true]}," + good), ""},
      {record(good + ",\"role2\":\"x\""), ""},
      // Upper-case digits and an escaped digit still spell the key.
      {record("\"private\":\"\\u0037" + priv.substr(1) + "\",\"public\":\"8520F0098930A754748B7DDCB43EF75A0DBF3A0D26381AF4EBA4A98EAA9B4E6A\",\"name\":\"PC\",\"role\":2"), ""},
      {record("\"private\":\"" + priv + "\",\"public\":\"" + pub + "\",\"name\":\"PC\""), "identity: missing member role"},
      {record("\"public\":\"" + pub + "\",\"name\":\"PC\",\"role\":2"), "identity: missing member private"},
      {record(good + ",\"name\":\"again\""), "identity: duplicate member name"},
      {record(good) + "x", "identity: trailing characters at offset 175"},
      {record("\"private\":\"" + priv + "\",\"public\":\"" + pub + "\",\"name\":\"PC\",\"role\":256"),
       "identity: expected a whole number from 0 to 255 at offset 173 in role"},
      {record("\"private\":\"" + priv + "\",\"public\":\"" + pub + "\",\"name\":\"PC\",\"role\":2.0"),
       "identity: expected a whole number from 0 to 255 at offset 173 in role"},
      {record("\"private\":\"" + priv + "\",\"public\":\"" + pub + "\",\"name\":7,\"role\":2"),
       "identity: expected a string at offset 161 in name"},
      {"[]", "identity: expected an object at offset 0"},
      {"", "identity: expected an object at offset 0"},
      {record("\"private\":\"" + priv.substr(2) + "\",\"public\":\"" + pub + "\",\"name\":\"PC\",\"role\":2"),
       "identity key"},
      {record("\"private\":\"" + priv + "\",\"public\":\"" + pub.substr(0, 63) + "g\",\"name\":\"PC\",\"role\":2"),
       "identity key"},
      {record("\"private\":\"" + priv + "\",\"public\":\"" + std::string(kBobPublic) + "\",\"name\":\"PC\",\"role\":2"),
       "identity: public key does not match private key"},
  };
  for (const auto& c : cases) {
    keystore::MemoryKeyStore store;
    // Put directly, since save_id_record could not produce the malformed shapes.
    ASSERT_TRUE(store.put(kIdentityEntry, as_bytes(c.text)));
    auto loaded = load_id_record(store);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.text << " -> " << loaded.error().display();
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ(encoding::hex_encode((*loaded)->public_key), kAlicePublic) << c.text;
    } else {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_EQ(loaded.error(), wire::error_new(101, c.error)) << c.text << " -> " << loaded.error().display();
    }
  }
}

TEST(IdRecord, RecognisesTheRawKeyOfTheOldLayout) {
  const std::string not_json(64, '\x01');
  // One quote, 62 letters and one quote: 64 bytes, so only the JSON check can turn it down. The
  // next two are padded to the same length for the same reason.
  const std::string quoted = "\"" + std::string(62, 'a') + "\"";
  const std::string spaced = std::string(31, ' ') + "42" + std::string(31, ' ');
  const std::string object = "{\"a\":\"" + std::string(56, 'b') + "\"}";
  struct Case {
    std::string bytes;
    bool raw;
  };
  // The 63-byte and 65-byte cases hold bytes that would pass at 64, so they test the length alone.
  const Case cases[] = {
      {not_json, true},
      {std::string(kAlicePrivate.substr(0, 32)) + std::string(kAlicePublic.substr(0, 32)), true},  // "7707…": a number, then junk
      {quoted, false},
      {spaced, false},
      {object, false},
      {not_json.substr(1), false},
      {not_json + "x", false},
      {std::string(64, ' '), true},  // only white space is no document
  };
  for (const auto& c : cases) {
    // Guards the table itself: a case marked raw must be 64 bytes long.
    ASSERT_EQ(c.bytes.size() == 64 || !c.raw, true);
    auto got = legacy_raw_key(as_bytes(c.bytes));
    EXPECT_EQ(got.has_value(), c.raw) << c.bytes;
    if (got) {
      // The bytes come back unchanged and in order, which the importer needs to split them into
      // halves.
      EXPECT_EQ(std::string(got->begin(), got->end()), c.bytes);
    }
  }
  EXPECT_TRUE(is_json_document(as_bytes(" [\"\\ud83d\\ude00\", {\"k\": -0.5e-3}] ")));
  EXPECT_FALSE(is_json_document(as_bytes("\"\\ud83d\"")));  // a lone surrogate
  EXPECT_FALSE(is_json_document(as_bytes("\"\xC0\xAF\"")));  // an overlong form
  // The number ends after the leading zero, so the 1 is left over and the text is not complete.
  EXPECT_FALSE(is_json_document(as_bytes("01")));
  // The outermost bracket is at depth 0, so the 65th is at depth 64 and refused, while 64 brackets
  // end at depth 63.
  EXPECT_FALSE(is_json_document(as_bytes(std::string(65, '[') + std::string(65, ']'))));
  EXPECT_TRUE(is_json_document(as_bytes(std::string(64, '[') + std::string(64, ']'))));
}

}  // namespace
}  // namespace velkrin::host
