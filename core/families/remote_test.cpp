/*
 * Checks how remote-control frames become RemoteMsg values and how those values become frames
 * again. The decode tests build a body, wrap it through decode_remote and compare the variant or
 * the refusal text; the encode test compares exact bytes and then decodes them again. The
 * pointer-action reader is also driven directly on a bare CBOR item, since it accepts several
 * forms and tells its refusals apart by text. The tests share no state and can run in any order.
 */
#include "core/families/remote.h"
#include "core/families/decode_outcome_test_util.h"

#include <gtest/gtest.h>

#include "core/testing/cbor_build.h"
#include "core/testing/test_util.h"

namespace velkrin::families {
namespace {

namespace cb = velkrin::testing::cb;
using velkrin::testing::unhex;

// The CBOR flag is the default, so a test of the binary REMOTE_POINTER has to pass 0 itself, or it
// gets the refusal for a wrong flag instead of a decoded message.
FamilyDecode<RemoteMsg> decode_remote(std::uint8_t type, Bytes body, std::uint8_t flags = wire::kFlagCbor) {
  return decode_remote_msg(Frame{std::move(body), type, flags});
}

// Covers the fixed layout in both directions, then the two refusals: the wrong flag and too few
// bytes.
TEST(RemoteDecode, PointerBytes) {
  // kind 1 (scroll) | reserved FFF6 = -10 | dt 0 | a 000A = 10 | b 0014 = 20
  auto r = decode_remote(REMOTE_POINTER, unhex("01fff600000a0014"), 0);
  ASSERT_TRUE(r.is_message());
  // The struct lists its fields in another order than the wire: reserved, a, b, kind, dt. The
  // initialiser therefore starts with -10 although the kind byte comes first in the body.
  EXPECT_EQ(std::get<RemotePointer>(r.message()), (RemotePointer{-10, 10, 20, kPointerScroll, 0}));
  EXPECT_EQ(encode_remote_reply(r.message()), (Frame{unhex("01fff600000a0014"), REMOTE_POINTER, 0}));

  // Twelve bytes decode from the first eight; kind 4 is carried, not judged.
  auto longer = decode_remote(REMOTE_POINTER, unhex("04800001ffff7fffdeadbeef"), 0);
  ASSERT_TRUE(longer.is_message());
  // Split as 04, 8000, 01, ffff, 7fff: kind 4, reserved -32768, dt 1, a -1, b 32767. These values
  // show that the words are signed and big-endian; the last four bytes, deadbeef, leave no trace
  // in the message.
  EXPECT_EQ(std::get<RemotePointer>(longer.message()), (RemotePointer{-32768, -1, 32767, 4, 1}));

  // The same eight bytes that decoded above are refused once the CBOR flag is set, so the flag
  // alone decides this case.
  auto as_cbor = decode_remote(REMOTE_POINTER, unhex("01fff600000a0014"), wire::kFlagCbor);
  ASSERT_TRUE(as_cbor.is_malformed());
  EXPECT_EQ(as_cbor.error().message(), "REMOTE_POINTER is binary");
  // Seven bytes, one less than kRemotePointerLen.
  auto short_ = decode_remote(REMOTE_POINTER, unhex("01fff600000a00"), 0);
  ASSERT_TRUE(short_.is_malformed());
  EXPECT_EQ(short_.error().message(), "REMOTE_POINTER: short");
}

// Runs one table through every CBOR-bodied type, with accepted and refused bodies side by side.
TEST(RemoteDecode, CborMessages) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes body;
    std::optional<RemoteMsg> want;  // nullopt: malformed
    const char* text = nullptr;     // the refusal text, or a "cbor: ..." prefix
  };
  // Several rows sit in pairs around a limit: pause_ms takes 2^32 - 1 but not 2^32, mods takes 255
  // but not 256, and text takes 1024 bytes but not 1025. A null in an optional field gives the
  // same message as leaving the field out. An unlisted word is accepted for the state and the
  // presenter action, which have a catch-all, but makes a button body malformed.
  const Case cases[] = {
      {"open", REMOTE_OPEN, cb::map({{"open", cb::boolean(true)}}), RemoteOpen{true}},
      {"open without field", REMOTE_OPEN, cb::map({}), std::nullopt, "cbor: ..."},
      {"open as number", REMOTE_OPEN, cb::map({{"open", cb::u(1)}}), std::nullopt, "cbor: ..."},
      {"state", REMOTE_STATE, cb::map({{"state", cb::t("paused")}, {"pause_ms", cb::u(UINT32_MAX)}}),
       RemoteState{RemoteStateCode::Paused, UINT32_MAX}},
      {"state null pause", REMOTE_STATE, cb::map({{"state", cb::t("allowed")}, {"pause_ms", cb::null()}}),
       RemoteState{RemoteStateCode::Allowed, std::nullopt}},
      {"state pause 2^32", REMOTE_STATE, cb::map({{"state", cb::t("paused")}, {"pause_ms", cb::u(1ull << 32)}}),
       std::nullopt, "cbor: ..."},
      {"state catch-all", REMOTE_STATE, cb::map({{"state", cb::t("hidden")}}),
       RemoteState{RemoteStateCode::Unknown, std::nullopt}},
      {"button", REMOTE_BUTTON, cb::map({{"button", cb::t("middle")}, {"action", cb::t("double")}}),
       RemoteButton{MouseButton::Middle, PointerAction::Double}},
      {"button back", REMOTE_BUTTON, cb::map({{"button", cb::t("back")}, {"action", cb::t("click")}}), std::nullopt,
       "cbor: ..."},
      {"button without action", REMOTE_BUTTON, cb::map({{"button", cb::t("left")}}), std::nullopt, "cbor: ..."},
      {"button action Click", REMOTE_BUTTON, cb::map({{"button", cb::t("left")}, {"action", cb::t("Click")}}),
       std::nullopt, "cbor: ..."},
      {"key bare", REMOTE_KEY, cb::map({{"key", cb::t("f5")}}), RemoteKey{"f5", 0, PointerAction::Click}},
      {"key full", REMOTE_KEY, cb::map({{"key", cb::t("a")}, {"mods", cb::u(255)}, {"action", cb::t("down")}}),
       RemoteKey{"a", 255, PointerAction::Down}},
      {"key nulls", REMOTE_KEY, cb::map({{"key", cb::t("a")}, {"mods", cb::null()}, {"action", cb::null()}}),
       RemoteKey{"a", 0, PointerAction::Click}},
      {"key mods 256", REMOTE_KEY, cb::map({{"key", cb::t("a")}, {"mods", cb::u(256)}}), std::nullopt, "cbor: ..."},
      {"key of unknown name", REMOTE_KEY, cb::map({{"key", cb::t("hyper")}}), RemoteKey{"hyper", 0, {}}},
      {"text empty", REMOTE_TEXT, cb::map({{"text", cb::t("")}}), RemoteText{""}},
      {"text 1024", REMOTE_TEXT, cb::map({{"text", cb::t(std::string(1024, 'x'))}}),
       RemoteText{std::string(1024, 'x')}},
      {"text 1025", REMOTE_TEXT, cb::map({{"text", cb::t(std::string(1025, 'x'))}}), std::nullopt,
       "REMOTE_TEXT too long"},
      {"presenter", REMOTE_PRESENTER, cb::map({{"action", cb::t("laser_off")}}),
       RemotePresenter{PresenterAction::LaserOff}},
      {"presenter catch-all", REMOTE_PRESENTER, cb::map({{"action", cb::t("zoom")}}),
       RemotePresenter{PresenterAction::Unknown}},
  };
  for (const auto& c : cases) {
    auto r = decode_remote(c.type, c.body);
    if (c.want) {
      // ASSERT_TRUE leaves the whole test at the first failure, so message() below is not reached
      // without a message. The streamed text is evaluated only on failure, so error() is not
      // called for a decoded row.
      ASSERT_TRUE(r.is_message()) << c.name << ": " << r.error().debug();
      EXPECT_EQ(r.message(), *c.want) << c.name;
    } else {
      expect_decode_outcome(r, c.name, c.text);
    }
  }
}

// Checks that the flag is judged before the fields, and that the family claims exactly its own
// type range.
TEST(RemoteDecode, FlagsAndOwnership) {
  // REMOTE_POINTER is left out because it must come without the flag. The body fits only
  // REMOTE_OPEN, yet each type has to answer with the flag's text and not with a complaint about a
  // field.
  for (std::uint8_t type : {REMOTE_OPEN, REMOTE_STATE, REMOTE_BUTTON, REMOTE_KEY, REMOTE_TEXT, REMOTE_PRESENTER}) {
    auto r = decode_remote(type, cb::map({{"open", cb::boolean(true)}}), 0);
    ASSERT_TRUE(r.is_malformed()) << int(type);
    EXPECT_EQ(r.error().message(), "missing CBOR flag");
  }
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end. The bodies are empty, so the type alone must be enough for NotMine.
  for (int t = 0; t < 256; ++t) {
    if (t < 0xB8 || t > 0xBE) {
      EXPECT_TRUE(decode_remote(static_cast<std::uint8_t>(t), {}).is_not_mine()) << t;
    }
  }
}

// The bodies below are what python3-cbor2 writes for the same ordered maps.
TEST(RemoteEncode, GoldenBodies) {
  struct Case {
    RemoteMsg msg;
    std::uint8_t type;
    const char* hex;
  };
  // The first row reads a1 (map of one entry), 64 6f70656e (text of four bytes, "open"), f5
  // (true). A field that is left out also lowers the count in the header: the bare key starts with
  // a1, the full one with a3. REMOTE_POINTER has no row, as the loop expects the CBOR flag on each
  // frame.
  const Case cases[] = {
      // {"open": true}
      {RemoteOpen{true}, REMOTE_OPEN, "a1646f70656ef5"},
      // {"state": "denied"}: no pause_ms
      {RemoteState{RemoteStateCode::Denied, std::nullopt}, REMOTE_STATE, "a16573746174656664656e696564"},
      // {"state": "paused", "pause_ms": 1500 (19 05dc)}
      {RemoteState{RemoteStateCode::Paused, 1500}, REMOTE_STATE,
       "a2657374617465667061757365646870617573655f6d731905dc"},
      // the catch-all is written "unknown"
      {RemoteState{RemoteStateCode::Unknown, std::nullopt}, REMOTE_STATE, "a165737461746567756e6b6e6f776e"},
      // {"key": "a"}: mods 0 and action click are left out
      {RemoteKey{"a", 0, PointerAction::Click}, REMOTE_KEY, "a1636b65796161"},
      // {"key": "a", "mods": 5, "action": "up"}
      {RemoteKey{"a", 5, PointerAction::Up}, REMOTE_KEY, "a3636b65796161646d6f64730566616374696f6e627570"},
      // {"button": "right", "action": "click"}
      {RemoteButton{MouseButton::Right, PointerAction::Click}, REMOTE_BUTTON,
       "a266627574746f6e65726967687466616374696f6e65636c69636b"},
      // {"text": "hi"}
      {RemoteText{"hi"}, REMOTE_TEXT, "a16474657874626869"},
      // {"action": "unknown"}
      {RemotePresenter{PresenterAction::Unknown}, REMOTE_PRESENTER, "a166616374696f6e67756e6b6e6f776e"},
  };
  for (const auto& c : cases) {
    const Frame f = encode_remote_reply(c.msg);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.flags, wire::kFlagCbor);
    EXPECT_EQ(velkrin::testing::hex(f.payload), c.hex) << int(c.type);
    // What we write we read back as the same message.
    auto back = decode_remote_msg(f);
    ASSERT_TRUE(back.is_message());
    // This holds for the bare key too: the absent mods and action come back as 0 and Click, the
    // same values that made the encoder drop them.
    EXPECT_EQ(back.message(), c.msg);
  }
}

// Lists the item forms the reader takes and those it must refuse, each given as a complete CBOR
// item.
TEST(PointerAction, ReaderForms) {
  auto read = [](Bytes b) {
    cbor::Decoder d(b);
    auto r = decode_pointer_action(d);
    // Every accepted form is consumed whole.
    if (r) {
      // Bytes left over after an accepted form would be read as the next key of the enclosing map.
      // After a refusal the position is not checked.
      EXPECT_EQ(d.remaining(), 0u);
    }
    return r;
  };
  EXPECT_EQ(read(cb::t("up")), PointerAction::Up);
  EXPECT_EQ(read(cb::b(as_bytes("up"))), PointerAction::Up);
  // c5 is a tag and 64 646f776e the text "down", so a tag in front of the word is passed over.
  EXPECT_EQ(read(unhex("c564646f776e")), PointerAction::Down);  // tagged "down"
  EXPECT_EQ(read(cb::map({{"double", cb::null()}})), PointerAction::Double);
  // bf opens the map, 65 636c69636b is "click", f6 is the null value and ff closes the map. The
  // reader has to take the closing ff as well, or remaining() would not be 0.
  EXPECT_EQ(read(unhex("bf65636c69636bf6ff")), PointerAction::Click);  // indefinite map of one entry
  EXPECT_FALSE(read(cb::t("Click")));
  // Click has the enumerator value 0, but the number does not stand for the word.
  EXPECT_FALSE(read(cb::u(0)));
  EXPECT_FALSE(read(cb::null()));
  EXPECT_FALSE(read(cb::map({})));
  // Both keys are valid actions, and still neither is picked: a map must hold exactly one entry.
  EXPECT_FALSE(read(cb::map({{"up", cb::null()}, {"down", cb::null()}})));
  EXPECT_FALSE(read(unhex("bfff")));
  EXPECT_FALSE(read(unhex("bf627570f6646d6f7265f6ff")));  // indefinite map of two entries
  // The only chunk spells "up", so it is the indefinite length that is refused, not the word.
  EXPECT_FALSE(read(unhex("7f627570ff")));                // indefinite text
  EXPECT_FALSE(read(cb::array({cb::t("up")})));

  cbor::Encoder e;
  encode_pointer_action(PointerAction::Double, e);
  EXPECT_EQ(e.data(), cb::t("double"));
}

}  // namespace
}  // namespace velkrin::families

namespace velkrin::families {
namespace {

// The two kinds of refusal are told apart by their text: a word that is not
// an action, and an item that cannot be an action at all.
TEST(PointerAction, RefusalKinds) {
  // Pins the start of each refusal text. The row "up " shows that blanks are not trimmed, and the
  // "DOWN" row that a map key is matched as strictly as a plain string. The map rows give the
  // whole text, because an empty map and one with too many entries must read the same.
  const struct {
    Bytes item;
    std::string_view starts;
  } cases[] = {
      {velkrin::testing::cb::t("Click"), "unknown variant"},
      {velkrin::testing::cb::t("up "), "unknown variant"},
      {velkrin::testing::cb::map({{"DOWN", velkrin::testing::cb::null()}}), "unknown variant"},
      {velkrin::testing::cb::u(0), "invalid type"},
      {velkrin::testing::unhex("7f627570ff"), "invalid type"},  // indefinite text
      {velkrin::testing::cb::array({velkrin::testing::cb::t("up")}), "invalid type"},
      {velkrin::testing::cb::null(), "invalid type"},
      {velkrin::testing::unhex("f93c00"), "invalid type"},  // a float
      {velkrin::testing::cb::map({}), "invalid type: map of another size, expected enum PointerAction"},
      {velkrin::testing::unhex("bfff"), "invalid type: map of another size, expected enum PointerAction"},
      {velkrin::testing::unhex("bf627570f6646d6f7265f6ff"),
       "invalid type: map of another size, expected enum PointerAction"},
  };
  for (const auto& c : cases) {
    cbor::Decoder d(c.item);
    auto r = decode_pointer_action(d);
    // Must stop the test here, since error() on the next line needs a failed result.
    ASSERT_FALSE(r) << velkrin::testing::hex(c.item);
    EXPECT_TRUE(r.error().what.starts_with(c.starts)) << velkrin::testing::hex(c.item) << ": " << r.error().what;
  }
  // The end of the input is a read error, passed on.
  cbor::Decoder empty(ByteView{});
  EXPECT_FALSE(decode_pointer_action(empty));
}

}  // namespace
}  // namespace velkrin::families
