#pragma once
// The byte layout of the virtual camera's shared section: the one contract
// between the main program (the writer) and the camera module (the readers).
// Header-only on purpose: both sides include it and neither links the other.
//
// Section: an 8,192-byte header, then an 8 MiB ring of frame records.
// Little-endian, every header field naturally aligned. Positions are logical
// byte counts since the header was initialised; a position lies in the ring
// at `position % kRingSize`.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace velkrin::camera_shared {

// The section's name as the camera module creates it and the writer opens it.
inline constexpr const char* kSectionName = "Global\\VelkrinVirtualCamera";

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8192;
inline constexpr std::uint64_t kRingSize = 0x800000;  // 8 MiB
inline constexpr std::size_t kSectionSize = kHeaderSize + kRingSize;  // 8,396,800
inline constexpr std::uint64_t kNoKeyFrame = ~std::uint64_t{0};
inline constexpr std::uint32_t kWrapMarker = 0xFFFFFFFF;
inline constexpr std::uint32_t kKeyFrameFlag = 1;

inline constexpr std::size_t kMaxConfigLen = 4032;
inline constexpr std::uint64_t kRecordHeaderSize = 16;
// The writer never stores a record larger than this (payload 4,194,272).
inline constexpr std::uint64_t kMaxRecordSize = 0x3FFFF0;
inline constexpr std::uint64_t kMaxWriterPayload = kMaxRecordSize - kRecordHeaderSize;
// A reader takes a larger payload_len as corruption.
inline constexpr std::uint32_t kMaxReaderPayload = 0x400000;
// A reader further behind than this has lost records to published writes.
// (Readers keep a stricter limit of their own: the record being written may
// be up to kMaxRecordSize long.)
inline constexpr std::uint64_t kLagLimit = kRingSize - 16;  // 8,388,592

// "VKVC" read as a little-endian 32-bit value.
inline constexpr std::uint32_t kMagic = 0x43564B56;

struct VirtualCameraHeader {
  std::uint32_t magic;             // "VKVC", stored last at initialisation
  std::uint32_t version;           // 1
  std::uint64_t section_size;      // kSectionSize
  std::uint64_t write_pos;         // just past the last complete record; only grows
  std::uint64_t last_key_pos;      // newest key-frame record, kNoKeyFrame when none
  std::uint64_t writer_tick;       // writer's tick at its last frame; 0 after the stream ended
  std::uint64_t reader_heartbeat;  // a reader's tick at its last pass
  std::uint32_t reader_count;      // attached readers (atomic add/sub)
  std::uint32_t keyframe_request;  // set by readers, exchanged with 0 by the writer
  std::uint32_t config_seq;        // bumped after the configuration is complete
  std::uint32_t config_len;        // valid bytes of config_bytes; > kMaxConfigLen reads as 0
  std::uint8_t config_bytes[kMaxConfigLen];  // parameter sets with start codes
  std::uint16_t rotation;          // clockwise degrees: 0, 90, 180, 270
  std::uint8_t mirror;             // non-zero: flip the rotated picture left to right
  std::uint8_t paused;             // non-zero: paused or ended
  std::uint32_t video_width;       // as announced, 0 when not
  std::uint32_t video_height;      // as announced, 0 when not
  std::uint8_t reserved[kHeaderSize - 4108];
};

static_assert(std::is_standard_layout_v<VirtualCameraHeader>);
static_assert(sizeof(VirtualCameraHeader) == kHeaderSize);
static_assert(offsetof(VirtualCameraHeader, version) == 4);
static_assert(offsetof(VirtualCameraHeader, section_size) == 8);
static_assert(offsetof(VirtualCameraHeader, write_pos) == 16);
static_assert(offsetof(VirtualCameraHeader, last_key_pos) == 24);
static_assert(offsetof(VirtualCameraHeader, writer_tick) == 32);
static_assert(offsetof(VirtualCameraHeader, reader_heartbeat) == 40);
static_assert(offsetof(VirtualCameraHeader, reader_count) == 48);
static_assert(offsetof(VirtualCameraHeader, keyframe_request) == 52);
static_assert(offsetof(VirtualCameraHeader, config_seq) == 56);
static_assert(offsetof(VirtualCameraHeader, config_len) == 60);
static_assert(offsetof(VirtualCameraHeader, config_bytes) == 64);
static_assert(offsetof(VirtualCameraHeader, rotation) == 4096);
static_assert(offsetof(VirtualCameraHeader, mirror) == 4098);
static_assert(offsetof(VirtualCameraHeader, paused) == 4099);
static_assert(offsetof(VirtualCameraHeader, video_width) == 4100);
static_assert(offsetof(VirtualCameraHeader, video_height) == 4104);
static_assert(offsetof(VirtualCameraHeader, reserved) == 4108);

// Record layout at a ring offset: payload_len (u32), flags (u32), pts in
// microseconds (u64), then the payload padded to a multiple of 8.
inline constexpr std::uint64_t kRecordFlagsOffset = 4;
inline constexpr std::uint64_t kRecordPtsOffset = 8;

constexpr std::uint64_t record_size(std::uint64_t payload_len) {
  return (kRecordHeaderSize + payload_len + 7) & ~std::uint64_t{7};
}

constexpr std::uint64_t ring_offset(std::uint64_t position) { return position % kRingSize; }

// The first position of the lap after the one holding `position`.
constexpr std::uint64_t next_lap(std::uint64_t position) {
  return (position & ~(kRingSize - 1)) + kRingSize;
}

// Every header field shared between processes is touched through these, so
// that each access is a single aligned atomic operation. Both sides map the
// section at a page boundary, so the natural alignment above holds.
template <class T>
std::atomic_ref<T> shared(T& field) {
  static_assert(std::atomic_ref<T>::is_always_lock_free);
  return std::atomic_ref<T>(field);
}

// Little-endian 32/64-bit fields of a record in the ring.
inline std::atomic_ref<std::uint32_t> ring_u32(std::uint8_t* ring, std::uint64_t offset) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(ring + offset));
}
inline std::atomic_ref<std::uint64_t> ring_u64(std::uint8_t* ring, std::uint64_t offset) {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(ring + offset));
}

static_assert(std::endian::native == std::endian::little,
              "the section is little-endian and both sides store it natively");

}  // namespace velkrin::camera_shared
