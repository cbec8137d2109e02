/*
 * Loads the running program's icon from its own resources at the system's large-icon size and
 * turns it into an RGBA image. The icon is split into a colour and a mask bitmap, both are read as
 * 32-bit rows, and icon_rgba joins them. No icon, or one without a colour bitmap, gives an empty
 * result.
 */
#include "platform/app_icon.h"

#include <windows.h>

namespace velkrin::platform {

namespace {

// The bitmap's pixels as 32-bit top-down rows; empty when they cannot be read.
std::vector<std::uint8_t> bitmap_bits(HDC dc, HBITMAP bitmap, int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // Rows of 4-byte pixels need no padding: 32 x 32 x 4 is 4096 bytes.
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(width) * height * 4);
  // GetDIBits returns the number of rows copied, so a partial read counts as a failure too.
  if (GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), bits.data(), &info, DIB_RGB_COLORS) != height) return {};
  return bits;
}

}  // namespace

std::optional<Image> executable_icon() {
  int width = GetSystemMetrics(SM_CXICON);
  int height = GetSystemMetrics(SM_CYICON);
  if (width < 1) width = 32;
  if (height < 1) height = 32;
  const HMODULE module = GetModuleHandleW(nullptr);
  if (!module) return std::nullopt;
  const auto icon = static_cast<HICON>(
      LoadImageW(module, MAKEINTRESOURCEW(kAppIconResource), IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
  if (!icon) return std::nullopt;
  ICONINFO parts{};
  std::optional<Image> result;
  if (GetIconInfo(icon, &parts)) {
    if (parts.hbmColor) {  // a monochrome icon has none: not supported
      if (const HDC dc = GetDC(nullptr)) {
        const auto colour = bitmap_bits(dc, parts.hbmColor, width, height);
        std::vector<std::uint8_t> mask;
        if (!colour.empty() && parts.hbmMask) {
          const auto mask_bits = bitmap_bits(dc, parts.hbmMask, width, height);
          // The mask is black or white, so one byte of each 4-byte pixel tells which.
          for (std::size_t i = 0; i + 3 < mask_bits.size(); i += 4) mask.push_back(mask_bits[i] != 0 ? 1 : 0);
        }
        ReleaseDC(nullptr, dc);
        auto rgba = icon_rgba(colour, mask, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
        if (!rgba.empty()) {
          result = Image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), std::move(rgba)};
        }
      }
    }
    // GetIconInfo hands out copies of both bitmaps, which DestroyIcon does not free.
    if (parts.hbmColor) DeleteObject(parts.hbmColor);
    if (parts.hbmMask) DeleteObject(parts.hbmMask);
  }
  DestroyIcon(icon);
  return result;
}

}  // namespace velkrin::platform
