/*
 * Exercises decode_picture on files written to a temporary folder: a hand-built PNG with a huge
 * announced size, a tiny PNG written by libpng, and inputs that must be refused. put32 and chunk
 * assemble the hand-built one with valid checksums, so that its size is the reason it is turned
 * away.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <fstream>

#include "platform/printing.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::platform {
namespace {

// Most significant byte first, as PNG stores its integers: 20000 is 0x4e20 and becomes 00 00 4e
// 20.
void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// The length counts the data only, while the checksum covers the four type letters and the data.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

TEST(DecodePicture, RefusesHugePicturesFromTheirHeader) {
  testing::TempDir dir("picture");
  // A valid PNG header announcing 20000 x 20000 pixels, and almost no data:
  // refused before anything is decoded.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, 20000);
  put32(ihdr, 20000);
  // The explicit length keeps the zero bytes; without it the string would end after the second
  // byte.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", std::string("\x78\x9c\x03\x00", 4));
  chunk(png, "IEND", "");
  const auto path = dir.path() / "huge.png";
  // The temporary stream is closed at the end of this statement, so the data is on file before
  // decoding starts.
  std::ofstream(path, std::ios::binary) << png;
  const auto got = decode_picture(path);
  ASSERT_FALSE(got.has_value());
  // The exact text tells the size refusal apart from a failure on the nearly empty pixel data.
  EXPECT_EQ(got.error(), "the picture is too large to print");
}

TEST(DecodePicture, TransparentPartsBecomeWhitePaper) {
  testing::TempDir dir("picture");
  const auto path = dir.path() / "two.png";
  // Two RGBA pixels: opaque red, fully transparent black.
  const std::uint8_t rgba[8] = {255, 0, 0, 255, 0, 0, 0, 0};
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 1;
  image.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba, 0, nullptr));
  const auto got = decode_picture(path);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->width, 2u);
  EXPECT_EQ(got->height, 1u);
  // Blue, green, red, unused.
  EXPECT_EQ(got->pixels, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 255, 255, 255}));
}

TEST(DecodePicture, OtherFilesAreRefusedWithAText) {
  testing::TempDir dir("picture");
  const auto path = dir.path() / "logo.svg";
  std::ofstream(path) << "<svg/>";
  EXPECT_FALSE(decode_picture(path).has_value());
  EXPECT_FALSE(decode_picture(dir.path() / "missing.png").has_value());
  // A JPEG cut after its first marker fails inside the decoder, not in a crash.
  const auto jpg = dir.path() / "cut.jpg";
  // The length of 10 is needed here too, because the data contains a zero byte.
  std::ofstream(jpg, std::ios::binary) << std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10);
  EXPECT_FALSE(decode_picture(jpg).has_value());
}

}  // namespace
}  // namespace velkrin::platform
