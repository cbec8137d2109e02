#include "core/session/slice_hasher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/crypto/random.h"
#include "core/wire/transfer_messages.h"

namespace velkrin::session {
namespace {

// Slices of uneven sizes hashed behind the sender give the hashes of the
// bytes in the order they were pushed; a chunk hash read after drain() and a
// reset of the chunk hasher cover exactly the slices pushed since.
TEST(SliceHasher, HashesEverySliceInOrderAcrossChunkResets) {
  const Bytes content = crypto::random_bytes(5 * 1024 * 1024 + 321);
  const std::size_t chunk_size = 1024 * 1024 + 7;  // chunk ends fall inside slices' sizes, as cut below
  crypto::Blake3 chunk, whole;
  std::vector<wire::Hash32> chunks;
  {
    SliceHasher hasher(chunk, whole, 64 * 1024);
    std::mt19937 rng(11);
    std::size_t at = 0;
    while (at < content.size()) {
      const std::size_t to_chunk_end = chunk_size - at % chunk_size;
      const std::size_t n = std::min({content.size() - at, to_chunk_end, std::size_t{1 + rng() % (64 * 1024)}});
      const MutableByteView buf = hasher.next_buffer();
      ASSERT_GE(buf.size(), n);
      std::memcpy(buf.data(), content.data() + at, n);
      hasher.push(n);
      at += n;
      if (at % chunk_size == 0 || at == content.size()) {
        hasher.drain();
        chunks.push_back(chunk.finish());
        chunk.reset();
      }
    }
    hasher.drain();
  }
  EXPECT_EQ(whole.finish(), crypto::blake3(content));
  ASSERT_EQ(chunks.size(), (content.size() + chunk_size - 1) / chunk_size);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t from = i * chunk_size;
    const std::size_t n = std::min(chunk_size, content.size() - from);
    EXPECT_EQ(chunks[i], crypto::blake3(ByteView(content).subspan(from, n))) << "chunk " << i;
  }
}

}  // namespace
}  // namespace velkrin::session
