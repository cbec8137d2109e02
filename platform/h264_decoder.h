#pragma once
// The system's H.264 decoder, delivering NV12 pictures.
//
// The decoder takes access units in byte-stream form (start codes) and hands
// back each picture as one contiguous NV12 buffer: `height` luma rows of
// `stride` bytes, then the interleaved chroma rows, also of `stride` bytes.
// Where the chroma plane starts is the decoder's own business (some decoders
// pad the luma plane to a multiple of 16 rows); callers find it from the
// buffer's length.
//
// Threads: one decoder is used by one thread at a time. Nothing blocks
// beyond the decoding work itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace velkrin::platform {

struct DecoderOutputFormat {
  std::uint32_t width = 0;   // 0 until the decoder knows the stream's size
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes per row, 0 meaning `width`
};

enum class DecoderInputResult {
  accepted,       // the decoder holds the data now
  not_accepting,  // collect output first, then offer the same data again
  failed,         // the data was refused or broke the decoder's state
};

enum class DecoderOutputResult {
  picture,          // `picture` holds one NV12 picture in the current format
  need_more_input,  // nothing ready
  stream_change,    // the format changed: call select_nv12_output again
  failed,
};

class H264Decoder {
 public:
  virtual ~H264Decoder() = default;

  // Sets NV12 as the output and reports the output format; absent when the
  // decoder offers no NV12 output.
  virtual std::optional<DecoderOutputFormat> select_nv12_output() = 0;

  // Offers one access unit. `sample_time` is in 100-nanosecond units;
  // `key_frame` marks a clean point.
  virtual DecoderInputResult process_input(std::span<const std::uint8_t> access_unit,
                                           bool key_frame, std::int64_t sample_time) = 0;

  // Takes one picture when one is ready. On `picture`, `picture` views the
  // decoder's buffer, valid until the next call on this decoder.
  virtual DecoderOutputResult process_output(std::span<const std::uint8_t>& picture) = 0;
};

// A decoder in low-latency mode taking H.264, or null when the system has
// none. Any thread.
std::unique_ptr<H264Decoder> create_h264_decoder();

}  // namespace velkrin::platform
