/*
 * Checks the discovery codec against literal datagrams, at its size limits and on malformed input,
 * then the PC's filter and its name cutting. The tests walk tables whose rows pair an input with
 * the expected bytes, verdict or refusal message, and print the row's label on failure. Most
 * inputs start from the PC's announcement bytes or the phone query struct with a few fields
 * changed, so a failing row points at the change it made.
 */
#include "core/discovery/discovery_packet.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/test_util.h"

namespace velkrin::discovery {
namespace {

using velkrin::testing::hex;

// Must equal the device id bytes spelled out in the two PC datagrams below, and must differ from
// kPhoneId, because the filter test tells the PC's own datagram from a phone's by this value
// alone.
const DeviceId kPcId = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                        0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const DeviceId kPhoneId = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                           0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// The PC's announcement with an empty name: the smallest datagram.
const Bytes kPcAnnounce = {
    'V', 'K', 'X', 'A',                              // signature
    0x00,                                            // version 0
    0x00,                                            // minor_min 0
    0x01,                                            // minor_max 1
    0x01,                                            // kind 1, announcement
    0x00, 0x02,                                      // flags: bit 1 (no pairing window)
    0x02,                                            // role 2, the PC
    0x00,                                            // reserved
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,  // device id
    0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,  //
    0xa3, 0x2b,                                      // tcp_port 41771
    0xa3, 0x2c,                                      // http_port 41772
    0x00,                                            // name length 0
};

// The PC's reply while a pairing window is open, with a name that is not ASCII.
const Bytes kPcReplyPairing = {
    'V', 'K', 'X', 'A',                              // signature
    0x00, 0x00, 0x01,                                // version 0, minors 0 to 1
    0x03,                                            // kind 3, reply
    0x00, 0x03,                                      // flags: bits 1 and 0 (pairing open)
    0x02,                                            // role 2
    0x00,                                            // reserved
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,  // device id
    0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,  //
    0xa3, 0x2b,                                      // tcp_port 41771
    0x1f, 0x90,                                      // http_port 8080
    0x07,                                            // name length 7
    'B', 0xc3, 0xbc, 'r', 'o', '-', '7',             // "Büro-7", ü in two bytes
};

// A phone's query carrying two extension entries, the last one empty.
const Bytes kPhoneQuery = {
    'V', 'K', 'X', 'A',                              // signature
    0x00,                                            // version 0
    0x00,                                            // minor_min 0
    0x02,                                            // minor_max 2
    0x02,                                            // kind 2, query
    0x80, 0x01,                                      // flags 0x8001: readers do not interpret them
    0x01,                                            // role 1, a phone
    0x00,                                            // reserved
    0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,  // device id
    0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,  //
    0xc3, 0x50,                                      // tcp_port 50000
    0x00, 0x00,                                      // http_port 0
    0x06,                                            // name length 6
    'i', 'P', 'h', 'o', 'n', 'e',                    // name
    0x01, 0x02, 0xaa, 0xbb,                          // entry: tag 1, length 2, value aa bb
    0x7f, 0x00,                                      // entry: tag 0x7f, length 0
};

// The struct form of kPhoneQuery; the two must be changed together. The version, minor_min and
// http_port are left at their default of 0, which matches the zero bytes there.
DiscoveryPacket phone_query() {
  DiscoveryPacket p;
  p.minor_max = 2;
  p.kind = DiscoveryKind::query;
  p.flags = 0x8001;
  p.role = 1;
  p.device_id = kPhoneId;
  p.tcp_port = 50000;
  p.name = "iPhone";
  p.ext = {{0x01, {0xaa, 0xbb}}, {0x7f, {}}};
  return p;
}

// Each direction is compared with the literal bytes on its own. A plain round trip would still
// pass if both sides made the same mistake, such as swapping the bytes of a port.
TEST(DiscoveryPacket, GoldenDatagramsEncodeAndDecodeByteExact) {
  struct Case {
    const char* what;
    DiscoveryPacket packet;
    Bytes bytes;
  };
  const Case cases[] = {
      {"PC announce", pc_discovery_packet(DiscoveryKind::announce, false, kPcId, 41771, 41772, ""), kPcAnnounce},
      {"PC reply, pairing open", pc_discovery_packet(DiscoveryKind::reply, true, kPcId, 41771, 8080, "B\xc3\xbcro-7"),
       kPcReplyPairing},
      {"phone query", phone_query(), kPhoneQuery},
  };
  for (const auto& c : cases) {
    auto encoded = encode_discovery_packet(c.packet);
    // ASSERT rather than EXPECT, because the next line dereferences the result, which is only
    // allowed when it holds a value.
    ASSERT_TRUE(encoded) << c.what;
    EXPECT_EQ(hex(*encoded), hex(c.bytes)) << c.what;
    auto decoded = decode_discovery_packet(c.bytes);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, c.packet) << c.what;
  }
  EXPECT_EQ(kPcAnnounce.size(), 33u);
}

TEST(DiscoveryPacket, DecodesAtTheLimits) {
  // The reserved byte is not read, and is written back as 0.
  auto reserved = kPcAnnounce;
  reserved[11] = 0xee;
  auto decoded = decode_discovery_packet(reserved);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*encode_discovery_packet(*decoded), kPcAnnounce);

  // 512 bytes: a 63-byte name and entries up to the end, the last one empty.
  DiscoveryPacket big = phone_query();
  big.name = std::string(63, 'n');
  // 33 fixed bytes + 63 of name + (2 + 255) + (2 + 155) + (2 + 0) = 512. The empty last entry
  // makes the decoder's loop finish exactly at the end of the datagram.
  big.ext = {{1, Bytes(255, 0x11)}, {2, Bytes(155, 0x22)}, {3, {}}};
  auto bytes = encode_discovery_packet(big);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 512u);
  EXPECT_EQ(*decode_discovery_packet(*bytes), big);

  // Decoded but not for the PC: another version, a newer minimum, its own id.
  struct Ignored {
    const char* what;
    std::uint8_t version, minor_min, minor_max;
    DeviceId id;
    bool ignored;
  };
  // The PC's highest minor is 1, so minor_min 1 is the last value accepted and 2 the first
  // ignored. The last row has a compatible version and range, which leaves the device id as its
  // only reason to be ignored.
  const Ignored cases[] = {
      {"phone speaking 0..2", 0, 0, 2, kPhoneId, false},
      {"phone needing minor 1", 0, 1, 1, kPhoneId, false},
      {"version 1", 1, 0, 1, kPhoneId, true},
      {"minor 2 to 5", 0, 2, 5, kPhoneId, true},
      {"the PC's own datagram", 0, 0, 1, kPcId, true},
  };
  for (const auto& c : cases) {
    auto p = phone_query();
    p.version = c.version;
    p.minor_min = c.minor_min;
    p.minor_max = c.minor_max;
    p.device_id = c.id;
    // The round trip shows that version 1 and minors 2 to 5 are well formed to the codec: the
    // decoder refuses only a minor_min above minor_max. Dropping such datagrams is left to
    // pc_ignores.
    auto read = decode_discovery_packet(*encode_discovery_packet(p));
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(pc_ignores(*read, kPcId), c.ignored) << c.what;
  }
  // Passes the reader's highest minor explicitly instead of taking the default of kPcMinorMax.
  EXPECT_TRUE(is_compatible(phone_query(), 2));
}

// kPcAnnounce with some bytes changed and a tail appended.
Bytes variant(std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes, const Bytes& tail = {}) {
  // Changes are applied before the tail is added, so their offsets must be below 33. The tail is
  // read as extension entries while byte 32 stays 0; once a row sets byte 32, the tail supplies
  // the name first.
  Bytes b = kPcAnnounce;
  for (auto [at, v] : changes) b[at] = v;
  append(b, tail);
  return b;
}

TEST(DiscoveryPacket, DecodeRefusesEveryMalformedDatagram) {
  const Bytes n5 = {'a', 'b', 'c', 'd', 'e'};
  struct Case {
    const char* what;
    Bytes datagram;
    const char* msg;
  };
  // Rows with two faults pin the order of the checks: kind 0 wins over a bad minor range, which
  // wins over a name length of 64. The rows for lengths 64 and 255 supply the full name, so only
  // the 63-byte limit can refuse them, while "name past the end" claims 6 bytes and supplies 5. In
  // "character cut by the name length" the name is just 0xc3, and the 0xbc left over is not
  // reached as an entry because the UTF-8 check comes first.
  const Case cases[] = {
      {"empty", {}, "not a velkrin discovery packet"},
      {"32 bytes", Bytes(kPcAnnounce.begin(), kPcAnnounce.end() - 1), "not a velkrin discovery packet"},
      {"513 bytes", variant({}, Bytes(480, 0)), "not a velkrin discovery packet"},
      {"another signature", variant({{3, 'B'}}), "not a velkrin discovery packet"},
      {"lower-case signature", variant({{0, 'v'}}), "not a velkrin discovery packet"},
      {"kind 0", variant({{7, 0}}), "kind"},
      {"kind 5", variant({{7, 5}}), "kind"},
      {"kind 0xff", variant({{7, 0xff}}), "kind"},
      {"kind before minor range", variant({{7, 0}, {5, 2}}), "kind"},
      {"minor_min 2, minor_max 1", variant({{5, 2}, {6, 1}}), "minor range"},
      {"minor range before name", variant({{5, 2}, {32, 64}}), "minor range"},
      {"name length 64", variant({{32, 64}}, Bytes(64, 'n')), "name"},
      {"name length 255", variant({{32, 255}}, Bytes(255, 'n')), "name"},
      {"name past the end", variant({{32, 6}}, n5), "name"},
      {"lone lead byte", variant({{32, 1}}, {0xc3}), "name utf8"},
      {"stray continuation byte", variant({{32, 1}}, {0x80}), "name utf8"},
      {"overlong slash", variant({{32, 2}}, {0xc0, 0xaf}), "name utf8"},
      {"overlong three bytes", variant({{32, 3}}, {0xe0, 0x80, 0xaf}), "name utf8"},
      {"surrogate", variant({{32, 3}}, {0xed, 0xa0, 0x80}), "name utf8"},
      {"above U+10FFFF", variant({{32, 4}}, {0xf4, 0x90, 0x80, 0x80}), "name utf8"},
      {"0xff", variant({{32, 1}}, {0xff}), "name utf8"},
      {"character cut by the name length", variant({{32, 1}}, {0xc3, 0xbc}), "name utf8"},
      {"one byte after the name", variant({}, {0x01}), "tlv"},
      {"one byte after an entry", variant({}, {0x01, 0x00, 0x02}), "tlv"},
      {"entry value past the end", variant({}, {0x01, 0x05, 1, 2, 3}), "tlv len"},
      {"length byte 255 with nothing after", variant({}, {0x01, 0xff}), "tlv len"},
  };
  for (const auto& c : cases) {
    auto r = decode_discovery_packet(c.datagram);
    ASSERT_FALSE(r) << c.what;
    // Compares the whole error, with the code as a number, so renumbering MalformedFrame would
    // fail here too.
    EXPECT_EQ(r.error(), wire::error_new(101, c.msg)) << c.what;
  }
}

TEST(DiscoveryPacket, EncodeRefusesWhatCannotBeWritten) {
  // Builds a packet with a name of the given length and one entry per listed value length. Its
  // datagram takes 33 + name + the sum of (2 + value) bytes.
  auto with = [](std::size_t name, std::initializer_list<std::size_t> values) {
    auto p = phone_query();
    p.name = std::string(name, 'n');
    p.ext.clear();
    for (auto v : values) p.ext.push_back({9, Bytes(v, 0x5a)});
    return p;
  };
  struct Case {
    const char* what;
    DiscoveryPacket packet;
    const char* msg;  // nullptr: encodes
  };
  // At the limit, 33 + 63 + 257 + 159 = 512 bytes, and one more value byte gives 513. In the last
  // row the first two entries already bring the size to 547, yet the message is about the third:
  // the encoder checks each value inside its loop and the total only after it.
  const Case cases[] = {
      {"63-byte name", with(63, {}), nullptr},
      {"64-byte name", with(64, {}), "name too long"},
      {"255-byte value", with(0, {255}), nullptr},
      {"256-byte value", with(0, {256}), "ext too long"},
      {"exactly 512 bytes", with(63, {255, 157}), nullptr},
      {"513 bytes", with(63, {255, 158}), "packet too large"},
      {"name checked before values", with(64, {256}), "name too long"},
      {"a late long value before the size", with(0, {255, 255, 256}), "ext too long"},
  };
  for (const auto& c : cases) {
    auto r = encode_discovery_packet(c.packet);
    if (c.msg == nullptr) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(*decode_discovery_packet(*r), c.packet) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), wire::error_new(101, c.msg)) << c.what;
    }
  }
  // Empty entries still cost two bytes each: 239 fit, 240 make 513 bytes.
  auto many = with(0, {});
  // With no name the size grows from 33 in steps of 2, so it goes from 511 to 513 and cannot land
  // on 512.
  many.ext.assign(239, DiscoveryTlv{7, {}});
  EXPECT_EQ(encode_discovery_packet(many)->size(), 511u);
  many.ext.emplace_back(DiscoveryTlv{7, {}});
  EXPECT_EQ(encode_discovery_packet(many).error(), wire::error_new(101, "packet too large"));
  // Kind, version and flags are not the encoder's business.
  auto odd = phone_query();
  // The enum has a fixed underlying type of one byte, so holding 9 is well defined although no
  // enumerator has that value.
  odd.kind = static_cast<DiscoveryKind>(9);
  odd.version = 7;
  auto bytes = encode_discovery_packet(odd);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[7], 9);
  // The kind alone causes this refusal; the decoder copies version 7 without checking it.
  EXPECT_EQ(decode_discovery_packet(*bytes).error(), wire::error_new(101, "kind"));
}

TEST(DiscoveryPacket, ThePcsNameIsCutAtACharacterBoundary) {
  const std::string a61(61, 'a'), a62(62, 'a'), a63(63, 'a');
  struct Case {
    const char* what;
    std::string name;
    std::string cut;
  };
  // The labels count bytes from 1, the code from 0: "bytes 63 and 64" are indexes 62 and 63. The
  // three-byte character fills indexes 61 to 63, so the cut steps back twice, from 63 to 61. Forty
  // two-byte characters make 80 bytes; index 63 is the second half of one, so the cut lands on 62,
  // which is 31 whole characters.
  const Case cases[] = {
      {"short", "Desk", "Desk"},
      {"exactly 63", a63, a63},
      {"ASCII over 63", a63 + "bcd", a63},
      {"two-byte character on bytes 63 and 64", a62 + "\xc3\xa9" + "x", a62},
      {"two-byte character ending at 63", a61 + "\xc3\xa9" + "x", a61 + "\xc3\xa9"},
      {"three-byte character straddling", a61 + "\xe2\x82\xac", a61},
      {"four-byte character straddling", a62 + "\xf0\x9f\x92\xbb", a62},
      {"all two-byte characters", [] { std::string s; for (int i = 0; i < 40; ++i) s += "\xc3\xa9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 31; ++i) s += "\xc3\xa9"; return s; }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discovery_name(c.name), c.cut) << c.what;
    // The cut name also goes through the codec, whose encoder would refuse more than 63 bytes and
    // whose decoder would refuse a split character.
    auto p = pc_discovery_packet(DiscoveryKind::announce, false, kPcId, 1, 2, c.name);
    auto bytes = encode_discovery_packet(p);
    ASSERT_TRUE(bytes) << c.what;
    EXPECT_TRUE(decode_discovery_packet(*bytes)) << c.what;  // still valid UTF-8
  }
}

}  // namespace
}  // namespace velkrin::discovery
