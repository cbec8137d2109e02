#pragma once
// Delivering a finished capture: the file goes where the request asked for
// it (a chosen folder, or the Captures folder), onto the clipboard as a file
// and, for pictures, as a bitmap, and is pasted with Ctrl+V into the
// application the user was working in when that application takes a paste.
// A toast and the "velkrin://capture-toast" event tell the user what happened.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/image_decode.h"
#include "platform/window_shell.h"

namespace velkrin::app {

// One top-level window of another program, as remembered for a capture.
struct ForegroundWindow {
  std::string exe;  // the image's file name, ASCII lower-cased; empty when unknown
  std::string class_name;
  std::string title;  // kept, not used by the delivery
  platform::WindowHandle hwnd = 0;
  bool operator==(const ForegroundWindow&) const = default;
};

// What a capture request remembers until its file arrives.
struct PendingCapture {
  std::optional<ForegroundWindow> target;
  std::optional<std::filesystem::path> folder;  // none: paste into the application
  std::chrono::steady_clock::time_point requested{};
};

// How long a request's window stays a paste target. A capture that takes
// longer still arrives, but is saved and revealed instead of typed into
// whatever that window shows by then.
inline constexpr std::chrono::minutes kPasteTargetLifetime{30};

// The window's facts as a capture keeps them; nothing for 0 or a window
// that is gone.
std::optional<ForegroundWindow> window_info(platform::WindowHandle hwnd);

// The delivery, decided before any file is touched.
struct DeliveryPlan {
  std::optional<platform::WindowHandle> paste_into;
  std::filesystem::path target_path;
  std::string title;
  std::string body;
  bool is_image = false;
  bool reveal = false;
};

// Whether the file goes on the clipboard as a bitmap too: HEIC/HEIF never;
// an "image/" MIME type, else a jpeg, jpg or png extension.
bool is_picture(std::string_view mime, std::string_view name);

// The plan for one capture; pictures_dir is where insert-mode files go.
DeliveryPlan plan_delivery(const std::filesystem::path& capture_path, std::string_view mime, bool is_scan,
                           const PendingCapture& pending, const std::filesystem::path& pictures_dir);

// The CF_HDROP block for one file: the 20-byte header, the path in UTF-16LE,
// and two zero units.
std::vector<std::uint8_t> dropfiles_block(const std::filesystem::path& file);
// The CF_DIB block: a 40-byte header, then the rows bottom-up as BGRA.
std::vector<std::uint8_t> dib_block(const platform::BgraImage& image);

// What a delivery did, for its caller and its tests.
struct DeliveryOutcome {
  std::filesystem::path final_path;
  bool on_clipboard = false;
  bool pasted = false;
  bool revealed = false;
  std::string title;
  std::string body;
};

// Runs the whole delivery on the calling thread (never the main thread: it
// waits for the clipboard and the focus). Failures are logged and the next
// step follows; a paste is only attempted when this capture's file is what
// the clipboard now holds, and the toast says what really happened.
DeliveryOutcome deliver_capture(const platform::AppHandle& app, const std::filesystem::path& capture_path,
                                std::string_view mime, bool is_scan, const PendingCapture& pending,
                                const std::filesystem::path& pictures_dir);

// Shows the file selected in File Explorer; a failure is logged.
bool reveal_in_explorer(const std::filesystem::path& file);

}  // namespace velkrin::app
