/*
 * Ties an event queue, one stream and one frame reader into a source that is initialised, started,
 * stopped and shut down. init_media_source has to succeed before start, since a null queue_ is
 * read as shut down. Start announces the stream, starts it and then starts the reader; stop halts
 * the reader first. Start, stop and get_event copy the pointers they need under the mutex and work
 * on the copies after releasing it.
 */
#include "camera-module/source/media_source.h"

namespace velkrin::camera_module {

namespace media = platform::media;
namespace hr = platform::media::hr;

MediaSource::MediaSource(Options options)
    : options_(std::move(options)), reader_(std::make_shared<FrameReader>(options_.reader)) {}

// Covers a source dropped without shutdown(): the reader is stopped here, but nothing is queued
// and the queue is not shut down.
MediaSource::~MediaSource() { reader_->stop_frame_reader(); }

media::Hresult MediaSource::init_media_source() {
  auto queue = std::make_shared<media::EventQueue>();
  auto attributes = std::make_shared<media::Attributes>(4);
  auto stream = std::make_shared<MediaStream>(options_.stream);
  // weak_from_this() yields an owner only once a shared_ptr holds this object, so this step can't
  // move into the constructor.
  if (Hresult r = stream->init_media_stream(reader_, weak_from_this()); media::failed(r)) return r;
  std::shared_ptr<media::StreamDescriptor> sd;
  if (Hresult r = stream->get_stream_descriptor(&sd); media::failed(r)) return r;
  auto pd = std::make_shared<media::PresentationDescriptor>(std::vector{sd});
  pd->select_stream(0);
  // The members are set after the last step that can fail, so a failed init leaves queue_ null and
  // a later start() answers mf_e_shutdown.
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
  attributes_ = std::move(attributes);
  stream_ = std::move(stream);
  descriptor_ = std::move(pd);
  return hr::ok;
}

media::Hresult MediaSource::query_interface(Interface iid) const {
  switch (iid) {
    case Interface::unknown:
    case Interface::media_source:
    case Interface::media_source_ex:
    case Interface::media_event_generator:
    case Interface::get_service:
    case Interface::ks_control:
    case Interface::sample_allocator_control:
      return hr::ok;
    default:
      return hr::e_nointerface;
  }
}

media::Hresult MediaSource::get_event(bool no_wait, media::MediaEvent* event) {
  std::shared_ptr<media::EventQueue> queue;
  {
    std::lock_guard lock(mutex_);
    // The wait runs on a copied pointer with the mutex free; held through a blocking get_event, it
    // would keep shutdown() from reaching the queue.
    queue = queue_;
  }
  if (!queue) return hr::mf_e_shutdown;
  return queue->get_event(no_wait, event);
}

media::Hresult MediaSource::queue_event(media::EventType type, Hresult status, media::EventValue value) {
  std::lock_guard lock(mutex_);
  if (!queue_) return hr::mf_e_shutdown;
  return queue_->queue_event(type, status, std::move(value));
}

media::Hresult MediaSource::get_characteristics(std::uint32_t* characteristics) const {
  if (!characteristics) return hr::e_pointer;
  *characteristics = kSourceIsLive;
  return hr::ok;
}

media::Hresult MediaSource::create_presentation_descriptor(std::shared_ptr<media::PresentationDescriptor>* descriptor) {
  if (!descriptor) return hr::e_pointer;
  std::lock_guard lock(mutex_);
  // The caller gets a clone, so selecting streams on it leaves descriptor_ as it was.
  if (!queue_ || !descriptor_) return hr::mf_e_shutdown;
  *descriptor = descriptor_->clone();
  return hr::ok;
}

// The media type comes from stream 0 of the caller's descriptor, not from descriptor_: a client
// picks 640x360 on its clone and passes that clone back here. Starting again without a stop takes
// the same path.
media::Hresult MediaSource::start(const media::PresentationDescriptor* descriptor, const media::Guid* time_format,
                                  const media::EventValue* start_position) {
  if (!descriptor || !start_position) return hr::e_invalidarg;
  if (time_format && *time_format != media::kGuidNull) return hr::mf_e_unsupported_time_format;
  std::shared_ptr<media::EventQueue> queue;
  std::shared_ptr<MediaStream> stream;
  bool announced = false;
  {
    std::lock_guard lock(mutex_);
    if (!queue_) return hr::mf_e_shutdown;
    queue = queue_;
    stream = stream_;
    announced = announced_;
  }
  bool selected = false;
  std::shared_ptr<media::StreamDescriptor> sd;
  if (Hresult r = descriptor->get_stream_by_index(0, &selected, &sd); media::failed(r)) return r;
  std::shared_ptr<media::MediaType> type;
  if (Hresult r = sd->handler()->get_current_type(&type); media::failed(r)) return r;
  const auto kind = announced ? media::EventType::updated_stream : media::EventType::new_stream;
  // Queued before the stream starts, so a listener learns of the stream ahead of source_started.
  if (Hresult r = queue->queue_event(kind, hr::ok, std::shared_ptr<media::Unknown>(stream)); media::failed(r)) return r;
  if (Hresult r = stream->start_media_stream(*type); media::failed(r)) return r;
  {
    std::lock_guard lock(mutex_);
    // Set once the stream has started, so a start the stream refused is followed by new_stream on
    // the next try, not updated_stream.
    announced_ = true;
  }
  reader_->start_frame_reader();
  return queue->queue_event(media::EventType::source_started, hr::ok, options_.stream.clock());
}

media::Hresult MediaSource::stop() {
  std::shared_ptr<media::EventQueue> queue;
  std::shared_ptr<MediaStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (!queue_) return hr::mf_e_shutdown;
    queue = queue_;
    stream = stream_;
  }
  // Stopping the reader waits for its thread, so it runs with the mutex free. source_stopped is
  // queued after both reader and stream have been stopped.
  reader_->stop_frame_reader();
  stream->stop_media_stream();
  return queue->queue_event(media::EventType::source_stopped, hr::ok, options_.stream.clock());
}

media::Hresult MediaSource::shutdown() {
  // Runs before the mutex is taken because it waits for the reader thread. A second shutdown()
  // comes through here too, then finds queue_ null and answers mf_e_shutdown.
  reader_->stop_frame_reader();
  std::lock_guard lock(mutex_);
  if (!queue_) return hr::mf_e_shutdown;
  queue_->shutdown();
  // The null queue_ is what marks the source as shut down for the other calls.
  queue_.reset();
  if (stream_) stream_->shutdown_media_stream();
  stream_.reset();
  descriptor_.reset();
  attributes_.reset();
  return hr::ok;
}

media::Hresult MediaSource::get_source_attributes(std::shared_ptr<media::Attributes>* attributes) {
  if (!attributes) return hr::e_pointer;
  std::lock_guard lock(mutex_);
  if (!queue_ || !attributes_) return hr::mf_e_shutdown;
  *attributes = attributes_;
  return hr::ok;
}

media::Hresult MediaSource::get_stream_attributes(std::uint32_t stream_id,
                                                  std::shared_ptr<media::Attributes>* attributes) {
  if (!attributes) return hr::e_pointer;
  if (stream_id != 0) return hr::mf_e_invalidstreamnumber;
  std::shared_ptr<MediaStream> stream;
  {
    std::lock_guard lock(mutex_);
    stream = stream_;
  }
  if (!stream) return hr::mf_e_shutdown;
  std::shared_ptr<media::StreamDescriptor> sd;
  // A stream descriptor is itself an attribute store, so it is handed over as the attributes.
  if (Hresult r = stream->get_stream_descriptor(&sd); media::failed(r)) return r;
  *attributes = sd;
  return hr::ok;
}

media::Hresult MediaSource::set_default_allocator(std::uint32_t output_stream_id,
                                                  const std::shared_ptr<media::Unknown>& allocator) {
  if (output_stream_id != 0) return hr::mf_e_invalidstreamnumber;
  std::lock_guard lock(mutex_);
  // stream_ is null both before init and after shutdown, so it serves here in place of queue_.
  if (!stream_) return hr::mf_e_shutdown;
  stream_->set_stream_allocator(allocator);
  return hr::ok;
}

media::Hresult MediaSource::get_allocator_usage(std::uint32_t output_stream_id, std::uint32_t* input_stream_id,
                                                std::uint32_t* usage) const {
  if (!input_stream_id || !usage) return hr::e_pointer;
  if (output_stream_id != 0) return hr::mf_e_invalidstreamnumber;
  *input_stream_id = 0;
  *usage = kUsesProvidedAllocator;
  return hr::ok;
}

std::shared_ptr<MediaStream> MediaSource::stream_for_tests() const {
  std::lock_guard lock(mutex_);
  return stream_;
}

}  // namespace velkrin::camera_module
