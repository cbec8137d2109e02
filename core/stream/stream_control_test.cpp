/*
 * Exercises the stream-control decoders and encoders from both sides. Hand-built CBOR reaches
 * bodies that the encoders do not write, and encoder output is compared with exact bytes or
 * decoded again. Helpers build frames and reduce a decode to a message or an error string, so that
 * table rows can state their result as plain text. Codec parsing is also driven directly on a CBOR
 * decoder, without a frame around it. The tests share no state and can run in any order.
 */
#include "core/stream/stream_control.h"

#include <gtest/gtest.h>

#include "core/cbor/cbor.h"
#include "core/testing/test_util.h"

namespace velkrin::stream {
namespace {

using velkrin::testing::hex;
using wire::Frame;

// Sets the CBOR flag, so frames built here pass the flag check and a failure comes from the body.
Frame control_cbor_frame(std::uint8_t type, cbor::Encoder& enc) { return Frame{enc.take(), type, wire::kFlagCbor}; }

// An open with the given video numbers and codec names.
Frame open_frame(std::uint64_t w, std::uint64_t h, std::uint64_t fps, std::size_t codecs) {
  // The numbers are 64-bit although the offer's fields are 32-bit, so a test can send a width the
  // field cannot hold. The codec name is simply repeated, because only the count matters to the
  // callers.
  cbor::Encoder e;
  e.map(3).key("req_id").uint(9).key("kind").text("camera");
  e.key("video").map(4).key("codecs").array(codecs);
  for (std::size_t i = 0; i < codecs; ++i) e.text("h264");
  e.key("width").uint(w).key("height").uint(h).key("fps").uint(fps);
  return control_cbor_frame(kStreamOpenType, e);
}

std::expected<StreamMsg, wire::ProtocolError> decode(const Frame& f) {
  auto r = decode_stream_msg(f);
  // A frame outside the family is recorded as a failure, then turned into an error so that the
  // empty optional is not dereferenced. Its Internal code also trips the check in error_of.
  EXPECT_TRUE(r.has_value()) << "frame 0x" << std::hex << int{f.type} << " not taken";
  if (!r) return std::unexpected(wire::error_new(wire::ErrorCode::Internal, "not taken"));
  return std::move(*r);
}

// Gives "ok" or the error message, and checks on the way that the failure carries the
// MalformedFrame code, so callers compare only text.
std::string error_of(const Frame& f) {
  auto r = decode(f);
  if (r) return "ok";
  EXPECT_EQ(r.error().code(), wire::ErrorCode::MalformedFrame);
  return std::string(r.error().message());
}

// Each upper bound is tried at the limit and one past it: 8192 and 8193, 240 and 241, 16 and 17
// codecs. Zero covers the lower end of width, height and rate.
TEST(StreamControl, OpenVideoBoundsAndCodecCount) {
  struct Case {
    std::uint64_t w, h, fps;
    std::size_t codecs;
    const char* result;
  } cases[] = {
      {8192, 1, 240, 1, "ok"},
      {1, 8192, 1, 0, "ok"},  // an empty codec list passes
      {0, 720, 30, 1, "stream open: video size"},
      {8193, 720, 30, 1, "stream open: video size"},
      {1280, 0, 30, 1, "stream open: video size"},
      {1280, 8193, 30, 1, "stream open: video size"},
      {1280, 720, 0, 1, "stream open: video size"},
      {1280, 720, 241, 1, "stream open: video size"},
      {1280, 720, 30, 16, "ok"},
      {1280, 720, 30, 17, "stream open: codecs"},
      {0, 720, 30, 17, "stream open: video size"},  // the size is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.fps << " codecs " << c.codecs);
    EXPECT_EQ(error_of(open_frame(c.w, c.h, c.fps, c.codecs)), c.result);
  }
  // A width beyond 32 bits is the field's own failure, not the range check.
  const std::string big = error_of(open_frame(1ull << 32, 720, 30, 1));
  // rfind at position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(big.rfind("cbor: ", 0), 0u) << big;
}

TEST(StreamControl, OpenFieldsAudioAndKind) {
  // audio_null has three states: empty leaves the "audio" key out, true writes it as null, and
  // false writes a real offer.
  const auto with_audio = [](std::optional<bool> audio_null, const char* kind) {
    cbor::Encoder e;
    e.map(audio_null ? 4 : 3);
    // Keys in another order than the encoder's, and an unknown key.
    e.key("video").map(5).key("fps").uint(30).key("codecs").array(2).text("hevc").text("h264");
    // The unknown key "x" holds an array, so the reader has to skip the whole value; stopping
    // inside it would lose "height", which follows.
    e.key("width").uint(1920).key("x").array(1).uint(1).key("height").uint(1080);
    e.key("kind").text(kind);
    e.key("req_id").uint(77);
    if (audio_null) {
      e.key("audio");
      if (*audio_null) e.null();
      else e.map(3).key("codecs").array(1).text("aac").key("rate").uint(48000).key("channels").uint(2);
    }
    return control_cbor_frame(kStreamOpenType, e);
  };

  for (std::optional<bool> audio : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
    auto r = decode(with_audio(audio, "mirror"));
    ASSERT_TRUE(r) << r.error().display();
    const auto& open = std::get<StreamOpen>(*r);
    EXPECT_EQ(open.req_id, 77u);
    EXPECT_EQ(open.kind, StreamKind::mirror);
    EXPECT_EQ(open.video, (StreamVideoOffer{{Codec::hevc, Codec::h264}, 1920, 1080, 30}));
    // Only the real offer may fill the optional; a missing key and a null must both leave it
    // empty.
    if (audio == std::optional<bool>{false}) {
      ASSERT_TRUE(open.audio);
      EXPECT_EQ(*open.audio, (StreamAudioOffer{{Codec::aac}, 48000, 2}));
    } else {
      EXPECT_FALSE(open.audio);
    }
  }
  // None of these inputs contains lower-case "camera" or "mirror", so finding both words shows
  // that the message lists the accepted names.
  for (const char* kind : {"Camera", "screen", ""}) {
    const std::string e = error_of(with_audio({}, kind));
    EXPECT_EQ(e.rfind("cbor: ", 0), 0u) << e;
    EXPECT_NE(e.find("camera"), std::string::npos) << e;
    EXPECT_NE(e.find("mirror"), std::string::npos) << e;
  }
  cbor::Encoder no_video;
  no_video.map(2).key("req_id").uint(1).key("kind").text("camera");
  EXPECT_EQ(error_of(control_cbor_frame(kStreamOpenType, no_video)), "cbor: missing field \"video\"");
}

TEST(StreamControl, CodecNamesAreCaseSensitiveAndFormsVary) {
  cbor::Encoder e;
  // Unfamiliar names become Codec::other instead of failing, so "HEVC" and "vp9" keep their places
  // in the list. A byte string is accepted like text, hence aac from the bytes.
  e.array(7).text("h264").text("HEVC").text("other").text("opus").bytes(as_bytes("aac"));
  e.map(1).key("hevc").null();  // the externally tagged form: the key picks
  e.text("vp9");
  const Bytes body = e.take();
  cbor::Decoder d(body);
  auto list = decode_codec_list(d);
  ASSERT_TRUE(list) << list.error().what;
  EXPECT_EQ(*list, (std::vector<Codec>{Codec::h264, Codec::other, Codec::other, Codec::opus, Codec::aac, Codec::hevc,
                                       Codec::other}));

  // 9f opens an array without a count and ff ends it, so the list reader has to stop at the break,
  // not at a number.
  const Bytes indefinite = velkrin::testing::unhex("9f6468323634646f707573ff");  // [_ "h264", "opus"]
  cbor::Decoder di(indefinite);
  auto l2 = decode_codec_list(di);
  ASSERT_TRUE(l2) << l2.error().what;
  EXPECT_EQ(*l2, (std::vector<Codec>{Codec::h264, Codec::opus}));

  // An integer, a boolean, an empty array, and maps of zero and two entries: none is a codec form,
  // and each error must name the expected enum. The spaces are for reading and are removed before
  // unhex.
  for (const char* bad : {"05", "f5", "80", "a0", "a2 61 61 00 61 62 00"}) {
    std::string h(bad);
    std::erase(h, ' ');
    const Bytes b = velkrin::testing::unhex(h);
    cbor::Decoder dc(b);
    auto c = decode_codec(dc);
    ASSERT_FALSE(c) << bad;
    EXPECT_NE(c.error().what.find("enum Codec"), std::string::npos) << c.error().what;
  }

  // The one-entry map form, either length: the key picks the codec, the value is skipped.
  const struct {
    const char* hex;
    std::optional<Codec> codec;
    std::string_view error;
  } maps[] = {
      {"a1 64 68 32 36 34 f6", Codec::h264, ""},
      {"bf 64 68 65 76 63 82 01 02 ff", Codec::hevc, ""},
      {"a0", std::nullopt, "invalid length: map of other than one entry, expected enum Codec"},
      {"a2 61 61 00 61 62 00", std::nullopt, "invalid length: map of other than one entry, expected enum Codec"},
      {"bf ff", std::nullopt, "invalid length: empty map, expected enum Codec"},
      {"bf 61 61 00 61 62 00 ff", std::nullopt, "invalid length: map of more than one entry, expected enum Codec"},
  };
  for (const auto& m : maps) {
    std::string h(m.hex);
    std::erase(h, ' ');
    const Bytes b = velkrin::testing::unhex(h);
    cbor::Decoder dm(b);
    auto c = decode_codec(dm);
    if (m.codec) {
      ASSERT_TRUE(c) << m.hex << ": " << c.error().what;
      EXPECT_EQ(*c, *m.codec) << m.hex;
      // A right codec alone does not prove the value was skipped. With 82 01 02 left unread, the
      // next item in a list would be taken from the middle of this one.
      EXPECT_EQ(dm.remaining(), 0u) << m.hex;
    } else {
      ASSERT_FALSE(c) << m.hex;
      EXPECT_EQ(c.error().what, m.error) << m.hex;
    }
  }

  cbor::Encoder out;
  codec_name(out, Codec::hevc);
  // 64 is the header of a four-byte text, followed by "hevc".
  EXPECT_EQ(hex(out.data()), "6468657663");
}

TEST(StreamControl, GrantBytesAndLengthChecks) {
  StreamGrant g;
  g.req_id = 7;
  // The id runs from 00 to 0f and the key from a0 to bf, so a swapped, shifted or shortened field
  // shows up in the hex below.
  for (std::size_t i = 0; i < kStreamIdSize; ++i) g.stream_id[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < kStreamKeySize; ++i) g.key.array()[i] = static_cast<std::uint8_t>(0xA0 + i);
  g.port = 41771;
  g.ttl_s = 600;
  g.video_codec = Codec::h264;
  const Frame plain = encode_stream_grant(g);
  EXPECT_EQ(plain.type, 0xB1);
  EXPECT_EQ(plain.flags, 0x01);
  EXPECT_EQ(hex(plain.payload),
            "a6"                                                                         // map of 6
            "667265715f696407"                                                           // "req_id": 7
            "6973747265616d5f6964" "50000102030405060708090a0b0c0d0e0f"                  // "stream_id": 16 bytes
            "636b6579" "5820a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"  // "key": 32 bytes
            "64706f7274" "19a32b"                                                        // "port": 41771
            "6574746c5f73" "190258"                                                      // "ttl_s": 600
            "6b766964656f5f636f646563" "6468323634");                                    // "video_codec": "h264"

  g.audio_codec = Codec::aac;
  g.max_kbps = 8000;
  const Frame full = encode_stream_grant(g);
  // Six required keys plus two optional ones give a map of 8, so the first byte goes from a6 to
  // a8.
  EXPECT_EQ(full.payload[0], 0xA8);
  // The optional entries come last and take 28 bytes: 12 + 4 for the audio codec, 9 + 3 for the
  // bit rate.
  EXPECT_EQ(hex(ByteView(full.payload).last(28)),
            "6b617564696f5f636f646563" "63616163"        // "audio_codec": "aac"
            "686d61785f6b627073" "191f40");             // "max_kbps": 8000
  auto r = decode(full);
  ASSERT_TRUE(r) << r.error().display();
  const auto& back = std::get<StreamGrant>(*r);
  EXPECT_EQ(back.req_id, 7u);
  EXPECT_EQ(back.stream_id, g.stream_id);
  EXPECT_EQ(back.key.array(), g.key.array());
  EXPECT_EQ(back.port, 41771);
  EXPECT_EQ(back.ttl_s, 600u);
  EXPECT_EQ(back.audio_codec, Codec::aac);
  EXPECT_EQ(back.max_kbps, 8000u);

  // Builds a grant by hand because encode_stream_grant takes a fixed-size id and key and so cannot
  // produce wrong lengths.
  const auto grant_with = [](std::size_t id_len, std::size_t key_len) {
    cbor::Encoder e;
    e.map(6).key("req_id").uint(1).key("stream_id").bytes(Bytes(id_len, 1)).key("key").bytes(Bytes(key_len, 2));
    e.key("port").uint(1).key("ttl_s").uint(1).key("video_codec").text("h264");
    return control_cbor_frame(kStreamGrantType, e);
  };
  EXPECT_EQ(error_of(grant_with(16, 32)), "ok");
  EXPECT_EQ(error_of(grant_with(15, 32)), "stream grant: id or key length");
  EXPECT_EQ(error_of(grant_with(16, 31)), "stream grant: id or key length");
  // Both lengths are wrong here, too long this time, and still give the one shared message.
  EXPECT_EQ(error_of(grant_with(17, 33)), "stream grant: id or key length");
}

TEST(StreamControl, RefusalAndClose) {
  const Frame refusal = encode_request_refusal(7, StreamRefusalCode::unavailable);
  EXPECT_EQ(refusal.type, 0xB2);
  EXPECT_EQ(refusal.flags, 0x01);
  // A2 66 "req_id" 07 64 "code" 6B "unavailable"
  EXPECT_EQ(hex(refusal.payload), "a2667265715f69640764636f64656b756e617661696c61626c65");

  // The last two rows, "Busy" and "later", must decode to unknown without an error.
  const std::pair<const char*, StreamRefusalCode> codes[] = {
      {"off", StreamRefusalCode::off},         {"busy", StreamRefusalCode::busy},
      {"unsupported", StreamRefusalCode::unsupported}, {"denied", StreamRefusalCode::denied},
      {"unavailable", StreamRefusalCode::unavailable}, {"Busy", StreamRefusalCode::unknown},
      {"later", StreamRefusalCode::unknown},
  };
  for (const auto& [text, code] : codes) {
    cbor::Encoder e;
    // The code comes before req_id, the reverse of the encoder's order, so the decoder cannot rely
    // on position.
    e.map(2).key("code").text(text).key("req_id").uint(3);
    auto r = decode(control_cbor_frame(kStreamRefusalType, e));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(std::get<StreamRefusal>(*r), (StreamRefusal{3, code})) << text;
  }

  StreamId id{};
  id.fill(0x5A);
  const Frame close = encode_stream_close(id, "pc_closed");
  EXPECT_EQ(hex(close.payload),
            "a2" "6973747265616d5f6964" "505a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a" "66726561736f6e" "6970635f636c6f736564");
  auto r = decode(close);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<StreamClose>(*r), (StreamClose{id, "pc_closed"}));

  cbor::Encoder short_id;
  // The null reason is accepted, so the 15-byte id is what fails.
  short_id.map(2).key("stream_id").bytes(Bytes(15, 0)).key("reason").null();
  EXPECT_EQ(error_of(control_cbor_frame(kStreamCloseType, short_id)), "stream close: id length");
  cbor::Encoder no_reason;
  no_reason.map(1).key("stream_id").bytes(id);
  auto nr = decode(control_cbor_frame(kStreamCloseType, no_reason));
  ASSERT_TRUE(nr);
  EXPECT_FALSE(std::get<StreamClose>(*nr).reason);
}

TEST(StreamControl, FamilyRangeFlagsAndMapRules) {
  // These lie just below the range, just above it and far from it. 0xB7 differs from 0xB3 only in
  // a bit that the mask keeps, so it must be refused as well.
  for (std::uint8_t t : {0xAF, 0xB4, 0xB7, 0x01, 0x80}) EXPECT_FALSE(decode_stream_msg(Frame{{0xa0}, t, 1})) << int{t};
  for (std::uint8_t t = 0xB0; t <= 0xB3; ++t) {
    // Types 0xB1 and 0xB3 get an open's body, which does no harm: the missing flag is reported
    // before any payload is read.
    Frame f = t == 0xB2 ? encode_request_refusal(1, StreamRefusalCode::busy) : open_frame(1, 1, 1, 1);
    f.type = t;
    f.flags = 0;
    EXPECT_EQ(error_of(f), "missing CBOR flag") << int{t};
  }
  // A repeated key is an error; neither the first nor the last value wins.
  cbor::Encoder dup;
  dup.map(3).key("req_id").uint(1).key("code").text("off").key("req_id").uint(2);
  EXPECT_EQ(error_of(control_cbor_frame(kStreamRefusalType, dup)), "cbor: duplicate field \"req_id\"");
  cbor::Encoder not_map;
  not_map.array(0);
  EXPECT_EQ(error_of(control_cbor_frame(kStreamRefusalType, not_map)).rfind("cbor: ", 0), 0u);
}

TEST(StreamControl, OpenEncoderRoundTrips) {
  // Every field differs from its default except the kind, so a field lost in encoding or decoding
  // breaks the equality.
  StreamOpen open{5, StreamKind::camera, {{Codec::h264, Codec::hevc}, 1280, 720, 60}, StreamAudioOffer{{Codec::opus}, 48000, 1}};
  auto r = decode(encode_stream_open(open));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(std::get<StreamOpen>(*r), open);
  // The message is moved in, so the comparison below shows that its codec lists and audio offer
  // arrive intact.
  auto reply = stream_msg_into_request(std::move(*r));
  EXPECT_EQ(std::get<StreamOpen>(reply), open);
}

}  // namespace
}  // namespace velkrin::stream
