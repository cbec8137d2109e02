#pragma once
// Test support for the virtual camera: small H.264 clips made by the ffmpeg
// command at run time, split into a configuration (the parameter sets) and
// access units the way a phone's camera stream delivers them, and ffmpeg's
// own decode of a clip as the reference picture.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkrin::vcam_testing {

struct AccessUnit {
  std::vector<std::uint8_t> bytes;  // NAL units with 4-byte start codes
  bool key_frame = false;
};

struct SplitClip {
  std::vector<std::uint8_t> config;  // SPS and PPS with start codes
  std::vector<AccessUnit> units;
};

// A scratch folder removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vcam-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::optional<std::vector<std::uint8_t>> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Encodes `frames` frames of ffmpeg's test pattern with libx264: no
// B-frames, a key frame every `gop` frames, in `pix_fmt` (4:2:0 by default;
// 4:2:0 H.264 has only even sizes, while 4:2:2, 4:4:4 and "gray" streams
// may be odd). Written to `out`.
inline bool make_clip(const std::filesystem::path& out, int width, int height, int frames, int gop,
                      const std::string& source = "testsrc",
                      const std::string& pix_fmt = "yuv420p") {
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " + source +
                          "=size=" + std::to_string(width) + "x" + std::to_string(height) +
                          ":rate=30 -frames:v " + std::to_string(frames) + " -pix_fmt " + pix_fmt +
                          " -c:v libx264 -bf 0 -g " + std::to_string(gop) + " -f h264 '" +
                          out.string() + "'";
  return run(cmd);
}

// ffmpeg's decode of a clip: every frame as NV12 with rows exactly `width`
// bytes (chroma rows: ⌈width/2⌉ U,V pairs, ⌈height/2⌉ of them), one after
// another. Converted with point sampling, as the decoder stand-in converts
// streams that are not 4:2:0.
inline std::optional<std::vector<std::uint8_t>> reference_nv12(const std::filesystem::path& clip,
                                                              const std::filesystem::path& out) {
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + clip.string() +
                          "' -sws_flags neighbor -f rawvideo -pix_fmt nv12 '" + out.string() + "'";
  if (!run(cmd)) return std::nullopt;
  return read_all(out);
}

// Splits an Annex-B stream at its start codes into NAL units (without start
// codes or trailing zero bytes).
inline std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> s) {
  std::vector<std::span<const std::uint8_t>> nals;
  std::size_t i = 0;
  auto find_start = [&](std::size_t from) -> std::size_t {
    for (std::size_t k = from; k + 3 <= s.size(); ++k) {
      if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1) return k;
    }
    return s.size();
  };
  i = find_start(0);
  while (i < s.size()) {
    const std::size_t begin = i + 3;
    std::size_t next = find_start(begin);
    std::size_t end = next;
    while (end > begin && s[end - 1] == 0) --end;
    if (end > begin) nals.push_back(s.subspan(begin, end - begin));
    i = next;
  }
  return nals;
}

// Groups NAL units into access units: parameter sets go to the
// configuration; a slice whose first_mb_in_slice is 0 starts a new picture;
// other NAL units travel with the next picture.
inline SplitClip split_access_units(std::span<const std::uint8_t> stream) {
  SplitClip clip;
  std::vector<std::uint8_t> prefix;
  AccessUnit current;
  bool has_slice = false;
  auto emit = [](std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
    const std::uint8_t sc[4] = {0, 0, 0, 1};
    out.insert(out.end(), sc, sc + 4);
    out.insert(out.end(), nal.begin(), nal.end());
  };
  bool config_done = false;
  for (auto nal : split_nal_units(stream)) {
    const int type = nal[0] & 0x1F;
    if (type == 7 || type == 8) {
      if (!config_done) emit(clip.config, nal);
      continue;
    }
    if (type == 1 || type == 5) {
      const bool first_slice = nal.size() > 1 && (nal[1] & 0x80) != 0;
      if (first_slice && has_slice) {
        clip.units.push_back(std::move(current));
        current = {};
        has_slice = false;
      }
      if (!has_slice) {
        config_done = config_done || !clip.config.empty();
        current.bytes.insert(current.bytes.end(), prefix.begin(), prefix.end());
        prefix.clear();
      }
      emit(current.bytes, nal);
      current.key_frame = current.key_frame || type == 5;
      has_slice = true;
      continue;
    }
    emit(prefix, nal);
  }
  if (has_slice) clip.units.push_back(std::move(current));
  return clip;
}

// Appends a filler-data NAL unit, which decoders skip, to make a large record.
inline void add_filler(std::vector<std::uint8_t>& unit, std::size_t bytes) {
  const std::uint8_t head[5] = {0, 0, 0, 1, 0x0C};
  unit.insert(unit.end(), head, head + 5);
  unit.insert(unit.end(), bytes, 0xFF);
  unit.push_back(0x80);
}

}  // namespace velkrin::vcam_testing
