// The Win32 clipboard. Blocks are moveable global memory; the system owns a
// block once SetClipboardData took it.
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/clipboard.h"
#include "platform/win32/clipboard_listener.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

// Five tries with a 20 ms pause after each: a clipboard that stays busy holds the caller up for
// about 100 ms before it gets an error.
constexpr int kShellOpenAttempts = 5;
constexpr DWORD kShellOpenPauseMs = 20;
// In UTF-16 units. A longer path makes the query fail, and owner_program_path() then gives
// nullopt.
constexpr DWORD kOwnerPathUnits = 1024;

std::string last_error_text() { return win32::system_message(GetLastError()); }

// Two layers share this class. open(), empty(), set_data(), data() and close() are single steps
// whose order the caller keeps; the read_ and write_ calls open and close the clipboard
// themselves, with retries.
class Win32Clipboard final : public Clipboard {
 public:
  explicit Win32Clipboard(std::unique_ptr<win32::ClipboardListener> listener) : listener_(std::move(listener)) {}

  // One try only, unlike shell_open(): false when another program has the clipboard open at that
  // moment.
  bool open() override { return OpenClipboard(nullptr) != 0; }
  void close() override { CloseClipboard(); }
  bool empty() override { return EmptyClipboard() != 0; }

  // Needs the clipboard open. Until SetClipboardData succeeds the block is still ours, so each
  // earlier failure frees it; freeing it after success would pull memory from under the system.
  bool set_data(std::uint32_t format, std::span<const std::uint8_t> bytes) override {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (block == nullptr) return false;
    void* at = GlobalLock(block);
    if (at == nullptr) {
      GlobalFree(block);
      return false;
    }
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    GlobalUnlock(block);
    if (SetClipboardData(format, block) == nullptr) {
      GlobalFree(block);
      return false;
    }
    return true;
  }

  // Needs the clipboard open. The handle stays the clipboard's, so the bytes are copied out and
  // the block is never freed here.
  std::optional<std::vector<std::uint8_t>> data(std::uint32_t format, std::size_t max_size) override {
    if (!IsClipboardFormatAvailable(format)) return std::nullopt;
    HANDLE block = GetClipboardData(format);
    if (block == nullptr) return std::nullopt;
    const SIZE_T size = GlobalSize(block);
    // The limit is inclusive and tested against the allocated size, which may exceed what was
    // written: a 4-byte block with max_size 2 gives nullopt.
    if (size < 1 || size > max_size) return std::nullopt;
    const void* at = GlobalLock(block);
    if (at == nullptr) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(at), static_cast<const std::uint8_t*>(at) + size);
    GlobalUnlock(block);
    return out;
  }

  // Zero is what register_format() returns on failure, so an unregistered format counts as absent.
  bool available(std::uint32_t format) override { return format != 0 && IsClipboardFormatAvailable(format) != 0; }
  int format_count() override { return CountClipboardFormats(); }

  std::uint32_t register_format(std::string_view name) override {
    return RegisterClipboardFormatW(win32::to_utf16(name).c_str());
  }

  std::uint32_t sequence_number() override { return GetClipboardSequenceNumber(); }

  // With a listener, its news ends the wait. Without one (its window could
  // not be made) the wait is a pause that a change found at its start or its
  // end cuts short, and the callers look on their own period.
  bool tells_changes() const override { return listener_ != nullptr; }
  // In the fallback nothing notifies the local condition variable; it serves because its wait also
  // ends on a stop request. A result equal to seen means the limit or a stop ended the wait.
  std::uint32_t wait_for_change(std::uint32_t seen, std::chrono::milliseconds at_most, std::stop_token stop) override {
    if (listener_) return listener_->wait_for_change(seen, at_most, std::move(stop));
    std::mutex mu;
    std::condition_variable_any pause;
    std::unique_lock lock(mu);
    pause.wait_for(lock, stop, at_most, [&] { return GetClipboardSequenceNumber() != seen; });
    return GetClipboardSequenceNumber();
  }

  std::optional<std::string> owner_program_path() override {
    HWND owner = GetClipboardOwner();
    if (owner == nullptr) return std::nullopt;
    DWORD pid = 0;
    GetWindowThreadProcessId(owner, &pid);
    if (pid == 0) return std::nullopt;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::nullopt;
    wchar_t path[kOwnerPathUnits];
    // Goes in as the buffer's capacity and comes back as the path's length without the terminator.
    DWORD units = kOwnerPathUnits;
    const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &units);
    CloseHandle(process);
    if (!ok) return std::nullopt;
    return win32::to_utf8(std::wstring_view(path, units));
  }

  // Opening is only a probe: it fails while the input desktop is one this process may not switch
  // to, such as the lock screen.
  bool input_desktop_available() override {
    HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_SWITCHDESKTOP);
    if (desk == nullptr) return false;
    CloseDesktop(desk);
    return true;
  }

  bool marked_private() override { return has_windows_private_marks(*this); }

  std::expected<std::string, std::string> read_text() override {
    if (!shell_open()) return std::unexpected(last_error_text());
    const auto block = data(kClipText, SIZE_MAX);
    CloseClipboard();
    if (!block) return std::unexpected(std::string("the clipboard holds no text"));
    return clipboard_text_of(*block);
  }

  std::expected<ClipboardImage, std::string> read_image() override {
    if (!shell_open()) return std::unexpected(last_error_text());
    // The system makes CF_DIB from CF_DIBV5 or CF_BITMAP when asked.
    auto block = data(kClipDibV5, SIZE_MAX);
    if (!block) block = data(kClipDib, SIZE_MAX);
    // The bytes are already copied, so the clipboard is released before the conversion and other
    // programs need not wait for it.
    CloseClipboard();
    if (!block) return std::unexpected(std::string("the clipboard holds no image"));
    auto image = dib_to_rgba(*block);
    if (!image) return std::unexpected(std::string("the clipboard image cannot be read"));
    return std::move(*image);
  }

  std::expected<void, std::string> write_text(std::string_view text) override {
    if (!shell_open()) return std::unexpected(last_error_text());
    // Emptying first drops the old formats, which would otherwise stay beside the new text. A
    // failure after it leaves the old content gone.
    const bool ok = EmptyClipboard() && set_data(kClipText, clipboard_text_bytes(text));
    // Fetched before CloseClipboard, which may overwrite the thread's last error.
    const auto error = ok ? std::string() : last_error_text();
    CloseClipboard();
    if (!ok) return std::unexpected(error);
    return {};
  }

  std::expected<void, std::string> write_html(std::span<const std::uint8_t> cf_html_block,
                                              std::string_view alt_text) override {
    // Registered before opening, so a failure here has nothing to close.
    const UINT html = RegisterClipboardFormatW(L"HTML Format");
    if (html == 0) return std::unexpected(last_error_text());
    if (!shell_open()) return std::unexpected(last_error_text());
    // Both formats go in under one open, so a program that cannot take HTML still finds the
    // alternative text.
    const bool ok =
        EmptyClipboard() && set_data(kClipText, clipboard_text_bytes(alt_text)) && set_data(html, cf_html_block);
    const auto error = ok ? std::string() : last_error_text();
    CloseClipboard();
    if (!ok) return std::unexpected(error);
    return {};
  }

 private:
  static bool shell_open() {
    for (int i = 0; i < kShellOpenAttempts; ++i) {
      if (OpenClipboard(nullptr)) return true;
      Sleep(kShellOpenPauseMs);
    }
    return false;
  }

  // Fixed at construction, so tells_changes() and the waits read it without a lock.
  const std::unique_ptr<win32::ClipboardListener> listener_;  // none: the waits poll
};

}  // namespace

Clipboard& system_clipboard() {
  // Never destroyed: threads nobody joins may still read it at exit. So its
  // listener's thread lives as long as the process.
  static auto* const clipboard = [] {
    // A failed listener is not an error here: its text is dropped and the clipboard works with a
    // null listener.
    auto listener = win32::ClipboardListener::create();
    return new Win32Clipboard(listener ? std::move(*listener) : nullptr);
  }();
  return *clipboard;
}

}  // namespace velkrin::platform
