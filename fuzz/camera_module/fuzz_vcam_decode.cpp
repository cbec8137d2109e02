// The virtual camera's side of a stream: access units through the decoder
// into the stored picture, and the stored picture composed into a camera
// frame of any size and layout the camera service may ask for.
//
// The first byte picks the decoder. The system's own (FFmpeg here) gets the
// input's access units, parameter sets first. Otherwise a decoder whose
// every answer the input chooses: formats of any size and stride, pictures
// shorter or longer than their format, refusals, stream changes without end.
// The newest picture is then composed, rotated, mirrored and dimmed as the
// input's first bytes say, into planes with padding after each row and
// pitches that may run backwards.
//
// The stored picture always holds exactly its size's bytes, and composing
// writes every pixel of the frame and nothing in the padding around it: the
// frame is composed twice, over planes filled with two different bytes, and
// must come out the same in the frame and untouched around it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "camera-module/compose/compose_nv12.h"
#include "camera-module/reader/frame_store.h"
#include "camera-module/reader/picture_decoder.h"
#include "fuzz/fuzz_input.h"

using namespace velkrin;
using namespace velkrin::camera_module;

namespace {

using velkrin::fuzzing::fail;

using Input = velkrin::fuzzing::FuzzInput;
using platform::DecoderInputResult;
using platform::DecoderOutputFormat;
using platform::DecoderOutputResult;

// A decoder that answers as the input says. Sizes stay within what a
// system decoder hands out (its level limits), and small most of the time.
class ScriptedDecoder final : public platform::H264Decoder {
 public:
  explicit ScriptedDecoder(Input& in) : in_(in) {}

  std::optional<DecoderOutputFormat> select_nv12_output() override {
    const std::uint8_t b = in_.byte();
    if (b == 0xFF) return std::nullopt;
    DecoderOutputFormat f;
    f.width = dimension();
    f.height = dimension();
    f.stride = (b & 1) ? 0 : f.width + (in_.byte() % 3 == 0 ? 0 : in_.u16() % 256);
    if (b & 2) f.stride = in_.u16() % 512;  // any stride, a short one included
    return f;
  }

  DecoderInputResult process_input(std::span<const std::uint8_t>, bool, std::int64_t) override {
    switch (in_.byte() % 6) {
      case 0: return DecoderInputResult::not_accepting;
      case 1: return DecoderInputResult::failed;
      default: return DecoderInputResult::accepted;
    }
  }

  DecoderOutputResult process_output(std::span<const std::uint8_t>& picture) override {
    if (in_.empty()) return DecoderOutputResult::need_more_input;
    switch (in_.byte() % 5) {
      case 0: return DecoderOutputResult::need_more_input;
      case 1: return DecoderOutputResult::stream_change;
      case 2: return DecoderOutputResult::failed;
      default: {
        // Any length, around what the format needs or not, of one table.
        static const std::vector<std::uint8_t> table = [] {
          std::vector<std::uint8_t> t(8u << 20);
          for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i % 251);
          return t;
        }();
        const std::size_t len = static_cast<std::size_t>(in_.u16()) * (1u + in_.byte() % 64);
        picture = std::span(table).first(std::min(len, table.size()));
        return DecoderOutputResult::picture;
      }
    }
  }

 private:
  std::uint32_t dimension() {
    const std::uint8_t b = in_.byte();
    if (b < 0xF0) return b % 40;
    return in_.u16() % 4097;
  }

  Input& in_;
};

// Access units from the input: a 16-bit length, then the bytes; the first
// is the configuration, and the top bit of a length marks a key frame.
void run_system_decoder(Input& in, FrameStore& store) {
  const std::size_t config_len = in.u16() % 4096;
  const Bytes config = in.take(config_len);
  PictureDecoder decoder([] { return platform::create_h264_decoder(); });
  decoder.restart(config);
  for (int units = 0; !in.empty() && units < 16; ++units) {
    const std::size_t head = in.u16();
    const ByteView unit = in.view(head & 0x7FFF);
    (void)decoder.decode(unit, (head & 0x8000) != 0, static_cast<std::uint64_t>(units) * 33333,
                         [&](std::span<const std::uint8_t> picture, const DecoderOutputFormat& f) {
                           store_decoded_picture(store, picture, f.width, f.height, f.stride);
                         });
  }
}

void run_scripted_decoder(Input& in, FrameStore& store) {
  PictureDecoder decoder([&in] { return std::make_unique<ScriptedDecoder>(in); });
  decoder.restart(in.take(in.byte()));
  for (int units = 0; !in.empty() && units < 8; ++units) {
    if (in.byte() % 8 == 0) decoder.restart(in.take(in.byte()));
    const Bytes unit = in.take(in.byte());
    (void)decoder.decode(unit, in.byte() & 1, units, [&](std::span<const std::uint8_t> picture, const DecoderOutputFormat& f) {
      store_decoded_picture(store, picture, f.width, f.height, f.stride);
      if (store.pixels.size() != nv12_size(store.width, store.height)) fail("stored picture of the wrong size");
    });
  }
}

// Planes in blocks of exactly their size, so that a write past them is
// caught; rows are `pitch` apart, forwards or backwards.
struct Plane {
  std::unique_ptr<std::uint8_t[]> block;
  std::size_t size = 0;
  std::uint8_t* first_row = nullptr;
  std::int32_t pitch = 0;

  Plane(std::uint32_t rows, std::uint32_t row_bytes, std::uint32_t padding, bool backwards, std::uint8_t fill) {
    const std::uint32_t stride = row_bytes + padding;
    size = std::max<std::size_t>(1, static_cast<std::size_t>(stride) * rows);
    block.reset(new std::uint8_t[size]);
    std::fill_n(block.get(), size, fill);
    pitch = backwards ? -static_cast<std::int32_t>(stride) : static_cast<std::int32_t>(stride);
    first_row = backwards && rows > 0 ? block.get() + static_cast<std::size_t>(stride) * (rows - 1) : block.get();
  }
  std::uint8_t* row(std::uint32_t n) const { return first_row + static_cast<std::ptrdiff_t>(pitch) * n; }
};

// The camera frame asked for: its size, the planes' layout, the display.
struct Output {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t padding = 0;
  bool backwards = false;
  DisplaySettings settings;
};

Output output_of(Input& in) {
  static const std::uint32_t kSizes[] = {0, 1, 2, 3, 16, 17, 160, 320, 640};
  static const std::uint16_t kRotations[] = {0, 90, 180, 270, 45, 360};
  Output o;
  const std::uint8_t a = in.byte();
  const std::uint8_t b = in.byte();
  o.width = kSizes[a % std::size(kSizes)] + (a >> 7);
  o.height = kSizes[b % std::size(kSizes)] + (b >> 7);
  const std::uint8_t layout = in.byte();
  o.padding = layout & 0x0F;
  o.backwards = (layout & 0x10) != 0;
  o.settings.rotation = kRotations[(layout >> 5) % std::size(kRotations)];
  o.settings.mirror = (a & 0x40) != 0;
  o.settings.dim = (b & 0x40) != 0;
  return o;
}

void compose_and_check(const Output& o, const FrameStore& store) {
  const std::uint32_t width = o.width;
  const std::uint32_t height = o.height;
  const std::uint32_t padding = o.padding;

  // One row of a plane: its frame part the same in both passes, its
  // padding each pass's fill.
  const auto check_rows = [padding](const Plane& a, const Plane& b, std::uint32_t rows, std::uint32_t used) {
    for (std::uint32_t y = 0; y < rows; ++y) {
      const std::uint8_t* ra = a.row(y);
      const std::uint8_t* rb = b.row(y);
      if (!std::equal(ra, ra + used, rb)) fail("a pixel of the frame left unwritten");
      if (std::any_of(ra + used, ra + used + padding, [](std::uint8_t v) { return v != 0x00; }) ||
          std::any_of(rb + used, rb + used + padding, [](std::uint8_t v) { return v != 0xFF; }))
        fail("padding beside the frame written");
    }
  };
  std::unique_ptr<Plane> planes[2][2];
  for (int pass = 0; pass < 2; ++pass) {
    const std::uint8_t fill = pass == 0 ? 0x00 : 0xFF;
    planes[pass][0] = std::make_unique<Plane>(height, width, padding, o.backwards, fill);
    planes[pass][1] = std::make_unique<Plane>(height / 2, width / 2 * 2, padding, o.backwards, fill);
    compose_nv12_frame(store, o.settings, planes[pass][0]->first_row, planes[pass][0]->pitch, planes[pass][1]->first_row,
                       planes[pass][1]->pitch, width, height);
  }
  check_rows(*planes[0][0], *planes[1][0], height, width);
  check_rows(*planes[0][1], *planes[1][1], height / 2, width / 2 * 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  // Kept from one input to the next, as the reader keeps its picture: a
  // fresh one cleared megabytes for every input.
  static FrameStore store;
  const std::uint8_t mode = in.byte();
  const Output output = output_of(in);
  if (mode % 4 == 0) {
    run_system_decoder(in, store);
  } else {
    run_scripted_decoder(in, store);
  }
  if (store.pixels.size() != nv12_size(store.width, store.height)) fail("stored picture of the wrong size");
  compose_and_check(output, store);
  return 0;
}
