#pragma once
// The system clipboard as the clipboard features use it: one holder at a
// time, formats by number (the standard ones, and names registered at run
// time), a sequence number that moves with every change, the owning
// program's path, and whether the input desktop can be had (it cannot while
// the workstation is locked). Beside the raw access, the window shell's own
// text, image and HTML reads and writes, each of which opens and closes the
// clipboard itself.
//
// On Windows this is the Win32 clipboard. Elsewhere it is a model held in
// memory (platform/testing/memory_clipboard.h), shared by the process: no
// other program sees it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::platform {

// The standard formats the features use.
inline constexpr std::uint32_t kClipAnsiText = 1;  // CF_TEXT
inline constexpr std::uint32_t kClipBitmap = 2;    // CF_BITMAP
inline constexpr std::uint32_t kClipDib = 8;       // CF_DIB
inline constexpr std::uint32_t kClipText = 13;     // CF_UNICODETEXT: UTF-16LE, one zero unit at the end
inline constexpr std::uint32_t kClipFileList = 15; // CF_HDROP
inline constexpr std::uint32_t kClipDibV5 = 17;    // CF_DIBV5

// Pixels as the window shell reads them: 8-bit RGBA, rows top to bottom.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Raw access. open makes one attempt, with no owner window; after it
  // succeeded the same thread must close. The calls marked "open" need the
  // clipboard open by the calling thread.
  virtual bool open() = 0;
  virtual void close() = 0;
  virtual bool empty() = 0;  // open
  // Puts a copy of the bytes under the format; true when the system took it. Open, emptied.
  virtual bool set_data(std::uint32_t format, std::span<const std::uint8_t> bytes) = 0;
  // A copy of the format's block when there is one, its size lies within
  // 1..max_size and it can be locked. Open.
  virtual std::optional<std::vector<std::uint8_t>> data(std::uint32_t format, std::size_t max_size) = 0;
  virtual bool available(std::uint32_t format) = 0;
  virtual int format_count() = 0;  // open
  // The number of a named format; 0 when it cannot be registered.
  virtual std::uint32_t register_format(std::string_view name) = 0;
  virtual std::uint32_t sequence_number() = 0;
  // Whether wait_for_change returns as soon as the sequence number moves.
  // Where it does not (Windows tells of changes only to a listener window,
  // and this clipboard's could not be made), the wait ends only at its limit
  // or a stop, and callers look at the sequence number on their own period
  // instead.
  virtual bool tells_changes() const = 0;
  // Blocks until the sequence number differs from seen, stop is requested or
  // at_most has passed; gives the sequence number then. Any thread, the
  // clipboard not held by it.
  virtual std::uint32_t wait_for_change(std::uint32_t seen, std::chrono::milliseconds at_most,
                                        std::stop_token stop) = 0;
  // The full path of the program that owns the clipboard (UTF-8, invalid
  // units replaced), when it can be found. Open.
  virtual std::optional<std::string> owner_program_path() = 0;
  // False while the input desktop cannot be opened (locked, or a secure desktop shown).
  virtual bool input_desktop_available() = 0;
  // The program that made the copy marked it private (a password manager's
  // secret): it must stay out of histories and never reach another device.
  // Open; false when no mark can be read.
  virtual bool marked_private() = 0;

  // The window shell's access. Failures come back as a displayable text.
  virtual std::expected<std::string, std::string> read_text() = 0;
  virtual std::expected<ClipboardImage, std::string> read_image() = 0;
  virtual std::expected<void, std::string> write_text(std::string_view text) = 0;
  // The text and an "HTML Format" block the caller built (its zero byte included).
  virtual std::expected<void, std::string> write_html(std::span<const std::uint8_t> cf_html_block,
                                                      std::string_view alt_text) = 0;
};

// The process's clipboard. Never destroyed.
Clipboard& system_clipboard();

// The marks by which Windows programs keep a copy private: the format
// "ExcludeClipboardContentFromMonitorProcessing" present, or
// "CanIncludeInClipboardHistory" or "CanUploadToCloudClipboard" holding the
// 32-bit value 0. The clipboard must be open.
bool has_windows_private_marks(Clipboard& clipboard);
// The format's block (1 byte to 4 MiB, at least 4 bytes) starts with the
// 32-bit value 0. The clipboard must be open; false for format 0.
bool clipboard_flag_is_zero(Clipboard& clipboard, std::uint32_t format);

// CF_UNICODETEXT bytes of a UTF-8 text (invalid bytes as U+FFFD), and back:
// the units up to the first zero unit (or the end), invalid units as U+FFFD.
std::vector<std::uint8_t> clipboard_text_bytes(std::string_view utf8);
std::string clipboard_text_of(std::span<const std::uint8_t> block);

// A device-independent bitmap (BITMAPINFOHEADER or a later header, 24 or 32
// bits, uncompressed or bit fields, either row order) as RGBA; none for
// anything else. A 32-bit bitmap whose alpha is all zero is taken as opaque.
std::optional<ClipboardImage> dib_to_rgba(std::span<const std::uint8_t> dib);
// A 32-bit top-down BITMAPINFOHEADER bitmap of the pixels.
std::vector<std::uint8_t> rgba_to_dib(const ClipboardImage& image);

}  // namespace velkrin::platform
