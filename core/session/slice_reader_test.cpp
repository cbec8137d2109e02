#include "core/session/slice_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/crypto/random.h"

namespace velkrin::session {
namespace {

// A source over bytes in memory, from a position; fails its call number
// fail_at (counted from 1) when set.
struct MemorySource {
  const Bytes* content = nullptr;
  std::size_t at = 0;
  std::atomic<int> calls = 0;
  int fail_at = 0;
  std::expected<std::size_t, wire::ProtocolError> operator()(MutableByteView out) {
    if (++calls == fail_at) return std::unexpected(wire::error_new(wire::ErrorCode::Io, "read failed"));
    const std::size_t n = std::min(out.size(), content->size() - at);
    if (n > 0) std::memcpy(out.data(), content->data() + at, n);
    at += n;
    return n;
  }
};

struct Read {
  Bytes bytes;
  std::vector<std::pair<std::size_t, wire::Hash32>> chunk_hashes;  // (end offset, hash)
  std::optional<wire::ProtocolError> error;
  bool ended = false;
};

// Takes every slice up to the end or an error, checking that none crosses a
// chunk's end and that only the last one says end.
Read read_all(SliceReader& reader, std::size_t from, std::size_t chunk_size, std::size_t slice) {
  Read r;
  std::size_t at = from;
  for (;;) {
    auto s = reader.next();
    if (!s) {
      r.error = s.error();
      return r;
    }
    EXPECT_LE(s->bytes.size(), slice);
    EXPECT_LE(at % chunk_size + s->bytes.size(), chunk_size) << "a slice crosses a chunk end at " << at;
    r.bytes.insert(r.bytes.end(), s->bytes.begin(), s->bytes.end());
    at += s->bytes.size();
    if (s->chunk_hash) r.chunk_hashes.emplace_back(at, *s->chunk_hash);
    if (s->end) {
      r.ended = true;
      return r;
    }
  }
}

// The slices of known sizes and of streams (which end on a short read) come
// out in order with every chunk's hash at the chunk's end and the whole hash
// complete after the end slice (for more than one chunk), from the start or
// from a resumed chunk.
TEST(SliceReader, SlicesAndHashesMatchTheSource) {
  const std::size_t kChunk = 1024 * 1024 + 7;
  struct Case {
    const char* name;
    std::size_t size;
    bool stream;
    std::size_t slice;
    std::size_t resume_chunks;
  };
  const Case cases[] = {
      {"known size, chunk ends inside slices", 5 * 1024 * 1024 + 321, false, 65536, 0},
      {"known size, resumed at chunk 2", 5 * 1024 * 1024 + 321, false, 65536, 2},
      {"known size, largest slices", 3 * kChunk, false, 262144, 0},
      {"known size, one chunk", 700000, false, 65536, 0},
      {"stream ending inside a chunk", 2 * kChunk + 5000, true, 65536, 0},
      {"stream ending on a chunk end", 2 * kChunk, true, 65536, 0},
      {"empty stream", 0, true, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes content = crypto::random_bytes(c.size);
    const std::size_t from = c.resume_chunks * kChunk;
    crypto::Blake3 chunk, whole;
    whole.update(ByteView(content).first(from));
    MemorySource source{&content, from};
    SliceReader::Plan plan;
    plan.offset = from;
    if (!c.stream) plan.size = c.size;
    plan.slice = c.slice;
    plan.chunk_size = kChunk;
    Read r;
    {
      SliceReader reader(std::ref(source), chunk, whole, plan);
      r = read_all(reader, from, kChunk, c.slice);
    }
    ASSERT_FALSE(r.error) << r.error->display();
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.bytes == Bytes(content.begin() + static_cast<std::ptrdiff_t>(from), content.end()));
    // A source of one chunk leaves the whole hash to its chunk's.
    const bool one_chunk = !c.stream && c.size <= kChunk;
    EXPECT_EQ(whole.finish(), one_chunk ? crypto::blake3(Bytes()) : crypto::blake3(content));
    const std::size_t chunks = (c.size + kChunk - 1) / kChunk - c.resume_chunks;
    ASSERT_EQ(r.chunk_hashes.size(), chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
      const std::size_t start = from + i * kChunk;
      const std::size_t n = std::min(kChunk, c.size - start);
      EXPECT_EQ(r.chunk_hashes[i].first, start + n);
      EXPECT_EQ(r.chunk_hashes[i].second, crypto::blake3(ByteView(content).subspan(start, n))) << "chunk " << i;
    }
  }
}

// A read's error comes after every slice read before it; a reader whose
// ring is full and whose sender went away is let go without a wait.
TEST(SliceReader, AnErrorComesInOrderAndAFullRingLetsGo) {
  const Bytes content = crypto::random_bytes(3 * 1024 * 1024);
  crypto::Blake3 chunk, whole;
  SliceReader::Plan plan;
  plan.size = content.size();
  {
    MemorySource source{&content, 0, 0, 7};
    SliceReader reader(std::ref(source), chunk, whole, plan);
    const Read r = read_all(reader, 0, wire::kChunkSize, plan.slice);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->detail(), "read failed");
    EXPECT_EQ(r.bytes.size(), 6 * plan.slice);
    EXPECT_TRUE(r.bytes == Bytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(6 * plan.slice)));
  }
  chunk.reset();
  whole.reset();
  MemorySource source{&content, 0};
  auto reader = std::make_unique<SliceReader>(std::ref(source), chunk, whole, plan);
  ASSERT_TRUE(reader->next());
  while (source.calls < static_cast<int>(kReadAheadBytes / plan.slice)) std::this_thread::yield();
  reader.reset();
  EXPECT_LT(source.at, content.size());
}

}  // namespace
}  // namespace velkrin::session
