/*
 * Runs one video stream from its creation through starts and sample requests to shutdown.
 * Initialization makes the event queue and the descriptor, a start prepares the allocator and
 * records the picture size, and a sample request in the running state fills a buffer and posts it
 * as an event on that same queue. The queue also marks whether the stream is usable: before
 * initialization and after shutdown it is null, and the operations that need it return the
 * shutdown error. Composing and waiting for events work on shared pointers copied under the lock,
 * so other threads can go on using the stream meanwhile.
 */
#include "camera-module/source/media_stream.h"

#include "camera-module/compose/compose_nv12.h"
#include "camera-module/source/media_source.h"

namespace velkrin::camera_module {

namespace media = platform::media;
namespace hr = platform::media::hr;

std::shared_ptr<media::StreamDescriptor> make_camera_stream_descriptor() {
  std::vector<std::shared_ptr<media::MediaType>> types{media::make_nv12_type(1280, 720),
                                                       media::make_nv12_type(1920, 1080),
                                                       media::make_nv12_type(640, 360)};
  // Copied before the vector is moved into the descriptor; afterwards the list can no longer be
  // read here.
  auto first = types[0];
  auto d = std::make_shared<media::StreamDescriptor>(0, std::move(types));
  d->handler()->set_current_type(first);
  d->set_guid(media::keys::devicestream_stream_category, media::values::pin_video_capture);
  d->set_uint32(media::keys::devicestream_stream_id, 0);
  d->set_uint32(media::keys::devicestream_frameserver_shared, 1);
  d->set_uint32(media::keys::devicestream_framesource_types, media::values::frame_source_types_color);
  return d;
}

MediaStream::MediaStream(Options options) : options_(std::move(options)) {}

media::Hresult MediaStream::init_media_stream(std::shared_ptr<FrameReader> reader, std::weak_ptr<MediaSource> source) {
  std::lock_guard lock(mutex_);
  reader_ = std::move(reader);
  source_ = std::move(source);
  // A repeated call replaces the queue. The old one is shut down first, because get_event and
  // request_sample may still hold their own reference to it.
  if (queue_) queue_->shutdown();
  queue_ = std::make_shared<media::EventQueue>();
  descriptor_ = make_camera_stream_descriptor();
  return hr::ok;
}

media::Hresult MediaStream::start_media_stream(const media::MediaType& type) {
  std::lock_guard lock(mutex_);
  if (!queue_) return hr::mf_e_shutdown;
  // A type without a frame size keeps the size of the previous start.
  std::uint32_t width = width_, height = height_;
  std::uint64_t size = 0;
  if (media::succeeded(type.get_uint64(media::keys::mt_frame_size, &size))) {
    // The size packs the width into the upper 32 bits and the height into the lower:
    // 0x00000500000002D0 gives 1280 and 720. The cast for the height drops the upper half.
    width = static_cast<std::uint32_t>(size >> 32);
    height = static_cast<std::uint32_t>(size);
  }
  // An allocator handed over or left from an earlier start is used again; the factory runs only
  // when there is none.
  if (!allocator_) {
    allocator_ = options_.create_allocator ? options_.create_allocator() : nullptr;
    if (!allocator_) return hr::e_outofmemory;
  }
  // The allocator checks the type; a size no camera has is refused there.
  if (Hresult r = allocator_->initialize(2, 10, nullptr, type); media::failed(r)) {
    // Its samples no longer fit any size: nothing is served until a start succeeds.
    state_ = StreamState::stopped;
    return r;
  }
  // The new size holds only with samples made for it.
  width_ = width;
  height_ = height;
  state_ = StreamState::running;
  return queue_->queue_event(media::EventType::stream_started, hr::ok, options_.clock());
}

// The caller must hold mutex_, which can't be locked twice by one thread. The allocator is
// released from its type but kept, so the next start initializes it again.
media::Hresult MediaStream::stop_locked() {
  if (!queue_) return hr::mf_e_shutdown;
  state_ = StreamState::stopped;
  if (allocator_) allocator_->uninitialize();
  return queue_->queue_event(media::EventType::stream_stopped, hr::ok, std::monostate{});
}

media::Hresult MediaStream::stop_media_stream() {
  std::lock_guard lock(mutex_);
  return stop_locked();
}

void MediaStream::shutdown_media_stream() {
  std::lock_guard lock(mutex_);
  // Shut down before the reference is dropped, since a thread in get_event or request_sample may
  // still hold the queue.
  if (queue_) queue_->shutdown();
  queue_.reset();
  allocator_.reset();
  descriptor_.reset();
  source_.reset();
}

void MediaStream::set_stream_allocator(const std::shared_ptr<media::Unknown>& allocator) {
  std::lock_guard lock(mutex_);
  // The cast also gives null for an object of another kind, so that too drops the current
  // allocator, and the next start makes one through the factory.
  allocator_ = std::dynamic_pointer_cast<media::SampleAllocator>(allocator);
}

media::Hresult MediaStream::query_interface(Interface iid) const {
  switch (iid) {
    case Interface::unknown:
    case Interface::media_stream:
    case Interface::media_stream2:
    case Interface::media_event_generator:
    case Interface::ks_control:
      return hr::ok;
    default:
      return hr::e_nointerface;
  }
}

media::Hresult MediaStream::get_event(bool no_wait, media::MediaEvent* event) {
  // Waiting with the lock held would block queue_event on another thread, and with it the very
  // event being waited for.
  std::shared_ptr<media::EventQueue> queue;
  {
    std::lock_guard lock(mutex_);
    queue = queue_;
  }
  if (!queue) return hr::mf_e_shutdown;
  return queue->get_event(no_wait, event);
}

media::Hresult MediaStream::queue_event(media::EventType type, Hresult status, media::EventValue value) {
  std::lock_guard lock(mutex_);
  if (!queue_) return hr::mf_e_shutdown;
  return queue_->queue_event(type, status, std::move(value));
}

media::Hresult MediaStream::get_media_source(std::shared_ptr<MediaSource>* source) {
  if (!source) return hr::e_pointer;
  std::lock_guard lock(mutex_);
  // Only a weak reference is kept, so the stream doesn't keep its source alive. A destroyed source
  // and a reset reference both end in the shutdown error, with the output left untouched.
  auto s = source_.lock();
  if (!s) return hr::mf_e_shutdown;
  *source = std::move(s);
  return hr::ok;
}

media::Hresult MediaStream::get_stream_descriptor(std::shared_ptr<media::StreamDescriptor>* descriptor) {
  if (!descriptor) return hr::e_pointer;
  std::lock_guard lock(mutex_);
  if (!descriptor_ || !queue_) return hr::mf_e_shutdown;
  *descriptor = descriptor_;
  return hr::ok;
}

media::Hresult MediaStream::request_sample(std::shared_ptr<media::Unknown> token) {
  std::shared_ptr<media::SampleAllocator> allocator;
  std::shared_ptr<media::EventQueue> queue;
  std::shared_ptr<FrameReader> reader;
  std::uint32_t width = 0, height = 0;
  {
    // Copies everything the request needs in one go. Another start may still initialize the same
    // allocator for a new size before the sample is taken, so the copied size is checked against
    // the real buffer below.
    std::lock_guard lock(mutex_);
    if (!queue_) return hr::mf_e_shutdown;
    if (state_ != StreamState::running) return hr::mf_e_invalidrequest;
    allocator = allocator_;
    queue = queue_;
    reader = reader_;
    width = width_;
    height = height_;
  }
  // The running state alone doesn't prove there is an allocator: set_stream_state sets it without
  // one, and set_stream_allocator can drop one later.
  if (!allocator) return hr::mf_e_not_initialized;
  std::shared_ptr<media::Sample> sample;
  if (Hresult r = allocator->allocate_sample(&sample); media::failed(r)) return r;
  std::shared_ptr<media::MediaBuffer> buffer;
  if (Hresult r = sample->get_buffer_by_index(0, &buffer); media::failed(r)) return r;

  // Widened before multiplying, so the product is formed in 64 bits. NV12 adds half as much again
  // for chroma: 1920 × 1080 is 2,073,600 bytes of luma and 3,110,400 in all.
  const std::uint64_t luma_size = std::uint64_t{width} * height;
  const auto compose = [&](std::uint8_t* luma, std::int32_t pitch, std::uint8_t* chroma) {
    if (reader) {
      reader->compose(luma, pitch, chroma, pitch, width, height);
    } else {
      compose_nv12_frame(FrameStore{}, DisplaySettings{}, luma, pitch, chroma, pitch, width, height);
    }
  };

  media::Buffer2D* two_d = buffer->as_2d();
  std::uint8_t* scanline0 = nullptr;
  std::int32_t pitch = 0;
  std::uint32_t span = 0;
  // When the two-dimensional lock is missing or fails, the plain lock below is used. With a pitch
  // of 1536, a 1280 × 720 picture needs 1536 × 720 × 3 / 2 = 1,658,880 bytes of span; a negative
  // pitch already fails the comparison with the width.
  if (two_d && media::succeeded(two_d->lock_2d_size(&scanline0, &pitch, &span))) {
    // Rows of pitch bytes must hold the picture; never write past the buffer.
    if (pitch < static_cast<std::int32_t>(width) || std::uint64_t(pitch) * height * 3 / 2 > span) {
      two_d->unlock_2d();
      return hr::e_invalidarg;
    }
    // Chroma follows height rows of pitch bytes, padding included, so its offset uses the pitch
    // and not the width.
    compose(scanline0, pitch, scanline0 + static_cast<std::int64_t>(height) * pitch);
    two_d->unlock_2d();
  } else {
    std::uint8_t* data = nullptr;
    std::uint32_t max_length = 0;
    if (Hresult r = buffer->lock(&data, &max_length, nullptr); media::failed(r)) return r;
    // A buffer too small for the picture is not written past its end.
    if (max_length < luma_size * 3 / 2) {
      buffer->unlock();
      return hr::e_invalidarg;
    }
    // A plain lock reports no pitch: the rows are packed, the width serves as pitch and chroma
    // starts right after the luma bytes.
    compose(data, static_cast<std::int32_t>(width), data + luma_size);
    buffer->unlock();
    buffer->set_current_length(static_cast<std::uint32_t>(luma_size * 3 / 2));
  }
  sample->set_time(options_.clock());
  sample->set_duration(kSampleDuration);
  // Returned on the sample so that the requester can match it to its request.
  if (token) sample->set_unknown(media::keys::sample_token, std::move(token));
  return queue->queue_event(media::EventType::media_sample, hr::ok, std::shared_ptr<media::Unknown>(sample));
}

media::Hresult MediaStream::set_stream_state(StreamState state) {
  std::lock_guard lock(mutex_);
  // Stopping goes through stop_locked for the allocator and the event; calling stop_media_stream
  // here would lock the mutex twice. The other states are only recorded, with no event.
  if (state == StreamState::stopped) return stop_locked();
  state_ = state;
  return hr::ok;
}

media::Hresult MediaStream::get_stream_state(StreamState* state) {
  if (!state) return hr::e_pointer;
  std::lock_guard lock(mutex_);
  *state = state_;
  return hr::ok;
}

std::pair<std::uint32_t, std::uint32_t> MediaStream::output_size() const {
  std::lock_guard lock(mutex_);
  // Both values are read under one lock, so they belong to the same start.
  return {width_, height_};
}

}  // namespace velkrin::camera_module
