/*
 * Checks decode_image_bgra from end to end with real files in a temporary folder. Two helpers
 * write small PNG and JPEG pictures with the libraries' own encoders, and the tests decode them
 * and compare sizes, channel order and alpha. The last test covers refusals: the pixel limit on
 * both sides of its edge, a forged PNG header, a foreign format, a cut JPEG and a missing file.
 */
#include "platform/image_decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "platform/testing/temp_dir.h"

namespace velkrin::platform {
namespace {

namespace fs = std::filesystem;

// Written with libpng's own writer from RGBA rows.
fs::path write_png(const fs::path& path, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr));
  return path;
}

// A grey JPEG of one flat value, written with libjpeg.
fs::path write_jpeg(const fs::path& path, std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  FILE* out = std::fopen(path.c_str(), "wb");
  jpeg_stdio_dest(&info, out);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(w, value);
  while (info.next_scanline < h) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(out);
  return path;
}

TEST(ImageDecode, PngRowsComeTopDownInBgraOrder) {
  platform::testing::TempDir dir{"velkrin-image-decode"};
  // Two rows: red over half-transparent blue.
  const auto file = write_png(dir.path() / "a.png", 1, 2, {255, 0, 0, 255, 0, 0, 255, 128});
  const auto image = decode_image_bgra(file);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 1u);
  EXPECT_EQ(image->height, 2u);
  // Red and blue change places while alpha stays: 255,0,0,255 becomes 0,0,255,255, and 0,0,255,128
  // becomes 255,0,0,128. The colour is not multiplied by alpha.
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 0, 0, 128}));
}

TEST(ImageDecode, JpegDecodesToOpaqueBgra) {
  platform::testing::TempDir dir{"velkrin-image-decode"};
  const auto image = decode_image_bgra(write_jpeg(dir.path() / "b.jpg", 3, 2, 200));
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->pixels.size(), 3u * 2 * 4);
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    // JPEG is lossy, so the grey may be off by 2 even at quality 100; alpha does not come from the
    // file and has to be exact.
    EXPECT_NEAR(image->pixels[i], 200, 2);
    EXPECT_EQ(image->pixels[i + 3], 255);
  }
}

TEST(ImageDecode, TooManyPixelsBrokenOrOtherFilesAreRefused) {
  platform::testing::TempDir dir{"velkrin-image-decode"};
  const auto big_png = write_png(dir.path() / "big.png", 40, 30, std::vector<std::uint8_t>(40 * 30 * 4, 7));
  const auto big_jpeg = write_jpeg(dir.path() / "big.jpg", 40, 30, 9);
  // 40 by 30 is 1200 pixels, so 1199 is one too few and 1200 just enough.
  EXPECT_FALSE(decode_image_bgra(big_png, 1199));
  EXPECT_TRUE(decode_image_bgra(big_png, 1200));
  EXPECT_FALSE(decode_image_bgra(big_jpeg, 1199));
  EXPECT_TRUE(decode_image_bgra(big_jpeg, 1200));

  // A header that claims far more than the file holds is refused before any
  // pixel memory is taken.
  std::ifstream in(big_png, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  bytes[16] = 0x7f;  // width's high byte, with the chunk's CRC made right again
  // The checksum covers the 4-byte chunk type at offset 12 and the 13 bytes of IHDR data, 17 in
  // all, and is stored big-endian at offset 29. With a stale one the file would be refused for its
  // checksum, not its size.
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17);
  for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // decode.
  std::ofstream(dir.path() / "huge.png", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_FALSE(decode_image_bgra(dir.path() / "huge.png"));

  // The literal is split because the f of ftyp would otherwise be read as part of the hex escape.
  // The length 12 is given because the text starts with zero bytes.
  std::ofstream(dir.path() / "photo.heic", std::ios::binary) << std::string("\0\0\0\x18" "ftypheic", 12);
  // These four bytes pass the three-byte JPEG check, so the refusal has to come from libjpeg
  // through the error jump.
  std::ofstream(dir.path() / "cut.jpg", std::ios::binary) << "\xFF\xD8\xFF\xE0";
  for (const char* name : {"photo.heic", "cut.jpg", "missing.png"}) {
    EXPECT_FALSE(decode_image_bgra(dir.path() / name)) << name;
  }
}

}  // namespace
}  // namespace velkrin::platform
