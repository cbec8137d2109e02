/*
 * Checks the decisions and the clipboard bytes of a delivery without a desktop, a fake application
 * or a disk. Tables of windows and names go through plan_delivery and is_picture, and the two
 * block builders are compared byte by byte. The paths are invented and need not exist, since a
 * plan is made before any file is touched.
 */
#include "app/capture/capture_delivery.h"

#include <gtest/gtest.h>

#include "companion/catalog/catalog.h"
#include "platform/path_text.h"

namespace velkrin::app {
namespace {

namespace fs = std::filesystem;
using companion::t;
using companion::t_with;

// The plan table looks only at whether paste_into holds a value, so one default handle serves all
// its rows.
ForegroundWindow window(std::string exe, std::string cls, platform::WindowHandle h = 7) {
  return ForegroundWindow{std::move(exe), std::move(cls), "title", h};
}

// The two explorer.exe rows differ only in class: a folder window takes the paste, the desktop
// does not. With no image name, the console is refused by class alone and the toast falls back to
// a general wording. An unlisted program is still pasted into, under a name made from its file:
// mytool.exe becomes "Mytool".
TEST(CapturePlan, TheTargetWindowDecidesBetweenPasteRevealAndSave) {
  const fs::path pictures = "/pics";
  const fs::path capture = "/pics/IMG_1.JPG";
  const std::string photo = t("capture.what.photo");
  const struct {
    const char* what;
    std::optional<ForegroundWindow> target;
    std::optional<fs::path> folder;
    bool paste, reveal;
    std::string title, body;
    fs::path target_path;
  } cases[] = {
      {"word", window("winword.exe", "OpusApp"), {}, true, false, t_with("capture.toast.added", {{"what", photo}}),
       t_with("capture.toast.pasted", {{"app", "Word"}}), "/pics/IMG_1.JPG"},
      {"folder window", window("explorer.exe", "CabinetWClass"), {}, true, false,
       t_with("capture.toast.added", {{"what", photo}}), t_with("capture.toast.pasted", {{"app", "File Explorer"}}),
       "/pics/IMG_1.JPG"},
      {"unknown program", window("mytool.exe", "X"), {}, true, false, t_with("capture.toast.added", {{"what", photo}}),
       t_with("capture.toast.pastedUnknown", {{"app", "Mytool"}}), "/pics/IMG_1.JPG"},
      {"notepad", window("notepad.exe", "Notepad"), {}, false, true, t_with("capture.toast.saved", {{"what", photo}}),
       t_with("capture.toast.cantTake", {{"app", "Notepad"}}), "/pics/IMG_1.JPG"},
      {"desktop", window("explorer.exe", "Progman"), {}, false, true, t_with("capture.toast.saved", {{"what", photo}}),
       t_with("capture.toast.cantTake", {{"app", "File Explorer"}}), "/pics/IMG_1.JPG"},
      {"console class", window("", "ConsoleWindowClass"), {}, false, true,
       t_with("capture.toast.saved", {{"what", photo}}), t_with("capture.toast.cantTake", {{"app", t("capture.thatApp")}}),
       "/pics/IMG_1.JPG"},
      {"no window", std::nullopt, {}, false, true, t_with("capture.toast.saved", {{"what", photo}}),
       t("capture.toast.savedPictures"), "/pics/IMG_1.JPG"},
      {"folder beats window", window("winword.exe", "OpusApp"), fs::path("/chosen"), false, false,
       t_with("capture.toast.saved", {{"what", photo}}), t_with("capture.toast.savedTo", {{"folder", "/chosen"}}),
       "/chosen/IMG_1.JPG"},
  };
  for (const auto& c : cases) {
    // The request time is left at the clock's epoch and the paste rows still expect a paste, so
    // the age of a request must not be weighed in the plan; deliver_capture answers for that.
    const auto plan = plan_delivery(capture, "image/jpeg", false, PendingCapture{c.target, c.folder, {}}, pictures);
    EXPECT_EQ(plan.paste_into.has_value(), c.paste) << c.what;
    EXPECT_EQ(plan.reveal, c.reveal) << c.what;
    EXPECT_EQ(plan.title, c.title) << c.what;
    EXPECT_EQ(plan.body, c.body) << c.what;
    EXPECT_EQ(plan.target_path, c.target_path) << c.what;
    EXPECT_TRUE(plan.is_image) << c.what;
  }
  // A default request has neither window nor folder, and the scan flag picks the word used in the
  // title.
  const auto scan = plan_delivery("/pics/Scan.pdf", "application/pdf", true, {}, pictures);
  EXPECT_EQ(scan.title, t_with("capture.toast.saved", {{"what", t("capture.what.scan")}}));
  EXPECT_FALSE(scan.is_image);
}

// HEIC or HEIF in either the MIME type or the extension rules a picture out, even when the other
// says jpeg, and case does not matter. The name ".png" counts as having no extension, as
// std::filesystem sees it.
TEST(CapturePlan, HeicIsNeverAPictureAndAnExtensionStandsInForAMissingMime) {
  const struct {
    const char* mime;
    const char* name;
    bool picture;
  } cases[] = {{"image/heic", "a.jpg", false}, {"IMAGE/HEIF", "a", false}, {"", "IMG.HEIC", false},
               {"image/jpeg", "a.heif", false}, {"", "photo.PNG", true},  {"", "photo.jpeg", true},
               {"image/webp", "x", true},       {"application/pdf", "a.pdf", false}, {"", ".png", false},
               {"", "noext", false}};
  for (const auto& c : cases) EXPECT_EQ(is_picture(c.mime, c.name), c.picture) << c.mime << " " << c.name;
}

// The UTF-8 pair C3 A9 is one UTF-16 unit, 0x00E9, stored low byte first. Seven units make 14
// bytes, so the block is 20 + 14 + 4 = 38 bytes long.
TEST(CaptureClipboardBlocks, DropFilesHoldsOneWidePathAfterATwentyByteHeader) {
  const auto block = dropfiles_block(platform::path_from_utf8("/tmp/a\xC3\xA9"));
  const std::vector<std::uint8_t> expected = {
      20, 0, 0, 0,  // pFiles
      0,  0, 0, 0,  // pt.x
      0,  0, 0, 0,  // pt.y
      0,  0, 0, 0,  // fNC
      1,  0, 0, 0,  // fWide
      '/', 0, 't', 0, 'm', 0, 'p', 0, '/', 0, 'a', 0, 0xE9, 0,  // the path, UTF-16LE
      0,  0,        // the name's end
      0,  0};       // the list's end
  EXPECT_EQ(block, expected);
}

TEST(CaptureClipboardBlocks, TheBitmapIsAFortyByteHeaderAndRowsBottomUp) {
  const auto one = dib_block(platform::BgraImage{1, 1, {1, 2, 3, 4}});
  ASSERT_EQ(one.size(), 44u);
  // Size 40, width 1, height 1, one plane and 32 bits per pixel, each low byte first; the
  // remaining fields are zero, which for the compression field means plain uncompressed pixels.
  const std::vector<std::uint8_t> header = {40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 32, 0,
                                            0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,
                                            0,  0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(one.begin(), one.begin() + 40), header);
  EXPECT_EQ(std::vector<std::uint8_t>(one.begin() + 40, one.end()), (std::vector<std::uint8_t>{1, 2, 3, 4}));

  // Two rows: the lower one (second decoded) comes first.
  const auto two = dib_block(platform::BgraImage{1, 2, {1, 1, 1, 1, 2, 2, 2, 2}});
  ASSERT_EQ(two.size(), 48u);
  // Byte 8 is the low byte of the height. A positive height tells readers that the rows run
  // bottom-up; a negative one would mean top-down and turn the picture over.
  EXPECT_EQ(two[8], 2);  // biHeight, positive
  EXPECT_EQ(std::vector<std::uint8_t>(two.begin() + 40, two.end()), (std::vector<std::uint8_t>{2, 2, 2, 2, 1, 1, 1, 1}));
}

}  // namespace
}  // namespace velkrin::app
