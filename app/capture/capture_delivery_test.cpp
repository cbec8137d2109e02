/*
 * Runs whole deliveries against fakes and checks what reached the clipboard, the keyboard,
 * Explorer, the toasts and the event stream. A test sets a desktop table, writes a file, asks
 * window_info for the target and calls deliver_capture, then reads the recorders. The table has to
 * be set before window_info, which answers from it. Desktop, input device and shell-call record
 * are shared by the whole process, so the fixture clears them around its tests.
 */
#include "app/capture/capture_delivery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "app/clipboard/clipboard_access.h"
#include "app/clipboard/png_image.h"
#include "app/testing/fake_app.h"
#include "companion/catalog/catalog.h"
#include "platform/input.h"
#include "platform/path_text.h"
#include "platform/standin/shell_exec_record.h"
#include "platform/testing/desktop_table.h"
#include "platform/testing/memory_clipboard.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app {
namespace {

namespace fs = std::filesystem;
using companion::t;
using companion::t_with;

// A whole delivery in a fake application: the stand-in desktop, a clipboard
// of the test's own, the recording input device and the recording shell.
class CaptureDelivery : public ::testing::Test {
 protected:
  // The delivery finds its clipboard through the application's ClipboardSlot, so the slot has to
  // be registered before a test delivers. The recorders keep what an earlier test did; without the
  // two clears, a test expecting no keys or no reveal would fail on leftovers.
  void SetUp() override {
    rt_ = testing::start_fake_app(shell_);
    app_ = rt_->handle();
    ASSERT_TRUE(app_.manage(std::make_shared<ClipboardSlot>(ClipboardSlot{&clip_})));
    input().clear();
    platform::standin::clear_shell_calls();
    pictures_ = dir_.path() / "Pictures" / "Velkrin";
    fs::create_directories(pictures_);
  }
  // A table left in place would show this test's windows to whichever test runs next in the
  // process.
  void TearDown() override { platform::testing::set_desktop(std::nullopt); }

  // The cast is unchecked: it relies on the system input device being the recording one in this
  // test program. With another device linked in, every use of the result would be undefined
  // behaviour.
  static platform::RecordingInput& input() {
    return static_cast<platform::RecordingInput&>(*platform::system_input());
  }
  void show(platform::testing::DesktopTable table) { platform::testing::set_desktop(std::move(table)); }
  // Writes a real one-pixel PNG, because the bitmap on the clipboard comes from decoding the file.
  // The RGBA pixel 10, 20, 30, 255 must come back as BGRA 30, 20, 10, 255. The temporary stream
  // closes at the end of its statement, so the file is complete before the path is returned; an
  // existing file of that name is overwritten.
  fs::path png(const std::string& name) {
    const std::vector<std::uint8_t> rgba = {10, 20, 30, 255};
    const auto bytes = encode_png_rgba(1, 1, rgba);
    const auto path = pictures_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return path;
  }
  // Keeps the batch boundaries, so a comparison checks not only the order of the keys but also
  // that they were sent together.
  std::vector<std::vector<platform::InputRecord>> keys() {
    std::vector<std::vector<platform::InputRecord>> out;
    for (const auto& b : input().batches()) out.push_back(b.records);
    return out;
  }
  std::vector<platform::standin::ShellCall> reveals() {
    std::vector<platform::standin::ShellCall> out;
    for (const auto& c : platform::standin::shell_calls()) {
      if (c.op == "reveal") out.push_back(c);
    }
    return out;
  }

  // Members are destroyed in reverse order. The slot inside the application points at clip_, so
  // clip_ stands before rt_ and app_ and outlives them; dir_ comes first, so the folder goes last.
  platform::testing::TempDir dir_{"velkrin-capture-delivery"};
  platform::testing::MemoryClipboard clip_;
  testing::FakeShell shell_;
  std::shared_ptr<testing::FakeRuntime> rt_;
  platform::AppHandle app_;
  fs::path pictures_;
};

// Notepad, window 9, has the foreground and Word, window 7, is minimized. A paste into 7 therefore
// has to restore the window and bring it forward first, and a target of 9 needs neither.
platform::testing::DesktopTable word_in_front() {
  platform::testing::DesktopTable t;
  t.windows = {{7, 4100, "C:\\Program Files\\Office\\WINWORD.EXE", "OpusApp", "Doc1", true},
               {9, 4200, "C:\\Windows\\notepad.exe", "Notepad", "x.txt", false}};
  t.foreground = 9;
  return t;
}

// The MIME type is empty and the extension upper case, so the bitmap appears only if the picture
// is recognised by its name without regard to case.
TEST_F(CaptureDelivery, APictureForWordGoesOnTheClipboardTwiceAndIsPastedWithCtrlV) {
  show(word_in_front());
  const auto file = png("IMG_1.PNG");
  const auto out = deliver_capture(app_, file, "", false, PendingCapture{window_info(7), {}, std::chrono::steady_clock::now()},
                                   pictures_);
  EXPECT_EQ(out.final_path, file);  // already where insert mode keeps it
  const auto formats = clip_.formats();
  ASSERT_TRUE(formats.contains(platform::kClipFileList));
  EXPECT_EQ(formats.at(platform::kClipFileList), dropfiles_block(file));
  ASSERT_TRUE(formats.contains(platform::kClipDib));
  const auto& dib = formats.at(platform::kClipDib);
  // 40 header bytes plus one pixel of 4 bytes.
  ASSERT_EQ(dib.size(), 44u);
  EXPECT_EQ(std::vector<std::uint8_t>(dib.begin() + 40, dib.end()), (std::vector<std::uint8_t>{30, 20, 10, 255}));

  using K = platform::InputRecord::Kind;
  // 0x11 is Ctrl and 0x56 is V. V goes up before Ctrl, so the application sees the whole V stroke
  // with Ctrl held.
  const std::vector<platform::InputRecord> ctrl_v = {{K::keyboard, 0, 0, 0, 0, 0x11, 0, 0, 0},
                                                     {K::keyboard, 0, 0, 0, 0, 0x56, 0, 0, 0},
                                                     {K::keyboard, 0, 0, 0, platform::kKeyUp, 0x56, 0, 0, 0},
                                                     {K::keyboard, 0, 0, 0, platform::kKeyUp, 0x11, 0, 0, 0}};
  EXPECT_EQ(keys(), (std::vector<std::vector<platform::InputRecord>>{ctrl_v}));
  const auto desk = platform::testing::desktop();
  EXPECT_EQ(desk->foreground, 7u);
  EXPECT_FALSE(desk->windows[0].minimized);  // restored before the paste
  EXPECT_TRUE(out.pasted);
  EXPECT_TRUE(reveals().empty());

  const auto toasts = rt_->toasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].title, out.title);
  EXPECT_EQ(toasts[0].body, t_with("capture.toast.pasted", {{"app", "Word"}}));
  // The type must equal the one set_up_capture registers, and the data key the one
  // on_notification_action looks up; otherwise the toast's button could not find the file.
  EXPECT_EQ(toasts[0].action_type, "velkrin.capture");
  EXPECT_EQ(nlohmann::json::parse(*toasts[0].data)["velkrin_capture_path"], platform::path_utf8(file));
  const auto events = rt_->emitted_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "velkrin://capture-toast");
  // The payload is compared as text, so the key order title, body, path is part of the
  // expectation; ordered_json keeps it.
  EXPECT_EQ(events[0].payload_json, nlohmann::ordered_json({{"title", out.title}, {"body", out.body},
                                                           {"path", platform::path_utf8(file)}})
                                        .dump());
}

TEST_F(CaptureDelivery, HeicGoesAsAFileOnlyAndNotepadGetsItRevealedInstead) {
  show(word_in_front());
  const auto file = pictures_ / "IMG_2.HEIC";
  std::ofstream(file) << "heic";
  // Window 9 is already in front, so a missing paste here comes from the program being Notepad and
  // not from a failed focus change.
  const auto out = deliver_capture(app_, file, "image/heic", false,
                                   PendingCapture{window_info(9), {}, std::chrono::steady_clock::now()}, pictures_);
  const auto formats = clip_.formats();
  EXPECT_TRUE(formats.contains(platform::kClipFileList));
  EXPECT_FALSE(formats.contains(platform::kClipDib));
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(reveals(), (std::vector<platform::standin::ShellCall>{{"reveal", platform::path_utf8(file)}}));
  EXPECT_EQ(out.body, t_with("capture.toast.cantTake", {{"app", "Notepad"}}));
}

TEST_F(CaptureDelivery, AChosenFolderGetsTheFileUnderAFreeNameAndNothingIsPasted) {
  show(word_in_front());
  const auto file = png("Photo.png");
  const auto chosen = dir_.path() / "Chosen";
  fs::create_directories(chosen);
  // The text tells the user's own file from the PNG being delivered, so an overwrite would show in
  // the last read.
  std::ofstream(chosen / "Photo.png") << "mine";
  // Word would take a paste, yet the chosen folder wins. The name is taken there, so Photo.png
  // arrives as "Photo (1).png", and the original path no longer exists.
  const auto out = deliver_capture(app_, file, "image/png", false,
                                   PendingCapture{window_info(7), chosen, std::chrono::steady_clock::now()}, pictures_);
  EXPECT_EQ(out.final_path, chosen / "Photo (1).png");
  EXPECT_TRUE(fs::exists(out.final_path));
  EXPECT_FALSE(fs::exists(file));
  std::ifstream kept(chosen / "Photo.png");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "mine");
  // The clipboard must name the file's new place; the old path would paste nothing after the move.
  EXPECT_EQ(clip_.formats().at(platform::kClipFileList), dropfiles_block(out.final_path));
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(reveals().empty());
  EXPECT_EQ(out.body, t_with("capture.toast.savedTo", {{"folder", platform::path_utf8(chosen)}}));
}

// A paste that does not happen is never announced as done: the toast says
// the file was saved, and Explorer shows it.
TEST_F(CaptureDelivery, WhenThePasteCannotHappenTheToastSaysSavedAndTheFileIsShown) {
  const std::string saved = t_with("capture.toast.saved", {{"what", t("capture.what.photo")}});
  const struct {
    const char* what;
    std::function<void()> arrange;
    bool typed;
  } cases[] = {
      {"window closed", [this] { show({}); }, false},
      {"focus refused", [this] { auto t = word_in_front(); t.refuse_focus = true; show(t); }, false},
      {"focus stolen", [this] { auto t = word_in_front(); t.steal_focus = true; show(t); }, false},
      {"clipboard held", [this] { clip_.hold(); }, false},
      {"clipboard refuses", [this] { clip_.fail_set_data(true); }, false},
      {"keys blocked", [] { input().set_blocked(true); }, false},
  };
  // The target is read while window 7 still exists and only then is the obstacle arranged, so
  // "window closed" delivers to a handle that was good when requested.
  for (const auto& c : cases) {
    input().clear();
    platform::standin::clear_shell_calls();
    show(word_in_front());
    const auto target = window_info(7);
    c.arrange();
    const auto file = png("IMG_3.png");
    const auto out = deliver_capture(app_, file, "", false, PendingCapture{target, {}, std::chrono::steady_clock::now()},
                                     pictures_);
    // The obstacles are lifted before the checks, so the next case starts without them.
    clip_.release_hold();
    clip_.fail_set_data(false);
    input().set_blocked(false);
    EXPECT_FALSE(out.pasted) << c.what;
    EXPECT_TRUE(keys().empty()) << c.what;
    EXPECT_EQ(out.title, saved) << c.what;
    EXPECT_EQ(out.body, t("capture.toast.savedPictures")) << c.what;
    EXPECT_EQ(reveals().size(), 1u) << c.what;
  }
}

// Word is present and would take the paste; being one second past the 30 minutes is all that stops
// it.
TEST_F(CaptureDelivery, AnOldRequestsWindowIsNotTypedInto) {
  show(word_in_front());
  const auto file = png("IMG_4.png");
  const auto long_ago = std::chrono::steady_clock::now() - kPasteTargetLifetime - std::chrono::seconds(1);
  const auto out = deliver_capture(app_, file, "", false, PendingCapture{window_info(7), {}, long_ago}, pictures_);
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(out.body, t("capture.toast.savedPictures"));
  EXPECT_EQ(reveals().size(), 1u);
}

// This test has no fixture, so it sets and clears the desktop itself. A window whose image path is
// unknown is still reported, with an empty exe, while handle 0 and the unlisted handle 8 give
// nothing.
TEST(CaptureWindows, WindowInfoKeepsTheLowerCasedImageNameAndNothingForAGoneWindow) {
  platform::testing::DesktopTable t;
  t.windows = {{5, 1, "C:\\Apps\\My Tool\\MyTool.EXE", "TMain", "Hello", false}, {6, 2, "", "Cls", "", false}};
  platform::testing::set_desktop(t);
  EXPECT_EQ(window_info(5), (ForegroundWindow{"mytool.exe", "TMain", "Hello", 5}));
  EXPECT_EQ(window_info(6), (ForegroundWindow{"", "Cls", "", 6}));
  EXPECT_EQ(window_info(0), std::nullopt);
  EXPECT_EQ(window_info(8), std::nullopt);
  platform::testing::set_desktop(std::nullopt);
}

}  // namespace
}  // namespace velkrin::app
