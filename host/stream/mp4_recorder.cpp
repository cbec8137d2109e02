/*
 * Records H.264 video into an MP4 file that holds the pictures first and their index last. create
 * opens the file and writes its head, set_parameter_sets must succeed before append_sample keeps
 * anything, and a kept sample goes straight to the file while only its offset, size and time stay
 * in memory. write_mp4_moov then builds the index from those lists, writes it behind the pictures
 * and fills in the size left at zero in the head. The lists grow together, one entry per sample,
 * except sync_, which names only key frames.
 */
#include "host/stream/mp4_recorder.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/stream/annexb.h"
#include "core/stream/h264_sps.h"
#include "platform/path_text.h"

namespace velkrin::host {

namespace {

constexpr std::uint32_t kMp4U32Max = std::numeric_limits<std::uint32_t>::max();
constexpr int kMaxNumberedTries = 10'000;

void put8(Bytes& b, std::uint8_t v) { b.push_back(v); }
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_zeros(Bytes& b, std::size_t n) { b.insert(b.end(), n, 0); }
void put_bytes(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }
void put_text(Bytes& b, std::string_view t) { b.insert(b.end(), t.begin(), t.end()); }

std::string file_error(std::error_code ec) { return ec.message(); }

// Microseconds since the first sample in 90 kHz units, rounded down, without
// overflowing for any 64-bit span.
std::uint64_t ticks_of(std::uint64_t us) {
  // 1,500,000 us gives 90,000 for the whole second plus 45,000 for the half, 135,000 in all.
  return (us / 1'000'000) * kMp4Timescale + ((us % 1'000'000) * kMp4Timescale) / 1'000'000;
}

using Matrix = std::array<std::int32_t, 9>;

// Entries are 16.16 fixed point, those of the last column 2.30. Turning moves the picture to
// negative coordinates and the w and h terms shift it back: at 90 degrees the corner (0,0) of a
// 1920x1080 picture lands on (1080,0). A rotation not listed leaves the picture unturned.
Matrix rotation_matrix(std::uint16_t rotation, std::uint32_t width, std::uint32_t height) {
  const auto w = static_cast<std::int32_t>(width << 16);
  const auto h = static_cast<std::int32_t>(height << 16);
  switch (rotation) {
    case 90:
      return {0, 0x00010000, 0, -0x00010000, 0, 0, h, 0, 0x40000000};
    case 180:
      return {-0x00010000, 0, 0, 0, -0x00010000, 0, w, h, 0x40000000};
    case 270:
      return {0, -0x00010000, 0, 0x00010000, 0, 0, 0, w, 0x40000000};
    default:
      return {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  }
}

void put_matrix(Bytes& b, const Matrix& m) {
  for (auto v : m) put32(b, static_cast<std::uint32_t>(v));
}

// Creation and modification 0, then the duration, in the header's form.
void put_times(Bytes& b, bool wide, std::uint64_t duration_or_none, bool with_timescale, std::uint32_t track_id) {
  // wide must match the version the caller writes in front: version 1 has 64-bit times and
  // duration, version 0 has 32-bit ones.
  if (wide) {
    put64(b, 0);
    put64(b, 0);
  } else {
    put32(b, 0);
    put32(b, 0);
  }
  if (with_timescale) {
    put32(b, kMp4Timescale);
  } else {
    put32(b, track_id);
    put32(b, 0);  // reserved
  }
  if (wide) put64(b, duration_or_none);
  else put32(b, static_cast<std::uint32_t>(duration_or_none));
}

}  // namespace

// The size counts the 8 header bytes, so a 10-byte payload gives 18. It is a 32-bit field, which
// limits the payload to just under 4 GiB, and type must have four characters to keep the header 8
// bytes long.
Bytes write_box(std::string_view type, ByteView payload) {
  Bytes b;
  b.reserve(payload.size() + 8);
  put32(b, static_cast<std::uint32_t>(payload.size() + 8));
  put_text(b, type.substr(0, 4));
  put_bytes(b, payload);
  return b;
}

Bytes write_full_box(std::string_view type, std::uint32_t flags, ByteView payload, std::uint8_t version) {
  Bytes body;
  body.reserve(payload.size() + 4);
  put8(body, version);
  put8(body, static_cast<std::uint8_t>(flags >> 16));
  put16(body, static_cast<std::uint16_t>(flags));
  put_bytes(body, payload);
  return write_box(type, body);
}

std::filesystem::path numbered_path(const std::filesystem::path& path, int n) {
  if (n <= 1) return path;
  auto name = path.stem();
  name += platform::path_from_utf8(" (" + std::to_string(n) + ")");
  name += path.extension();
  return path.parent_path() / name;
}

// Each duration is the difference of two rounded positions, not a rounded difference, so rounding
// errors do not add up: 0, 33333, 66666 and 100000 us give 2999, 3000 and 3001, exactly 9000. The
// last sample has no successor and repeats the duration before it; a lone one gets 3000, a
// thirtieth of a second. Times must rise, or the unsigned subtraction wraps.
std::vector<std::uint32_t> mp4_durations(const std::vector<std::uint64_t>& t) {
  std::vector<std::uint32_t> d;
  if (t.empty()) return d;
  if (t.size() == 1) return {3000};
  d.reserve(t.size());
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    const std::uint64_t delta = ticks_of(t[i + 1] - t[0]) - ticks_of(t[i] - t[0]);
    d.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(delta, kMp4U32Max)));
  }
  d.push_back(d.back());
  return d;
}

std::expected<Mp4Recorder, std::string> Mp4Recorder::create(platform::FileSystem& fs,
                                                             const std::filesystem::path& path) {
  Mp4Recorder r;
  platform::OpenOptions options{.access = platform::Access::write,
                                .creation = platform::Creation::create_new,
                                .follow_links = false};
  for (int n = 1;; ++n) {
    const auto candidate = numbered_path(path, n);
    auto file = fs.open(candidate, options);
    if (file) {
      r.file_ = std::move(*file);
      r.path_ = candidate;
      break;
    }
    if (file.error() != std::errc::file_exists || n >= kMaxNumberedTries) return std::unexpected(file_error(file.error()));
  }
  // The ftyp box takes 32 bytes and the mdat header 16, so samples start at byte 48. A 32-bit size
  // of 1 says that the real size follows in 64 bits, zero until the recording is finished.
  Bytes head;
  put32(head, 32);
  put_text(head, "ftyp");
  put_text(head, "isom");
  put32(head, 512);
  put_text(head, "isomiso2avc1mp41");
  put32(head, 1);
  put_text(head, "mdat");
  put64(head, 0);
  if (auto w = r.file_.write_all(head); !w) {
    (void)r.file_.close();
    return std::unexpected(file_error(w.error()));
  }
  return r;
}

std::expected<void, std::string> Mp4Recorder::set_parameter_sets(ByteView config, std::uint16_t rotation) {
  auto units = stream::split_annexb(config, false);
  if (!units) return std::unexpected(units.error().display());
  const stream::NalUnit* sps = nullptr;
  const stream::NalUnit* pps = nullptr;
  for (const auto& u : *units) {
    if (u.type == stream::kH264NalSps && !sps) sps = &u;
    if (u.type == stream::kH264NalPps && !pps) pps = &u;
  }
  if (!sps) return std::unexpected(std::string("no SPS"));
  if (!pps) return std::unexpected(std::string("no PPS"));
  auto info = stream::parse_h264_sps(sps->bytes);
  if (!info) return std::unexpected(info.error().display());
  const auto same = [](const Bytes& a, ByteView b) { return std::ranges::equal(a, b); };
  // One avcC box describes all samples, so the sets cannot change once a picture is written. The
  // same sets again are accepted and may bring a new rotation, which then applies to the whole
  // track.
  if (started_ && (!same(sps_, sps->bytes) || !same(pps_, pps->bytes)))
    return std::unexpected(std::string("parameter sets changed"));
  sps_.assign(sps->bytes.begin(), sps->bytes.end());
  pps_.assign(pps->bytes.begin(), pps->bytes.end());
  width_ = info->width;
  height_ = info->height;
  rotation_ = rotation;
  return {};
}

std::expected<void, std::string> Mp4Recorder::append_sample(ByteView access_unit, bool key, std::uint64_t pts_us) {
  // Skipped without an error: samples before the parameter sets, before the first key frame, or
  // not later than the last one kept. After 1000 and 2000, another 2000 is ignored, which keeps
  // the times rising for mp4_durations.
  if (sps_.empty() || (!started_ && !key) || (!times_.empty() && pts_us <= times_.back())) return {};
  auto units = stream::split_annexb(access_unit, false);
  if (!units) return std::unexpected(units.error().display());
  // MP4 wants a length before each unit instead of a start code, here 4 bytes; the parameter sets
  // are left out because avcC carries them.
  scratch_.clear();
  for (const auto& u : *units) {
    if (u.type == stream::kH264NalSps || u.type == stream::kH264NalPps || u.type == 9) continue;
    put32(scratch_, static_cast<std::uint32_t>(u.bytes.size()));
    put_bytes(scratch_, u.bytes);
  }
  // A unit of nothing but parameter sets is no picture.
  if (scratch_.empty()) return {};
  if (auto w = file_.write_all(scratch_); !w) return std::unexpected(file_error(w.error()));
  started_ = true;
  offsets_.push_back(next_offset_);
  sizes_.push_back(static_cast<std::uint32_t>(scratch_.size()));
  times_.push_back(pts_us);
  // Sample numbers start at 1, so the size after the push is this sample's number.
  if (key) sync_.push_back(static_cast<std::uint32_t>(sizes_.size()));
  next_offset_ += scratch_.size();
  return {};
}

Bytes Mp4Recorder::moov() const {
  const auto durations = mp4_durations(times_);
  std::uint64_t total = 0;
  for (auto d : durations) total += d;
  // At 90,000 ticks a second 32 bits last about 13 hours; beyond that the three headers with a
  // duration switch to version 1.
  const bool wide = total > kMp4U32Max;
  const std::uint8_t version = wide ? 1 : 0;

  Bytes mvhd;
  put_times(mvhd, wide, total, true, 0);
  put32(mvhd, 0x00010000);
  put16(mvhd, 0x0100);
  put_zeros(mvhd, 10);
  put_matrix(mvhd, rotation_matrix(0, 0, 0));
  put_zeros(mvhd, 24);
  put32(mvhd, 2);

  const bool swap = rotation_ == 90 || rotation_ == 270;
  Bytes tkhd;
  put_times(tkhd, wide, total, false, 1);
  put_zeros(tkhd, 8);
  put16(tkhd, 0);  // layer
  put16(tkhd, 0);  // alternate group
  put16(tkhd, 0);  // volume
  put16(tkhd, 0);
  put_matrix(tkhd, rotation_matrix(rotation_, width_, height_));
  put32(tkhd, (swap ? height_ : width_) << 16);
  put32(tkhd, (swap ? width_ : height_) << 16);

  Bytes mdhd;
  put_times(mdhd, wide, total, true, 0);
  put16(mdhd, 0x55C4);
  put16(mdhd, 0);

  Bytes hdlr;
  put32(hdlr, 0);
  put_text(hdlr, "vide");
  put_zeros(hdlr, 12);
  put_text(hdlr, "Velkrin video");
  put8(hdlr, 0);

  Bytes avcc;
  // Profile, compatibility and level are bytes 1 to 3 of the SPS, behind its unit header. 0xFF
  // announces 4-byte unit lengths, as append_sample writes them, and 0xE1 a single SPS.
  put8(avcc, 1);
  put8(avcc, sps_.size() >= 2 ? sps_[1] : 66);
  put8(avcc, sps_.size() >= 3 ? sps_[2] : 0);
  put8(avcc, sps_.size() >= 4 ? sps_[3] : 30);
  put8(avcc, 0xFF);
  put8(avcc, 0xE1);
  put16(avcc, static_cast<std::uint16_t>(sps_.size()));
  put_bytes(avcc, sps_);
  put8(avcc, 1);
  put16(avcc, static_cast<std::uint16_t>(pps_.size()));
  put_bytes(avcc, pps_);

  Bytes avc1;
  put_zeros(avc1, 6);
  put16(avc1, 1);
  put_zeros(avc1, 16);
  put16(avc1, static_cast<std::uint16_t>(std::min<std::uint32_t>(width_, 0xFFFF)));
  put16(avc1, static_cast<std::uint16_t>(std::min<std::uint32_t>(height_, 0xFFFF)));
  put32(avc1, 0x00480000);
  put32(avc1, 0x00480000);
  put32(avc1, 0);
  put16(avc1, 1);
  put8(avc1, 8);
  put_text(avc1, "Velkrin ");
  put_zeros(avc1, 23);
  put16(avc1, 0x0018);
  put16(avc1, 0xFFFF);
  put_bytes(avc1, write_box("avcC", avcc));

  Bytes stsd;
  put32(stsd, 1);
  put_bytes(stsd, write_box("avc1", avc1));

  Bytes stts;
  // Equal neighbours are joined: 3000, 3000, 3001 become two runs, 2 x 3000 and 1 x 3001.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (auto d : durations) {
    if (!runs.empty() && runs.back().second == d) ++runs.back().first;
    else runs.emplace_back(1, d);
  }
  put32(stts, static_cast<std::uint32_t>(runs.size()));
  for (auto [count, delta] : runs) {
    put32(stts, count);
    put32(stts, delta);
  }

  Bytes stss;
  put32(stss, static_cast<std::uint32_t>(sync_.size()));
  for (auto n : sync_) put32(stss, n);

  Bytes stsz;
  put32(stsz, 0);
  put32(stsz, static_cast<std::uint32_t>(sizes_.size()));
  for (auto s : sizes_) put32(stsz, s);

  // From chunk 1 on each chunk holds one sample, so co64 lists one offset per sample.
  Bytes stsc;
  put32(stsc, 1);
  put32(stsc, 1);
  put32(stsc, 1);
  put32(stsc, 1);

  // 64-bit offsets keep samples beyond 4 GiB reachable.
  Bytes co64;
  put32(co64, static_cast<std::uint32_t>(offsets_.size()));
  for (auto o : offsets_) put64(co64, o);

  Bytes stbl;
  put_bytes(stbl, write_full_box("stsd", 0, stsd));
  put_bytes(stbl, write_full_box("stts", 0, stts));
  put_bytes(stbl, write_full_box("stss", 0, stss));
  put_bytes(stbl, write_full_box("stsz", 0, stsz));
  put_bytes(stbl, write_full_box("stsc", 0, stsc));
  put_bytes(stbl, write_full_box("co64", 0, co64));

  Bytes dref;
  put32(dref, 1);
  put_bytes(dref, write_full_box("url ", 1, {}));

  Bytes minf;
  put_bytes(minf, write_full_box("vmhd", 1, Bytes(8, 0)));
  put_bytes(minf, write_box("dinf", write_full_box("dref", 0, dref)));
  put_bytes(minf, write_box("stbl", stbl));

  Bytes mdia;
  put_bytes(mdia, write_full_box("mdhd", 0, mdhd, version));
  put_bytes(mdia, write_full_box("hdlr", 0, hdlr));
  put_bytes(mdia, write_box("minf", minf));

  Bytes trak;
  put_bytes(trak, write_full_box("tkhd", 3, tkhd, version));
  put_bytes(trak, write_box("mdia", mdia));

  Bytes moov;
  put_bytes(moov, write_full_box("mvhd", 0, mvhd, version));
  put_bytes(moov, write_box("trak", trak));
  return write_box("moov", moov);
}

std::expected<Mp4Summary, std::string> write_mp4_moov(Mp4Recorder&& recorder) {
  Mp4Recorder r = std::move(recorder);
  const Bytes moov = r.moov();
  std::uint64_t total = 0;
  for (auto d : mp4_durations(r.times_)) total += d;
  const auto fail = [&r](std::error_code ec) {
    (void)r.file_.close();
    return std::unexpected(file_error(ec));
  };
  // A failed append may have left part of a sample behind next_offset_; seeking back there lets
  // the index overwrite it.
  if (auto s = r.file_.seek(r.next_offset_); !s) return fail(s.error());
  if (auto w = r.file_.write_all(moov); !w) return fail(w.error());
  Bytes size;
  // Filled in last, after the index is written. The size counts the mdat header too, and its
  // 64-bit field lies 8 bytes into the box.
  put64(size, r.next_offset_ - kMp4MediaDataStart);
  if (auto s = r.file_.seek(kMp4MediaDataStart + 8); !s) return fail(s.error());
  if (auto w = r.file_.write_all(size); !w) return fail(w.error());
  if (auto c = r.file_.close(); !c) return std::unexpected(file_error(c.error()));
  return Mp4Summary{r.frames(), total * 1000 / kMp4Timescale, r.next_offset_ + moov.size()};
}

}  // namespace velkrin::host
