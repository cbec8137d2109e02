/*
 * Pins down the Hello and PeerConfig encodings byte for byte and the rules for the capability
 * bits. The decoding test runs a table of CBOR bodies through decode_hello and compares either the
 * whole Hello or the error. The other tests compare encoded payloads with hex written out by hand,
 * then decode them again to show that no field is lost.
 */
#include "core/session/hello.h"

#include <gtest/gtest.h>

#include "core/testing/cbor_build.h"
#include "core/testing/protocol_expect.h"
#include "core/testing/test_util.h"
#include "core/wire/core_message.h"

namespace velkrin::session {
namespace {

namespace cb = velkrin::testing::cb;
using velkrin::testing::fails_with;
using velkrin::testing::hex;
using wire::ErrorCode;

// Each step appends one character of three UTF-8 bytes, so threes(21) is 63 bytes and threes(22)
// is 66. That shows the name limit is measured in bytes.
std::string threes(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += "\xE2\x82\xAC";
  return s;
}

TEST(DecodeHello, Rules) {
  // A row with want set must decode to exactly that Hello. A row without it must fail, and only
  // then is msg read, so the successful rows leave it null.
  struct Case {
    const char* name;
    Bytes body;
    std::optional<Hello> want;
    const char* msg = nullptr;
  };
  // The unknown key holds a map with an array inside and stands before "role", so the decoder has
  // to skip the whole nested value to find the next key.
  Bytes model_nested = cb::map({{"name", cb::t("p")}, {"minor", cb::u(3)}, {"model", cb::map({{"a", cb::array({cb::u(1)})}})},
                                {"role", cb::u(1)}});
  Bytes byte_key;  // {h'6e616d65': "p", "role": 1, "minor": 0}
  {
    // Written with the encoder directly because the key is a CBOR byte string instead of text. Its
    // row expects the decoder to accept it as "name" and to leave caps at 0.
    cbor::Encoder e;
    e.map(3).bytes(to_bytes("name")).text("p").key("role").uint(1).key("minor").uint(0);
    byte_key = e.take();
  }
  const Case cases[] = {
      {"63 bytes", cb::map({{"name", cb::t(std::string(63, 'n'))}, {"role", cb::u(1)}, {"minor", cb::u(1)}}),
       Hello{std::string(63, 'n'), 1, 1, 0}},
      {"64 bytes", cb::map({{"name", cb::t(std::string(64, 'n'))}, {"role", cb::u(1)}, {"minor", cb::u(1)}}), {},
       "hello name too long"},
      {"21 wide", cb::map({{"name", cb::t(threes(21))}, {"role", cb::u(1)}, {"minor", cb::u(1)}}),
       Hello{threes(21), 1, 1, 0}},
      {"22 wide", cb::map({{"name", cb::t(threes(22))}, {"role", cb::u(1)}, {"minor", cb::u(1)}}), {},
       "hello name too long"},
      {"no minor", cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}}), {}, "hello: ..."},
      {"other order and extra key", model_nested, Hello{"p", 1, 3, 0}},
      {"role 256", cb::map({{"name", cb::t("p")}, {"role", cb::u(256)}, {"minor", cb::u(1)}}), {}, "hello: ..."},
      {"caps max", cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}, {"minor", cb::u(1)}, {"caps", cb::u(0xFFFFFFFF)}}),
       Hello{"p", 1, 1, 0xFFFFFFFF}},
      {"caps 2^32",
       cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}, {"minor", cb::u(1)}, {"caps", cb::u(0x100000000)}}), {},
       "hello: ..."},
      {"negative minor", cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}, {"minor", cb::i(-1)}}), {}, "hello: ..."},
      {"duplicate", cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}, {"minor", cb::u(1)}, {"role", cb::u(2)}}), {},
       "hello: duplicate field \"role\""},
      {"byte-string key", byte_key, Hello{"p", 1, 0, 0}},
      {"not a map", cb::array({}), {}, "hello: ..."},
  };
  for (const auto& c : cases) {
    auto r = decode_hello(c.body);
    if (c.want) {
      // ASSERT ends the whole test here, since the next line dereferences r; the EXPECT checks let
      // the remaining rows run.
      ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      EXPECT_TRUE(fails_with(r, ErrorCode::MalformedFrame, c.msg)) << c.name;
    }
  }
}

TEST(EncodeHello, GoldenBytesAndRoundTrip) {
  const Hello h{"PC", 2, kPcMinorVersion, 0xFFFF};
  const Bytes b = encode_hello(h);
  // The keys must come out in the order of the encoder calls, and 65535 takes the three-byte form
  // 19 ffff.
  EXPECT_EQ(hex(b),
            "a4"                      // map(4)
            "646e616d65" "625043"     // "name": "PC"
            "64726f6c65" "02"         // "role": 2
            "656d696e6f72" "01"       // "minor": 1
            "6463617073" "19ffff");   // "caps": 65535
  EXPECT_EQ(*decode_hello(b), h);
}

TEST(LocalCaps, RolesHandlersAndMasks) {
  CapsInputs all;
  all.caps_bit0 = all.batch_capable = all.inline_clip_capable = true;
  all.edit_handler = all.browse_handler = all.capture_handler = all.print_handler = true;
  all.stream_handler = all.open_handler = true;
  all.extra_caps = all.stream_caps = 0xFFFFFFFF;
  // The flags give 0x231F, the stream mask adds 0x0C00 and the extra mask adds 0xD0E0, which
  // together fill all 16 low bits. The upper half of both all-ones inputs is masked away.
  EXPECT_EQ(local_caps(all, 2), 0xFFFFu);
  EXPECT_EQ(local_caps(all, 4), 0xFFFFu);
  // Role 1 loses 0x0001, 0x0010 and 0x2000: 0xFFFF less 0x2011 is 0xDFEE.
  EXPECT_EQ(local_caps(all, 1), 0xDFEEu);  // no clipboard pull, browsing or open-on-PC

  CapsInputs none;
  EXPECT_EQ(local_caps(none, 2), 0u);
  CapsInputs streams;
  streams.stream_caps = 0xFFFFFFFF;
  EXPECT_EQ(local_caps(streams, 2), 0u);  // no stream handler, no stream bits
  streams.stream_handler = true;
  EXPECT_EQ(local_caps(streams, 2), 0x0C00u);
  CapsInputs extra;
  extra.extra_caps = 0x0000FFFF;
  EXPECT_EQ(local_caps(extra, 1), 0xD0E0u);
  CapsInputs one;
  one.print_handler = true;
  EXPECT_EQ(local_caps(one, 1), caps::kPrint);
}

TEST(PeerConfigCodec, EncodingAndCheck) {
  // A missing hash drops its key, hence map(4), while a missing port is still written as null.
  const PeerConfig bare = pairing_peer_config("PC", 2, std::nullopt, std::nullopt);
  EXPECT_EQ(bare.caps, 1u);
  const wire::Frame f4 = encode_peer_config(bare);
  EXPECT_EQ(f4.type, 0x13);
  EXPECT_EQ(f4.flags, 0x01);
  EXPECT_EQ(hex(f4.payload),
            "a4"                               // map(4)
            "646e616d65" "625043"              // "name": "PC"
            "64726f6c65" "02"                  // "role": 2
            "69687474705f706f7274" "f6"        // "http_port": null
            "6463617073" "01");                // "caps": 1
  Bytes spki(32);
  for (std::size_t k = 0; k < 32; ++k) spki[k] = static_cast<std::uint8_t>(k);
  const PeerConfig full = pairing_peer_config("PC", 2, spki, 41772);
  EXPECT_EQ(hex(encode_peer_config(full).payload),
            "a5"                                               // map(5)
            "646e616d65" "625043"                              // "name": "PC"
            "64726f6c65" "02"                                  // "role": 2
            "70687474705f73706b695f736861323536"               // "http_spki_sha256"
            "5820000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "69687474705f706f7274" "19a32c"                    // "http_port": 41772
            "6463617073" "01");                                // "caps": 1
  // Role 1 with a port but no hash still gives a map of four entries, because the port key is
  // there either way.
  EXPECT_EQ(encode_peer_config(pairing_peer_config("PC", 1, std::nullopt, 8443)).payload[0], 0xa4);

  // bare and full between them cover both optional fields absent and both present on the way back.
  for (const auto& c : {bare, full}) {
    auto back = wire::decode_core_message(encode_peer_config(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(peer_config_from(std::get<wire::PairRecord>(*back)), c);
  }

  EXPECT_TRUE(fails_with(check_peer_config(2, 41772, std::nullopt), ErrorCode::MalformedFrame,
                         "PeerConfig: role 2 with http_port must set http_spki_sha256"));
  EXPECT_TRUE(check_peer_config(2, std::nullopt, std::nullopt));
  EXPECT_TRUE(check_peer_config(1, 41772, std::nullopt));
  EXPECT_TRUE(check_peer_config(2, 41772, spki));
}

}  // namespace
}  // namespace velkrin::session
