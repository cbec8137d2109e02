/*
 * Builds strings for Windows from plain values, without calling the system. The application label
 * goes through three stages: a table of known executables, then the file stem with a raised first
 * character, then a translated fallback. The firewall arguments start from one shared prefix, and
 * the clipboard header is a single format string with padded offsets.
 */
#include "companion/texts/windows_texts.h"

#include <fmt/format.h>

#include <array>

#include "core/text/ascii.h"
#include "core/text/upper_case.h"
#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

struct KnownApp {
  std::string_view executable;
  std::string_view label;
};

constexpr std::array<KnownApp, 19> kKnownApps = {{
    {"winword.exe", "Word"},
    {"excel.exe", "Excel"},
    {"powerpnt.exe", "PowerPoint"},
    {"outlook.exe", "Outlook"},
    {"olk.exe", "Outlook"},
    {"onenote.exe", "OneNote"},
    {"ms-teams.exe", "Teams"},
    {"teams.exe", "Teams"},
    {"mspaint.exe", "Paint"},
    {"chrome.exe", "Chrome"},
    {"msedge.exe", "Edge"},
    {"firefox.exe", "Firefox"},
    {"explorer.exe", "File Explorer"},
    {"notepad.exe", "Notepad"},
    {"slack.exe", "Slack"},
    {"discord.exe", "Discord"},
    {"whatsapp.exe", "WhatsApp"},
    {"cmd.exe", "Command Prompt"},
    {"windowsterminal.exe", "Terminal"},
}};

// The stem of a Windows path's last component: before its last ".", whole
// when there is no dot or the only dot leads. "." and ".." have none.
std::string_view file_stem(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Both separators count. "C:\Tools\Viewer.exe" gives "Viewer", and "archive.tar.gz" gives
  // "archive.tar" because only the last dot cuts.
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  if (name.empty() || name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::string foreground_app_label(std::string_view executable, const TextLookup& t) {
  const std::string lower = text::ascii_lowercase(executable);
  // The table holds lower-case names and is compared with the whole lowered input, so a new entry
  // must be written in lower case.
  for (const auto& app : kKnownApps)
    if (app.executable == lower) return std::string(app.label);
  const std::string_view stem = file_stem(lower);
  if (!stem.empty() && text::is_valid_utf8(stem)) {
    // Only the first character is raised, and its upper case may be longer than itself: "ß"
    // becomes "SS". The rest is appended from first.length, its byte length in the stem, not the
    // length of the raised form.
    const auto first = text::utf8_next(stem, 0);
    std::string out = text::encode_utf8(text::unicode_upper(first.code_point));
    out.append(stem.substr(first.length));
    return out;
  }
  return t("capture.thatApp");
}

std::vector<std::string> netsh_firewall_prefix() { return {"advfirewall", "firewall"}; }

std::vector<std::vector<std::string>> firewall_delete_args() {
  auto args = netsh_firewall_prefix();
  args.insert(args.end(), {"delete", "rule", fmt::format("name=\"{}\"", kFirewallRuleName)});
  return {args};
}

std::string cf_html_header(std::uint64_t start_html, std::uint64_t end_html, std::uint64_t start_fragment,
                           std::uint64_t end_fragment) {
  // Ten-digit padding keeps the header at 105 bytes for offsets up to 9,999,999,999, so its length
  // does not depend on the values put in.
  return fmt::format("Version:0.9\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\nEndFragment:{:010}\r\n",
                     start_html, end_html, start_fragment, end_fragment);
}

}  // namespace velkrin::companion
