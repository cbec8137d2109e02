// The ring reader takes positions, lengths and records from memory another
// process writes: whatever it finds, it must stay inside the section.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera-module/reader/ring_reader.h"

using namespace velkrin;
using namespace velkrin::camera_shared;

namespace {

std::uint64_t take64(const std::uint8_t*& p, std::size_t& n) {
  std::uint64_t v = 0;
  const std::size_t k = n < 8 ? n : 8;
  std::memcpy(&v, p, k);
  p += k;
  n -= k;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint8_t* section = static_cast<std::uint8_t*>(std::aligned_alloc(4096, kSectionSize));
  static std::uint64_t dirty_at = 0, dirty_len = 0;
  std::uint8_t* ring = section + kHeaderSize;
  std::memset(section, 0, kHeaderSize);
  std::memset(ring + dirty_at, 0, dirty_len);

  auto& h = *reinterpret_cast<VirtualCameraHeader*>(section);
  const std::uint64_t start = take64(data, size);
  const std::uint64_t write_pos = take64(data, size);
  const std::uint64_t last_key = take64(data, size);
  const std::uint64_t place = take64(data, size);
  h.config_len = static_cast<std::uint32_t>(take64(data, size));
  h.config_seq = 1;

  // The rest of the input lands in the ring around the reader's position.
  dirty_at = (start + place % 4096) % kRingSize;
  dirty_len = size < kRingSize - dirty_at ? size : kRingSize - dirty_at;
  std::memcpy(ring + dirty_at, data, dirty_len);

  camera_module::ReaderCounters counters;
  camera_module::RingReader reader(h, ring, counters);
  h.write_pos = start;
  reader.attach();
  h.write_pos = write_pos;
  h.last_key_pos = last_key;
  std::optional<std::uint32_t> cached;
  (void)reader.read_config_if_changed(cached);
  std::size_t got = 0;
  for (int i = 0; i < 64; ++i) {
    auto r = reader.next_record();
    if (!r) break;
    for (auto b : r->payload) got += b;
  }
  reader.detach();
  return got == 0xFFFFFFFF ? 1 : 0;
}
