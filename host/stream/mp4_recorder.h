#pragma once
// Recording an H.264 stream into an MP4 file as it arrives: the file-type box
// and a media-data header at once, each access unit in length-prefixed form
// as it comes, and the movie box with the sample tables at the end.
//
//   0   ftyp (32 bytes)
//   32  mdat header (16 bytes: size 1, "mdat", 64-bit size filled in last)
//   48  samples
//   ... moov (mvhd, trak: tkhd, mdia: mdhd, hdlr, minf: vmhd, dinf, stbl)
//
// Times use a 90 kHz timescale. The movie, track and media headers switch to
// their 64-bit form only when the total duration does not fit 32 bits.
// One thread at a time (the stream's recording lock).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "platform/file.h"

namespace velkrin::host {

inline constexpr std::uint32_t kMp4Timescale = 90'000;
inline constexpr std::uint64_t kMp4MediaDataStart = 32;
inline constexpr std::uint64_t kMp4FirstSampleOffset = 48;

struct Mp4Summary {
  std::uint64_t frames = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t file_size = 0;
};

class Mp4Recorder {
 public:
  // Creates the file (never over an existing one: "name (2).mp4" and on are
  // tried) and writes the 48 header bytes. The error is the file's text.
  static std::expected<Mp4Recorder, std::string> create(platform::FileSystem& fs, const std::filesystem::path& path);

  // The stream's parameter sets (Annex B) and rotation in degrees. Errors:
  // the split's text, "no SPS", "no PPS", the SPS parser's text, and
  // "parameter sets changed" once samples are written with others.
  std::expected<void, std::string> set_parameter_sets(ByteView config, std::uint16_t rotation);
  // Writes one access unit (Annex B) without its parameter sets and
  // delimiters. Skipped (success) before parameter sets, before the first
  // key frame and when pts does not increase. Errors: the split's text, the
  // write's text.
  std::expected<void, std::string> append_sample(ByteView access_unit, bool key, std::uint64_t pts_us);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t frames() const { return sizes_.size(); }

  // The bytes of the movie box for the samples so far.
  Bytes moov() const;

 private:
  friend std::expected<Mp4Summary, std::string> write_mp4_moov(Mp4Recorder&& recorder);
  Mp4Recorder() = default;

  platform::File file_;
  std::filesystem::path path_;
  Bytes sps_, pps_;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint16_t rotation_ = 0;
  bool started_ = false;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint32_t> sizes_;
  std::vector<std::uint64_t> times_;
  std::vector<std::uint32_t> sync_;
  std::uint64_t next_offset_ = kMp4FirstSampleOffset;
  Bytes scratch_;  // reused for each sample
};

// Writes the movie box, fills in the media-data size and closes the file.
// The error is the failing step's text: the file is then incomplete.
std::expected<Mp4Summary, std::string> write_mp4_moov(Mp4Recorder&& recorder);

// Each sample's duration in 90 kHz units: differences of times since the
// first sample, rounded down; the last repeats the one before; a single
// sample lasts 3000.
std::vector<std::uint32_t> mp4_durations(const std::vector<std::uint64_t>& times_us);

// A box: 32-bit size, the four type characters, the payload.
Bytes write_box(std::string_view type, ByteView payload);
// A box with version 0 (or the given one) and 24-bit flags before the payload.
Bytes write_full_box(std::string_view type, std::uint32_t flags, ByteView payload, std::uint8_t version = 0);

// "name.mp4", else "name (2).mp4", "name (3).mp4" ... for the n-th try.
std::filesystem::path numbered_path(const std::filesystem::path& path, int n);

}  // namespace velkrin::host
