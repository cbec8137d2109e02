#include "core/wire/record.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "core/wire/memory_stream.h"
#include "platform/testing/socket_pair.h"

namespace velkrin::wire {
namespace {

const Bytes kRecordTestKey(32, 0x42);

struct Captured {
  std::unique_ptr<MemoryStream> owned = std::make_unique<MemoryStream>();
  MemoryStream* stream = owned.get();
};

// The record lengths L found in a sealed byte stream.
std::vector<std::size_t> record_lengths(const Bytes& wire) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  while (at + 2 <= wire.size()) {
    const std::size_t len = (std::size_t{wire[at]} << 8) | wire[at + 1];
    out.push_back(len);
    at += 2 + len;
  }
  EXPECT_EQ(at, wire.size());
  return out;
}

// Opens one record with libsodium, an implementation independent of the one
// the record layer uses.
std::optional<Bytes> sodium_open(ByteView record_body, std::uint64_t counter) {
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  Bytes out(record_body.size());
  unsigned long long n = 0;
  if (sodium_init() < 0) return std::nullopt;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, record_body.data(), record_body.size(),
                                                nullptr, 0, nonce, kRecordTestKey.data()) != 0)
    return std::nullopt;
  out.resize(n);
  return out;
}

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TEST(RecordWriter, SplitsGreedilyAndWritesOnce) {
  struct Case {
    std::size_t plaintext;
    std::vector<std::size_t> lengths;
  };
  const Case cases[] = {
      {8, {24}},                        // an empty-payload frame
      {65519, {65535}},                 // 65,511-byte payload + header
      {65520, {65535, 17}},             // one byte more
      {2 * 65519 + 1, {65535, 65535, 17}},
  };
  for (const auto& c : cases) {
    Captured cap;
    RecordWriter w(std::move(cap.owned), kRecordTestKey);
    const Bytes plain = pattern(c.plaintext);
    ASSERT_TRUE(w.write_records({ByteView(plain)}));
    EXPECT_EQ(cap.stream->write_calls(), 1u);
    EXPECT_EQ(record_lengths(cap.stream->written()), c.lengths) << c.plaintext;
    EXPECT_EQ(w.nonce(), c.lengths.size());

    // Every record opens with the counter of its position and the pieces
    // join up to the plaintext.
    Bytes joined;
    std::size_t at = 0;
    const Bytes& wire = cap.stream->written();
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      auto opened = sodium_open(ByteView(wire).subspan(at + 2, c.lengths[i]), i);
      ASSERT_TRUE(opened) << "record " << i;
      append(joined, *opened);
      at += 2 + c.lengths[i];
    }
    EXPECT_EQ(joined, plain);
  }
}

TEST(RecordWriter, PartsAreJoinedAcrossRecordBoundaries) {
  Captured cap;
  RecordWriter w(std::move(cap.owned), kRecordTestKey);
  const Bytes a = pattern(10, 3), b = pattern(70000, 9), c = pattern(5, 1);
  ASSERT_TRUE(w.write_records({ByteView(a), ByteView(), ByteView(b), ByteView(c)}));

  RecordReader r(std::make_unique<MemoryStream>(cap.stream->written()), kRecordTestKey);
  ASSERT_TRUE(r.read_record());
  ASSERT_TRUE(r.read_record());
  Bytes expected = a;
  append(expected, b);
  append(expected, c);
  EXPECT_EQ(Bytes(r.unread().begin(), r.unread().end()), expected);
}

TEST(RecordWriter, NonceExhaustionWritesNothing) {
  Captured cap;
  RecordWriter w(std::move(cap.owned), kRecordTestKey, UINT64_MAX - 1);
  const Bytes small = pattern(8);
  ASSERT_TRUE(w.write_records({ByteView(small)}));  // uses 2^64 - 2
  const std::size_t before = cap.stream->written().size();
  auto r = w.write_records({ByteView(small)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProtocolError::crypto("nonce exhausted"));
  EXPECT_EQ(r.error().display(), "crypto failure: nonce exhausted");
  EXPECT_EQ(cap.stream->written().size(), before);
}

TEST(RecordWriter, WriteFailureIsIoAndShutsTheStreamDown) {
  Captured cap;
  cap.stream->fail_writes(std::make_error_code(std::errc::broken_pipe));
  RecordWriter w(std::move(cap.owned), kRecordTestKey);
  const Bytes small = pattern(8);
  auto r = w.write_records({ByteView(small)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(error_code_of(r.error()), 307);
  EXPECT_TRUE(cap.stream->was_shut_down());
}

// A stream of records sealed with consecutive nonces from 0.
Bytes seal_stream(const std::vector<Bytes>& pieces, std::uint64_t first = 0) {
  CipherState cs(kRecordTestKey, first);
  RawBuffer out;
  for (const auto& p : pieces) {
    if (p.empty()) {
      // An empty record (L = 16) is valid on the wire though our writer never sends one.
      const std::size_t at = out.size();
      out.resize(at + 18);
      out.data()[at] = 0;
      out.data()[at + 1] = 16;
      auto n = cs.next_nonce();
      std::span<std::uint8_t, 16> tag(out.data() + at + 2, 16);
      EXPECT_TRUE(cs.aead().seal_in_place(*n, {}, MutableByteView(), tag));
      continue;
    }
    const ByteView v(p);
    EXPECT_TRUE(seal_records(cs, std::span<const ByteView>(&v, 1), out));
  }
  return Bytes(out.data(), out.data() + out.size());
}

TEST(RecordReader, ReadsRecordsIncludingEmptyOnes) {
  const Bytes wire = seal_stream({pattern(100), {}, pattern(3)});
  RecordReader r(std::make_unique<MemoryStream>(wire, 7), kRecordTestKey);  // 7-byte reads
  ASSERT_TRUE(r.read_record());
  EXPECT_EQ(r.unread().size(), 100u);
  ASSERT_TRUE(r.read_record());
  EXPECT_EQ(r.unread().size(), 100u);
  ASSERT_TRUE(r.read_record());
  EXPECT_EQ(r.unread().size(), 103u);
  EXPECT_EQ(r.nonce(), 3u);
  auto end = r.read_record();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is_closed());
}

// Reads that end anywhere inside records, and records that straddle the end
// of the reader's input buffer, give the plaintext in order and nothing else.
TEST(RecordReader, RecordsCutAnywhereByTheReadsComeOutWhole) {
  std::vector<Bytes> pieces;
  Bytes expected;
  for (std::size_t i = 0; i < 40; ++i) {
    pieces.push_back(
        pattern(i % 3 == 0 ? kRecordMaxPlaintext : 1 + i * 997 % kRecordMaxPlaintext, static_cast<std::uint8_t>(i)));
    append(expected, pieces.back());
  }
  const Bytes wire = seal_stream(pieces);
  ASSERT_GT(wire.size(), 4 * kReaderInputCapacity);
  for (const std::size_t max_read : {std::size_t{1000003}, std::size_t{65539}, std::size_t{4093}}) {
    RecordReader r(std::make_unique<MemoryStream>(wire, max_read), kRecordTestKey);
    Bytes got;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      ASSERT_TRUE(r.read_record()) << max_read << " record " << i;
      append(got, r.unread());
      r.consume(r.unread().size());
    }
    EXPECT_EQ(got, expected) << max_read;
    auto end = r.read_record();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is_closed());
  }
}

// Hands out a byte string at most max_read bytes a time and notes the room
// each read offered.
class RoomNotingStream final : public ByteStream {
 public:
  RoomNotingStream(Bytes input, std::size_t max_read) : input_(std::move(input)), max_read_(max_read) {}
  std::expected<std::size_t, std::error_code> read_some(MutableByteView buf) override {
    rooms.push_back(buf.size());
    const std::size_t n = std::min({buf.size(), input_.size() - pos_, max_read_});
    if (n > 0) std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::error_code write_all(ByteView) override { return {}; }
  void shutdown() override {}
  std::vector<std::size_t> rooms;

 private:
  Bytes input_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
};

// A peer that keeps the reader's reads full (a bulk sender) soon has them
// take the full bulk size; one whose bytes come a little at a time never
// makes the reader hold more than it started with.
TEST(RecordReader, ReadsGrowOnlyWhileThePeerKeepsThemFull) {
  struct Case {
    const char* name;
    std::size_t record_plaintext;
    std::size_t records;
    std::size_t max_read;
    bool reaches_bulk;  // the bulk size, within the first 8 reads, else never
    std::size_t most;   // the most any read may be offered
  };
  const Case cases[] = {
      {"bulk, whole reads", kRecordMaxPlaintext, 40, SIZE_MAX, true, kReaderInputCapacity},
      {"small records, whole reads", 100, 4000, SIZE_MAX, true, kReaderInputCapacity},
      {"bulk, trickled", kRecordMaxPlaintext, 4, 1000, false, kReaderInputCapacity / 2},
      {"small records, trickled", 100, 2000, 1000, false, kReaderInputStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> pieces(c.records, pattern(c.record_plaintext));
    auto owned = std::make_unique<RoomNotingStream>(seal_stream(pieces), c.max_read);
    RoomNotingStream& stream = *owned;
    RecordReader r(std::move(owned), kRecordTestKey);
    for (std::size_t i = 0; i < c.records; ++i) {
      ASSERT_TRUE(r.read_record()) << i;
      ASSERT_EQ(r.unread().size(), c.record_plaintext);
      r.consume(c.record_plaintext);
    }
    // The end, once seen, means no read is still under way on another thread.
    ASSERT_TRUE(r.read_record().error().is_closed());
    EXPECT_LE(std::ranges::max(stream.rooms), c.most);
    // More than half the bulk size is offered only by a buffer of that size.
    const auto bulk =
        std::ranges::find_if(stream.rooms, [](std::size_t room) { return room > kReaderInputCapacity / 2; });
    if (c.reaches_bulk) {
      ASSERT_NE(bulk, stream.rooms.end());
      EXPECT_LT(bulk - stream.rooms.begin(), 8);
    } else {
      EXPECT_EQ(bulk, stream.rooms.end());
    }
  }
}

TEST(RecordReader, RefusesBadRecords) {
  struct Case {
    const char* name;
    Bytes wire;
    ProtocolError expected;
  };
  const Bytes good = seal_stream({pattern(20)});
  Bytes short15 = {0x00, 0x0F};
  short15.resize(2 + 15, 0xAA);
  Bytes swapped = seal_stream({pattern(5, 1), pattern(5, 2)});
  // Swap the two records (each 2 + 5 + 16 bytes): the nonces no longer match.
  std::rotate(swapped.begin(), swapped.begin() + 23, swapped.end());
  Bytes dropped = seal_stream({pattern(5, 1), pattern(5, 2)});
  dropped.erase(dropped.begin(), dropped.begin() + 23);
  Bytes truncated = good;
  truncated.resize(good.size() - 1);
  const Case cases[] = {
      {"L = 0", {0x00, 0x00}, ProtocolError::crypto("short record")},
      {"L = 15", short15, ProtocolError::crypto("short record")},
      {"reordered", swapped, ProtocolError::crypto("record authentication failed")},
      {"dropped record", dropped, ProtocolError::crypto("record authentication failed")},
      {"end inside record", truncated, ProtocolError::closed()},
      {"end inside length", {0x00}, ProtocolError::closed()},
      {"end before record", {}, ProtocolError::closed()},
  };
  for (const auto& c : cases) {
    RecordReader r(std::make_unique<MemoryStream>(c.wire), kRecordTestKey);
    auto res = r.read_record();
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error(), c.expected) << c.name << ": " << res.error().debug();
  }
}

TEST(RecordReader, EveryFlippedBitFailsAuthentication) {
  const Bytes good = seal_stream({pattern(6)});
  for (std::size_t byte = 2; byte < good.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = good;
      bad[byte] ^= static_cast<std::uint8_t>(1 << bit);
      RecordReader r(std::make_unique<MemoryStream>(bad), kRecordTestKey);
      auto res = r.read_record();
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().display(), "crypto failure: record authentication failed") << byte << "/" << bit;
    }
  }
}

TEST(RecordReader, NonceExhaustedAndIoFailures) {
  const Bytes good = seal_stream({pattern(6)});
  RecordReader spent(std::make_unique<MemoryStream>(good), kRecordTestKey, UINT64_MAX);
  EXPECT_EQ(spent.read_record().error(), ProtocolError::crypto("nonce exhausted"));

  auto reset = std::make_unique<MemoryStream>(Bytes{0x00});
  reset->fail_reads_at_end(std::make_error_code(std::errc::connection_reset));
  RecordReader r(std::move(reset), kRecordTestKey);
  auto res = r.read_record();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is_io());
}

TEST(RecordReader, CompactsOnlyWhenHalfIsConsumed) {
  // 1000 small frames' worth of bytes in one record.
  const Bytes wire = seal_stream({pattern(12000), pattern(100), pattern(100)});
  RecordReader r(std::make_unique<MemoryStream>(wire), kRecordTestKey);
  ASSERT_TRUE(r.read_record());
  EXPECT_EQ(r.buffer_filled(), 12000u);
  EXPECT_LE(r.buffer_capacity(), 12000u + 16);
  for (int i = 0; i < 499; ++i) r.consume(12);  // just under half consumed
  ASSERT_TRUE(r.read_record());
  EXPECT_EQ(r.buffer_filled(), 12100u);  // no compaction yet
  for (int i = 0; i < 501; ++i) r.consume(12);
  const Bytes tail(r.unread().begin(), r.unread().end());
  ASSERT_TRUE(r.read_record());
  EXPECT_EQ(r.buffer_filled(), 200u);  // the unread 100 moved to the front, then 100 more
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), r.unread().begin()));
}

// A bulk sender over a real connection: once the reads run ahead on their own
// thread, the records still come out whole and in order, a bad record still
// fails where it stands, and a reader let go while its peer is silent does
// not wait for it.
TEST(RecordReader, ReadAheadKeepsOrderAndFailures) {
  auto pair = platform::testing::connected_pair();
  ASSERT_TRUE(pair) << pair.error().message();
  std::vector<Bytes> pieces;
  Bytes expected;
  for (std::size_t i = 0; i < 300; ++i) {
    pieces.push_back(pattern(i % 4 == 0 ? 1 + i * 331 % 60000 : kRecordMaxPlaintext, static_cast<std::uint8_t>(i)));
    append(expected, pieces.back());
  }
  Bytes wire = seal_stream(pieces);
  const Bytes sealed_tail = seal_stream({pattern(10), pattern(10)});
  // The next record is one the peer sealed for another position: it fails.
  append(wire, ByteView(sealed_tail).subspan(sealed_tail.size() / 2));

  SocketStream out(std::move(pair->a));
  std::jthread peer([&] {
    for (std::size_t at = 0; at < wire.size(); at += 200000)
      ASSERT_FALSE(out.write_all(ByteView(wire).subspan(at, std::min<std::size_t>(200000, wire.size() - at))));
  });
  RecordReader r(std::make_unique<SocketStream>(std::move(pair->b)), kRecordTestKey);
  Bytes got;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_TRUE(r.read_record()) << i;
    append(got, r.unread());
    r.consume(r.unread().size());
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(r.reads_ahead());
  EXPECT_EQ(r.read_record().error(), ProtocolError::crypto("record authentication failed"));
  peer.join();

  // The peer stays connected and sends nothing more: letting the reader go
  // still ends at once.
  auto quiet = platform::testing::connected_pair();
  ASSERT_TRUE(quiet) << quiet.error().message();
  SocketStream quiet_out(std::move(quiet->a));
  const Bytes bulk = seal_stream(std::vector<Bytes>(40, pattern(kRecordMaxPlaintext)));
  std::jthread sender([&] { EXPECT_FALSE(quiet_out.write_all(bulk)); });
  {
    RecordReader q(std::make_unique<SocketStream>(std::move(quiet->b)), kRecordTestKey);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(q.read_record()) << i;
      q.consume(q.unread().size());
    }
    EXPECT_TRUE(q.reads_ahead());
  }
  sender.join();
  std::uint8_t byte[1];
  EXPECT_EQ(read_exact_or_closed(quiet_out, byte).error(), ProtocolError::closed());
}

// Bulk frames written behind and small frames written at once leave in the
// order of the calls; a failed write behind shows in the next call.
// The written records carry exactly the frames, one after another.
void expect_frames_in_order(const Bytes& wire, const std::vector<Bytes>& frames) {
  RecordReader r(std::make_unique<MemoryStream>(wire), kRecordTestKey);
  Bytes got, expected;
  for (const Bytes& f : frames) append(expected, f);
  while (got.size() < expected.size()) {
    ASSERT_TRUE(r.read_record());
    append(got, r.unread());
    r.consume(r.unread().size());
  }
  EXPECT_EQ(got, expected);
}

TEST(RecordWriter, WritesBehindInOrderAndReportsFailureLater) {
  auto owned = std::make_unique<MemoryStream>();
  MemoryStream& stream = *owned;
  RecordWriter w(std::move(owned), kRecordTestKey);
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < 12; ++i) {
    frames.push_back(pattern(i % 3 == 2 ? 40 : 200000 + i, static_cast<std::uint8_t>(i)));
    const ByteView part(frames.back());
    const std::span<const ByteView> parts(&part, 1);
    ASSERT_TRUE(i % 3 == 2 ? w.write_records(parts) : w.write_records_behind(parts)) << i;
  }
  EXPECT_TRUE(w.writes_behind());
  ASSERT_TRUE(w.flush());
  expect_frames_in_order(stream.written(), frames);

  auto failing = std::make_unique<MemoryStream>();
  failing->fail_writes(std::make_error_code(std::errc::broken_pipe));
  MemoryStream& broken = *failing;
  RecordWriter f(std::move(failing), kRecordTestKey);
  const Bytes bulk = pattern(100000);
  const ByteView part(bulk);
  ASSERT_TRUE(f.write_records_behind(std::span<const ByteView>(&part, 1)));  // handed over, not yet written
  auto flushed = f.flush();
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().is_io());
  EXPECT_TRUE(broken.was_shut_down());
  EXPECT_FALSE(f.write_records_behind(std::span<const ByteView>(&part, 1)));
  EXPECT_FALSE(f.write_records({ByteView(bulk).first(10)}));
}

// Frames that wait one behind another leave in one write while together
// they fit in about one record: a small file's last slice, ChunkHash and
// FileEnd cost one system call. A large frame is written alone.
TEST(RecordWriter, SmallFramesWaitingBehindLeaveInOneWrite) {
  auto owned = std::make_unique<GatedStream>();
  GatedStream& stream = *owned;
  RecordWriter w(std::move(owned), kRecordTestKey);
  // At most QueuedSender::kBuffers frames are held at once: one being written, three waiting.
  std::vector<Bytes> frames = {pattern(200000, 1), pattern(30000, 2), pattern(60, 3), pattern(kRecordMaxPlaintext, 4)};
  const auto hand_over = [&](std::size_t i) {
    const ByteView part(frames[i]);
    ASSERT_TRUE(w.write_records_behind(std::span<const ByteView>(&part, 1))) << i;
  };
  hand_over(0);
  // The first is being written, held there, before the rest are handed over.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (w.frames_waiting() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_EQ(w.frames_waiting(), 0u);
  for (std::size_t i = 1; i < frames.size(); ++i) hand_over(i);
  stream.open();
  ASSERT_TRUE(w.flush());
  // The large frame; the two smaller ones together; the one of a whole
  // record alone, as it would take that write past about one record.
  EXPECT_EQ(stream.write_calls(), 3u);
  expect_frames_in_order(stream.written(), frames);
}

// A small file's last frames (its ChunkHash and FileEnd) take none of the
// buffers bulk frames wait for: with every buffer held by a write that
// cannot go on, they are still handed over at once, and leave in order
// behind the bulk frames once the write goes on.
TEST(RecordWriter, SmallFramesBehindDoNotWaitForABulkBuffer) {
  auto owned = std::make_unique<GatedStream>();
  GatedStream& stream = *owned;
  RecordWriter w(std::move(owned), kRecordTestKey);
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < QueuedSender::kBuffers; ++i) {
    frames.push_back(pattern(100000, static_cast<std::uint8_t>(i + 1)));
  }
  const auto hand_over = [&](const Bytes& frame) {
    const ByteView part(frame);
    return static_cast<bool>(w.write_records_behind(std::span<const ByteView>(&part, 1)));
  };
  for (const Bytes& f : frames) ASSERT_TRUE(hand_over(f));
  // Every buffer is in use: the first frame's write is held, the rest wait.
  const std::vector<Bytes> small = {pattern(60, 0x61), pattern(QueuedSender::kSmallFrameMax, 0x62)};
  auto handed = std::async(std::launch::async, [&] { return hand_over(small[0]) && hand_over(small[1]); });
  const bool at_once = handed.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  stream.open();
  ASSERT_TRUE(at_once) << "a small frame waited for a bulk buffer";
  ASSERT_TRUE(handed.get());
  ASSERT_TRUE(w.flush());
  frames.insert(frames.end(), small.begin(), small.end());
  expect_frames_in_order(stream.written(), frames);
}

// A peer that reads nothing: a flush with a deadline gives up at it, and
// letting the writer go does not wait for the peer.
TEST(RecordWriter, WritesBehindToAStalledPeer) {
  auto pair = platform::testing::connected_pair();
  ASSERT_TRUE(pair) << pair.error().message();
  const Bytes bulk = pattern(kRecordMaxPlaintext * 4);
  const ByteView part(bulk);
  {
    RecordWriter w(std::make_unique<SocketStream>(std::move(pair->a)), kRecordTestKey);
    bool stalled = false;
    for (int i = 0; i < 400 && !stalled; ++i) {
      ASSERT_TRUE(w.write_records_behind(std::span<const ByteView>(&part, 1))) << i;
      auto flushed = w.flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      if (!flushed) {
        EXPECT_EQ(flushed.error(), ProtocolError::io(std::make_error_code(std::errc::timed_out)));
        stalled = true;
      }
    }
    ASSERT_TRUE(stalled);
  }
  // The writer shut the connection down on its way out.
  SocketStream in(std::move(pair->b));
  Bytes sink(1 << 20);
  std::expected<std::size_t, std::error_code> got;
  do got = in.read_some(sink);
  while (got && *got > 0);
  EXPECT_TRUE(got && *got == 0);
}

TEST(ByteStreams, RecvExactOnSocketPair) {
  auto pair = platform::testing::connected_pair();
  ASSERT_TRUE(pair) << pair.error().message();
  SocketStream a(std::move(pair->a)), b(std::move(pair->b));
  std::uint8_t none[1];
  EXPECT_FALSE(recv_exact(b, MutableByteView(none, 0)));  // nothing asked, nothing read

  std::jthread writer([&] {
    const Bytes data = pattern(300000);
    for (std::size_t at = 0; at < data.size(); at += 1000) a.write_all(ByteView(data).subspan(at, 1000));
    a.shutdown();
  });
  Bytes got(300000);
  EXPECT_FALSE(recv_exact(b, got));
  EXPECT_EQ(got, pattern(300000));
  std::uint8_t more[4];
  EXPECT_EQ(read_exact_or_closed(b, more).error(), ProtocolError::closed());
}

TEST(ByteStreams, WriteToClosedPeerIsAnError) {
  auto pair = platform::testing::connected_pair();
  ASSERT_TRUE(pair) << pair.error().message();
  SocketStream a(std::move(pair->a));
  pair->b.close();
  // TCP may take the first writes into its buffers before it hears the peer
  // has gone; the error comes at the latest once the reset is back.
  const Bytes data = pattern(4096);
  std::error_code ec;
  for (int i = 0; i < 1000 && !ec; ++i) ec = a.write_all(data);
  EXPECT_TRUE(ec == std::errc::broken_pipe || ec == std::errc::connection_reset) << ec.message();
}

}  // namespace
}  // namespace velkrin::wire
