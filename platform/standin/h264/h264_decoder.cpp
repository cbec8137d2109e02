// H.264 decoding through libavcodec, shaped like the system decoder the
// camera module expects: access units in, contiguous NV12 buffers out, a
// format change announced before the first picture of a new size.
//
// The output buffer mimics the usual hardware-friendly layout: rows padded
// to a multiple of 32 bytes and the chroma plane placed after the luma
// height rounded up to 16 rows, so callers must honour stride and layout.
#include "platform/h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <mutex>
#include <vector>

namespace velkrin::platform {
namespace {

constexpr std::uint32_t align_up(std::uint32_t v, std::uint32_t a) { return (v + a - 1) / a * a; }

class FfmpegH264Decoder final : public H264Decoder {
 public:
  ~FfmpegH264Decoder() override {
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  bool open() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return false;
    ctx_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (ctx_ == nullptr || packet_ == nullptr || frame_ == nullptr) return false;
    // Low latency: no frame threads, output as soon as a picture is complete.
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    return avcodec_open2(ctx_, codec, nullptr) == 0;
  }

  std::optional<DecoderOutputFormat> select_nv12_output() override {
    if (pending_) {
      width_ = static_cast<std::uint32_t>(frame_->width);
      height_ = static_cast<std::uint32_t>(frame_->height);
    }
    DecoderOutputFormat f;
    f.width = width_;
    f.height = height_;
    f.stride = align_up(width_, 32);
    return f;
  }

  DecoderInputResult process_input(std::span<const std::uint8_t> access_unit, bool key_frame,
                                   std::int64_t sample_time) override {
    if (pending_) return DecoderInputResult::not_accepting;
    if (access_unit.empty()) return DecoderInputResult::failed;
    if (av_new_packet(packet_, static_cast<int>(access_unit.size())) != 0) {
      return DecoderInputResult::failed;
    }
    std::memcpy(packet_->data, access_unit.data(), access_unit.size());
    packet_->pts = sample_time;
    if (key_frame) packet_->flags |= AV_PKT_FLAG_KEY;
    const int rc = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (rc == AVERROR(EAGAIN)) return DecoderInputResult::not_accepting;
    if (rc < 0) return DecoderInputResult::failed;
    return DecoderInputResult::accepted;
  }

  DecoderOutputResult process_output(std::span<const std::uint8_t>& picture) override {
    if (!pending_) {
      const int rc = avcodec_receive_frame(ctx_, frame_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return DecoderOutputResult::need_more_input;
      if (rc < 0) return DecoderOutputResult::failed;
      pending_ = true;
    }
    if (static_cast<std::uint32_t>(frame_->width) != width_ ||
        static_cast<std::uint32_t>(frame_->height) != height_) {
      return DecoderOutputResult::stream_change;  // picture stays pending
    }
    pending_ = false;
    const bool ok = convert();
    av_frame_unref(frame_);
    if (!ok) return DecoderOutputResult::failed;
    picture = std::span<const std::uint8_t>(buffer_);
    return DecoderOutputResult::picture;
  }

 private:
  bool convert() {
    if (width_ == 0 || height_ == 0) return false;
    const std::uint32_t stride = align_up(width_, 32);
    const std::uint32_t rows = align_up(height_, 16);
    buffer_.assign(static_cast<std::size_t>(stride) * rows * 3 / 2, 0);
    sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height,
                                static_cast<AVPixelFormat>(frame_->format), frame_->width,
                                frame_->height, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr,
                                nullptr);
    if (sws_ == nullptr) return false;
    std::uint8_t* dst[4] = {buffer_.data(), buffer_.data() + static_cast<std::size_t>(stride) * rows,
                            nullptr, nullptr};
    const int dst_stride[4] = {static_cast<int>(stride), static_cast<int>(stride), 0, 0};
    return sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, dst, dst_stride) ==
           frame_->height;
  }

  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
  bool pending_ = false;  // frame_ holds a picture not yet handed out
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<H264Decoder> create_h264_decoder() {
  // The system decoder reports through its results only; broken input is
  // expected (the reader then asks for a key frame), not worth a log line.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  auto d = std::make_unique<FfmpegH264Decoder>();
  if (!d->open()) return nullptr;
  return d;
}

}  // namespace velkrin::platform
