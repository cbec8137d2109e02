/*
 * Checks the stream-socket records from both ends: hand-written bytes and hand-built CBOR go into
 * decode_media_record, and the encoders' output is compared with exact hex or decoded back.
 * Failures are compared as text, through a helper that turns a result into "ok" or the error's
 * code and message. The hex strings pin the wire format, so a changed key order shows up here even
 * though a round trip would still succeed.
 */
#include "core/stream/media_record.h"

#include <gtest/gtest.h>

#include "core/cbor/cbor.h"
#include "core/testing/test_util.h"

namespace velkrin::stream {
namespace {

using velkrin::testing::hex;
using velkrin::testing::unhex;
using wire::Frame;

// Wraps hand-built CBOR with the flag set, so a test can get past the flag check with bodies the
// encoders do not write, such as one that lacks a required key.
Frame cbor_frame(std::uint8_t type, cbor::Encoder& enc) { return Frame{enc.take(), type, wire::kFlagCbor}; }

// "ok" or the error's code and message.
std::string outcome(const Frame& f) {
  auto r = decode_media_record(f);
  if (r) return "ok";
  return std::to_string(r.error().numeric_code()) + " " + std::string(r.error().message());
}

// Several rows are wrong in more than one way, to pin which check wins. The last one, 00 04 0001,
// is too short and has a reserved bit and a bad flag, yet the frame flags are what gets reported.
TEST(MediaRecord, FrameHeaderChecksInOrder) {
  struct Case {
    const char* payload;
    std::uint8_t header_flags;
    const char* result;
  } cases[] = {
      {"00 01 0000 0000000000000001", 0, "ok"},             // exactly 12 bytes: empty data
      {"01 03 0000 0000000000000001 aabb", 0, "ok"},         // both flag bits
      {"00 04 0000 0000000000000000", 0, "101 media flags"},
      {"00 80 0000 0000000000000000", 0, "101 media flags"},
      {"00 00 0001 0000000000000000", 0, "101 media reserved bits"},
      {"00 04 0100 0000000000000000", 0, "101 media reserved bits"},  // reserved first, though flags are bad too
      {"00 00 0000 00000000000000", 0, "101 media header"},           // 11 bytes
      {"", 0, "101 media header"},
      {"00 00 0000 0000000000000000", 1, "101 media frame flags"},    // CBOR flag on a binary record
      {"00 04 0001", 1, "101 media frame flags"},
  };
  for (const auto& c : cases) {
    std::string h(c.payload);
    // The spaces only set track, flags, reserved bytes and pts apart for the reader.
    std::erase(h, ' ');
    EXPECT_EQ(outcome(Frame{unhex(h), kMediaFrameType, c.header_flags}), c.result) << c.payload;
  }

  // Each pts byte is different, so a swapped or lost byte would change the value. The two bytes
  // after the 12-byte header must end up in data.
  auto r = decode_media_record(Frame{unhex("0103000001020304050607086566"), kMediaFrameType, 0});
  ASSERT_TRUE(r);
  const auto& f = std::get<MediaFrameRecord>(*r);
  EXPECT_EQ(f.track, 1);
  EXPECT_EQ(f.flags, 3);
  EXPECT_TRUE(f.key());
  EXPECT_EQ(f.pts_us, 0x0102030405060708u);
  EXPECT_EQ(hex(f.data), "6566");
  // Encoding the decoded record has to give back the input, which ties the encoder's layout to the
  // decoder's.
  EXPECT_EQ(encode_media_frame(f).payload, unhex("0103000001020304050607086566"));
}

TEST(MediaRecord, ConfigFields) {
  cbor::Encoder min;
  // The three required keys alone, in the reverse of the encoder's order, to show that decoding
  // goes by key and not by position.
  min.map(3).key("config").bytes(unhex("0000000167")).key("codec").text("h264").key("track").uint(0);
  auto r = decode_media_record(cbor_frame(kMediaConfigType, min));
  ASSERT_TRUE(r) << r.error().display();
  const auto& c = std::get<MediaConfigRecord>(*r);
  EXPECT_EQ(c.codec, Codec::h264);
  EXPECT_FALSE(c.width);
  EXPECT_FALSE(c.mirror);

  // Width, height and fps are present but 0. They must come back as 0, not as empty optionals.
  MediaConfigRecord full{1, Codec::aac, unhex("1210"), 0, 0, 0, 44100, 2, 90, true};
  auto back = decode_media_record(encode_media_config(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<MediaConfigRecord>(*back), full);

  // Builds a config of n bytes, so the two calls below can sit on either side of
  // kMaxMediaConfigBytes.
  const auto config_of = [](std::size_t n) {
    cbor::Encoder e;
    e.map(3).key("track").uint(0).key("codec").text("hevc").key("config").bytes(Bytes(n, 0x42));
    return cbor_frame(kMediaConfigType, e);
  };
  EXPECT_EQ(outcome(config_of(65536)), "ok");
  EXPECT_EQ(outcome(config_of(65537)), "101 media config too large");

  cbor::Encoder no_track;
  // An empty config is accepted, so the missing track is the one fault here and the message must
  // name it.
  no_track.map(2).key("codec").text("h264").key("config").bytes({});
  EXPECT_EQ(outcome(cbor_frame(kMediaConfigType, no_track)), "101 cbor: missing field \"track\"");

  // Nulls for the optional keys; the unknown key's nested array is skipped.
  cbor::Encoder extra;
  extra.map(6).key("track").uint(0).key("codec").text("h264").key("config").bytes({});
  // The unknown value is an array of two: an array holding 1, and an empty map. A skip that
  // stopped at the wrong depth would leave the decoder out of step with the rest of the body.
  extra.key("width").null().key("mirror").null().key("future").array(2).array(1).uint(1).map(0);
  auto ex = decode_media_record(cbor_frame(kMediaConfigType, extra));
  ASSERT_TRUE(ex) << ex.error().display();
  EXPECT_FALSE(std::get<MediaConfigRecord>(*ex).width);

  // Negative or too large for the field's width.
  const std::pair<const char*, std::int64_t> bad_values[] = {
      {"track", 256}, {"channels", -1}, {"rotation", 65536}, {"width", 1ll << 32}, {"fps", -5}};
  for (const auto& [key, bad] : bad_values) {
    cbor::Encoder e;
    const bool is_track = std::string_view(key) == "track";
    // When track is the key under test it is written once, with the bad value, making 3 entries.
    // Otherwise a good track is added first, making 4, so that the bad value is the sole reason to
    // fail.
    e.map(is_track ? 3 : 4).key("codec").text("h264").key("config").bytes({});
    if (!is_track) e.key("track").uint(0);
    e.key(key).int64(bad);
    const std::string o = outcome(cbor_frame(kMediaConfigType, e));
    // rfind from position 0 can match at the start only, so this compares the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(o.rfind("101 cbor: ", 0), 0u) << key << ": " << o;
  }
}

TEST(MediaRecord, StatsAndControl) {
  // The PC's field order: six entries, then "max_kbps" and "viewers" when set.
  const Frame f = encode_media_stats({123456, 12, 0, 3, 2500, true, std::nullopt, 2u});
  EXPECT_EQ(f.type, 0xB6);
  EXPECT_EQ(f.flags, 0x01);
  // A text key's head byte is 0x60 plus its length, so the 9 letters of "rx_pts_us" start with 69.
  // Integers take their shortest form: 12 is the single byte 0c, while 2500 needs 19 and then
  // 09c4.
  EXPECT_EQ(hex(f.payload),
            "a7"                                    // map of 7
            "6972785f7074735f7573" "1a0001e240"     // "rx_pts_us": 123456
            "676c6174655f6d73" "0c"                 // "late_ms": 12
            "6871756575655f6d73" "00"               // "queue_ms": 0
            "6764726f70706564" "03"                 // "dropped": 3
            "646b627073" "1909c4"                   // "kbps": 2500
            "686b65796672616d65" "f5"               // "keyframe": true
            "677669657765727302");                  // "viewers": 2
  // With both optionals set the map head becomes a8, and a false keyframe is still written, as f4.
  const MediaStatsRecord capped{0, 0, 0, 0, 0, false, 8000u, 1u};
  EXPECT_EQ(hex(encode_media_stats(capped).payload),
            "a86972785f7074735f757300676c6174655f6d73006871756575655f6d73006764726f7070656400646b62707300686b6579667261"
            "6d65f4686d61785f6b627073191f40677669657765727301");
  auto back = decode_media_record(encode_media_stats(capped));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<MediaStatsRecord>(*back), capped);

  // keyframe has three cases: nullopt leaves the key out, a negative number writes null, and 0 or
  // more writes a boolean. The map count follows both parameters, so the CBOR stays well formed
  // and only the tested key is at fault.
  const auto stats_with = [](std::optional<int> keyframe, bool with_kbps) {
    cbor::Encoder e;
    e.map(4 + (with_kbps ? 1 : 0) + (keyframe ? 1 : 0));
    e.key("rx_pts_us").uint(1).key("late_ms").uint(2).key("queue_ms").uint(3).key("dropped").uint(4);
    if (with_kbps) e.key("kbps").uint(5);
    if (keyframe) {
      e.key("keyframe");
      if (*keyframe < 0) e.null();
      else e.boolean(*keyframe != 0);
    }
    return cbor_frame(kMediaStatsType, e);
  };
  auto no_kf = decode_media_record(stats_with(std::nullopt, true));
  ASSERT_TRUE(no_kf);
  EXPECT_FALSE(std::get<MediaStatsRecord>(*no_kf).keyframe);
  EXPECT_EQ(outcome(stats_with(std::nullopt, false)), "101 cbor: missing field \"kbps\"");
  // "keyframe" is the one optional key that may not be null.
  EXPECT_EQ(outcome(stats_with(-1, true)).rfind("101 cbor: field \"keyframe\"", 0), 0u);

  EXPECT_EQ(hex(encode_media_control({MediaOp::end, "pc_closed"}).payload),
            "a2626f7063656e6466726561736f6e6970635f636c6f736564");
  const std::pair<const char*, MediaOp> ops[] = {
      {"pause", MediaOp::pause}, {"resume", MediaOp::resume}, {"end", MediaOp::end},
      {"End", MediaOp::unknown}, {"rewind", MediaOp::unknown}};
  // Here reason comes before op, the reverse of the encoder, and an op that is not recognised must
  // still decode with its reason kept.
  for (const auto& [text, op] : ops) {
    cbor::Encoder e;
    e.map(2).key("reason").text("r").key("op").text(text);
    auto r = decode_media_record(cbor_frame(kMediaControlType, e));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(std::get<MediaControlRecord>(*r), (MediaControlRecord{op, "r"})) << text;
  }
  // Although unrecognised text is accepted, a missing op is not: it does not fall back to
  // `unknown`.
  cbor::Encoder only_reason;
  only_reason.map(1).key("reason").text("x");
  EXPECT_EQ(outcome(cbor_frame(kMediaControlType, only_reason)), "101 cbor: missing field \"op\"");
}

TEST(MediaRecord, TypesOnAStreamSocket) {
  const Bytes ping_body = unhex("a1616e1903e8");  // {"n": 1000}
  auto ping = decode_media_record(Frame{ping_body, 0x01, 1});
  ASSERT_TRUE(ping);
  EXPECT_EQ(std::get<wire::Ping>(*ping).n, 1000u);
  // The same body under the other type byte has to come out as the other alternative.
  auto pong = decode_media_record(Frame{ping_body, 0x02, 1});
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<wire::Pong>(*pong).n, 1000u);

  // The a0 bodies are empty maps that lack required keys as well, so these rows show that the flag
  // is checked first. The ff under 0xC0 and 0xB0 is not a CBOR item, yet passes because ignored
  // types are not parsed. The 0x0f row also pins the two-digit hex in the message.
  struct Case {
    std::uint8_t type, flags;
    Bytes payload;
    const char* result;
  } cases[] = {
      {0x01, 0, ping_body, "101 missing CBOR flag"},
      {0x02, 0, ping_body, "101 missing CBOR flag"},
      {0x03, 0, unhex("ffffff"), "ok"},  // Close: payload not examined
      {0x03, 1, {}, "ok"},
      {0xB4, 0, unhex("a0"), "101 missing CBOR flag"},
      {0xB6, 0, unhex("a0"), "101 missing CBOR flag"},
      {0xB7, 0, unhex("a0"), "101 missing CBOR flag"},
      {0xC0, 0, unhex("ff"), "ok"},
      {0xB0, 1, unhex("ff"), "ok"},  // session control frames mean nothing here
      {0x80, 1, {}, "ok"},
      {0x20, 1, unhex("a0"), "103 frame 0x20 on a stream socket"},
      {0x0f, 1, unhex("a0"), "103 frame 0x0f on a stream socket"},
      {0x23, 0, {}, "103 frame 0x23 on a stream socket"},
  };
  // int{} makes a failure print the type as a number; a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(outcome(Frame{c.payload, c.type, c.flags}), c.result) << int{c.type};
  // The table sees just "ok" for these types, so the alternative that came back is checked
  // separately.
  auto ignored = decode_media_record(Frame{{}, 0xC0, 0});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(std::get<MediaIgnored>(*ignored).type, 0xC0);
  EXPECT_TRUE(std::holds_alternative<wire::Close>(*decode_media_record(Frame{{1, 2}, 0x03, 0})));
}

}  // namespace
}  // namespace velkrin::stream
