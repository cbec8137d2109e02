/*
 * Builds short interface texts from numbers, link state and phone names, with the wording taken
 * from the current catalog. format_size picks a unit and rounds, then lets the catalog's message
 * place the number. The tray and balloon functions choose a key from the state and pass names in
 * as arguments. Nothing is cached here, so each call reflects the catalog in force at that moment.
 */
#include "companion/catalog/status_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>

#include "companion/catalog/catalog.h"

namespace velkrin::companion {

namespace {

// The index is the number of divisions by 1000, so the order must stay from small to large. The
// last entry also caps the loop in format_size.
constexpr std::array<std::string_view, 5> kUnitKeys = {"size.byte", "size.kilobyte", "size.megabyte", "size.gigabyte",
                                                       "size.terabyte"};

constexpr std::array<std::string_view, 20> kCommaLanguages = {"de", "fr", "es", "it", "nl", "pt", "ru",
                                                              "uk", "pl", "cs", "hu", "ro", "el", "tr",
                                                              "sv", "da", "nb", "fi", "id", "vi"};

}  // namespace

std::string_view decimal_separator(std::string_view locale) {
  // Without a hyphen, find gives npos and substr keeps the whole code. The comparison is exact:
  // "pt-BR" becomes "pt" and gets a comma, while "DE" and "deu" get a point.
  const std::string_view primary = locale.substr(0, locale.find('-'));
  if (primary.size() != 2) return ".";
  if (std::find(kCommaLanguages.begin(), kCommaLanguages.end(), primary) != kCommaLanguages.end()) return ",";
  if (primary == "fa") return "\u066B";
  return ".";
}

std::string format_size(std::uint64_t bytes) {
  // Held for the whole call, so separator and unit text come from one catalog even if the language
  // changes meanwhile.
  const std::shared_ptr<const Catalog> catalog = current_catalog();
  std::size_t unit = 0;
  std::string number;
  if (bytes < 1000) {
    number = fmt::format("{}", bytes);
  } else {
    double v = static_cast<double>(bytes);
    // At least one division is due, as bytes is 1000 or more here. The unit is settled before
    // rounding, so 999949 stays in kilobytes and prints as 1000.
    do {
      v /= 1000;
      ++unit;
    } while (v >= 1000 && unit < kUnitKeys.size() - 1);
    if (v < 10) {
      // fmt rounds the double's exact value correctly; exact halves go to the
      // even digit (1.25 -> "1.2").
      number = fmt::format("{:.1f}", v);
      const auto point = number.find('.');
      // Replaces one character by a string, because U+066B takes two bytes in UTF-8.
      if (point != std::string::npos) number.replace(point, 1, decimal_separator(catalog->code));
    } else {
      number = fmt::format("{}", static_cast<std::uint64_t>(std::round(v)));  // halves away from zero
    }
  }
  const MessageArg args[] = {{"n", number}};
  return format_catalog_message(*catalog, kUnitKeys[unit], args);
}

std::string tray_status_text(const TrayLinkState& state) {
  switch (state.kind) {
    case TrayLinkState::Kind::NotConnected:
      return t("tray.status.notConnected");
    case TrayLinkState::Kind::Nearby:
      return t("tray.status.nearby");
    case TrayLinkState::Kind::Connected:
      break;
  }
  // Covers an empty list as well as several phones, so front() below is reached with exactly one.
  if (state.connected.size() != 1) return t_count("tray.status.connectedMany", state.connected.size());
  const TrayPhone& phone = state.connected.front();
  if (phone.link == "usb") {
    // The link's name is a catalog text of its own, fetched first and inserted as {link}.
    const std::string usb = t("link.usb");
    return t_with("tray.status.connectedVia", {{"phone", phone.name}, {"link", usb}});
  }
  return t_with("tray.status.connectedTo", {{"phone", phone.name}});
}

// The title shares its key with the tray line for one phone, so a changed translation shows in
// both places.
BalloonText presence_balloon_text(std::string_view phone_name, std::string_view link) {
  BalloonText b;
  b.title = t_with("tray.status.connectedTo", {{"phone", phone_name}});
  b.body = t_with(link == "usb" ? "presence.balloon.bodyUsb" : "presence.balloon.body", {{"phone", phone_name}});
  return b;
}

}  // namespace velkrin::companion
