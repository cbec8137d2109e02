#pragma once
// The media runtime the camera module's source and stream are built on: result
// codes, attribute stores, NV12 media types, stream and presentation
// descriptors, an event queue, samples with plain or 2D buffers, a sample
// allocator and the system time. The names follow the system's media
// framework so the module's logic reads as it will run there; the objects
// here are our own and live in memory (no other program can see them).
//
// Threads: every object may be used from any thread; each guards itself.
// Failures are result codes (Hresult), never exceptions.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velkrin::platform::media {

using Hresult = std::int32_t;

constexpr Hresult hresult(std::uint32_t bits) { return static_cast<Hresult>(bits); }
constexpr bool succeeded(Hresult r) { return r >= 0; }
constexpr bool failed(Hresult r) { return r < 0; }

// Win32 error codes become results the usual way: 0 and negative values pass,
// a positive code c becomes 0x80070000 plus its low 16 bits.
constexpr Hresult hresult_from_win32(std::int64_t code) {
  if (code <= 0) return static_cast<Hresult>(code);
  return hresult(0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu));
}

namespace hr {
inline constexpr Hresult ok = 0;
inline constexpr Hresult s_false = 1;
inline constexpr Hresult e_nointerface = hresult(0x80004002);
inline constexpr Hresult e_pointer = hresult(0x80004003);
inline constexpr Hresult e_fail = hresult(0x80004005);
inline constexpr Hresult e_outofmemory = hresult(0x8007000E);
inline constexpr Hresult e_invalidarg = hresult(0x80070057);
inline constexpr Hresult class_e_noaggregation = hresult(0x80040110);
inline constexpr Hresult class_e_classnotavailable = hresult(0x80040111);
inline constexpr Hresult set_not_found = hresult(0x80070492);  // ERROR_SET_NOT_FOUND
inline constexpr Hresult mf_e_invalidrequest = hresult(0xC00D36B2);
inline constexpr Hresult mf_e_invalidstreamnumber = hresult(0xC00D36B3);
inline constexpr Hresult mf_e_not_initialized = hresult(0xC00D36B6);
inline constexpr Hresult mf_e_unsupported_service = hresult(0xC00D36BA);
inline constexpr Hresult mf_e_no_more_types = hresult(0xC00D36B9);
inline constexpr Hresult mf_e_invalidtype = hresult(0xC00D36BD);
inline constexpr Hresult mf_e_invalidindex = hresult(0xC00D36BF);
inline constexpr Hresult mf_e_unsupported_time_format = hresult(0xC00D36C5);
inline constexpr Hresult mf_e_attributenotfound = hresult(0xC00D36E6);
inline constexpr Hresult mf_e_no_events_available = hresult(0xC00D3E80);
inline constexpr Hresult mf_e_invalid_state_transition = hresult(0xC00D3E82);
inline constexpr Hresult mf_e_shutdown = hresult(0xC00D3E85);
inline constexpr Hresult mf_e_sampleallocator_empty = hresult(0xC00D4A3E);
}  // namespace hr

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

inline constexpr Guid kGuidNull{};

// Attribute keys and values the camera module uses.
namespace keys {
inline constexpr Guid mt_major_type{0x48eba18e, 0xf8c9, 0x4687, {0xbf, 0x11, 0x0a, 0x74, 0xc9, 0xf9, 0x6a, 0x8f}};
inline constexpr Guid mt_subtype{0xf7e34c9a, 0x42e8, 0x4714, {0xb7, 0x4b, 0xcb, 0x29, 0xd7, 0x2c, 0x35, 0xe5}};
inline constexpr Guid mt_all_samples_independent{0xc9173739, 0x5e56, 0x461c,
                                                 {0xb7, 0x13, 0x46, 0xfb, 0x99, 0x5c, 0xb9, 0x5f}};
inline constexpr Guid mt_sample_size{0xdad3ab78, 0x1990, 0x408b, {0xbc, 0xe2, 0xeb, 0xa6, 0x73, 0xda, 0xcc, 0x10}};
inline constexpr Guid mt_frame_size{0x1652c33d, 0xd6b2, 0x4012, {0xb8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xa3, 0x7d}};
inline constexpr Guid mt_frame_rate{0xc459a2e8, 0x3d2c, 0x4e44, {0xb1, 0x32, 0xfe, 0xe5, 0x15, 0x6c, 0x7b, 0xb0}};
inline constexpr Guid mt_pixel_aspect_ratio{0xc6376a1e, 0x8d0a, 0x4027,
                                            {0xbe, 0x45, 0x6d, 0x9a, 0x0a, 0xd3, 0x9b, 0xb6}};
inline constexpr Guid mt_interlace_mode{0xe2724bb8, 0xe676, 0x4806, {0xb4, 0xb2, 0xa8, 0xd6, 0xef, 0xb4, 0x4c, 0xcd}};
inline constexpr Guid mt_default_stride{0x644b4e48, 0x1e02, 0x4516, {0xb0, 0xeb, 0xc0, 0x1c, 0xa9, 0xd4, 0x9a, 0xc6}};
inline constexpr Guid sample_token{0x8294da66, 0xf328, 0x4805, {0xb5, 0x51, 0x00, 0xde, 0xb4, 0xc5, 0x7a, 0x61}};
inline constexpr Guid devicestream_stream_category{0x2939e7b8, 0xa62e, 0x4579,
                                                   {0xb6, 0x74, 0xd4, 0x07, 0x3d, 0xfa, 0xbb, 0xba}};
inline constexpr Guid devicestream_stream_id{0x11bd5120, 0xd124, 0x446b, {0x88, 0xe6, 0x17, 0x06, 0x02, 0x57, 0xff, 0xf9}};
inline constexpr Guid devicestream_frameserver_shared{0x1cb378e9, 0xb279, 0x41d4,
                                                      {0xaf, 0x97, 0x34, 0xa2, 0x43, 0xe6, 0x83, 0x20}};
inline constexpr Guid devicestream_framesource_types{0x17145fd1, 0x1b2b, 0x423c,
                                                     {0x80, 0x01, 0x2b, 0x68, 0x33, 0xed, 0x35, 0x88}};
}  // namespace keys

namespace values {
inline constexpr Guid media_type_video{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr Guid video_format_nv12{0x3231564e, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr Guid pin_video_capture{0xfb6c4281, 0x0353, 0x11d1, {0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba}};
inline constexpr std::uint32_t interlace_progressive = 2;
inline constexpr std::uint32_t frame_source_types_color = 1;
}  // namespace values

// Anything an attribute or an event may carry by reference (the system's
// IUnknown): samples, streams, tokens.
class Unknown {
 public:
  virtual ~Unknown() = default;
};

using AttributeValue = std::variant<std::uint32_t, std::uint64_t, double, Guid, std::u16string,
                                    std::vector<std::uint8_t>, std::shared_ptr<Unknown>>;

// An attribute store (the system's IMFAttributes). A missing key answers
// mf_e_attributenotfound, a value of another type mf_e_invalidtype, an index
// past the end e_invalidarg; nothing a caller stores can break it.
class Attributes : public Unknown {
 public:
  explicit Attributes(std::size_t initial_size = 0);

  Hresult get_item(const Guid& key, AttributeValue* value) const;
  Hresult set_item(const Guid& key, AttributeValue value);
  Hresult delete_item(const Guid& key);
  Hresult delete_all_items();
  Hresult get_uint32(const Guid& key, std::uint32_t* value) const;
  Hresult get_uint64(const Guid& key, std::uint64_t* value) const;
  Hresult get_guid(const Guid& key, Guid* value) const;
  Hresult get_unknown(const Guid& key, std::shared_ptr<Unknown>* value) const;
  Hresult set_uint32(const Guid& key, std::uint32_t value) { return set_item(key, value); }
  Hresult set_uint64(const Guid& key, std::uint64_t value) { return set_item(key, value); }
  Hresult set_guid(const Guid& key, const Guid& value) { return set_item(key, value); }
  Hresult set_unknown(const Guid& key, std::shared_ptr<Unknown> value) { return set_item(key, std::move(value)); }
  std::uint32_t count() const;
  Hresult get_item_by_index(std::uint32_t index, Guid* key, AttributeValue* value) const;
  // Replaces every item of `to` with this store's items.
  Hresult copy_all_items(Attributes& to) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Guid, AttributeValue>> items_;  // guarded by mutex_, in insertion order
};

// Two 32-bit halves in one 64-bit attribute (frame size, frame rate, ratio).
constexpr std::uint64_t pack_2x32(std::uint32_t high, std::uint32_t low) {
  return (std::uint64_t{high} << 32) | low;
}

// A media type is an attribute store.
using MediaType = Attributes;

// The NV12 video type at `width` × `height`, 30 frames per second, square
// pixels, progressive, all samples independent, stride = width and sample
// size = width × height × 3 / 2.
std::shared_ptr<MediaType> make_nv12_type(std::uint32_t width, std::uint32_t height);

// The types one stream offers and the current one (IMFMediaTypeHandler).
class MediaTypeHandler {
 public:
  explicit MediaTypeHandler(std::vector<std::shared_ptr<MediaType>> types);
  std::uint32_t type_count() const;
  Hresult get_type_by_index(std::uint32_t index, std::shared_ptr<MediaType>* type) const;
  Hresult set_current_type(std::shared_ptr<MediaType> type);
  Hresult get_current_type(std::shared_ptr<MediaType>* type) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<MediaType>> types_;
  std::shared_ptr<MediaType> current_;  // guarded by mutex_
};

// One stream's identifier, types and attributes (IMFStreamDescriptor).
class StreamDescriptor : public Attributes {
 public:
  StreamDescriptor(std::uint32_t stream_id, std::vector<std::shared_ptr<MediaType>> types);
  std::uint32_t stream_id() const { return stream_id_; }
  std::shared_ptr<MediaTypeHandler> handler() const { return handler_; }

 private:
  std::uint32_t stream_id_;
  std::shared_ptr<MediaTypeHandler> handler_;
};

// The streams of a source with their selection (IMFPresentationDescriptor).
// A clone shares the stream descriptors and copies the selection.
class PresentationDescriptor : public Attributes {
 public:
  explicit PresentationDescriptor(std::vector<std::shared_ptr<StreamDescriptor>> streams);
  std::uint32_t stream_count() const;
  Hresult get_stream_by_index(std::uint32_t index, bool* selected, std::shared_ptr<StreamDescriptor>* stream) const;
  Hresult select_stream(std::uint32_t index);
  Hresult deselect_stream(std::uint32_t index);
  std::shared_ptr<PresentationDescriptor> clone() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<StreamDescriptor>> streams_;
  std::vector<bool> selected_;  // guarded by mutex_
};

enum class EventType : std::uint32_t {
  new_stream = 205,      // MENewStream
  updated_stream = 206,  // MEUpdatedStream
  source_started = 201,  // MESourceStarted
  source_stopped = 207,  // MESourceStopped
  stream_started = 202,  // MEStreamStarted
  stream_stopped = 208,  // MEStreamStopped
  media_sample = 213,    // MEMediaSample
};

// An event's value: nothing, a 64-bit integer (a time) or an object.
using EventValue = std::variant<std::monostate, std::int64_t, std::shared_ptr<Unknown>>;

struct MediaEvent {
  EventType type{};
  Hresult status = hr::ok;
  EventValue value;
};

// The queue behind every event generator (IMFMediaEventQueue). After
// shutdown every call answers mf_e_shutdown and a waiting get_event wakes.
class EventQueue {
 public:
  Hresult queue_event(EventType type, Hresult status, EventValue value);
  // Waits for the next event unless `no_wait`, which answers
  // mf_e_no_events_available when none is queued.
  Hresult get_event(bool no_wait, MediaEvent* event);
  Hresult shutdown();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<MediaEvent> events_;  // guarded by mutex_
  bool shut_down_ = false;         // guarded by mutex_
};

// Memory of a sample. lock gives the start, the capacity and the current
// length; a 2D buffer also gives its first scan line and pitch.
class MediaBuffer {
 public:
  virtual ~MediaBuffer() = default;
  virtual Hresult lock(std::uint8_t** data, std::uint32_t* max_length, std::uint32_t* current_length) = 0;
  virtual Hresult unlock() = 0;
  virtual Hresult set_current_length(std::uint32_t length) = 0;
  virtual std::uint32_t current_length() const = 0;
  // The 2D view (IMF2DBuffer2), or null when the buffer has none.
  virtual class Buffer2D* as_2d() { return nullptr; }
};

class Buffer2D {
 public:
  virtual ~Buffer2D() = default;
  // Locks for writing: the first scan line, the pitch in bytes and the bytes
  // from the first scan line to the buffer's end.
  virtual Hresult lock_2d_size(std::uint8_t** scanline0, std::int32_t* pitch, std::uint32_t* length) = 0;
  virtual Hresult unlock_2d() = 0;
};

// A buffer in memory: plain, or 2D with rows `pitch` bytes apart (an NV12
// picture of width × height in rows of pitch bytes).
std::shared_ptr<MediaBuffer> make_memory_buffer(std::uint32_t capacity);
std::shared_ptr<MediaBuffer> make_2d_buffer(std::uint32_t width, std::uint32_t height, std::int32_t pitch);

class Sample : public Attributes {
 public:
  void set_time(std::int64_t t) { time_ = t; }
  void set_duration(std::int64_t d) { duration_ = d; }
  std::int64_t time() const { return time_; }
  std::int64_t duration() const { return duration_; }
  void add_buffer(std::shared_ptr<MediaBuffer> b) { buffers_.push_back(std::move(b)); }
  Hresult get_buffer_by_index(std::uint32_t index, std::shared_ptr<MediaBuffer>* buffer) const;

 private:
  std::int64_t time_ = 0;
  std::int64_t duration_ = 0;
  std::vector<std::shared_ptr<MediaBuffer>> buffers_;
};

// A video sample allocator (IMFVideoSampleAllocatorEx). Samples are made
// for the type given at initialisation; at most `max_samples` are out at a
// time (mf_e_sampleallocator_empty beyond).
class SampleAllocator : public Unknown {
 public:
  virtual Hresult initialize(std::uint32_t initial_samples, std::uint32_t max_samples, const Attributes* attributes,
                             const MediaType& type) = 0;
  virtual Hresult uninitialize() = 0;
  virtual Hresult allocate_sample(std::shared_ptr<Sample>* sample) = 0;
};

enum class BufferKind { two_d, plain };

// The in-memory allocator. Its 2D buffers pad each row to a multiple of 64
// bytes, as video memory does, so a pitch above the width shows.
std::shared_ptr<SampleAllocator> create_sample_allocator(BufferKind kind = BufferKind::two_d);

// The system time in 100-nanosecond units (MFGetSystemTime). Any thread.
std::int64_t system_time();
using SystemClock = std::function<std::int64_t()>;

}  // namespace velkrin::platform::media
