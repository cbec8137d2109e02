// Parameter sets and access units arrive from the phone: the Annex B cutter,
// the RBSP reader and both SPS parsers must refuse anything malformed with an
// error value, stay within the input and keep their results in range.
#include <cstddef>
#include <cstdint>

#include "core/stream/annexb.h"
#include "core/stream/h264_sps.h"
#include "core/stream/hevc_sps.h"
#include "core/stream/rbsp_reader.h"

using namespace velkrin;
using namespace velkrin::stream;

namespace {

void check_h264(ByteView nal) {
  const auto sps = parse_h264_sps(nal);
  if (sps && (sps->width == 0 || sps->height == 0 || sps->width > 16384 || sps->height > 32768)) __builtin_trap();
  const auto codec = codec_string_from_sps(nal);
  if (codec.has_value() != (nal.size() >= 4)) __builtin_trap();
}

void check_hevc(ByteView nal) {
  const auto sps = parse_hevc_sps(nal);
  if (sps && (sps->width > 16888 || sps->height > 16888)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool hevc = (data[0] & 1) != 0;
  const ByteView in(data + 1, size - 1);

  if (const auto units = split_annexb(in, hevc)) {
    for (const NalUnit& u : *units) {
      const bool inside = u.bytes.data() >= in.data() && u.bytes.data() + u.bytes.size() <= in.data() + in.size();
      if (!inside || u.bytes.size() < (hevc ? 2u : 1u) || u.bytes.back() == 0 || (u.bytes[0] & 0x80)) __builtin_trap();
      if (!hevc && u.type == kH264NalSps) check_h264(u.bytes);
      if (hevc && u.type == kHevcNalSps) check_hevc(u.bytes);
    }
  }

  // The input as the payload of an SPS of either kind.
  Bytes h264{0x67};
  append(h264, in);
  check_h264(h264);
  Bytes h265{0x42, 0x01};
  append(h265, in);
  check_hevc(h265);

  // Reads driven by the data itself; each step consumes a bit or fails.
  RbspReader r = unescape_rbsp(in);
  if (r.bytes().size() > in.size()) __builtin_trap();
  for (std::size_t step = 0; r.bits_left() > 0; ++step) {
    const std::size_t before = r.bits_left();
    bool ok = true;
    switch (step % 4) {
      case 0: ok = r.read_ue().has_value(); break;
      case 1: ok = r.read_se().has_value(); break;
      case 2: ok = r.read_bits(1 + static_cast<unsigned>(step % 32)).has_value(); break;
      default: ok = r.read_bit().has_value(); break;
    }
    if (!ok) break;
    if (r.bits_left() >= before) __builtin_trap();
  }
  return 0;
}
