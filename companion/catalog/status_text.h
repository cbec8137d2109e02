#pragma once
// Small texts built on the current catalog: byte sizes, the tray status line
// and the first-connection notification. Each reads the current catalog when
// called, so it follows a language change at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::companion {

// "412 MB", "1.2 KB", "1,5 KB" (German): decimal units, one decimal below 10,
// the decimal separator of the current catalog's language.
std::string format_size(std::uint64_t bytes);

// The decimal separator for a locale code: "," for most European languages,
// U+066B for Persian, "." otherwise (pseudo-locales included).
std::string_view decimal_separator(std::string_view locale);

struct TrayPhone {
  std::string name;
  std::string link;  // "usb", "wifi", "hotspot", "ethernet" or another word
};

// What the tray shows about the phones.
struct TrayLinkState {
  enum class Kind { Connected, Nearby, NotConnected };
  Kind kind = Kind::NotConnected;
  std::vector<TrayPhone> connected;  // used when kind is Connected

  static TrayLinkState Connected(std::vector<TrayPhone> phones) { return {Kind::Connected, std::move(phones)}; }
  static TrayLinkState Nearby() { return {Kind::Nearby, {}}; }
  static TrayLinkState NotConnected() { return {Kind::NotConnected, {}}; }
};

// The tray's status line (first menu item, and the tooltip's {status}).
std::string tray_status_text(const TrayLinkState& state);

struct BalloonText {
  std::string title;
  std::string body;
};

// Title and body of the notification shown when a paired phone connects for
// the first time; the cable sentence only for link exactly "usb".
BalloonText presence_balloon_text(std::string_view phone_name, std::string_view link);

}  // namespace velkrin::companion
