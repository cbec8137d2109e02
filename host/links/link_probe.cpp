/*
 * Turns the system's text report on its wireless interfaces into one log line about the PC's own
 * link. probe_link fetches the report and passes the result to link_probe_line, which turns a
 * failure into a reason or has the text parsed into blocks and picks the first usable one. Only
 * probe_link touches the system and the log; the parsing and the choice depend on their arguments
 * alone.
 */
#include "host/links/link_probe.h"

#include "core/log/log.h"
#include "core/text/utf8.h"

namespace velkrin::host {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  // Both positions are inclusive, hence the + 1: "  5 GHz " has b = 2 and e = 6, which gives 5
  // characters.
  return s.substr(b, e - b + 1);
}

// Folds only A to Z and ignores the locale; all other bytes must be equal.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A missing value gives "?", while a value that is present but empty stays empty.
std::string field_value(const std::optional<std::string>& v) {
  if (!v) return "?";
  std::string out = *v;
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
}

}  // namespace

std::vector<WlanInterface> parse_wlan_interfaces(std::string_view report) {
  // rest, line, key and value are views into this string, so it must live as long as the loop;
  // what goes into a block is copied.
  const std::string text = text::utf8_lossy(report);
  std::vector<WlanInterface> out;
  std::optional<WlanInterface> current;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a line feed. Without this case nl + 1 would wrap to 0 and the loop
    // would read the same line for ever.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The spaced form wins wherever it stands in the line: "a: b : c" has the key "a: b".
    std::size_t sep = line.find(" : ");
    std::size_t sep_len = 3;
    if (sep == std::string_view::npos) {
      sep = line.find(": ");
      sep_len = 2;
    }
    if (sep == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, sep));
    const std::string_view value = trim(line.substr(sep + sep_len));
    if (key == "Name") {
      if (current) out.push_back(std::move(*current));
      current = WlanInterface{};
      continue;
    }
    if (!current) continue;
    if (key == "State") {
      current->connected = equals_ascii_nocase(value, "connected");
    } else if (key == "Band") {
      current->band = std::string(value);
    } else if (key == "Radio type") {
      current->radio = std::string(value);
    } else if (key == "Receive rate (Mbps)") {
      current->rx = std::string(value);
    } else if (key == "Transmit rate (Mbps)") {
      current->tx = std::string(value);
    }
  }
  // A block is stored when the next "Name" arrives; the last one has no successor and is stored
  // here.
  if (current) out.push_back(std::move(*current));
  return out;
}

LinkProbeLine link_probe_line(std::string_view peer,
                              const std::expected<std::string, platform::WlanReportFailure>& report) {
  const std::string p(peer);
  if (!report) {
    const char* reason = report.error() == platform::WlanReportFailure::timeout ? "timeout" : "netsh_failed";
    return {"link unknown", {{"peer", p}, {"reason", reason}}};
  }
  for (const auto& w : parse_wlan_interfaces(*report)) {
    // Either rate is enough. A connected block with neither is passed over and the search goes on.
    if (!w.connected || (!w.rx && !w.tx)) continue;
    return {"link wifi",
            {{"peer", p},
             {"band", field_value(w.band)},
             {"radio", field_value(w.radio)},
             {"rx_mbit", field_value(w.rx)},
             {"tx_mbit", field_value(w.tx)}}};
  }
  return {"link unknown", {{"peer", p}, {"reason", "no_connected_wifi"}}};
}

void probe_link(std::string_view peer, const platform::NetAdapters& adapters) {
  const auto line = link_probe_line(peer, adapters.wlan_report(kLinkProbeLimit));
  // The count tells the two line forms apart: five fields for "link wifi", two for "link unknown".
  // The indexes below rely on the order in link_probe_line, so a field added or moved there needs
  // the same change here.
  if (line.fields.size() == 5) {
    log::info(line.message, {{"peer", line.fields[0].second},
                             {"band", line.fields[1].second},
                             {"radio", line.fields[2].second},
                             {"rx_mbit", line.fields[3].second},
                             {"tx_mbit", line.fields[4].second}});
  } else {
    log::info(line.message, {{"peer", line.fields[0].second}, {"reason", line.fields[1].second}});
  }
}

}  // namespace velkrin::host
