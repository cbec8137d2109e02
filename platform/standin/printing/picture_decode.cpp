// Pictures for printing: PNG through libpng's simplified reader, JPEG through
// libjpeg(-turbo), both straight into blue-green-red-x rows on white. The
// size is read from the header and checked before any pixel memory is taken.
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <fstream>

#include "platform/printing.h"

namespace velkrin::platform {

namespace {

std::string too_large() { return "the picture is too large to print"; }

std::expected<PrintBitmap, std::string> decode_png_file(const std::filesystem::path& file) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::unexpected(std::string(image.message));
  // The product is taken in 64 bits because 32 bits would wrap: 65536 x 65536 would come out as 0
  // and pass the limit.
  if (static_cast<std::uint64_t>(image.width) * image.height > kPrintBitmapMaxPixels) {
    // A successful begin leaves libpng's reader state attached to the image, so leaving before the
    // finish call must free it.
    png_image_free(&image);
    return std::unexpected(too_large());
  }
  PrintBitmap out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  // Transparent parts print as white paper.
  png_color white{255, 255, 255};
  // Set after the begin call, which fills in the file's own format. Asking for a format without
  // alpha is what makes libpng blend onto the white background.
  image.format = PNG_FORMAT_BGR;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(out.width) * out.height * 3);
  if (!png_image_finish_read(&image, &white, rgb.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected(why);
  }
  for (std::size_t i = 0, n = static_cast<std::size_t>(out.width) * out.height; i < n; ++i) {
    // Widens three bytes to four: pixel 1 moves from bytes 3 to 5 of rgb to bytes 4 to 6 of the
    // output, and byte 7 becomes the 0xff filler.
    std::memcpy(&out.pixels[i * 4], &rgb[i * 3], 3);
    out.pixels[i * 4 + 3] = 0xff;
  }
  return out;
}

struct JpegError {
  // Must stay the first member: jpeg_fail casts libjpeg's pointer to the manager back to the whole
  // struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is formatted before the jump, so
// decode_jpeg_file finds it in err.text.
void jpeg_fail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->text);
  std::longjmp(err->jump, 1);
}

// Separate from the decoder so that no object with a destructor lives in the
// frame that longjmp unwinds.
bool jpeg_read(std::FILE* f, JpegError& err, jpeg_decompress_struct& info, PrintBitmap& out, bool& too_big) {
  // Returns 0 when first called and 1 when jpeg_fail jumps back. What must outlive the jump
  // belongs to the caller and comes in by reference.
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  jpeg_read_header(&info, TRUE);
  if (static_cast<std::uint64_t>(info.image_width) * info.image_height > kPrintBitmapMaxPixels) {
    too_big = true;
    return false;
  }
  // Goes between reading the header, which chooses default output settings, and starting the
  // decompressor, which acts on them.
  info.out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  while (info.output_scanline < info.output_height) {
    // Rows are decoded straight into the bitmap. Each read advances output_scanline, so at width
    // 100 the third row starts at byte 800.
    JSAMPROW row = out.pixels.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return true;
}

std::expected<PrintBitmap, std::string> decode_jpeg_file(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::unexpected(std::string("the picture cannot be read"));
  JpegError err{};
  jpeg_decompress_struct info{};
  // Fills in the default handlers, so the two replacements have to come after it.
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = &jpeg_fail;
  err.mgr.output_message = [](j_common_ptr) {};
  PrintBitmap out;
  bool too_big = false;
  const bool ok = jpeg_read(f, err, info, out, too_big);
  // Reached on success, refusal and error alike. The struct began zeroed, so this also works if
  // creating the decompressor was what failed.
  jpeg_destroy_decompress(&info);
  std::fclose(f);
  if (too_big) return std::unexpected(too_large());
  if (!ok) return std::unexpected(std::string(err.text[0] ? err.text : "the picture cannot be decoded"));
  return out;
}

}  // namespace

std::expected<PrintBitmap, std::string> decode_picture(const std::filesystem::path& file) {
  // Zeroed so that a file shorter than eight bytes compares as padded with zeros instead of
  // leftover memory.
  unsigned char magic[8] = {};
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(std::string("the picture cannot be read"));
    in.read(reinterpret_cast<char*>(magic), sizeof magic);
  }
  static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(magic, kPng, 8) == 0) return decode_png_file(file);
  // The leading bytes alone choose the decoder; the file's extension plays no part.
  if (magic[0] == 0xff && magic[1] == 0xd8 && magic[2] == 0xff) return decode_jpeg_file(file);
  return std::unexpected(std::string("this picture format is not supported"));
}

}  // namespace velkrin::platform
