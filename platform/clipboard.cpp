// The clipboard's byte forms shared by the Windows implementation and the
// model: CF_UNICODETEXT blocks, device-independent bitmaps and the marks of
// a private copy.
#include "platform/clipboard.h"

#include "platform/utf8_append.h"

namespace velkrin::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-16 units go low byte first: 0xD83D becomes 3D D8.
void put_unit(std::vector<std::uint8_t>& out, std::uint16_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// The next code point of UTF-8 text at i (advanced), U+FFFD for each byte
// of an invalid or overlong sequence or a surrogate.
char32_t next_utf8(std::string_view s, std::size_t& i) {
  // i must be inside the text. The lead byte gives the length, the first payload bits and the
  // smallest value that length may hold.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text uses up one byte only, so the bytes after it are
  // read again on their own.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80, and ends up as two
  // replacements, one for each byte.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return c;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) { put_unit(out, v); }

// The value of a channel under a bit-field mask, scaled to 8 bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  // Without this, the search below for the lowest set bit would never find one.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const std::uint32_t m = mask >> shift;
  const std::uint32_t v = (pixel >> shift) & m;
  // Narrow channels are stretched to the full range: mask 0xF800 gives m = 31, so 31 becomes 255
  // and 16 becomes 131.
  return static_cast<std::uint8_t>(m == 0xFF ? v : v * 255 / m);
}

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::size_t kInfoHeader = 40;

}  // namespace

bool clipboard_flag_is_zero(Clipboard& clipboard, std::uint32_t format) {
  constexpr std::size_t kMaxFlagBlock = 4 * 1024 * 1024;
  // A format of 0 or one not on the clipboard answers false, as does a block under four bytes:
  // only a flag that is present and reads 0 answers true.
  if (format == 0 || !clipboard.available(format)) return false;
  const auto block = clipboard.data(format, kMaxFlagBlock);
  if (!block || block->size() < 4) return false;
  return (*block)[0] == 0 && (*block)[1] == 0 && (*block)[2] == 0 && (*block)[3] == 0;
}

bool has_windows_private_marks(Clipboard& clipboard) {
  const auto exclude = clipboard.register_format("ExcludeClipboardContentFromMonitorProcessing");
  // The first mark counts by being present, whatever it holds; the other two count only when their
  // value is 0.
  return (exclude != 0 && clipboard.available(exclude)) ||
         clipboard_flag_is_zero(clipboard, clipboard.register_format("CanIncludeInClipboardHistory")) ||
         clipboard_flag_is_zero(clipboard, clipboard.register_format("CanUploadToCloudClipboard"));
}

std::vector<std::uint8_t> clipboard_text_bytes(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  // Enough for any input: a UTF-8 byte yields at most one 16-bit unit, and the closing zero takes
  // two bytes more.
  out.reserve(utf8.size() * 2 + 2);
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = next_utf8(utf8, i);
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the upper ten bits give D83D, the lower ten DE00.
      put_unit(out, static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      put_unit(out, static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      put_unit(out, static_cast<std::uint16_t>(c));
    }
  }
  put_unit(out, 0);
  return out;
}

std::string clipboard_text_of(std::span<const std::uint8_t> block) {
  std::string out;
  // An odd last byte is dropped. The text ends at the first zero unit or, without one, at the end
  // of the block.
  const std::size_t units = block.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint16_t u = le16(block, 2 * i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint16_t low = le16(block, 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD, and the unit after it is still read on its
    // own.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

std::optional<ClipboardImage> dib_to_rgba(std::span<const std::uint8_t> dib) {
  if (dib.size() < kInfoHeader) return std::nullopt;
  const std::uint32_t header = le32(dib, 0);
  // The header's stated size is used below as the offset of what follows it, so it must lie within
  // the block.
  if (header < kInfoHeader || header > dib.size()) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le32(dib, 4));
  const auto height = static_cast<std::int32_t>(le32(dib, 8));
  const std::uint16_t bits = le16(dib, 14);
  const std::uint32_t compression = le32(dib, 16);
  // INT32_MIN is refused because it has no positive counterpart for the negation below.
  if (width <= 0 || height == 0 || height == INT32_MIN || (bits != 24 && bits != 32)) return std::nullopt;
  if (compression != kBiRgb && !(compression == kBiBitfields && bits == 32)) return std::nullopt;
  const std::uint64_t w = static_cast<std::uint32_t>(width);
  const std::uint64_t h = static_cast<std::uint32_t>(height < 0 ? -height : height);
  if (w * h > (1u << 28)) return std::nullopt;  // 1 GiB of pixels at most

  std::uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
  std::size_t pixels_at = header;
  if (compression == kBiBitfields) {
    if (header >= 52) {  // the masks are part of a V4/V5 header
      for (int k = 0; k < 3; ++k) masks[k] = le32(dib, 40 + 4 * k);
      if (header >= 56) masks[3] = le32(dib, 52);
    } else {  // three masks follow the header
      if (dib.size() < header + 12) return std::nullopt;
      for (int k = 0; k < 3; ++k) masks[k] = le32(dib, header + 4 * k);
      pixels_at += 12;
    }
  }
  // Rows are padded to a multiple of four bytes: three 24-bit pixels take 9 bytes, stored as 12.
  const std::uint64_t stride = (w * bits / 8 + 3) & ~std::uint64_t{3};
  // Checked before the output is allocated and the rows are read, so a header that claims more
  // pixels than the block holds ends here.
  if (pixels_at + stride * h > dib.size()) return std::nullopt;

  ClipboardImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.rgba.resize(w * h * 4);
  bool any_alpha = false;
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint64_t src_row = height > 0 ? h - 1 - y : y;  // positive height: bottom-up
    const std::uint8_t* row = dib.data() + pixels_at + src_row * stride;
    std::uint8_t* dst = out.rgba.data() + y * w * 4;
    for (std::uint64_t x = 0; x < w; ++x) {
      if (bits == 24) {
        dst[4 * x] = row[3 * x + 2];
        dst[4 * x + 1] = row[3 * x + 1];
        dst[4 * x + 2] = row[3 * x];
        dst[4 * x + 3] = 255;
        continue;
      }
      const std::uint32_t p = le32(std::span<const std::uint8_t>(row + 4 * x, 4), 0);
      dst[4 * x] = channel(p, masks[0]);
      dst[4 * x + 1] = channel(p, masks[1]);
      dst[4 * x + 2] = channel(p, masks[2]);
      // Plain 32-bit pixels come with no alpha mask, so their top byte is taken as it is; with bit
      // fields, a missing alpha mask gives 0.
      dst[4 * x + 3] = compression == kBiRgb ? static_cast<std::uint8_t>(p >> 24) : channel(p, masks[3]);
      if (dst[4 * x + 3] != 0) any_alpha = true;
    }
  }
  // Alpha 0 throughout is taken as no alpha at all; otherwise the whole image would be invisible.
  if (bits == 32 && !any_alpha) {
    for (std::size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
  }
  return out;
}

std::vector<std::uint8_t> rgba_to_dib(const ClipboardImage& image) {
  std::vector<std::uint8_t> out;
  out.reserve(kInfoHeader + image.rgba.size());
  put32(out, kInfoHeader);
  put32(out, image.width);
  // A height of 2 is stored as 0xFFFFFFFE, which dib_to_rgba reads as -2 and so keeps the row
  // order.
  put32(out, static_cast<std::uint32_t>(-static_cast<std::int32_t>(image.height)));  // top-down
  put16(out, 1);   // planes
  put16(out, 32);  // bits
  put32(out, kBiRgb);
  put32(out, static_cast<std::uint32_t>(image.rgba.size()));
  put32(out, 2835);  // 72 dpi
  put32(out, 2835);
  put32(out, 0);
  put32(out, 0);
  // Red and blue change places; bytes beyond the last whole pixel are left out.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out.push_back(image.rgba[i + 2]);
    out.push_back(image.rgba[i + 1]);
    out.push_back(image.rgba[i]);
    out.push_back(image.rgba[i + 3]);
  }
  return out;
}

}  // namespace velkrin::platform
