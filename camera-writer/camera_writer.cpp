/*
 * Feeds camera frames and settings into the shared section, mapping it on demand. Each public
 * operation takes mapping_mutex_, calls ensure_mapped and gives up quietly if there is no section;
 * otherwise it passes the work to the CameraSection. The configuration is also kept here, so that
 * ensure_mapped can publish it into a newly mapped section before any frame.
 */
#include "camera-writer/camera_writer.h"

namespace velkrin::camera_writer {

namespace {
constexpr std::uint64_t kRetryMs = 500;
}

CameraWriter::CameraWriter() : CameraWriter(Options{}) {}

CameraWriter::CameraWriter(Options options) : options_(std::move(options)) {}

bool CameraWriter::ensure_mapped() {
  if (section_) return true;
  {
    std::lock_guard retry(retry_mutex_);
    const std::uint64_t now = options_.clock();
    // The first call has no earlier attempt and goes straight through. After an attempt at 100000,
    // a call at 100499 is refused and one at 100500 tries again.
    if (last_attempt_ && now - *last_attempt_ < kRetryMs) return false;
    // Set before the open, so successful attempts count too: a remap after finish_camera_stream
    // also waits for 500 ms from this time.
    last_attempt_ = now;
  }
  auto section = open_camera_section(options_.section_name);
  if (!section) return false;
  {
    // A camera module that starts mid-stream gets the parameter sets at
    // once, so the next key frame decodes.
    std::lock_guard stored(config_mutex_);
    if (config_ && config_->bytes.size() <= camera_shared::kMaxConfigLen) {
      section->publish_config(config_->bytes, config_->width, config_->height, config_->rotation,
                              config_->mirror);
    }
  }
  section_ = std::move(section);
  return true;
}

void CameraWriter::publish_config(std::span<const std::uint8_t> config, std::uint32_t video_width,
                                  std::uint32_t video_height, std::uint16_t rotation,
                                  std::uint8_t mirror) {
  {
    // This lock must end before ensure_mapped runs, because that locks config_mutex_ again.
    // Storing first also lets a call that maps the section publish the new configuration; the call
    // below then publishes it once more.
    std::lock_guard stored(config_mutex_);
    config_ = StoredConfig{{config.begin(), config.end()}, video_width, video_height, rotation, mirror};
  }
  std::lock_guard lock(mapping_mutex_);
  if (!ensure_mapped()) return;
  if (config.size() <= camera_shared::kMaxConfigLen) {
    section_->publish_config(config, video_width, video_height, rotation, mirror);
  }
}

void CameraWriter::write_frame(std::span<const std::uint8_t> access_unit, bool key_frame,
                               std::uint64_t pts_us) {
  std::lock_guard lock(mapping_mutex_);
  if (!ensure_mapped()) return;
  section_->write_frame(access_unit, key_frame, pts_us, options_.clock());
}

void CameraWriter::set_paused(std::uint8_t paused) {
  std::lock_guard lock(mapping_mutex_);
  if (!ensure_mapped()) return;
  section_->set_paused(paused != 0);
}

bool CameraWriter::take_keyframe_request() {
  std::lock_guard lock(mapping_mutex_);
  if (!ensure_mapped()) return false;
  return section_->take_keyframe_request();
}

std::uint32_t CameraWriter::live_reader_count() {
  std::lock_guard lock(mapping_mutex_);
  if (!ensure_mapped()) return 0;
  return section_->live_reader_count(options_.clock());
}

void CameraWriter::finish_camera_stream() {
  std::lock_guard lock(mapping_mutex_);
  if (!ensure_mapped()) return;
  section_->end_of_stream();
  close_camera_section(section_);
}

}  // namespace velkrin::camera_writer
