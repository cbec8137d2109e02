/*
 * Runs a background thread that takes encoded pictures from a section's ring, decodes them and
 * keeps the newest in store_, which compose draws for its callers. frame_mutex_ guards store_ and
 * settings_, control_mutex_ makes start and stop take turns, and wake_mutex_ lets a stop cut the
 * loop's pauses short.
 */
#include "camera-module/reader/frame_reader.h"

#include <chrono>
#include <system_error>

#include "camera-module/compose/compose_nv12.h"
#include "camera-module/section/vcam_section.h"

namespace velkrin::camera_module {

namespace {
constexpr std::uint32_t kAbsentRetryMs = 250;
constexpr std::uint32_t kIdleMs = 5;
}  // namespace

FrameReader::FrameReader() : FrameReader(Options{}) {}

// options_ must be declared before decoder_, which reads make_decoder from it once the parameter
// has been moved from.
FrameReader::FrameReader(Options options) : options_(std::move(options)), decoder_(options_.make_decoder) {}

// Destroying a std::thread that is still joinable ends the process, so the loop is stopped and
// joined first.
FrameReader::~FrameReader() { stop_frame_reader(); }

void FrameReader::start_frame_reader() {
  std::lock_guard control(control_mutex_);
  if (running_.exchange(true)) return;
  try {
    thread_ = std::thread([this] { vcam_reader_loop(); });
  } catch (const std::system_error&) {
    // No thread was made, so the flag is cleared and a later start can try again.
    running_.store(false);
  }
}

void FrameReader::stop_frame_reader() {
  std::lock_guard control(control_mutex_);
  {
    // Without this lock the flag could change between pause_for's check and its wait, losing the
    // notification, and the stop would sit out a pause of up to 250 ms.
    std::lock_guard lock(wake_mutex_);
    running_.store(false);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FrameReader::pause_for(std::uint32_t ms) {
  std::unique_lock lock(wake_mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_.load(); });
}

void FrameReader::compose(std::uint8_t* luma, std::int32_t luma_pitch, std::uint8_t* chroma,
                          std::int32_t chroma_pitch, std::uint32_t width,
                          std::uint32_t height) const {
  std::lock_guard lock(frame_mutex_);
  compose_nv12_frame(store_, settings_, luma, luma_pitch, chroma, chroma_pitch, width, height);
}

FrameStore FrameReader::frame_snapshot() const {
  std::lock_guard lock(frame_mutex_);
  return store_;
}

DisplaySettings FrameReader::display_settings() const {
  std::lock_guard lock(frame_mutex_);
  return settings_;
}

void FrameReader::vcam_reader_loop() {
  std::optional<VcamSection> section;
  std::optional<RingReader> ring;
  // Each run reads the configuration afresh: the decoder did not survive the
  // last run, and a writer that published before it would otherwise never be
  // decoded again until it publishes anew.
  config_seq_.reset();

  while (running_.load()) {
    if (!section) {
      section = open_vcam_section(options_.section_name);
      if (!section) {
        pause_for(kAbsentRetryMs);
        continue;
      }
    }
    if (!ring) {
      ring.emplace(section->header(), section->ring(), counters_);
      ring->attach();
    }
    ring->store_heartbeat(options_.clock());

    if (auto config = ring->read_config_if_changed(config_seq_)) {
      {
        std::lock_guard lock(frame_mutex_);
        settings_.rotation = config->rotation;
        settings_.mirror = config->mirror;
      }
      // Done after frame_mutex_ is released, so compose need not wait for the restart.
      decoder_.restart(std::move(config->bytes));
      // The restarted decoder lacks the earlier pictures that later ones build on.
      ring->request_keyframe();
    }
    {
      const bool dim = ring->is_dim(options_.clock());
      std::lock_guard lock(frame_mutex_);
      settings_.dim = dim;
    }

    bool decoded = false;
    // Empties the ring before pausing again; testing running_ for each record keeps a steady
    // stream from delaying a stop.
    while (running_.load()) {
      auto record = ring->next_record();
      if (!record) break;
      decode_access_unit(*ring, record->payload, record->key_frame, record->pts);
      decoded = true;
    }
    if (!decoded) pause_for(kIdleMs);
  }

  // ring was built from the section's header and ring, so it is detached and dropped before
  // section.
  if (ring) ring->detach();
  decoder_.reset();
  ring.reset();
  section.reset();
}

void FrameReader::decode_access_unit(RingReader& ring, std::span<const std::uint8_t> payload,
                                     bool key_frame, std::uint64_t pts) {
  const auto keep = [this](std::span<const std::uint8_t> picture, const platform::DecoderOutputFormat& f) {
    {
      // Held just to store the picture, not for the whole decode, so compose waits only briefly.
      std::lock_guard lock(frame_mutex_);
      store_decoded_picture(store_, picture, f.width, f.height, f.stride);
    }
    counters_.pictures.fetch_add(1, std::memory_order_relaxed);
  };
  const bool taken = decoder_.decode(payload, key_frame, pts, keep);
  if (!taken) {
    counters_.decode_failures.fetch_add(1, std::memory_order_relaxed);
    ring.request_keyframe();
  }
}

}  // namespace velkrin::camera_module
