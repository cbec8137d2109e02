// PNG through libpng's simplified reader, JPEG through libjpeg(-turbo); the
// size is read from the header and checked before any pixel memory is taken.
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include <jpeglib.h>
#include <png.h>

#include "platform/image_decode.h"

namespace velkrin::platform {

namespace {

// A picture file is read whole; anything above this is not one we paste.
constexpr std::uintmax_t kMaxFileBytes = 512ull * 1024 * 1024;

// A missing file gives the system's message through ec, not an exception. An empty file comes back
// as an empty vector, which decode_image_bgra then refuses for want of a signature.
std::expected<std::vector<std::uint8_t>, std::string> read_all(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > kMaxFileBytes) return std::unexpected(std::string("the file is too large"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("the file cannot be read"));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank after its size was taken yields fewer bytes; without this check the zeroed
  // tail would reach a decoder.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::unexpected(std::string("the file cannot be read"));
  return bytes;
}

// Both sides are 32 bits wide at the callers, so the 64-bit product cannot wrap. The limit itself
// is allowed: 40 by 30 passes with max 1200 and fails with 1199.
bool too_many(std::uint64_t w, std::uint64_t h, std::uint64_t max) { return w == 0 || h == 0 || w * h > max; }

std::expected<BgraImage, std::string> decode_png_bgra(const std::vector<std::uint8_t>& bytes, std::uint64_t max) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return std::unexpected(std::string("broken PNG picture"));
  }
  if (too_many(image.width, image.height, max)) {
    png_image_free(&image);
    return std::unexpected(std::string("the picture is too large"));
  }
  image.format = PNG_FORMAT_BGRA;
  BgraImage out;
  out.width = image.width;
  out.height = image.height;
  // PNG_IMAGE_SIZE depends on the format, so that is set first. The stride of 0 in the read below
  // means rows packed without padding.
  out.pixels.resize(static_cast<std::size_t>(PNG_IMAGE_SIZE(image)));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::unexpected(std::string("broken PNG picture"));
  }
  return out;
}

// What the error handler and the decoder share; on the heap, so that its
// address stays valid across the long jump.
struct JpegState {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  BgraImage out;
  std::string error;
};

// libjpeg expects error_exit not to return, so this jumps back to the setjmp in decode_jpeg_bgra.
// The text is stored first, as the local buffer does not outlive the jump.
void jpeg_fail(j_common_ptr info) {
  auto* state = static_cast<JpegState*>(info->client_data);
  char text[JMSG_LENGTH_MAX] = {};
  (*info->err->format_message)(info, text);
  state->error = text;
  std::longjmp(state->jump, 1);
}

// Warnings and trace messages are dropped and decoding goes on; only error_exit ends it.
void jpeg_quiet(j_common_ptr, int) {}

std::expected<BgraImage, std::string> decode_jpeg_bgra(const std::vector<std::uint8_t>& bytes, std::uint64_t max) {
  const auto state = std::make_unique<JpegState>();
  JpegState* const s = state.get();
  s->info.err = jpeg_std_error(&s->errors);
  s->errors.error_exit = jpeg_fail;
  s->errors.emit_message = jpeg_quiet;
  // jpeg_create_decompress clears the struct but keeps err and client_data, so its own errors
  // already reach jpeg_fail.
  s->info.client_data = s;
  // This has to run before the first libjpeg call that can fail. The pointer s is not changed
  // afterwards, so it is still valid after the jump.
  if (setjmp(s->jump) != 0) {
    jpeg_destroy_decompress(&s->info);
    return std::unexpected("broken JPEG picture: " + s->error);
  }
  jpeg_create_decompress(&s->info);
  jpeg_mem_src(&s->info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  (void)jpeg_read_header(&s->info, TRUE);
  if (too_many(s->info.image_width, s->info.image_height, max)) {
    jpeg_destroy_decompress(&s->info);
    return std::unexpected(std::string("the picture is too large"));
  }
  // The output format is chosen after the header is read and before decompression starts. This
  // libjpeg-turbo colour space sets the fourth byte to 255.
  s->info.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&s->info);
  s->out.width = s->info.output_width;
  s->out.height = s->info.output_height;
  const std::size_t stride = static_cast<std::size_t>(s->out.width) * 4;
  s->out.pixels.resize(stride * s->out.height);
  while (s->info.output_scanline < s->info.output_height) {
    JSAMPROW row = s->out.pixels.data() + stride * s->info.output_scanline;
    jpeg_read_scanlines(&s->info, &row, 1);
  }
  jpeg_finish_decompress(&s->info);
  jpeg_destroy_decompress(&s->info);
  return std::move(s->out);
}

}  // namespace

std::expected<BgraImage, std::string> decode_image_bgra(const std::filesystem::path& path, std::uint64_t max_pixels) {
  auto bytes = read_all(path);
  if (!bytes) return std::unexpected(bytes.error());
  const auto& b = *bytes;
  // The content decides, not the file name; the length checks keep short files from being read
  // past their end.
  if (b.size() >= 8 && png_sig_cmp(b.data(), 0, 8) == 0) return decode_png_bgra(b, max_pixels);
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return decode_jpeg_bgra(b, max_pixels);
  return std::unexpected(std::string("not a picture this system decodes"));
}

}  // namespace velkrin::platform
