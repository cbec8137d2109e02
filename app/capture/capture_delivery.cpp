/*
 * Delivers a finished capture: files it on disk, puts it on the clipboard, pastes it into the
 * window that was in front where that is possible, and tells the user with a toast and an event.
 * The choice is made first, in plan_delivery, which touches neither files nor windows;
 * deliver_capture then carries the plan out. The order matters: the file must be at its final path
 * before the clipboard names it, and the clipboard must hold it before Ctrl+V is sent. A step that
 * fails is logged and the delivery goes on with what is left.
 */
#include "app/capture/capture_delivery.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/capture/capture_requests.h"
#include "app/clipboard/clipboard_access.h"
#include "companion/catalog/catalog.h"
#include "companion/files/unique_path.h"
#include "companion/texts/windows_texts.h"
#include "core/log/log.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/path_text.h"
#include "platform/shell_exec.h"

namespace velkrin::app {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Compared exactly with the lower-case exe name from window_info, so entries must be lower case.
// The array size must equal the number of entries: a larger one leaves empty entries, which would
// match a window whose exe name is empty.
constexpr std::array<std::string_view, 17> kNoPastePrograms = {
    "notepad.exe",  "cmd.exe",     "powershell.exe", "pwsh.exe",       "windowsterminal.exe", "wt.exe",
    "conhost.exe",  "openconsole.exe", "velkrin.exe", "mintty.exe",    "putty.exe",           "code.exe",
    "devenv.exe",   "notepad++.exe", "searchhost.exe", "startmenuexperiencehost.exe", "lockapp.exe"};
// Window class names are compared with their letter case kept, unlike program names.
constexpr std::array<std::string_view, 4> kNoPasteClasses = {"Progman", "WorkerW", "Shell_TrayWnd",
                                                             "ConsoleWindowClass"};
// Being listed here changes only the toast's body; a program in neither list is pasted into as
// well, with the "pastedUnknown" text.
constexpr std::array<std::string_view, 34> kKnownPrograms = {
    "winword.exe",  "excel.exe",    "powerpnt.exe",     "outlook.exe",  "olk.exe",       "onenote.exe",
    "onenoteim.exe", "ms-teams.exe", "teams.exe",       "mspaint.exe",  "chrome.exe",    "msedge.exe",
    "firefox.exe",  "brave.exe",    "opera.exe",        "vivaldi.exe",  "arc.exe",       "slack.exe",
    "discord.exe",  "whatsapp.exe", "telegram.exe",     "signal.exe",   "thunderbird.exe", "photoshop.exe",
    "gimp-2.10.exe", "gimp.exe",    "figma.exe",        "notion.exe",   "obsidian.exe",  "snippingtool.exe",
    "paint.net.exe", "soffice.bin", "wordpad.exe",      "zoom.exe"};

constexpr int kClipboardTries = 10;
constexpr auto kClipboardPause = 30ms;
// Pause between bringing the window forward and checking that it still has focus.
constexpr auto kFocusSettle = 180ms;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// explorer.exe also owns the desktop and the taskbar; only its folder windows can take a pasted
// file.
bool is_folder_window(std::string_view cls) { return cls == "CabinetWClass" || cls == "ExploreWClass"; }

// A path without a last part, such as one ending in a separator, gets the catalog's default name,
// so the target path never ends in an empty name.
std::string file_name_of(const fs::path& path) {
  const auto name = path.filename();
  if (name.empty()) return companion::t("capture.defaultName");
  return text::utf8_lossy(platform::path_utf8(name));
}

// Appends v lowest byte first, as the Windows clipboard structures need: 40 becomes the bytes 40,
// 0, 0, 0.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string label_of(const ForegroundWindow& w) {
  return companion::foreground_app_label(w.exe, [](std::string_view key) { return companion::t(key); });
}

// Moves the capture to the plan's path; the capture's own path when it
// already lies there or the move fails.
fs::path move_into_place(const fs::path& capture_path, const fs::path& target_path, const fs::path& pictures_dir) {
  // Without this check the capture would count as the file already holding its own name, and would
  // be moved to a different one.
  if (capture_path.lexically_normal() == target_path.lexically_normal()) return capture_path;
  fs::path dir = target_path.parent_path();
  if (dir.empty()) dir = pictures_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log::warn("capture not moved to the chosen folder: " + ec.message());
    return capture_path;
  }
  // The free name is claimed (created empty) first, so nothing already in
  // the folder is ever replaced.
  const auto final_path = companion::unique_path(dir, platform::path_utf8(target_path.filename()));
  if (!final_path) {
    log::warn("capture not moved to the chosen folder: " + final_path.error().message());
    return capture_path;
  }
  // The rename replaces the empty file that holds the claimed name. Where it fails, the contents
  // are copied instead, and overwrite_existing is needed because that claimed file exists.
  fs::rename(capture_path, *final_path, ec);
  if (!ec) return *final_path;
  fs::copy_file(capture_path, *final_path, fs::copy_options::overwrite_existing, ec);
  if (!ec) return *final_path;
  log::warn("capture not moved to the chosen folder: " + ec.message());
  std::error_code ignored;
  // Takes away the claimed name, empty or partly written, so a failed move leaves no stray file
  // beside the user's own.
  fs::remove(*final_path, ignored);
  return capture_path;
}

// True only when everything offered was written. Without a dib the file list alone is enough; with
// one, a failed picture write makes the result false even though the file list is there, and
// deliver_capture then does not paste.
bool put_on_clipboard(platform::Clipboard& clipboard, const fs::path& file,
                      const std::optional<std::vector<std::uint8_t>>& dib) {
  bool open = false;
  // Another program may hold the clipboard for a moment; ten tries with 30 ms after each failure
  // give up after about 300 ms.
  for (int i = 0; i < kClipboardTries && !open; ++i) {
    open = clipboard.open();
    if (!open) std::this_thread::sleep_for(kClipboardPause);
  }
  if (!open) {
    log::warn("capture not put on the clipboard: the clipboard is busy");
    return false;
  }
  // From here there is no early return, so the clipboard is closed on success and failure alike;
  // left open, it would block other programs.
  bool ok = clipboard.empty();
  if (ok) ok = set_clipboard_bytes(clipboard, platform::kClipFileList, dropfiles_block(file));
  if (dib && !set_clipboard_bytes(clipboard, platform::kClipDib, *dib)) ok = false;
  clipboard.close();
  if (!ok) log::warn("capture not put on the clipboard: could not write the clipboard");
  return ok;
}

// Returns nullopt when the keys were sent, otherwise the reason for the log. Success means that
// Windows accepted the keys, not that the program did anything with them.
std::optional<std::string> paste_into(platform::WindowHandle w) {
  if (!platform::is_window(w)) return "the window is gone";
  platform::restore_if_minimized(w);
  if (!platform::bring_to_front(w)) return "Windows did not give focus back";
  std::this_thread::sleep_for(kFocusSettle);
  // Focus may have moved during the pause, and the keys go to whichever window has it, so the
  // check comes right before sending.
  if (platform::foreground_window() != w) return "another window took focus";
  constexpr std::uint16_t kControl = 0x11;
  constexpr std::uint16_t kV = 0x56;
  // Control down, V down, V up, Control up: V lies wholly inside Control, so no plain "v" is typed
  // and Control is not left pressed.
  const std::array<platform::InputRecord, 4> keys = {
      platform::InputRecord{platform::InputRecord::Kind::keyboard, 0, 0, 0, 0, kControl, 0, 0, 0},
      platform::InputRecord{platform::InputRecord::Kind::keyboard, 0, 0, 0, 0, kV, 0, 0, 0},
      platform::InputRecord{platform::InputRecord::Kind::keyboard, 0, 0, 0, platform::kKeyUp, kV, 0, 0, 0},
      platform::InputRecord{platform::InputRecord::Kind::keyboard, 0, 0, 0, platform::kKeyUp, kControl, 0, 0, 0}};
  // Keys a window of higher integrity (an elevated program) would get are
  // refused by the system: nothing was pasted.
  if (!platform::system_input()->send(keys)) return "Windows blocked the keys";
  return std::nullopt;
}

}  // namespace

// The exe name is the last part of the image path in lower case, so "C:\Office\WINWORD.EXE" gives
// "winword.exe"; a path without a slash is used whole. nullopt for a zero handle or a window whose
// facts cannot be read.
std::optional<ForegroundWindow> window_info(platform::WindowHandle hwnd) {
  if (hwnd == 0) return std::nullopt;
  const auto facts = platform::window_facts(hwnd);
  if (!facts) return std::nullopt;
  ForegroundWindow w;
  w.hwnd = hwnd;
  const auto slash = facts->image_path.find_last_of("\\/");
  w.exe = text::ascii_lowercase(
      text::utf8_lossy(slash == std::string::npos ? facts->image_path : facts->image_path.substr(slash + 1)));
  w.class_name = facts->class_name;
  w.title = facts->title;
  return w;
}

bool is_picture(std::string_view mime, std::string_view name) {
  const std::string m = text::ascii_lowercase(mime);
  std::string ext;
  // A dot in first place starts no extension: ".png" has none, while "a.b.PNG" has "png".
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0)
    ext = text::ascii_lowercase(name.substr(dot + 1));
  // Must come before the "image/" test, which would accept HEIC. Either sign is enough:
  // "image/jpeg" with the name "a.heic" is refused.
  if (m == "image/heic" || m == "image/heif" || ext == "heic" || ext == "heif") return false;
  if (m.starts_with("image/")) return true;
  return ext == "jpeg" || ext == "jpg" || ext == "png";
}

// Decides in a fixed order: a chosen folder wins over any window, then no window, then a window
// that cannot take a paste, then a paste. All but the first aim at pictures_dir.
DeliveryPlan plan_delivery(const fs::path& capture_path, std::string_view mime, bool is_scan,
                           const PendingCapture& pending, const fs::path& pictures_dir) {
  const std::string name = file_name_of(capture_path);
  const std::string what = companion::t(is_scan ? "capture.what.scan" : "capture.what.photo");
  DeliveryPlan plan;
  plan.is_image = is_picture(mime, name);
  const fs::path file_name = platform::path_from_utf8(name);
  if (pending.folder) {
    plan.target_path = *pending.folder / file_name;
    plan.title = companion::t_with("capture.toast.saved", {{"what", what}});
    plan.body = companion::t_with("capture.toast.savedTo", {{"folder", platform::path_utf8(*pending.folder)}});
    return plan;
  }
  plan.target_path = pictures_dir / file_name;
  if (!pending.target) {
    plan.title = companion::t_with("capture.toast.saved", {{"what", what}});
    plan.body = companion::t("capture.toast.savedPictures");
    plan.reveal = true;
    return plan;
  }
  const auto& w = *pending.target;
  const std::string label = label_of(w);
  const bool explorer = w.exe == "explorer.exe";
  if ((explorer && !is_folder_window(w.class_name)) || listed(kNoPastePrograms, w.exe) ||
      listed(kNoPasteClasses, w.class_name)) {
    plan.title = companion::t_with("capture.toast.saved", {{"what", what}});
    plan.body = companion::t_with("capture.toast.cantTake", {{"app", label}});
    plan.reveal = true;
    return plan;
  }
  plan.title = companion::t_with("capture.toast.added", {{"what", what}});
  plan.paste_into = w.hwnd;
  const bool known = listed(kKnownPrograms, w.exe) || explorer;
  plan.body = companion::t_with(known ? "capture.toast.pasted" : "capture.toast.pastedUnknown", {{"app", label}});
  return plan;
}

// A DROPFILES header of 20 bytes, then the path in UTF-16 and an empty name that ends the list.
// pFiles is the offset of the path, hence also 20. For "C:\a.jpg", 8 characters, the block is 20 +
// 18 + 2 = 40 bytes.
std::vector<std::uint8_t> dropfiles_block(const fs::path& file) {
  std::vector<std::uint8_t> out;
  put_u32(out, 20);  // pFiles
  put_u32(out, 0);   // pt.x
  put_u32(out, 0);   // pt.y
  put_u32(out, 0);   // fNC
  put_u32(out, 1);   // fWide
  const auto name = platform::clipboard_text_bytes(platform::path_utf8(file));  // ends with one zero unit
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);  // the list's end
  out.push_back(0);
  return out;
}

// A 40-byte BITMAPINFOHEADER followed by the pixels. Rows of 4 bytes a pixel need no padding, and
// image.pixels must hold width * 4 * height bytes, top row first. A 2 by 3 image has a stride of 8
// and gives 40 + 24 = 64 bytes.
std::vector<std::uint8_t> dib_block(const platform::BgraImage& image) {
  std::vector<std::uint8_t> out;
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  out.reserve(40 + stride * image.height);
  put_u32(out, 40);
  put_u32(out, image.width);
  put_u32(out, image.height);  // positive: rows bottom-up
  out.push_back(1);            // biPlanes
  out.push_back(0);
  out.push_back(32);  // biBitCount
  out.push_back(0);
  for (int i = 0; i < 6; ++i) put_u32(out, 0);  // BI_RGB, size, resolution, colours
  // Testing before the decrement lets the unsigned counter reach row 0 without wrapping; for
  // height 3 the rows start at offsets 16, 8 and 0.
  for (std::uint32_t row = image.height; row-- > 0;) {
    const auto* begin = image.pixels.data() + stride * row;
    out.insert(out.end(), begin, begin + stride);
  }
  return out;
}

bool reveal_in_explorer(const fs::path& file) {
  if (auto shown = platform::shell_reveal(file); !shown) {
    log::warn("Explorer did not start: " + shown.error());
    return false;
  }
  return true;
}

// Blocks the calling thread: the pauses alone can reach 450 ms, nine failed clipboard tries and
// then the focus pause.
DeliveryOutcome deliver_capture(const platform::AppHandle& app, const fs::path& capture_path, std::string_view mime,
                                bool is_scan, const PendingCapture& pending, const fs::path& pictures_dir) {
  PendingCapture effective = pending;
  // An old request's window may show something else by now: no paste.
  if (effective.target && std::chrono::steady_clock::now() - effective.requested > kPasteTargetLifetime) {
    // Only the copy loses its target; the plan then saves to the pictures folder and reveals the
    // file there.
    effective.target.reset();
  }
  const DeliveryPlan plan = plan_delivery(capture_path, mime, is_scan, effective, pictures_dir);
  DeliveryOutcome out;
  out.title = plan.title;
  out.body = plan.body;
  out.final_path = move_into_place(capture_path, plan.target_path, pictures_dir);
  remember_delivered(app, out.final_path);

  std::optional<std::vector<std::uint8_t>> dib;
  if (plan.is_image) {
    // Reads from the final path, since the capture may have left capture_path. An image that
    // cannot be decoded leaves dib empty and still goes out as a file.
    if (auto image = platform::decode_image_bgra(out.final_path)) dib = dib_block(*image);
  }
  out.on_clipboard = put_on_clipboard(app_clipboard(app), out.final_path, dib);

  bool reveal = plan.reveal;
  if (plan.paste_into) {
    // Ctrl+V pastes whatever the clipboard holds: only this capture's file.
    auto failure = out.on_clipboard ? paste_into(*plan.paste_into)
                                    : std::optional<std::string>("the capture is not on the clipboard");
    // The plan's texts announce a paste that did not happen, so they are replaced. A plan with a
    // paste always targets the pictures folder, which is why that body fits.
    if (failure) {
      log::warn("paste into the previous window failed: " + *failure);
      const std::string what = companion::t(is_scan ? "capture.what.scan" : "capture.what.photo");
      out.title = companion::t_with("capture.toast.saved", {{"what", what}});
      out.body = companion::t("capture.toast.savedPictures");
      reveal = true;
    } else {
      out.pasted = true;
    }
  }
  if (reveal) out.revealed = reveal_in_explorer(out.final_path);

  const std::string path_text = platform::path_utf8(out.final_path);
  platform::Notification toast;
  toast.title = out.title;
  toast.body = out.body;
  toast.action_type = "velkrin.capture";
  // The replace handler swaps invalid UTF-8 in the path for a replacement character; the default
  // handler would throw here, after the capture has been delivered.
  toast.data = nlohmann::json{{"velkrin_capture_path", path_text}}.dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace);
  (void)app.runtime().show_notification(std::move(toast));
  nlohmann::ordered_json event;
  event["title"] = out.title;
  event["body"] = out.body;
  event["path"] = path_text;
  (void)app.runtime().emit("velkrin://capture-toast",
                           event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  log::info("capture delivered", {{"pasted", out.pasted}, {"revealed", reveal}, {"clipboard", out.on_clipboard}});
  return out;
}

}  // namespace velkrin::app
