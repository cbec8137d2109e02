// The Win32 clipboard through the seam: what one call puts there, the next
// reads back, with the system's own bookkeeping (format numbers, sequence).
#include "platform/clipboard.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/win32/clipboard_listener.h"
#include "platform/win32/thread_description.h"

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

// ---- The wait for a change ----------------------------------------------

// Longer than any test may take: only a change or a stop ends such a wait.
constexpr auto kUntilChange = std::chrono::minutes(10);

using WaitCall = std::function<std::uint32_t(std::uint32_t seen, std::chrono::milliseconds, std::stop_token)>;

// A wait on a thread of its own. Stopped when the test leaves, so that a
// failing test ends instead of sleeping out the wait.
class ChangeWait {
 public:
  ChangeWait(const WaitCall& wait, std::uint32_t seen, std::chrono::milliseconds at_most)
      : answer_(std::async(std::launch::async, [wait, seen, at_most, token = stop_.get_token()] {
          return wait(seen, at_most, token);
        })) {}
  ~ChangeWait() { stop(); }
  void stop() { stop_.request_stop(); }
  // Whether the wait has ended, looked for with a bound far beyond any need.
  bool ended() { return answer_.wait_for(testing::kEventBound) == std::future_status::ready; }
  std::uint32_t number() { return answer_.get(); }

 private:
  std::stop_source stop_;
  std::future<std::uint32_t> answer_;  // declared last: its wait ends before stop_ goes
};

WaitCall listener_wait(win32::ClipboardListener& listener) {
  return [&listener](std::uint32_t seen, std::chrono::milliseconds at_most, std::stop_token stop) {
    return listener.wait_for_change(seen, at_most, std::move(stop));
  };
}

WaitCall system_wait() {
  return [](std::uint32_t seen, std::chrono::milliseconds at_most, std::stop_token stop) {
    return system_clipboard().wait_for_change(seen, at_most, std::move(stop));
  };
}

// Another program's copy, made the raw way: its own open, empty, set, close.
void copy_as_another_writer(const char* text) {
  auto& c = system_clipboard();
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(c.empty());
  ASSERT_TRUE(c.set_data(kClipText, clipboard_text_bytes(text)));
  c.close();
}

TEST(Win32ClipboardChanges, AnotherWritersCopyWakesTheListenersWait) {
  auto listener = win32::ClipboardListener::create();
  ASSERT_TRUE(listener) << listener.error();
  const auto seen = system_clipboard().sequence_number();
  ChangeWait wait(listener_wait(**listener), seen, kUntilChange);
  // Asleep past the number now: only the system's news can end the wait.
  ASSERT_TRUE(testing::eventually([&] { return (*listener)->waiters() == 1; }));
  copy_as_another_writer("a copy made elsewhere");
  ASSERT_TRUE(wait.ended()) << "the copy did not wake the wait";
  EXPECT_NE(wait.number(), seen);
  EXPECT_EQ((*listener)->waiters(), 0);
}

// The process's clipboard has a listener: its waits end on a change rather
// than at their limit, so the clipboard loops need not look on a period.
TEST(Win32ClipboardChanges, TheSystemClipboardTellsOfChanges) {
  auto& c = system_clipboard();
  ASSERT_TRUE(c.tells_changes()) << "without a listener the wait sleeps to its limit and the loops poll";
  const auto seen = c.sequence_number();
  ChangeWait wait(system_wait(), seen, kUntilChange);
  // Copies from a second thread until the wait ends: a wait that looks only
  // at its start and its limit sees none of those made while it sleeps.
  std::jthread writer([](std::stop_token done) {
    while (!done.stop_requested()) {
      copy_as_another_writer("copied on another thread");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ASSERT_TRUE(wait.ended()) << "the copies did not wake the wait";
  writer.request_stop();
  EXPECT_NE(wait.number(), seen);
}

TEST(Win32ClipboardChanges, AStopEndsTheWait) {
  auto listener = win32::ClipboardListener::create();
  ASSERT_TRUE(listener) << listener.error();
  const struct {
    const char* name;
    WaitCall wait;
    std::function<bool()> asleep;
  } cases[] = {
      {"listener", listener_wait(**listener), [&] { return (*listener)->waiters() == 1; }},
      // The system clipboard's waiters are not counted: stopped asleep or
      // not, its wait must end.
      {"system clipboard", system_wait(), [] { return true; }},
  };
  for (const auto& k : cases) {
    const auto seen = system_clipboard().sequence_number();
    ChangeWait wait(k.wait, seen, kUntilChange);
    ASSERT_TRUE(testing::eventually(k.asleep)) << k.name;
    wait.stop();
    ASSERT_TRUE(wait.ended()) << k.name << ": the stop did not end the wait";
    EXPECT_EQ(wait.number(), seen) << k.name << ": nothing changed";
  }
}

TEST(Win32ClipboardChanges, WithoutAChangeTheWaitEndsAtItsLimit) {
  auto listener = win32::ClipboardListener::create();
  ASSERT_TRUE(listener) << listener.error();
  const struct {
    const char* name;
    WaitCall wait;
  } cases[] = {
      {"listener", listener_wait(**listener)},
      {"system clipboard", system_wait()},
  };
  for (const auto& k : cases) {
    const auto seen = system_clipboard().sequence_number();
    ChangeWait wait(k.wait, seen, std::chrono::milliseconds(200));
    ASSERT_TRUE(wait.ended()) << k.name << ": the wait outlived its limit";
    EXPECT_EQ(wait.number(), seen) << k.name;
  }
}

std::set<HWND> listener_windows() {
  std::set<HWND> found;
  for (HWND w = nullptr; (w = FindWindowExW(HWND_MESSAGE, w, L"VelkrinClipboardListener", nullptr)) != nullptr;) {
    found.insert(w);
  }
  return found;
}

// The listener's window lives on a thread of its own, named for the system's
// tools, and both are gone once the listener is.
TEST(Win32ClipboardChanges, TheListenersThreadIsNamedAndEndsWithIt) {
  const auto before = listener_windows();
  auto listener = win32::ClipboardListener::create();
  ASSERT_TRUE(listener) << listener.error();
  HWND window = nullptr;
  for (HWND w : listener_windows()) {
    if (!before.contains(w)) window = w;
  }
  ASSERT_NE(window, nullptr) << "the listener's window was not found";
  const DWORD thread_id = GetWindowThreadProcessId(window, nullptr);
  EXPECT_NE(thread_id, GetCurrentThreadId());
  const HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread_id);
  ASSERT_NE(thread, nullptr);

  if (win32::keeps_thread_names()) {  // systems before Windows 10 keep no names
    EXPECT_EQ(win32::thread_description(thread), std::optional<std::wstring>(L"velkrin-clipboard"));
  }

  listener->reset();
  EXPECT_FALSE(IsWindow(window)) << "the window outlived its listener";
  EXPECT_EQ(WaitForSingleObject(thread, static_cast<DWORD>(testing::kEventBound.count() * 1000)), WAIT_OBJECT_0)
      << "the thread outlived its listener";
  CloseHandle(thread);
}

// A close sent to the listener's window by anyone but its owner is refused:
// a listener gone would leave every wait asleep to its limit.
TEST(Win32ClipboardChanges, AStrayCloseLeavesTheListenerListening) {
  auto listener = win32::ClipboardListener::create();
  ASSERT_TRUE(listener) << listener.error();
  const auto windows = listener_windows();
  ASSERT_FALSE(windows.empty()) << "the listener's window was not found";
  for (HWND w : windows) SendMessageW(w, WM_CLOSE, 0, 0);
  const auto seen = system_clipboard().sequence_number();
  ChangeWait wait(listener_wait(**listener), seen, kUntilChange);
  ASSERT_TRUE(testing::eventually([&] { return (*listener)->waiters() == 1; }));
  copy_as_another_writer("after a stray close");
  ASSERT_TRUE(wait.ended()) << "the listener stopped listening";
  EXPECT_NE(wait.number(), seen);
}

}  // namespace
}  // namespace velkrin::platform
