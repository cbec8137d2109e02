#pragma once
// Texts that the Windows-facing code builds: the label of the application in
// the foreground, the netsh arguments that manage the firewall rule, and the
// header of the clipboard's "HTML Format". Pure and thread-safe.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::companion {

// Looks a message key up in the user's language (the message catalog's `t`).
// Called on the caller's thread; must not fail (a missing key gives the key).
using TextLookup = std::function<std::string(std::string_view key)>;

inline constexpr std::string_view kFirewallRuleName = "Velkrin (iPhone link)";

// A friendly name for an executable file name: a known application's label
// ("WINWORD.EXE" gives "Word"), else the file stem with its first character
// upper-cased ("MyTool.exe" gives "Mytool"), else t("capture.thatApp").
std::string foreground_app_label(std::string_view executable, const TextLookup& t);

// "advfirewall", "firewall": what every netsh firewall command starts with.
std::vector<std::string> netsh_firewall_prefix();
// The netsh argument lists that remove the program's firewall rule; run netsh once per list.
std::vector<std::vector<std::string>> firewall_delete_args();

// "Version:0.9" and the four byte offsets, each as ten zero-padded digits, CR LF after every line.
std::string cf_html_header(std::uint64_t start_html, std::uint64_t end_html, std::uint64_t start_fragment,
                           std::uint64_t end_fragment);

}  // namespace velkrin::companion
