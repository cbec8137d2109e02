// The in-memory media runtime: plain C++, the same on every build.
#include "platform/media_runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace velkrin::platform::media {

// ---- Attributes -------------------------------------------------------------

Attributes::Attributes(std::size_t initial_size) { items_.reserve(initial_size); }

// Searches the items in order and copies the value while the lock is held. value may be null,
// which turns the call into a test for the key's presence.
Hresult Attributes::get_item(const Guid& key, AttributeValue* value) const {
  std::lock_guard lock(mutex_);
  for (const auto& [k, v] : items_) {
    if (k == key) {
      if (value) *value = v;
      return hr::ok;
    }
  }
  return hr::mf_e_attributenotfound;
}

// An existing key is overwritten in place, so a key appears at most once and keeps its index; the
// new value may be of another type. A new key goes to the end.
Hresult Attributes::set_item(const Guid& key, AttributeValue value) {
  std::lock_guard lock(mutex_);
  for (auto& [k, v] : items_) {
    if (k == key) {
      v = std::move(value);
      return hr::ok;
    }
  }
  items_.emplace_back(key, std::move(value));
  return hr::ok;
}

// An absent key is a success too. Items behind a deleted one move down, so an index obtained
// earlier may then name another item.
Hresult Attributes::delete_item(const Guid& key) {
  std::lock_guard lock(mutex_);
  std::erase_if(items_, [&](const auto& item) { return item.first == key; });
  return hr::ok;
}

Hresult Attributes::delete_all_items() {
  std::lock_guard lock(mutex_);
  items_.clear();
  return hr::ok;
}

namespace {
// Shared body of the typed getters. No conversion takes place: a value stored as 64 bits and asked
// for as 32 bits gives mf_e_invalidtype. On every failure the caller's variable stays untouched.
template <typename T>
Hresult get_typed(const Attributes& a, const Guid& key, T* out) {
  if (!out) return hr::e_pointer;
  AttributeValue v;
  if (Hresult r = a.get_item(key, &v); failed(r)) return r;
  const T* typed = std::get_if<T>(&v);
  if (!typed) return hr::mf_e_invalidtype;
  *out = *typed;
  return hr::ok;
}
}  // namespace

Hresult Attributes::get_uint32(const Guid& key, std::uint32_t* value) const { return get_typed(*this, key, value); }
Hresult Attributes::get_uint64(const Guid& key, std::uint64_t* value) const { return get_typed(*this, key, value); }
Hresult Attributes::get_guid(const Guid& key, Guid* value) const { return get_typed(*this, key, value); }
Hresult Attributes::get_unknown(const Guid& key, std::shared_ptr<Unknown>* value) const {
  return get_typed(*this, key, value);
}

std::uint32_t Attributes::count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(items_.size());
}

// The lock covers a single call, so a loop over count() may see items shift if another thread
// deletes one. key is required, value may be null.
Hresult Attributes::get_item_by_index(std::uint32_t index, Guid* key, AttributeValue* value) const {
  if (!key) return hr::e_pointer;
  std::lock_guard lock(mutex_);
  if (index >= items_.size()) return hr::e_invalidarg;
  *key = items_[index].first;
  if (value) *value = items_[index].second;
  return hr::ok;
}

Hresult Attributes::copy_all_items(Attributes& to) const {
  if (&to == this) return hr::ok;
  // Going through a local copy means the two mutexes are never held together, so two threads
  // copying in opposite directions cannot deadlock. The target's old items are replaced, not
  // merged.
  std::vector<std::pair<Guid, AttributeValue>> copy;
  {
    std::lock_guard lock(mutex_);
    copy = items_;
  }
  std::lock_guard lock(to.mutex_);
  to.items_ = std::move(copy);
  return hr::ok;
}

// Describes tightly packed NV12 at 30 frames a second with square pixels. For 1920 by 1080 the
// stride is 1920 and the sample size 1920 * 1080 * 3 / 2 = 3110400 bytes: a full luma plane plus
// half as much chroma.
std::shared_ptr<MediaType> make_nv12_type(std::uint32_t width, std::uint32_t height) {
  auto t = std::make_shared<MediaType>(10);
  t->set_guid(keys::mt_major_type, values::media_type_video);
  t->set_guid(keys::mt_subtype, values::video_format_nv12);
  t->set_uint64(keys::mt_frame_size, pack_2x32(width, height));
  t->set_uint64(keys::mt_frame_rate, pack_2x32(30, 1));
  t->set_uint64(keys::mt_pixel_aspect_ratio, pack_2x32(1, 1));
  t->set_uint32(keys::mt_interlace_mode, values::interlace_progressive);
  t->set_uint32(keys::mt_all_samples_independent, 1);
  t->set_uint32(keys::mt_default_stride, width);
  // The product is formed in 64 bits, so the multiplication by 3 does not wrap before the division
  // by 2.
  t->set_uint32(keys::mt_sample_size, static_cast<std::uint32_t>(std::uint64_t{width} * height * 3 / 2));
  return t;
}

// ---- Descriptors ------------------------------------------------------------

MediaTypeHandler::MediaTypeHandler(std::vector<std::shared_ptr<MediaType>> types) : types_(std::move(types)) {}

std::uint32_t MediaTypeHandler::type_count() const { return static_cast<std::uint32_t>(types_.size()); }

Hresult MediaTypeHandler::get_type_by_index(std::uint32_t index, std::shared_ptr<MediaType>* type) const {
  if (!type) return hr::e_pointer;
  // The end of the list has its own code, so a caller can count up from 0 until it appears.
  if (index >= types_.size()) return hr::mf_e_no_more_types;
  *type = types_[index];
  return hr::ok;
}

// Takes any type but null, without comparing it with the offered list.
Hresult MediaTypeHandler::set_current_type(std::shared_ptr<MediaType> type) {
  if (!type) return hr::e_pointer;
  std::lock_guard lock(mutex_);
  current_ = std::move(type);
  return hr::ok;
}

Hresult MediaTypeHandler::get_current_type(std::shared_ptr<MediaType>* type) const {
  if (!type) return hr::e_pointer;
  std::lock_guard lock(mutex_);
  // There is no default: until set_current_type has succeeded once, no offered type counts as
  // current.
  if (!current_) return hr::mf_e_not_initialized;
  *type = current_;
  return hr::ok;
}

StreamDescriptor::StreamDescriptor(std::uint32_t stream_id, std::vector<std::shared_ptr<MediaType>> types)
    : stream_id_(stream_id), handler_(std::make_shared<MediaTypeHandler>(std::move(types))) {}

PresentationDescriptor::PresentationDescriptor(std::vector<std::shared_ptr<StreamDescriptor>> streams)
    : streams_(std::move(streams)), selected_(streams_.size(), false) {}

std::uint32_t PresentationDescriptor::stream_count() const { return static_cast<std::uint32_t>(streams_.size()); }

Hresult PresentationDescriptor::get_stream_by_index(std::uint32_t index, bool* selected,
                                                    std::shared_ptr<StreamDescriptor>* stream) const {
  // Both outputs are required, and neither is written unless the index is valid.
  if (!selected || !stream) return hr::e_pointer;
  std::lock_guard lock(mutex_);
  if (index >= streams_.size()) return hr::e_invalidarg;
  *selected = selected_[index];
  *stream = streams_[index];
  return hr::ok;
}

Hresult PresentationDescriptor::select_stream(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  if (index >= streams_.size()) return hr::e_invalidarg;
  selected_[index] = true;
  return hr::ok;
}

Hresult PresentationDescriptor::deselect_stream(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  if (index >= streams_.size()) return hr::e_invalidarg;
  selected_[index] = false;
  return hr::ok;
}

// The clone has its own selection flags and attributes but shares the stream descriptors.
// Selecting a stream in one leaves the other alone, while a change made to a stream's descriptor
// shows in both.
std::shared_ptr<PresentationDescriptor> PresentationDescriptor::clone() const {
  auto copy = std::make_shared<PresentationDescriptor>(streams_);
  {
    std::lock_guard lock(mutex_);
    // Only the source needs locking, since no other thread can know the copy yet.
    copy->selected_ = selected_;
  }
  copy_all_items(*copy);
  return copy;
}

// ---- Event queue ------------------------------------------------------------

Hresult EventQueue::queue_event(EventType type, Hresult status, EventValue value) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return hr::mf_e_shutdown;
    events_.push_back(MediaEvent{type, status, std::move(value)});
  }
  // One event can serve one waiter, so one is woken, after unlocking so that it need not wait for
  // the mutex again.
  ready_.notify_one();
  return hr::ok;
}

Hresult EventQueue::get_event(bool no_wait, MediaEvent* event) {
  if (!event) return hr::e_pointer;
  std::unique_lock lock(mutex_);
  // The condition is tested again at each wake-up, so a spurious one goes back to waiting.
  // Shutdown ends the wait as well, or a blocked reader would never return.
  if (!no_wait) ready_.wait(lock, [&] { return shut_down_ || !events_.empty(); });
  if (shut_down_) return hr::mf_e_shutdown;
  // Reached with an empty queue only when no_wait is set, because the wait above ends with an
  // event or a shutdown.
  if (events_.empty()) return hr::mf_e_no_events_available;
  *event = std::move(events_.front());
  events_.pop_front();
  return hr::ok;
}

// Only the first call succeeds. Events not yet collected are dropped, and every blocked reader is
// woken, since each of them has to return mf_e_shutdown.
Hresult EventQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return hr::mf_e_shutdown;
    shut_down_ = true;
    events_.clear();
  }
  ready_.notify_all();
  return hr::ok;
}

// ---- Buffers and samples ----------------------------------------------------

namespace {

// The storage is sized once and never resized, so a pointer from lock stays valid until the buffer
// is destroyed. lock excludes nobody and unlock has nothing to release.
class MemoryBuffer : public MediaBuffer {
 public:
  explicit MemoryBuffer(std::uint32_t capacity) : bytes_(capacity) {}
  Hresult lock(std::uint8_t** data, std::uint32_t* max_length, std::uint32_t* current_length) override {
    if (!data) return hr::e_pointer;
    *data = bytes_.data();
    if (max_length) *max_length = static_cast<std::uint32_t>(bytes_.size());
    if (current_length) *current_length = length_;
    return hr::ok;
  }
  Hresult unlock() override { return hr::ok; }
  Hresult set_current_length(std::uint32_t length) override {
    // The valid length can never exceed the storage, so a reader may rely on it as a bound.
    if (length > bytes_.size()) return hr::e_invalidarg;
    length_ = length;
    return hr::ok;
  }
  std::uint32_t current_length() const override { return length_; }

 protected:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t length_ = 0;
};

class MemoryBuffer2D final : public MemoryBuffer, public Buffer2D {
 public:
  MemoryBuffer2D(std::uint32_t height, std::int32_t pitch)
      : MemoryBuffer(static_cast<std::uint32_t>(std::uint64_t(pitch) * height * 3 / 2)), pitch_(pitch) {
    // Reports the whole picture as valid from the start, where the plain buffer begins at 0 until
    // set_current_length is called.
    length_ = static_cast<std::uint32_t>(bytes_.size());
  }
  Buffer2D* as_2d() override { return this; }
  Hresult lock_2d_size(std::uint8_t** scanline0, std::int32_t* pitch, std::uint32_t* length) override {
    if (!scanline0 || !pitch || !length) return hr::e_pointer;
    *scanline0 = bytes_.data();
    *pitch = pitch_;
    *length = static_cast<std::uint32_t>(bytes_.size());
    return hr::ok;
  }
  Hresult unlock_2d() override { return hr::ok; }

 private:
  std::int32_t pitch_;
};

}  // namespace

std::shared_ptr<MediaBuffer> make_memory_buffer(std::uint32_t capacity) {
  return std::make_shared<MemoryBuffer>(capacity);
}

// The width is not needed, because the pitch already covers a full row with its padding; the
// storage is sized from pitch and height.
std::shared_ptr<MediaBuffer> make_2d_buffer(std::uint32_t, std::uint32_t height, std::int32_t pitch) {
  return std::make_shared<MemoryBuffer2D>(height, pitch);
}

Hresult Sample::get_buffer_by_index(std::uint32_t index, std::shared_ptr<MediaBuffer>* buffer) const {
  if (!buffer) return hr::e_pointer;
  if (index >= buffers_.size()) return hr::e_invalidarg;
  *buffer = buffers_[index];
  return hr::ok;
}

// ---- Allocator --------------------------------------------------------------

namespace {

// Creates samples on demand and limits how many exist at once; none are pooled. The count is held
// by shared pointer so that a sample can outlive its allocator and still give its place back.
class MemoryAllocator final : public SampleAllocator, public std::enable_shared_from_this<MemoryAllocator> {
 public:
  explicit MemoryAllocator(BufferKind kind) : kind_(kind), outstanding_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

  Hresult initialize(std::uint32_t initial_samples, std::uint32_t max_samples, const Attributes*,
                     const MediaType& type) override {
    std::uint64_t size = 0;
    // The width is in the upper 32 bits of the frame size and the height in the lower. A type
    // without this attribute is refused with the lookup's own error.
    if (Hresult r = type.get_uint64(keys::mt_frame_size, &size); failed(r)) return r;
    const auto width = static_cast<std::uint32_t>(size >> 32);
    const auto height = static_cast<std::uint32_t>(size);
    // Refuse what no camera offers rather than allocate gigabytes for it.
    if (width == 0 || height == 0 || width > 8192 || height > 8192 || width % 2 || height % 2 ||
        max_samples == 0 || initial_samples > max_samples)
      return hr::e_invalidarg;
    // State changes only after all checks have passed, so a refused call leaves earlier settings
    // in force. No sample is made here; initial_samples is only compared with the maximum.
    std::lock_guard lock(mutex_);
    width_ = width;
    height_ = height;
    max_samples_ = max_samples;
    initialized_ = true;
    return hr::ok;
  }

  Hresult uninitialize() override {
    std::lock_guard lock(mutex_);
    // Stops new samples only. Those still held stay usable and keep counting against the limit if
    // the allocator is initialized again.
    initialized_ = false;
    return hr::ok;
  }

  Hresult allocate_sample(std::shared_ptr<Sample>* sample) override {
    if (!sample) return hr::e_pointer;
    std::uint32_t width = 0, height = 0, max_samples = 0;
    {
      // Size and limit are copied together, so they belong to the same initialize call, and the
      // buffer is then allocated without holding the lock.
      std::lock_guard lock(mutex_);
      if (!initialized_) return hr::mf_e_not_initialized;
      width = width_;
      height = height_;
      max_samples = max_samples_;
    }
    // Takes a place first and checks afterwards, so two threads cannot both get the last one.
    // fetch_add returns the old count: with a maximum of 3 the callers see 0, 1 and 2, and a
    // fourth sees 3 and hands its place back.
    if (outstanding_->fetch_add(1) >= max_samples) {
      outstanding_->fetch_sub(1);
      return hr::mf_e_sampleallocator_empty;
    }
    auto counter = outstanding_;
    // Runs when the last holder lets go of the sample. It captures the counter and not the
    // allocator, which may be gone by then.
    std::shared_ptr<Sample> s(new Sample, [counter](Sample* p) {
      counter->fetch_sub(1);
      delete p;
    });
    if (kind_ == BufferKind::two_d) {
      // Rounds the row up to a multiple of 64 bytes: a width of 1000 gives 1063 / 64 = 16, so
      // 1024, while 1920 stays 1920.
      const std::int32_t pitch = static_cast<std::int32_t>((width + 63) / 64 * 64);
      s->add_buffer(make_2d_buffer(width, height, pitch));
    } else {
      s->add_buffer(make_memory_buffer(static_cast<std::uint32_t>(std::uint64_t{width} * height * 3 / 2)));
    }
    *sample = std::move(s);
    return hr::ok;
  }

 private:
  const BufferKind kind_;
  std::shared_ptr<std::atomic<std::uint32_t>> outstanding_;
  std::mutex mutex_;
  bool initialized_ = false;  // guarded by mutex_
  // Guarded by mutex_ as well, and meaningful only while initialized_ is true.
  std::uint32_t width_ = 0, height_ = 0, max_samples_ = 0;
};

}  // namespace

std::shared_ptr<SampleAllocator> create_sample_allocator(BufferKind kind) {
  return std::make_shared<MemoryAllocator>(kind);
}

// Time in units of 100 nanoseconds from the steady clock. It never runs backwards, so differences
// are meaningful, but it is no calendar time. Fractions are cut off: 250 ns become 2 units.
std::int64_t system_time() {
  using namespace std::chrono;
  return duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace velkrin::platform::media
