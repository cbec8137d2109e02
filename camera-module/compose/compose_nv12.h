#pragma once
// Composition of the newest picture into one camera frame: a dark
// background, the picture rotated, mirrored, fitted with its proportions
// kept and centred, and dimmed while the stream is paused or silent.
// Nearest-neighbour on the NV12 planes; integer arithmetic only.
#include <cstdint>

#include "camera-module/reader/frame_store.h"

namespace velkrin::camera_module {

inline constexpr std::uint8_t kBackgroundLuma = 0x15;
inline constexpr std::uint8_t kBackgroundU = 0x86;
inline constexpr std::uint8_t kBackgroundV = 0x7E;

// Writes an output of `width` × `height` pixels: the luma plane at `luma`
// (row n at luma + n × luma_pitch) and the interleaved chroma plane at
// `chroma` (row n at chroma + n × chroma_pitch, height / 2 rows of width / 2
// pairs). Pitches may be negative. The store may have any size, odd ones
// included (see FrameStore). Call with the reader's frame lock held; any
// thread.
void compose_nv12_frame(const FrameStore& store, const DisplaySettings& settings,
                        std::uint8_t* luma, std::int32_t luma_pitch, std::uint8_t* chroma,
                        std::int32_t chroma_pitch, std::uint32_t width, std::uint32_t height);

}  // namespace velkrin::camera_module
