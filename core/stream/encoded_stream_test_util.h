#pragma once
// Test-only: real streams made at test time by ffmpeg (libx264, libx265), and
// what ffprobe reports about them, as an outside oracle for the parsers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/testing/test_util.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::stream::testing {

using TempDir = platform::testing::TempDir;

inline std::optional<Bytes> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool write_all(const std::filesystem::path& p, ByteView b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

// Encodes one frame of the lavfi test pattern at `size` ("WxH") into `out`,
// on one thread: the suite runs many of these side by side.
// `codec_args` holds the pixel format, encoder and its options; the muxer is
// picked from the extension (.h264 or .hevc raw streams). False on failure.
inline bool encode_test_pattern(const std::filesystem::path& out, const std::string& size,
                                const std::string& codec_args) {
  const std::string format = out.extension() == ".hevc" ? "hevc" : "h264";
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size +
                          ":rate=30 -frames:v 1 -threads 1 " + codec_args + " -f " + format + " '" + out.string() +
                          "' 2>&1";
  return velkrin::testing::run_capture(cmd).has_value();
}

struct Probe {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string profile;  // ffprobe's name, e.g. "High", "Constrained Baseline"
  int level = 0;        // H.264: level_idc; HEVC: general_level_idc
};

// ffprobe's view of the first video stream of a file.
inline std::optional<Probe> ffprobe(const std::filesystem::path& file) {
  const auto out = velkrin::testing::run_capture("ffprobe -v error -show_streams -select_streams v:0 -of json '" +
                                                 file.string() + "'");
  if (!out) return std::nullopt;
  const auto doc = nlohmann::json::parse(*out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("streams") || doc["streams"].empty()) return std::nullopt;
  const auto& s = doc["streams"][0];
  return Probe{s.value("width", 0u), s.value("height", 0u), s.value("profile", ""), s.value("level", 0)};
}

// ffmpeg's own avcC record of a stream (remuxed into MP4): profile,
// compatibility and level bytes, which its muxer takes from the SPS.
inline std::optional<std::string> avcc_codec_bytes(const std::filesystem::path& h264, const std::filesystem::path& mp4) {
  if (!velkrin::testing::run_capture("ffmpeg -nostdin -v error -y -i '" + h264.string() + "' -c copy '" +
                                     mp4.string() + "' 2>&1"))
    return std::nullopt;
  const auto data = read_all(mp4);
  if (!data) return std::nullopt;
  const std::string_view text = as_chars(*data);
  const auto at = text.find("avcC");
  if (at == std::string_view::npos || at + 8 > text.size()) return std::nullopt;
  return velkrin::testing::hex(ByteView(*data).subspan(at + 5, 3));
}

}  // namespace velkrin::stream::testing
