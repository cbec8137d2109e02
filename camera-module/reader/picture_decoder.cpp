#include "camera-module/reader/picture_decoder.h"

namespace velkrin::camera_module {

void PictureDecoder::restart(std::vector<std::uint8_t> config) {
  config_ = std::move(config);
  decoder_.reset();
  output_ = {};
  decoder_ = make_ ? make_() : nullptr;
  // A decoder may know its output only once it has seen the stream; its
  // stream change then negotiates again.
  if (decoder_) select_nv12_output();
}

bool PictureDecoder::select_nv12_output() {
  auto format = decoder_->select_nv12_output();
  if (!format) return false;
  output_ = *format;
  if (output_.stride == 0) output_.stride = output_.width;
  return true;
}

bool PictureDecoder::decode(std::span<const std::uint8_t> payload, bool key_frame, std::uint64_t pts,
                            const PictureSink& sink) {
  if (!decoder_) return true;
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
    drain(sink);
    result = decoder_->process_input(input, key_frame, sample_time);
  }
  if (result != platform::DecoderInputResult::accepted) return false;
  drain(sink);
  return true;
}

void PictureDecoder::drain(const PictureSink& sink) {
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
      case platform::DecoderOutputResult::picture:
        sink(picture, output_);
        changes = 0;
        continue;
    }
    return;
  }
}

}  // namespace velkrin::camera_module
