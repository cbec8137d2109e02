#pragma once
// The virtual camera's side of the host's camera streams: the camera writer
// behind the host's virtual-camera sink. The writer maps the camera's shared
// section only while the camera module has it, so installing it costs
// nothing while no application uses the camera.
#include <memory>

#include "camera-writer/camera_writer.h"
#include "host/stream/stream_hub.h"

namespace velkrin::app {

class CameraWriterSink final : public host::VcamSink {
 public:
  explicit CameraWriterSink(std::shared_ptr<camera_writer::CameraWriter> writer) : writer_(std::move(writer)) {}
  void camera_config(ByteView config, std::uint32_t width, std::uint32_t height, std::uint16_t rotation,
                     bool mirror) override {
    writer_->publish_config(config, width, height, rotation, mirror ? 1 : 0);
  }
  void camera_frame(ByteView access_unit, bool key, std::uint64_t pts_us) override {
    writer_->write_frame(access_unit, key, pts_us);
  }
  void set_paused(bool paused) override { writer_->set_paused(paused ? 1 : 0); }
  bool take_keyframe_request() override { return writer_->take_keyframe_request(); }
  std::uint32_t viewer_count() override { return writer_->live_reader_count(); }
  void camera_stream_ended() override { writer_->finish_camera_stream(); }

 private:
  std::shared_ptr<camera_writer::CameraWriter> writer_;
};

}  // namespace velkrin::app
