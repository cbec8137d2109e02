// camera_service: the test's stand-in for the system's camera service. It
// loads the camera module's class as the service would (class object,
// activator, media source), starts the stream at 1280 × 720 and asks for 30
// samples a second, writing each sample's NV12 picture, rows without their
// padding, to standard output (or a file), until a file appears.
//
//   camera_service [--out PATH] --until-file PATH [--timeout-ms N]
//
// Exit status 0; 1 on bad use; 2 when the module refuses a step or the
// timeout passes first; 3 when the output cannot be written.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "camera-module/source/activator.h"
#include "camera-module/source/media_source.h"
#include "camera-module/source/media_stream.h"

namespace {

using namespace velkrin;
namespace media = platform::media;

struct ServiceArgs {
  std::string out;
  std::string until_file;
  long timeout_ms = 120'000;
};

bool parse_service_args(int argc, char** argv, ServiceArgs& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    try {
      if (k == "--out")
        a.out = v;
      else if (k == "--until-file")
        a.until_file = v;
      else if (k == "--timeout-ms")
        a.timeout_ms = std::stol(v);
      else
        return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return argc % 2 == 1 && !a.until_file.empty();
}

int refused(const char* step, media::Hresult r) {
  std::fprintf(stderr, "camera_service: %s failed: 0x%08X\n", step, static_cast<unsigned>(r));
  return 2;
}

// The next event of the generator that is of `type`; others are skipped.
template <typename Generator>
media::Hresult next_event_of(Generator& g, media::EventType type, media::MediaEvent* event) {
  for (;;) {
    if (media::Hresult r = g.get_event(false, event); media::failed(r)) return r;
    if (event->type == type) return media::hr::ok;
  }
}

// Writes the picture of a sample: width bytes of each luma and chroma row.
bool write_sample(const media::Sample& sample, std::uint32_t width, std::uint32_t height, std::FILE* out) {
  std::shared_ptr<media::MediaBuffer> buffer;
  if (media::failed(sample.get_buffer_by_index(0, &buffer))) return false;
  const std::uint32_t rows = height + height / 2;
  if (media::Buffer2D* two_d = buffer->as_2d()) {
    std::uint8_t* scanline0 = nullptr;
    std::int32_t pitch = 0;
    std::uint32_t length = 0;
    if (media::failed(two_d->lock_2d_size(&scanline0, &pitch, &length))) return false;
    bool ok = pitch >= static_cast<std::int32_t>(width) && std::uint64_t(pitch) * rows <= length;
    for (std::uint32_t y = 0; ok && y < rows; ++y) {
      ok = std::fwrite(scanline0 + std::int64_t{pitch} * y, 1, width, out) == width;
    }
    two_d->unlock_2d();
    return ok;
  }
  std::uint8_t* data = nullptr;
  std::uint32_t max_length = 0, current = 0;
  if (media::failed(buffer->lock(&data, &max_length, &current))) return false;
  const std::size_t size = std::size_t{width} * rows;
  const bool ok = current >= size && std::fwrite(data, 1, size, out) == size;
  buffer->unlock();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  ServiceArgs args;
  if (!parse_service_args(argc, argv, args)) {
    std::fprintf(stderr, "usage: camera_service [--out PATH] --until-file PATH [--timeout-ms N]\n");
    return 1;
  }
  std::FILE* out = args.out.empty() ? stdout : std::fopen(args.out.c_str(), "wb");
  if (!out) return 3;

  std::shared_ptr<camera_module::Activator> activator;
  if (auto r = camera_module::factory::create_instance(false, camera_module::Interface::activate, &activator);
      media::failed(r)) {
    return refused("create_instance", r);
  }
  std::shared_ptr<camera_module::MediaSource> source;
  if (auto r = activator->activate_object(camera_module::Interface::media_source, &source); media::failed(r)) {
    return refused("activate_object", r);
  }
  std::shared_ptr<media::PresentationDescriptor> descriptor;
  if (auto r = source->create_presentation_descriptor(&descriptor); media::failed(r)) {
    return refused("create_presentation_descriptor", r);
  }
  // The first type is 1280 × 720; the service makes it current explicitly.
  bool selected = false;
  std::shared_ptr<media::StreamDescriptor> stream_descriptor;
  std::shared_ptr<media::MediaType> type;
  if (auto r = descriptor->get_stream_by_index(0, &selected, &stream_descriptor); media::failed(r)) {
    return refused("get_stream_by_index", r);
  }
  if (auto r = stream_descriptor->handler()->get_type_by_index(0, &type); media::failed(r)) {
    return refused("get_type_by_index", r);
  }
  std::uint64_t frame_size = 0;
  type->get_uint64(media::keys::mt_frame_size, &frame_size);
  const auto width = static_cast<std::uint32_t>(frame_size >> 32);
  const auto height = static_cast<std::uint32_t>(frame_size);
  if (width != 1280 || height != 720) return refused("the first type is not 1280 x 720", media::hr::e_fail);
  stream_descriptor->handler()->set_current_type(type);

  const media::EventValue start_position{std::monostate{}};
  if (auto r = source->start(descriptor.get(), nullptr, &start_position); media::failed(r)) {
    return refused("start", r);
  }
  media::MediaEvent event;
  if (auto r = next_event_of(*source, media::EventType::new_stream, &event); media::failed(r)) {
    return refused("new stream event", r);
  }
  const auto* stream_value = std::get_if<std::shared_ptr<media::Unknown>>(&event.value);
  auto stream = stream_value ? std::dynamic_pointer_cast<camera_module::MediaStream>(*stream_value) : nullptr;
  if (!stream) return refused("new stream event value", media::hr::e_nointerface);
  if (auto r = next_event_of(*stream, media::EventType::stream_started, &event); media::failed(r)) {
    return refused("stream started event", r);
  }

  // One request every 1/30 s on a fixed schedule: a late request is made at
  // once, so the rate holds over the run.
  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::microseconds(33'333);
  const auto begin = clock::now();
  const auto limit = begin + std::chrono::milliseconds(args.timeout_ms);
  auto next = begin;
  int status = 0;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(args.until_file, ec)) break;
    if (clock::now() > limit) {
      std::fprintf(stderr, "camera_service: timed out\n");
      status = 2;
      break;
    }
    std::this_thread::sleep_until(next);
    next += period;
    auto token = std::make_shared<media::Unknown>();
    if (auto r = stream->request_sample(token); media::failed(r)) {
      status = refused("request_sample", r);
      break;
    }
    if (auto r = next_event_of(*stream, media::EventType::media_sample, &event); media::failed(r)) {
      status = refused("media sample event", r);
      break;
    }
    const auto* sample_value = std::get_if<std::shared_ptr<media::Unknown>>(&event.value);
    auto sample = sample_value ? std::dynamic_pointer_cast<media::Sample>(*sample_value) : nullptr;
    std::shared_ptr<media::Unknown> kept;
    if (!sample || media::failed(sample->get_unknown(media::keys::sample_token, &kept)) || kept != token) {
      status = refused("sample token", media::hr::e_fail);
      break;
    }
    if (!write_sample(*sample, width, height, out)) {
      status = 3;
      break;
    }
  }
  std::fflush(out);
  if (out != stdout) std::fclose(out);
  source->stop();
  source->shutdown();
  activator->shutdown_object();
  return status;
}
