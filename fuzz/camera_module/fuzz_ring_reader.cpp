// The ring reader against a writer whose moves the input chooses, one step at
// a time in one thread: records written as the writer writes them (wrapping,
// key frames, large and small), and between reads the header and the ring
// changed the way only another process or a damaged section would (bytes
// anywhere, positions set back or far ahead, a new configuration, the stream
// ended, the reader attached again).
//
// In the fuzz build the writer may also move between a record's copy and
// the reader's second look at write_pos, as another process may at any
// moment (the input says when and how far).
//
// Whatever it finds, the reader must stay inside the section. While the
// writer has only written records, each record handed out must be the one
// written at its position, whole, in order; and never one that the writer
// wrote over while it was being copied.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "camera-module/reader/ring_reader.h"
#include "fuzz/fuzz_input.h"

using namespace velkrin;
using namespace velkrin::camera_shared;

namespace {

using Input = velkrin::fuzzing::FuzzInput;

constexpr std::uint64_t kWriteBudget = 12 * 1048576;  // record bytes per input

// What the writer fills a record's payload with: a byte of its position's
// hash, so that a record a lap later at the same place differs.
std::uint8_t payload_byte(std::uint64_t start) { return static_cast<std::uint8_t>((start * 0x9E3779B97F4A7C15u) >> 56); }

struct Written {
  std::uint32_t len;
  bool key;
  std::uint64_t pts;
};

class Harness {
 public:
  // The reader lives as long as the section (its payload buffer grows to
  // megabytes, which a fresh reader per input would allocate again).
  Harness(std::uint8_t* section, camera_module::RingReader& reader, Input in)
      : in_(in), section_(section), ring_(section + kHeaderSize), reader_(reader) {}

  ~Harness() {
    // The next input starts from a clean section.
    std::memset(section_, 0, kHeaderSize);
    for (const auto& [at, len] : dirty_) std::memset(ring_ + at, 0, len);
  }

  void run() {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    reader_.after_copy_for_fuzzing = [this] { writer_during_copy(); };
#endif
    // A writer already running for a while, somewhere in the ring.
    w_ = (in_.u64() % (std::uint64_t{1} << 40)) & ~std::uint64_t{7};
    h().write_pos = w_;
    h().last_key_pos = kNoKeyFrame;
    h().config_seq = 1;
    h().writer_tick = 1;
    // What the reader knows of the configuration is this input's own.
    (void)reader_.read_config_if_changed(cached_);
    reader_.attach();
    for (int steps = 0; in_.n > 0 && steps < 96; ++steps) step();
    reader_.detach();
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    reader_.after_copy_for_fuzzing = nullptr;
#endif
  }

 private:
  VirtualCameraHeader& h() { return *reinterpret_cast<VirtualCameraHeader*>(section_); }

  void touch(std::uint64_t at, std::uint64_t len) { dirty_.emplace_back(at, len); }

  void step() {
    switch (in_.byte() % 10) {
      case 0:
      case 1:
      case 2: write_record(); break;
      case 3: read(); break;
      case 4: read(); break;
      case 5: scribble(); break;
      case 6: move_positions(); break;
      case 7: {
        // A new configuration, published before the records that need it.
        h().config_len = static_cast<std::uint32_t>(in_.u16() % (kMaxConfigLen + 64));
        ++h().config_seq;
        break;
      }
      case 8: (void)reader_.read_config_if_changed(cached_); break;
      default: {
        const std::uint8_t b = in_.byte();
        if (b & 1) h().writer_tick = 0;  // the stream ended
        if (b & 2) {
          reader_.detach();
          reader_.attach();
          last_start_.reset();
        }
        break;
      }
    }
  }

  // Now and then, records written while the reader copies one: the ring
  // bytes they cover may not be in any record handed out of that copy.
  // Kept by the reader's position after the copy, which is where a record
  // handed out of it ends (also one held back and handed out later).
  void writer_during_copy() {
    auto& covered = overwritten_[reader_.position()];
    covered.clear();
    // Only while the script lasts: a writer that moved at every copy would
    // keep the reader chasing it through the whole write budget.
    if (in_.empty()) return;
    const std::uint8_t k = in_.byte();
    if (k % 4 != 0) return;
    for (int n = 1 + (k >> 2) % 3; n > 0; --n) write_record(&covered);
  }

  // As the writer does: a record that does not fit before the ring's end
  // leaves a wrap marker and goes to the start of the next lap.
  void write_record(std::vector<std::pair<std::uint64_t, std::uint64_t>>* covered = nullptr) {
    const std::uint8_t size_kind = in_.byte();
    std::uint64_t len = in_.u16();
    if (size_kind & 1) len *= 64;
    len = std::min<std::uint64_t>(len, kMaxWriterPayload);
    const bool key = (size_kind & 2) != 0;
    const std::uint64_t size = record_size(len);
    if (size > budget_) return;
    budget_ -= size;
    if (ring_offset(w_) + size > kRingSize) {
      ring_u32(ring_, ring_offset(w_)).store(kWrapMarker);
      touch(ring_offset(w_), 4);
      if (covered) covered->emplace_back(ring_offset(w_), 4);
      w_ = next_lap(w_);
    }
    const std::uint64_t at = ring_offset(w_);
    if (covered) covered->emplace_back(at, size);
    std::uint8_t* rec = ring_ + at;
    const std::uint32_t len32 = static_cast<std::uint32_t>(len);
    const std::uint32_t flags = key ? kKeyFrameFlag : 0;
    const std::uint64_t pts = w_ / 8;
    std::memcpy(rec, &len32, 4);
    std::memcpy(rec + kRecordFlagsOffset, &flags, 4);
    std::memcpy(rec + kRecordPtsOffset, &pts, 8);
    // Only the payload bytes the check looks at are written: the reader never
    // looks inside a payload, and filling megabytes per input would cost
    // more than everything else together.
    touch(at, kRecordHeaderSize);
    for (std::uint64_t k : {std::uint64_t{0}, len / 2, len - 1}) {
      if (k >= len) continue;
      rec[kRecordHeaderSize + k] = payload_byte(w_);
      touch(at + kRecordHeaderSize + k, 1);
    }
    written_[w_] = Written{len32, key, pts};
    if (key) h().last_key_pos = w_;
    w_ += size;
    h().write_pos = w_;
    h().writer_tick = w_;
  }

  void read() {
    const int count = 1 + in_.byte() % 8;
    for (int i = 0; i < count; ++i) {
      auto r = reader_.next_record();
      if (!r) return;
      if (r->payload.size() > kMaxReaderPayload) std::abort();
      const std::uint64_t start = reader_.position() - record_size(r->payload.size());
      if (damaged_) continue;
      // Not a copy the writer wrote over meanwhile.
      const std::uint64_t from = ring_offset(start);
      const std::uint64_t to = from + record_size(r->payload.size());
      if (auto h = overwritten_.find(reader_.position()); h != overwritten_.end())
        for (const auto& [at, len] : h->second)
          if (at < to && from < at + len) std::abort();
      // Only what the writer wrote, at the place it wrote it, in order.
      auto it = written_.find(start);
      if (it == written_.end()) std::abort();
      const Written& wr = it->second;
      if (wr.len != r->payload.size() || wr.key != r->key_frame || wr.pts != r->pts) std::abort();
      if (last_start_ && start <= *last_start_) std::abort();
      last_start_ = start;
      const std::uint64_t len = wr.len;
      for (std::uint64_t k : {std::uint64_t{0}, len / 2, len - 1}) {
        if (k < len && r->payload[k] != payload_byte(start)) std::abort();
      }
    }
  }

  // Bytes of the input anywhere near the writer or the reader.
  void scribble() {
    damaged_ = true;
    const std::uint64_t base = in_.byte() & 1 ? w_ : reader_.position();
    const std::uint64_t at = ring_offset(base + (in_.u16() - 32768) * 8);
    const std::size_t len = std::min<std::size_t>({std::size_t{in_.byte()} % 64 + 1, in_.n, static_cast<std::size_t>(kRingSize - at)});
    std::memcpy(ring_ + at, in_.p, len);
    in_.p += len;
    in_.n -= len;
    touch(at, len);
  }

  void move_positions() {
    damaged_ = true;
    const std::uint8_t how = in_.byte();
    switch (how % 5) {
      case 0: h().write_pos = w_ = w_ + in_.u16() * 8; break;
      case 1: h().write_pos = w_ = w_ - std::min(w_, in_.u16() * 8); break;
      case 2:
        // Any value in the header; the writer itself stays on its 8-byte grid.
        h().write_pos = in_.u64();
        w_ = h().write_pos & ~std::uint64_t{7};
        break;
      case 3: h().last_key_pos = in_.u64(); break;
      default: h().last_key_pos = w_ - std::min(w_, in_.u16() * 8); break;
    }
  }

  Input in_;
  std::uint8_t* section_;
  std::uint8_t* ring_;
  camera_module::RingReader& reader_;
  std::optional<std::uint32_t> cached_;
  std::uint64_t w_ = 0;
  std::uint64_t budget_ = kWriteBudget;
  bool damaged_ = false;
  std::optional<std::uint64_t> last_start_;
  std::map<std::uint64_t, Written> written_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dirty_;
  // Ring ranges written during each copy, by the reader's position after it.
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> overwritten_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint8_t* section = [] {
    auto* s = static_cast<std::uint8_t*>(std::aligned_alloc(4096, kSectionSize));
    std::memset(s, 0, kSectionSize);
    return s;
  }();
  static camera_module::ReaderCounters counters;
  static camera_module::RingReader reader(*reinterpret_cast<VirtualCameraHeader*>(section), section + kHeaderSize,
                                          counters);
  Harness(section, reader, Input{data, size}).run();
  return 0;
}
