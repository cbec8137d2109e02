// The Win32 clipboard through the seam: what one call puts there, the next
// reads back, with the system's own bookkeeping (format numbers, sequence).
#include "platform/clipboard.h"

#include <gtest/gtest.h>

namespace velkrin::platform {
namespace {

TEST(Win32Clipboard, WritesAndReadsBackTextHtmlAndRawFormats) {
  auto& c = system_clipboard();
  const auto before = c.sequence_number();
  ASSERT_TRUE(c.write_text("h\xC3\xA9llo \xF0\x9F\x98\x80")) << "the clipboard could not be written";
  EXPECT_NE(c.sequence_number(), before);
  EXPECT_EQ(c.read_text().value_or("(failed)"), "h\xC3\xA9llo \xF0\x9F\x98\x80");

  const auto html = c.register_format("HTML Format");
  ASSERT_NE(html, 0u);
  EXPECT_EQ(c.register_format("HTML Format"), html);
  const std::vector<std::uint8_t> block = {'<', 'b', '>', 0};
  ASSERT_TRUE(c.write_html(block, "alt"));
  EXPECT_EQ(c.read_text().value_or("(failed)"), "alt");
  ASSERT_TRUE(c.open());
  EXPECT_TRUE(c.available(html));
  const auto got = c.data(html, 1024);
  ASSERT_TRUE(got);
  // The system may round a block up; what was written comes first.
  ASSERT_GE(got->size(), block.size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), got->begin()));
  EXPECT_FALSE(c.data(html, 2)) << "a block above the limit is not read";

  const auto flag = c.register_format("CanIncludeInClipboardHistory");
  ASSERT_TRUE(c.empty());
  const std::vector<std::uint8_t> zero = {0, 0, 0, 0};
  EXPECT_TRUE(c.set_data(flag, zero));
  EXPECT_EQ(c.format_count(), 1);
  c.close();
  EXPECT_FALSE(c.available(kClipText));
}

// The marks password managers and other programs put on a copy that must
// stay on this PC, read from the system's clipboard.
TEST(Win32Clipboard, PrivateMarksAreRead) {
  const struct {
    const char* name;
    const char* format;  // with the text; none: the text alone
    std::vector<std::uint8_t> block;
    bool marked;
  } cases[] = {
      {"text alone", nullptr, {}, false},
      {"exclude marker", "ExcludeClipboardContentFromMonitorProcessing", {0}, true},
      {"no history", "CanIncludeInClipboardHistory", {0, 0, 0, 0}, true},
      {"history allowed", "CanIncludeInClipboardHistory", {1, 0, 0, 0}, false},
      {"no cloud", "CanUploadToCloudClipboard", {0, 0, 0, 0}, true},
      {"cloud allowed", "CanUploadToCloudClipboard", {1, 0, 0, 0}, false},
  };
  auto& c = system_clipboard();
  for (const auto& k : cases) {
    ASSERT_TRUE(c.open()) << k.name;
    ASSERT_TRUE(c.empty());
    ASSERT_TRUE(c.set_data(kClipText, clipboard_text_bytes("hunter2")));
    if (k.format) {
      ASSERT_TRUE(c.set_data(c.register_format(k.format), k.block)) << k.name;
    }
    EXPECT_EQ(c.marked_private(), k.marked) << k.name;
    c.close();
  }
}

TEST(Win32Clipboard, ABitmapReadsAsRgba) {
  auto& c = system_clipboard();
  ClipboardImage image{2, 1, {255, 0, 0, 255, 0, 0, 255, 255}};
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(c.empty());
  ASSERT_TRUE(c.set_data(kClipDib, rgba_to_dib(image)));
  c.close();
  const auto read = c.read_image();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->width, 2u);
  EXPECT_EQ(read->height, 1u);
  EXPECT_EQ(read->rgba, image.rgba);
}

}  // namespace
}  // namespace velkrin::platform
