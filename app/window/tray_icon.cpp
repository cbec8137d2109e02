/*
 * Turns a built-in icon file into the decoded image for the taskbar's theme and the system's DPI.
 * The theme picks the light or dark file, the DPI gives a side in pixels, choose_ico_image finds
 * the entry whose width suits it, and that entry's bytes go to the PNG decoder. A step that fails
 * ends the chain with no image. Nothing is kept between calls.
 */
#include "app/window/tray_icon.h"

#include <algorithm>

#include "core/log/log.h"
#include "platform/png_decode.h"

namespace velkrin::app {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

}  // namespace

std::uint32_t tray_icon_px(std::uint32_t dpi) {
  // Adding 48, half of 96, rounds to the nearest pixel: 100 DPI gives 1648 / 96 = 17. The 64-bit
  // type keeps d * 16 from overflowing.
  const std::uint64_t d = std::max<std::uint32_t>(dpi, 96);
  return static_cast<std::uint32_t>((d * 16 + 48) / 96);
}

std::optional<std::span<const std::uint8_t>> choose_ico_image(std::span<const std::uint8_t> ico, std::uint32_t px) {
  if (ico.size() < 6 || ico[0] != 0 || ico[1] != 0) return std::nullopt;
  const std::size_t count = le16(ico, 4);
  if (count == 0 || 6 + 16 * count > ico.size()) return std::nullopt;
  struct Entry {
    std::uint32_t width;
    std::uint64_t offset;
    std::uint64_t length;
  };
  std::vector<Entry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    // A width byte of 0 means 256, which one byte cannot hold.
    const Entry e{ico[at] == 0 ? 256u : ico[at], le32(ico, at + 12), le32(ico, at + 8)};
    // Both operands are 64-bit, so the sum of two 32-bit fields cannot wrap round and pass.
    if (e.offset + e.length > ico.size()) return std::nullopt;  // one bad entry spoils the file
    entries.push_back(e);
  }
  const Entry* best = nullptr;
  for (const auto& e : entries) {
    if (e.width >= px && (best == nullptr || e.width < best->width)) best = &e;
  }
  if (best == nullptr) {
    for (const auto& e : entries) {
      if (best == nullptr || e.width >= best->width) best = &e;
    }
  }
  // best is set here: count is at least 1, and the second loop takes its first entry
  // unconditionally. The span points into ico, so it must not outlive those bytes.
  return ico.subspan(best->offset, best->length);
}

std::optional<platform::Image> tray_icon_image(std::span<const std::uint8_t> ico, bool dark, std::uint32_t dpi) {
  const std::uint32_t px = tray_icon_px(dpi);
  const auto chosen = choose_ico_image(ico, px);
  if (!chosen) return std::nullopt;
  constexpr std::uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (chosen->size() < 8 || !std::equal(kPngSignature, kPngSignature + 8, chosen->begin())) return std::nullopt;
  log::info("tray icon for taskbar theme", {{"dark", dark}, {"px", px}});
  return platform::decode_png(*chosen);
}

std::optional<platform::Image> tray_icon_for_theme() {
  const bool dark = platform::taskbar_theme() == platform::TaskbarTheme::dark;
  return tray_icon_image(bytes_of(dark ? dark_taskbar_icon_file() : light_taskbar_icon_file()), dark,
                         platform::system_dpi());
}

}  // namespace velkrin::app
