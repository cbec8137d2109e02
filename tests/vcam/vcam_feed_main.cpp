// vcam_feed: plays an H.264 file into the virtual camera through the main
// program's CameraWriter, as a phone's camera stream would. A developer
// tool, and the writer process of the two-process camera test.
//
//   vcam_feed --clip FILE [--section NAME] [--pad BYTES] [--interval-us N]
//             [--rotation DEG] [--mirror 0|1] [--until-file PATH] [--timeout-ms N]
//
// First it loops over the clip, each access unit padded with BYTES of filler
// data (so the ring laps quickly), answering key-frame requests by jumping
// to the next key frame, until PATH exists (or once through the clip when no
// PATH is given). Then it plays the clip once more unpadded and in order,
// pauses and ends the stream. Exit status 0, or 2 on timeout, 1 on bad use.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "camera-writer/camera_writer.h"
#include "tests/vcam/h264_clip.h"

namespace {

using namespace velkrin;

struct Args {
  std::string clip;
  std::string section = camera_shared::kSectionName;
  std::size_t pad = 0;
  long interval_us = 33333;
  std::uint16_t rotation = 0;
  std::uint8_t mirror = 0;
  std::string until_file;
  long timeout_ms = 60000;
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    try {
      if (k == "--clip") a.clip = v;
      else if (k == "--section") a.section = v;
      else if (k == "--pad") a.pad = std::stoul(v);
      else if (k == "--interval-us") a.interval_us = std::stol(v);
      else if (k == "--rotation") a.rotation = static_cast<std::uint16_t>(std::stoul(v));
      else if (k == "--mirror") a.mirror = static_cast<std::uint8_t>(std::stoul(v));
      else if (k == "--until-file") a.until_file = v;
      else if (k == "--timeout-ms") a.timeout_ms = std::stol(v);
      else return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return argc % 2 == 1 && !a.clip.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse(argc, argv, args)) {
    std::fprintf(stderr, "usage: vcam_feed --clip FILE [--section NAME] [--pad BYTES] ...\n");
    return 1;
  }
  auto bytes = vcam_testing::read_all(args.clip);
  if (!bytes) {
    std::fprintf(stderr, "vcam_feed: cannot read %s\n", args.clip.c_str());
    return 1;
  }
  const auto clip = vcam_testing::split_access_units(*bytes);
  if (clip.units.empty()) return 1;
  const std::size_t n = clip.units.size();

  camera_writer::CameraWriter writer(camera_writer::CameraWriter::Options{args.section});
  writer.publish_config(clip.config, 0, 0, args.rotation, args.mirror);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(args.timeout_ms);
  const auto interval = std::chrono::microseconds(args.interval_us);
  std::uint64_t pts = 0;
  auto play = [&](const std::vector<std::uint8_t>& au, bool key) {
    writer.write_frame(au, key, pts);
    pts += 33333;
    std::this_thread::sleep_for(interval);
    return writer.take_keyframe_request();
  };

  std::size_t i = 0;
  std::size_t played = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return 2;
    if (args.until_file.empty() ? played >= n : std::filesystem::exists(args.until_file)) break;
    auto au = clip.units[i].bytes;
    if (args.pad != 0) vcam_testing::add_filler(au, args.pad);
    ++played;
    if (play(au, clip.units[i].key_frame)) {
      // The phone answers a key-frame request with its next picture.
      do i = (i + 1) % n;
      while (!clip.units[i].key_frame);
    } else {
      i = (i + 1) % n;
    }
  }

  for (const auto& unit : clip.units) play(unit.bytes, unit.key_frame);
  writer.set_paused(1);
  writer.finish_camera_stream();
  return 0;
}
