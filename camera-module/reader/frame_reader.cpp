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

FrameReader::FrameReader(Options options) : options_(std::move(options)) {}

FrameReader::~FrameReader() { stop_frame_reader(); }

void FrameReader::start_frame_reader() {
  std::lock_guard control(control_mutex_);
  if (running_.exchange(true)) return;
  try {
    thread_ = std::thread([this] { vcam_reader_loop(); });
  } catch (const std::system_error&) {
    running_.store(false);
  }
}

void FrameReader::stop_frame_reader() {
  std::lock_guard control(control_mutex_);
  {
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
      config_ = std::move(config->bytes);
      {
        std::lock_guard lock(frame_mutex_);
        settings_.rotation = config->rotation;
        settings_.mirror = config->mirror;
      }
      create_h264_decoder();
      ring->request_keyframe();
    }
    {
      const bool dim = ring->is_dim(options_.clock());
      std::lock_guard lock(frame_mutex_);
      settings_.dim = dim;
    }

    bool decoded = false;
    while (running_.load()) {
      auto record = ring->next_record();
      if (!record) break;
      decode_access_unit(*ring, record->payload, record->key_frame, record->pts);
      decoded = true;
    }
    if (!decoded) pause_for(kIdleMs);
  }

  if (ring) ring->detach();
  decoder_.reset();
  ring.reset();
  section.reset();
}

void FrameReader::create_h264_decoder() {
  decoder_.reset();
  output_ = {};
  decoder_ = options_.make_decoder ? options_.make_decoder() : nullptr;
  // A decoder may know its output only once it has seen the stream; its
  // stream change then negotiates again.
  if (decoder_) select_nv12_output();
}

bool FrameReader::select_nv12_output() {
  auto format = decoder_->select_nv12_output();
  if (!format) return false;
  output_ = *format;
  if (output_.stride == 0) output_.stride = output_.width;
  return true;
}

void FrameReader::decode_access_unit(RingReader& ring, std::span<const std::uint8_t> payload,
                                     bool key_frame, std::uint64_t pts) {
  if (!decoder_) return;
  // A key frame carries the parameter sets in front, so that a decoder that
  // has just been created can start on it.
  std::span<const std::uint8_t> input = payload;
  if (key_frame && !config_.empty()) {
    input_.assign(config_.begin(), config_.end());
    input_.insert(input_.end(), payload.begin(), payload.end());
    input = input_;
  }
  const auto sample_time = static_cast<std::int64_t>(pts * 10);
  auto result = decoder_->process_input(input, key_frame, sample_time);
  if (result == platform::DecoderInputResult::not_accepting) {
    drain_decoder();
    result = decoder_->process_input(input, key_frame, sample_time);
  }
  if (result != platform::DecoderInputResult::accepted) {
    counters_.decode_failures.fetch_add(1, std::memory_order_relaxed);
    ring.request_keyframe();
    return;
  }
  drain_decoder();
}

void FrameReader::drain_decoder() {
  // A decoder that reports nothing but format changes must not hold the
  // reader thread forever.
  int changes = 0;
  for (;;) {
    std::span<const std::uint8_t> picture;
    switch (decoder_->process_output(picture)) {
      case platform::DecoderOutputResult::need_more_input:
      case platform::DecoderOutputResult::failed:
        return;
      case platform::DecoderOutputResult::stream_change:
        if (++changes > 4 || !select_nv12_output()) return;
        continue;
      case platform::DecoderOutputResult::picture: {
        std::lock_guard lock(frame_mutex_);
        store_decoded_picture(store_, picture, output_.width, output_.height, output_.stride);
      }
        counters_.pictures.fetch_add(1, std::memory_order_relaxed);
        changes = 0;
        continue;
    }
    return;
  }
}

}  // namespace velkrin::camera_module
