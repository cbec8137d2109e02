#pragma once
// The decoding half of the frame reader: a decoder for the current
// configuration, fed one access unit at a time, handing each picture it
// makes to a sink in the output format it was made in. Kept apart from the
// ring and the reader thread so that it can be driven alone.
//
// Threads: one thread at a time (the reader thread).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/h264_decoder.h"

namespace velkrin::camera_module {

class PictureDecoder {
 public:
  using DecoderFactory = std::function<std::unique_ptr<platform::H264Decoder>()>;
  // One picture, valid during the call, in the format last selected (all
  // zero while none was; a stride of 0 is given as the width).
  using PictureSink = std::function<void(std::span<const std::uint8_t>, const platform::DecoderOutputFormat&)>;

  explicit PictureDecoder(DecoderFactory make) : make_(std::move(make)) {}

  // A new configuration (the parameter sets put in front of each key frame):
  // a fresh decoder, or none when the factory gives none.
  void restart(std::vector<std::uint8_t> config);
  // Drops the decoder; the configuration stays.
  void reset() { decoder_.reset(); }

  // Decodes one access unit and hands every picture that came out to sink.
  // false when the decoder refused it, and the stream needs a key frame;
  // true otherwise, also when there is no decoder.
  bool decode(std::span<const std::uint8_t> payload, bool key_frame, std::uint64_t pts, const PictureSink& sink);

 private:
  bool select_nv12_output();
  void drain(const PictureSink& sink);

  DecoderFactory make_;
  std::vector<std::uint8_t> config_;
  std::unique_ptr<platform::H264Decoder> decoder_;
  platform::DecoderOutputFormat output_;
  std::vector<std::uint8_t> input_;  // a key frame behind the configuration
};

}  // namespace velkrin::camera_module
