/*
 * Tests how backup frames are decoded and encoded. Small builders produce valid CBOR bodies, and
 * each case changes or adds a field, wraps the body in a frame and checks the outcome: a message,
 * a malformed frame with a given text, or a frame that is not mine. The flag passed to the decoder
 * says whether the phone sent the frame. One table covers the limits and the order of the checks;
 * the other tests pin decoded values and the payloads the PC writes.
 */
#include "core/families/backup.h"
#include "core/families/decode_outcome_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/testing/cbor_build.h"
#include "core/testing/test_util.h"

namespace velkrin::families {
namespace {

namespace cb = velkrin::testing::cb;

// The base map is valid, so a test can spoil one field while the others stay good. An entry in
// extra replaces the key if it is present and is appended if not: a 31-byte "fp" takes the place
// of the 32-byte one, while "tz_min" becomes a seventh key.
Bytes item(std::string_view name = "IMG_0001.HEIC", std::uint64_t size = 100, std::vector<cb::Entry> extra = {}) {
  std::vector<cb::Entry> e = {{"fp", cb::b(32, 1)},  {"file_id", cb::b(16, 2)}, {"name", cb::t(name)},
                              {"size", cb::u(size)}, {"kind", cb::t("photo")},  {"created_ms", cb::i(-1000)}};
  for (auto& x : extra) {
    // Looking the key up first keeps an override from putting the same key into the map twice.
    auto it = std::find_if(e.begin(), e.end(), [&](const cb::Entry& y) { return y.first == x.first; });
    if (it != e.end())
      it->second = std::move(x.second);
    else
      e.push_back(std::move(x));
  }
  return cb::map_of(e);
}

// The items are already encoded, so they are copied in raw behind an array header that states
// their number. A deliberately bad item therefore reaches the decoder unchanged.
Bytes batch(const std::vector<Bytes>& items) {
  cbor::Encoder e;
  e.array(items.size());
  for (const auto& it : items) e.raw(it);
  return cb::map({{"run_id", cb::u(1)}, {"batch", cb::u(0)}, {"items", e.take()}});
}

Bytes start(std::string_view phone_id, std::string_view phone_name) {
  return cb::map({{"run_id", cb::u(1)},
                  {"phone_id", cb::t(phone_id)},
                  {"phone_name", cb::t(phone_name)},
                  {"items", cb::u(3)},
                  {"bytes", cb::u(300)}});
}

// Unlike item(), extra is only appended here, so it must not name one of the four base keys.
Bytes reply(std::vector<cb::Entry> extra = {}) {
  std::vector<cb::Entry> e = {
      {"run_id", cb::u(1)}, {"ok", cb::boolean(true)}, {"items", cb::u(0)}, {"bytes", cb::u(0)}};
  for (auto& x : extra) e.push_back(std::move(x));
  return cb::map_of(e);
}

// Positions are written in the order given, with repeats kept, so that callers can build lists
// such as {5, 5} and {6, 2} that the decoder must refuse. As in reply(), extra is only appended.
Bytes need(std::vector<std::uint64_t> positions, std::vector<cb::Entry> extra = {}) {
  cbor::Encoder n;
  n.array(positions.size());
  for (auto p : positions) n.uint(p);
  std::vector<cb::Entry> e = {{"run_id", cb::u(1)}, {"batch", cb::u(0)}, {"need", n.take()}, {"have", cb::u(0)}};
  for (auto& x : extra) e.push_back(std::move(x));
  return cb::map_of(e);
}

// BACKUP_START carries two different messages: the start when the phone sent it, the reply when
// the PC did. A batch is accepted only from the phone and a need list only from the PC, while done
// is accepted from both.
TEST(BackupDecode, Direction) {
  const Bytes done =
      cb::map({{"run_id", cb::u(1)}, {"sent", cb::u(0)}, {"failed", cb::u(0)}, {"complete", cb::boolean(true)}});
  EXPECT_TRUE(
      std::holds_alternative<BackupStart>(decode_backup_msg(Frame{start("p", "n"), BACKUP_START, 1}, true).message()));
  EXPECT_TRUE(
      std::holds_alternative<BackupStartReply>(decode_backup_msg(Frame{reply(), BACKUP_START, 1}, false).message()));
  EXPECT_TRUE(decode_backup_msg(Frame{batch({item()}), BACKUP_BATCH, 1}, false).is_not_mine());
  EXPECT_TRUE(decode_backup_msg(Frame{batch({item()}), BACKUP_BATCH, 1}, true).is_message());
  EXPECT_TRUE(decode_backup_msg(Frame{need({1}), BACKUP_NEED, 1}, true).is_not_mine());
  EXPECT_TRUE(decode_backup_msg(Frame{need({1}), BACKUP_NEED, 1}, false).is_message());
  EXPECT_TRUE(decode_backup_msg(Frame{done, BACKUP_DONE, 1}, true).is_message());
  EXPECT_TRUE(decode_backup_msg(Frame{done, BACKUP_DONE, 1}, false).is_message());
  // The direction decides before the flag: a phone's need list is not looked at.
  EXPECT_TRUE(decode_backup_msg(Frame{{0xFF}, BACKUP_NEED, 0}, true).is_not_mine());
  // 0xFF alone is not a valid CBOR item, so getting the flag's text rather than a "cbor: ..." one
  // shows that the flag is tested before the body is parsed.
  for (std::uint8_t t : {BACKUP_START, BACKUP_BATCH, BACKUP_DONE}) {
    auto r = decode_backup_msg(Frame{{0xFF}, t, 0}, true);
    ASSERT_TRUE(r.is_malformed());
    EXPECT_EQ(r.error().message(), "missing CBOR flag");
  }
  // The body is well formed and the flag is set, so the frame type alone decides here.
  for (int t : {0xBF, 0xC4})
    EXPECT_TRUE(decode_backup_msg(Frame{done, static_cast<std::uint8_t>(t), 1}, true).is_not_mine());
}

// Limits come in pairs, the last accepted value and the first refused one, such as a phone_id of
// 64 and of 65 bytes. Rows with two faults pin which one is reported: an empty phone_id beside a
// phone_name that is too long gives "empty phone_id", and in a batch the fault of the earlier item
// wins, whichever kind it is.
TEST(BackupDecode, ChecksInOrder) {
  struct Case {
    const char* name;
    std::uint8_t type;
    bool from_phone;
    Bytes body;
    const char* text;  // nullptr: decodes; "...": a prefix
  };
  std::vector<Bytes> items256(256, item());
  std::vector<Bytes> items257(257, item());
  std::vector<std::uint64_t> need256(256);
  for (std::size_t i = 0; i < need256.size(); ++i) need256[i] = i;
  std::vector<std::uint64_t> need257 = need256;
  // The list already ends in 255, so this entry also breaks the ascending rule. The row expects
  // "too many needed items", which shows that the count is checked before the order. A strictly
  // ascending list below 256 cannot have 257 entries, so both faults are unavoidable here.
  need257.push_back(255);
  // Some numeric limits are those of the integer types: tz_min takes 2147483647 and -2147483648
  // but not 2147483648, and a batch number of 2^32 fails as a CBOR error. An item size of 2^63 has
  // a text of its own instead. The name with a NUL is built with an explicit length of 3, because
  // a plain literal would end at the NUL and leave a valid "a".
  const Case cases[] = {
      {"start", BACKUP_START, true, start("p", "n"), nullptr},
      {"phone_id 64", BACKUP_START, true, start(std::string(64, 'i'), "n"), nullptr},
      {"phone_id 65", BACKUP_START, true, start(std::string(65, 'i'), "n"), "phone_id too long"},
      {"phone_id empty", BACKUP_START, true, start("", std::string(64, 'n')), "empty phone_id"},
      {"phone_name 63", BACKUP_START, true, start("p", std::string(63, 'n')), nullptr},
      {"phone_name 64", BACKUP_START, true, start("p", std::string(64, 'n')), "phone_name too long"},
      {"reply reason 255", BACKUP_START, false, reply({{"reason", cb::t(std::string(255, 'r'))}}), nullptr},
      {"reply reason 256", BACKUP_START, false, reply({{"reason", cb::t(std::string(256, 'r'))}}), "reason too long"},
      {"reply folder 1024", BACKUP_START, false, reply({{"folder", cb::t(std::string(1024, 'f'))}}), nullptr},
      {"reply folder 1025", BACKUP_START, false, reply({{"folder", cb::t(std::string(1025, 'f'))}}), "folder too long"},
      {"reply without ok", BACKUP_START, false,
       cb::map({{"run_id", cb::u(1)}, {"items", cb::u(0)}, {"bytes", cb::u(0)}}), "cbor: ..."},
      {"batch 256", BACKUP_BATCH, true, batch(items256), nullptr},
      {"batch 257", BACKUP_BATCH, true, batch(items257), "too many backup items"},
      {"name 255", BACKUP_BATCH, true, batch({item(std::string(255, 'n'))}), nullptr},
      {"name 256", BACKUP_BATCH, true, batch({item(std::string(256, 'n'))}), "bad backup item name"},
      {"name empty", BACKUP_BATCH, true, batch({item("")}), "bad backup item name"},
      {"name with NUL", BACKUP_BATCH, true, batch({item(std::string("a\0b", 3))}), "bad backup item name"},
      {"size 2^63", BACKUP_BATCH, true, batch({item("a", 0x8000000000000000)}), "backup item size"},
      {"earlier size wins", BACKUP_BATCH, true, batch({item("a", 0x8000000000000000), item("")}), "backup item size"},
      {"earlier name wins", BACKUP_BATCH, true, batch({item(""), item("a", 0x8000000000000000)}),
       "bad backup item name"},
      {"tz_min limits", BACKUP_BATCH, true,
       batch({item("a", 1, {{"tz_min", cb::i(2147483647)}}), item("b", 1, {{"tz_min", cb::i(-2147483648)}})}), nullptr},
      {"tz_min 2^31", BACKUP_BATCH, true, batch({item("a", 1, {{"tz_min", cb::i(2147483648)}})}), "cbor: ..."},
      {"modified null", BACKUP_BATCH, true, batch({item("a", 1, {{"modified_ms", cb::null()}})}), nullptr},
      {"kind missing", BACKUP_BATCH, true,
       batch({cb::map({{"fp", cb::b(32, 1)},
                       {"file_id", cb::b(16, 2)},
                       {"name", cb::t("a")},
                       {"size", cb::u(1)},
                       {"created_ms", cb::i(0)}})}),
       "cbor: ..."},
      {"fp of 31", BACKUP_BATCH, true, batch({item("a", 1, {{"fp", cb::b(31, 1)}})}), "cbor: ..."},
      {"batch not a map", BACKUP_BATCH, true, cb::array({}), "cbor: ..."},
      {"batch 2^32", BACKUP_BATCH, true,
       cb::map({{"run_id", cb::u(1)}, {"batch", cb::u(1ull << 32)}, {"items", cb::array({})}}), "cbor: ..."},
      {"need", BACKUP_NEED, false, need({0, 5, 255}), nullptr},
      {"need empty", BACKUP_NEED, false, need({}), nullptr},
      {"need 256 entries", BACKUP_NEED, false, need(need256), nullptr},
      {"need 257 entries", BACKUP_NEED, false, need(need257), "too many needed items"},
      {"need repeated", BACKUP_NEED, false, need({5, 5}), "need indices must ascend and be < 256"},
      {"need descending", BACKUP_NEED, false, need({6, 2}), "need indices must ascend and be < 256"},
      {"need 256", BACKUP_NEED, false, need({256}), "need indices must ascend and be < 256"},
      {"need reason 256", BACKUP_NEED, false, need({1}, {{"reason", cb::t(std::string(256, 'r'))}}), "reason too long"},
      {"need order before reason", BACKUP_NEED, false, need({2, 1}, {{"reason", cb::t(std::string(256, 'r'))}}),
       "need indices must ascend and be < 256"},
      {"done without complete", BACKUP_DONE, true,
       cb::map({{"run_id", cb::u(1)}, {"sent", cb::u(0)}, {"failed", cb::u(0)}}), "cbor: ..."},
  };
  for (const auto& c : cases) {
    // The flag is set for each row, so no case stops at the missing-flag check and the expected
    // text comes from the body.
    auto r = decode_backup_msg(Frame{c.body, c.type, wire::kFlagCbor}, c.from_phone);
    expect_decode_outcome(r, c.name, c.text);
  }
}

TEST(BackupDecode, Values) {
  // "kind" replaces the builder's "photo", the other two keys are added, and created_ms keeps the
  // builder's -1000. Negative values show that times and the zone offset are read as signed.
  auto r = decode_backup_msg(
      Frame{batch({item("a", 7, {{"kind", cb::t("panorama")}, {"tz_min", cb::i(-300)}, {"modified_ms", cb::i(5)}})}),
            BACKUP_BATCH, 1},
      true);
  // Stops the test before message() is used on a result that holds none.
  ASSERT_TRUE(r.is_message());
  const HaveItem& it = std::get<BackupBatch>(r.message()).items.at(0);
  // A word outside the known ones gives the catch-all and the item survives, whereas an item with
  // no "kind" at all is a CBOR error in the table above.
  EXPECT_EQ(it.kind, BackupItemKind::Unrecognised);
  EXPECT_EQ(it.created_ms, -1000);
  EXPECT_EQ(it.modified_ms, 5);
  EXPECT_EQ(it.tz_min, -300);
  EXPECT_EQ(it.size, 7u);

  auto rep = decode_backup_msg(Frame{reply(), BACKUP_START, 1}, false);
  // reply() writes no "sidecars" key, so its absence must read as false.
  EXPECT_FALSE(std::get<BackupStartReply>(rep.message()).sidecars);
  auto done = decode_backup_msg(
      Frame{cb::map({{"run_id", cb::u(1)}, {"sent", cb::u(2)}, {"failed", cb::u(0)}, {"complete", cb::boolean(false)}}),
            BACKUP_DONE, 1},
      true);
  ASSERT_TRUE(done.is_message());
  // The last three fields have no key in the body and must equal empty ones, not fail the decode.
  EXPECT_EQ(done.message(), (BackupMsg{BackupDone{1, 2, 0, false, {}, {}, {}}}));
}

// Empty optionals are left out of the map, while sidecars is written even when false. The refusal
// therefore has a reason but no free, last_ms or folder, and the accepted form below has those
// three but no reason.
TEST(BackupEncode, TheFormsThePcWrites) {
  // A refusal: run_id, ok, reason, items, bytes, sidecars.
  EXPECT_EQ(encode_backup_event(BackupStartReply{7, false, "off", 0, 0, {}, {}, {}, false}).payload,
            cb::map({{"run_id", cb::u(7)},
                     {"ok", cb::boolean(false)},
                     {"reason", cb::t("off")},
                     {"items", cb::u(0)},
                     {"bytes", cb::u(0)},
                     {"sidecars", cb::boolean(false)}}));
  const Frame full =
      encode_backup_event(BackupStartReply{7, true, {}, 3, 300, 1ull << 40, 1700000000000, "C:\\B", true});
  EXPECT_EQ(full.type, BACKUP_START);
  EXPECT_EQ(full.flags, 1);
  EXPECT_EQ(full.payload, cb::map({{"run_id", cb::u(7)},
                                   {"ok", cb::boolean(true)},
                                   {"items", cb::u(3)},
                                   {"bytes", cb::u(300)},
                                   {"free", cb::u(1ull << 40)},
                                   {"last_ms", cb::u(1700000000000)},
                                   {"folder", cb::t("C:\\B")},
                                   {"sidecars", cb::boolean(true)}}));
  // An empty need list is still written: 0x80.
  const Frame n = encode_backup_need(BackupNeed{7, 2, {}, 0, "no_run"});
  EXPECT_EQ(n.type, BACKUP_NEED);
  // Compared as hex to pin the exact bytes, key order included. A small CBOR map starts with 0xA0
  // plus its number of keys, so 0xA5 opens a map of five.
  EXPECT_EQ(velkrin::testing::hex(n.payload),
            "a566"
            "72756e5f696407"
            "656261746368"
            "02"
            "646e656564"
            "80"
            "6468617665"
            "00"
            "66726561736f6e"
            "666e6f5f72756e");
  const Frame d = encode_backup_done(BackupDone{7, 1, 0, true, 4, 400, 1700000000000});
  EXPECT_EQ(d.type, BACKUP_DONE);
  // 0xA0 + 7: the four keys that done needs plus the three optional fields, all set here.
  EXPECT_EQ(d.payload[0], 0xA7);
  EXPECT_EQ(word_of(BackupItemKind::LiveVideo), "live_video");
}

}  // namespace
}  // namespace velkrin::families
