/*
 * Checks how frames are sealed into records and cut back out of them, with the streams held in
 * memory. The helpers build plaintext, seal it with one fixed key and give it to a reader with the
 * same key, so a test decides where the records end. The tests go from the header checks through
 * reading across record borders to sending, where the writer's output is read back, and end with
 * the CBOR bodies of Ping and Pong. Nonces count up along a stream, so a new reader has to start
 * at its first record.
 */
#include "core/wire/frame.h"

#include <gtest/gtest.h>

#include <set>

#include "core/testing/test_util.h"
#include "core/wire/control_messages.h"
#include "core/wire/memory_stream.h"

namespace velkrin::wire {
namespace {

using velkrin::testing::hex;
using velkrin::testing::unhex;

const Bytes kKey(32, 0x24);

// Seals each plaintext piece as one record, with consecutive nonces.
Bytes records_of(const std::vector<Bytes>& pieces) {
  // The cipher state starts afresh in each call, so the result is one whole stream for one new
  // reader. Two results joined together would not open, because the nonces would start again in
  // the middle.
  CipherState cs(kKey);
  RawBuffer out;
  for (const auto& p : pieces) {
    const ByteView v(p);
    EXPECT_TRUE(seal_records(cs, std::span<const ByteView>(&v, 1), out));
  }
  return Bytes(out.data(), out.data() + out.size());
}

// Goes through FrameHeader because a Frame keeps neither the reserved bits nor a length, so a test
// can also make headers that write_frame_header could not. header(0x01, 0, 0, 65) gives 01 00 00
// 00 00 00 00 41, with no payload behind it.
Bytes header(std::uint8_t type, std::uint8_t flags, std::uint16_t reserved, std::uint32_t len) {
  const auto h = FrameHeader{type, flags, reserved, len}.bytes();
  return Bytes(h.begin(), h.end());
}

Bytes frame_bytes(std::uint8_t type, std::uint8_t flags, const Bytes& payload) {
  Bytes out;
  write_frame_header(Frame{payload, type, flags}, out);
  return out;
}

// A record reader that still lets a test look at its stream. The reader owns the stream, so the
// plain pointer is good only while this struct lives.
struct Reader {
  // Has to stay declared before reader: members are initialised in this order, and s.get() must
  // run before s is moved away.
  MemoryStream* stream;
  RecordReader reader;
  explicit Reader(const Bytes& wire, std::size_t max_read = SIZE_MAX)
      : Reader(std::make_unique<MemoryStream>(wire, max_read)) {}
  explicit Reader(std::unique_ptr<MemoryStream> s) : stream(s.get()), reader(std::move(s), kKey) {}
};

// Rows that break two rules fix the order of the checks. Reserved bits 0x0100 with flags 0x02
// report the reserved bits, type 0x05 with flags 0x80 reports the flags, and type 0x06 with length
// 0xFFFFFFFF reports the type.
TEST(FrameHeader, ChecksInOrderWithExactTexts) {
  struct Case {
    const char* name;
    Bytes head;
    std::optional<std::pair<ErrorCode, std::string>> error;
  };
  const Case cases[] = {
      {"eight zero bytes", header(0x00, 0, 0, 0), {{ErrorCode::UnknownMessageType, "unknown mandatory frame type 0x00"}}},
      {"type 5", header(0x05, 0, 0, 0), {{ErrorCode::UnknownMessageType, "unknown mandatory frame type 0x05"}}},
      {"type 0x7f", header(0x7f, 1, 0, 0), {{ErrorCode::UnknownMessageType, "unknown mandatory frame type 0x7f"}}},
      {"ping 65", header(0x01, 1, 0, 65), {{ErrorCode::FrameTooLarge, "frame len 65 > 64"}}},
      {"ping 64", header(0x01, 1, 0, 64), std::nullopt},
      {"reserved and flags", header(0x01, 0x02, 0x0100, 0), {{ErrorCode::MalformedFrame, "reserved header bits set"}}},
      {"reserved low byte", header(0x01, 0, 0x0001, 0), {{ErrorCode::MalformedFrame, "reserved header bits set"}}},
      {"flags 0x02", header(0x01, 0x02, 0, 0), {{ErrorCode::MalformedFrame, "unknown flag bits"}}},
      {"flags 0x80 on bad type", header(0x05, 0x80, 0, 0), {{ErrorCode::MalformedFrame, "unknown flag bits"}}},
      {"bad type and too long", header(0x06, 0, 0, 0xFFFFFFFF), {{ErrorCode::UnknownMessageType, "unknown mandatory frame type 0x06"}}},
      {"close flags 1", header(0x03, 1, 0, 0), std::nullopt},
      {"ext 1 MiB", header(0x80, 1, 0, 1048576), std::nullopt},
      {"ext 1 MiB + 1", header(0xff, 0, 0, 1048577), {{ErrorCode::FrameTooLarge, "frame len 1048577 > 1048576"}}},
      {"data max", header(0x23, 0, 0, 262168), std::nullopt},
      {"data max + 1", header(0x23, 0, 0, 262169), {{ErrorCode::FrameTooLarge, "frame len 262169 > 262168"}}},
      {"error 1 MiB + 1", header(0x0f, 1, 0, 1048577), {{ErrorCode::FrameTooLarge, "frame len 1048577 > 1048576"}}},
  };
  for (const auto& c : cases) {
    auto r = check_frame_header(FrameHeader::parse(std::span<const std::uint8_t, 8>(c.head.data(), 8)));
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
      // An accepted header is not given to read_frame, as its payload is not in the stream: after
      // a Ping header with length 64 the reader would find only the end.
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), error_new(c.error->first, c.error->second)) << c.name << ": " << r.error().debug();

    // read_frame refuses the same header as soon as its 8 bytes are there,
    // without waiting for the payload.
    Reader rd(records_of({c.head}));
    auto f = read_frame(rd.reader);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error(), r.error()) << c.name;
  }
}

TEST(FrameHeader, AcceptedTypesAreExactlyTheTable) {
  const std::set<int> core = {0x01, 0x02, 0x03, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x20, 0x21,
                              0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x30, 0x31, 0x32, 0x33};
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int t = 0; t < 256; ++t) {
    const auto max = frame_max_len(static_cast<std::uint8_t>(t));
    if (t >= 0x80 || core.count(t)) {
      ASSERT_TRUE(max) << t;
      // Type 0 is not in the table and does not get here, so t <= 3 picks out Ping, Pong and
      // Close. The extension types share the 1 MiB limit with the remaining core types.
      const std::uint32_t expected = (t <= 3) ? 64 : (t == 0x23 ? 262168 : 1048576);
      EXPECT_EQ(*max, expected) << t;
      // Length 0 is accepted for every type and gives an empty payload.
      Reader rd(records_of({header(static_cast<std::uint8_t>(t), 0, 0, 0)}));
      auto f = read_frame(rd.reader);
      ASSERT_TRUE(f) << t;
      EXPECT_TRUE(f->payload.empty());
      EXPECT_EQ(f->type, t);
    } else {
      EXPECT_FALSE(max) << t;
    }
  }
}

TEST(ReadFrame, FramesSpanRecordsAndRecordsHoldSeveralFrames) {
  const Bytes big = [] {
    Bytes b(200000);
    // As 31 is odd, the pattern repeats only after 256 bytes, so a part of the payload put in the
    // wrong place shows up unless it is off by a multiple of 256.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31);
    return b;
  }();
  const Bytes f1 = frame_bytes(0x80, 1, big);
  const Bytes f2 = frame_bytes(0x01, 1, unhex("a1616e05"));
  const Bytes f3 = frame_bytes(0x03, 0, {});
  Bytes all = f1;
  append(all, f2);
  append(all, f3);
  // Streams cut at awkward places: inside a header, right after one, a frame
  // ending with its record, and one record holding the end of one frame and
  // the start of the next.
  const std::vector<std::vector<std::size_t>> cut_lists = {
      {3, 8, 9, 65519, 2 * 65519, 3 * 65519, f1.size(), f1.size() + 5, all.size()},
      {65519, 2 * 65519, 3 * 65519, f1.size() + 3, all.size()},
      {100, 100 + 65519, f1.size() - 1, all.size()},
  };
  // Read into a new frame, and into reused ones that hold the large payload
  // already (the records after the first are then opened straight into it),
  // of the same size, of a larger one and of a smaller one.
  const auto reused = [](std::size_t size) {
    Frame f;
    f.payload.reserve(250000);
    // The filler makes old contents visible: a part that the read left unwritten, or a
    // 240,000-byte buffer not cut down to 200,000, fails the comparison with big.
    f.payload.assign(size, 0xEE);
    return f;
  };
  for (std::size_t list = 0; list < cut_lists.size(); ++list) {
    std::vector<Bytes> pieces;
    std::size_t at = 0;
    // Each number is the offset where a piece ends, so a list must rise and finish with
    // all.size(), or the tail of the stream is lost. The first list starts with pieces of 3, 5 and
    // 1 bytes: the header is split over two records and the first payload byte stands alone in the
    // third.
    for (std::size_t cut : cut_lists[list]) {
      pieces.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                          all.begin() + static_cast<std::ptrdiff_t>(cut));
      at = cut;
    }
    for (Frame into : {Frame{}, reused(big.size()), reused(240000), reused(10)}) {
      SCOPED_TRACE(::testing::Message() << "cuts " << list << ", reused size " << into.payload.size());
      Reader rd(records_of(pieces), 1000);
      auto a = read_frame_into(rd.reader, into);
      ASSERT_TRUE(a) << a.error().debug();
      EXPECT_EQ(into.type, 0x80);
      EXPECT_EQ(into.payload, big);
      ASSERT_TRUE(read_frame_into(rd.reader, into));
      // The reused frame goes from 200,000 payload bytes to 4, and its type changes too, so this
      // also shows that nothing of the large frame stays behind.
      EXPECT_EQ(into, encode_ping(5));
      auto c = read_frame(rd.reader);
      ASSERT_TRUE(c);
      EXPECT_EQ(*c, encode_close());
      // With all three frames taken, the end of the stream is reported as closed. This read comes
      // last because the reader is not used again after a failure.
      EXPECT_TRUE(read_frame(rd.reader).error().is_closed());
    }
  }
}

TEST(ReadFrame, SecondFrameOfARecordNeedsNoFurtherRead) {
  Bytes two = frame_bytes(0x01, 1, unhex("a1616e01"));
  append(two, frame_bytes(0x02, 1, unhex("a1616e02")));
  Reader rd(records_of({two}));
  ASSERT_TRUE(read_frame(rd.reader));
  // Taken between the two reads. If neither the unread bytes nor the nonce moves afterwards, the
  // second frame came from what the reader had already decrypted.
  const std::size_t left = rd.stream->unread();
  const std::uint64_t nonce = rd.reader.nonce();
  auto second = read_frame(rd.reader);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, 0x02);
  EXPECT_EQ(rd.stream->unread(), left);
  EXPECT_EQ(rd.reader.nonce(), nonce);
}

TEST(ReadFrame, SplitHeaderIsJudgedOnlyWhenComplete) {
  // The length fills the last four bytes, so the first half, 01 00 00 00, has nothing wrong in it
  // and the 65 is known only once the second half is there.
  const Bytes bad = header(0x01, 0, 0, 65);
  // Only the first half arrives: the stream's end is reported, not the header.
  Reader half(records_of({Bytes(bad.begin(), bad.begin() + 4)}));
  EXPECT_TRUE(read_frame(half.reader).error().is_closed());
  Reader both(records_of({Bytes(bad.begin(), bad.begin() + 4), Bytes(bad.begin() + 4, bad.end())}));
  EXPECT_EQ(read_frame(both.reader).error(), error_new(ErrorCode::FrameTooLarge, "frame len 65 > 64"));
}

TEST(ReadFrame, ManySmallFramesInOneRecordDoNotGrowTheBuffer) {
  Bytes many;
  for (int i = 0; i < 1000; ++i) append(many, frame_bytes(0x01, 1, unhex("a1616e01")));
  Reader rd(records_of({many, frame_bytes(0x03, 0, {})}));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(read_frame(rd.reader));
  // Each Ping takes 8 + 4 bytes, so the record holds 12,000. The count still includes frames
  // already handed out, which shows that reading a frame does not shrink the filled part.
  EXPECT_EQ(rd.reader.buffer_filled(), many.size());
  ASSERT_TRUE(read_frame(rd.reader));
  EXPECT_EQ(rd.reader.buffer_filled(), 8u);  // compacted before the next record
}

TEST(SendFrame, OneRecordStreamPerFrameReadBackByTheReader) {
  auto out = std::make_unique<MemoryStream>();
  MemoryStream* sink = out.get();
  RecordWriter w(std::move(out), kKey);
  // The sizes sit around the 65,519 plaintext bytes that one record holds. With its header the
  // 70,000-byte payload makes 70,008 bytes, split into 65,519 and 4,489, while 65,511 + 8 fills
  // one record to the last byte.
  const Frame frames[] = {encode_ping(9), encode_close(), Frame{Bytes(70000, 0x5A), 0x90, 1},
                          Frame{Bytes(65511, 1), 0x80, 0}};
  for (const auto& f : frames) ASSERT_TRUE(send_frame(w, f));
  // Counted before the Data frame is sent. The 70,008-byte frame needs two records but still adds
  // only one write.
  EXPECT_EQ(sink->write_calls(), 4u);
  const Bytes data_head(24, 7), data_body(1000, 8);
  const ByteView parts[] = {ByteView(data_head), ByteView(data_body)};
  ASSERT_TRUE(send_frame_parts(w, 0x23, 0, parts));

  Reader rd(sink->written());
  for (const auto& f : frames) {
    auto got = read_frame(rd.reader);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, f);
  }
  auto data = read_frame(rd.reader);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->type, 0x23);
  EXPECT_EQ(data->payload.size(), 1024u);
  // Ping, Close, two for 70,008 bytes, one for the 65,511-byte payload (exactly
  // full) and one for the Data frame.
  EXPECT_EQ(rd.reader.nonce(), 6u);
}

// Frames sent together are the bytes of the same frames sent one by one,
// in one write.
TEST(SendFrame, SeveralFramesInOneWriteAreTheSameBytes) {
  // The large frame is in the middle because its second record has 61,030 bytes to spare. If Close
  // were packed in there and not given a record of its own, the bytes would differ from those of
  // the single sends.
  const Frame frames[] = {encode_ping(9), Frame{Bytes(70000, 0x5A), 0x90, 1}, encode_close()};
  auto one_by_one = std::make_unique<MemoryStream>();
  auto together = std::make_unique<MemoryStream>();
  MemoryStream* a = one_by_one.get();
  MemoryStream* b = together.get();
  // Both writers have the same key and a fresh nonce count, without which equal frames would not
  // give equal bytes.
  RecordWriter wa(std::move(one_by_one), kKey);
  RecordWriter wb(std::move(together), kKey);
  for (const auto& f : frames) ASSERT_TRUE(send_frame(wa, f));
  ASSERT_TRUE(send_frames(wb, frames));
  EXPECT_EQ(b->write_calls(), 1u);
  EXPECT_EQ(b->written(), a->written());
  EXPECT_EQ(wb.nonce(), wa.nonce());
}

TEST(ExpectCborFrame, TypeFlagAndBody) {
  struct Case {
    Frame frame;
    // Set only where the frame is to be accepted; the loop then looks at neither error nor code.
    std::optional<std::uint64_t> n;
    const char* error;  // exact message, or a prefix ending in ": "
    ErrorCode code;
  };
  const Case cases[] = {
      {encode_ping(7), 7, nullptr, ErrorCode::Ok},
      {encode_pong(7), std::nullopt, "expected Ping, got 0x02", ErrorCode::UnexpectedMessage},
      {Frame{unhex("a1616e07"), 0x01, 0}, std::nullopt, "missing CBOR flag", ErrorCode::MalformedFrame},
      {Frame{{}, 0x01, 1}, std::nullopt, "cbor: ", ErrorCode::MalformedFrame},
      {Frame{{}, 0x85, 1}, std::nullopt, "expected Ping, got 0x85", ErrorCode::UnexpectedMessage},
  };
  for (const auto& c : cases) {
    auto r = expect_ping(c.frame);
    if (c.n) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->n, *c.n);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    const std::string msg(r.error().message());
    // For an empty body the text after "cbor: " is the decoder's own, so only the prefix is
    // compared.
    if (std::string_view(c.error).ends_with(": "))
      EXPECT_TRUE(msg.starts_with(c.error)) << msg;
    else
      EXPECT_EQ(msg, c.error);
  }
}

TEST(EncodePing, ShortestIntegerBody) {
  EXPECT_EQ(hex(encode_ping(0).payload), "a1616e00");
  EXPECT_EQ(hex(encode_ping(5).payload), "a1616e05");
  // The body grows with the number: 5 sits in a single byte, 300 takes 19 and the two bytes 01 2c,
  // and the largest value takes 1b and eight bytes.
  EXPECT_EQ(hex(encode_ping(UINT64_MAX).payload), "a1616e1bffffffffffffffff");
  EXPECT_EQ(encode_ping(0).type, 0x01);
  EXPECT_EQ(encode_ping(0).flags, 0x01);
  const Frame pong = encode_pong(300);
  EXPECT_EQ(pong.type, 0x02);
  EXPECT_EQ(pong.flags, 0x01);
  EXPECT_EQ(hex(pong.payload), "a1616e19012c");
  Bytes plain;
  write_frame_header(encode_ping(5), plain);
  // Type 01, flags 01, two zero bytes, then the length 00000004 with its high byte first, and the
  // four body bytes.
  EXPECT_EQ(hex(plain), "0101000000000004a1616e05");
}

}  // namespace
}  // namespace velkrin::wire
