#pragma once
// The firewall switches: "--firewall-remove" deletes the program's inbound
// rules, "--firewall-add" deletes them and adds four (TCP 41771,41772 and UDP
// 41771, private profile, then public limited to the local subnet), each by
// one run of the system's netsh. Statuses are the process's exit status;
// nothing is logged or shown.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::app {

inline constexpr std::string_view kFirewallRuleDescription =
    "Lets your iPhone reach Velkrin on this PC over Wi-Fi or Personal Hotspot. Added by the Velkrin installer.";
// A netsh run that has not ended by then is ended and counts as failed:
// the installer must not hang on it.
inline constexpr std::chrono::seconds kNetshLimit{60};

// What the switches reach of the system; system_firewall_env() is the real
// one, tests give a netsh of their own.
struct FirewallEnv {
  // The netsh program; nullopt when the system has none (each run fails).
  std::function<std::optional<std::filesystem::path>()> netsh;
  // The running program's own path; nullopt when it cannot be had.
  std::function<std::optional<std::filesystem::path>()> program_path;
  std::chrono::milliseconds limit = kNetshLimit;
  // How the program's path must end (compared without ASCII case): the
  // system's program-file suffix, ".exe" on Windows.
  std::string program_suffix = ".exe";
};

// netsh.exe in the system folder the OS reports; the program's own path.
FirewallEnv system_firewall_env();

// The netsh command lines (after "netsh.exe"), in run order: the delete,
// then the four adds for program (its full path, used as it is).
std::string firewall_delete_command();
std::vector<std::string> firewall_add_commands(const std::string& program);

// One netsh run: started, ended within the limit, exit code 0.
bool run_netsh(const FirewallEnv& env, const std::string& command_line);

// 0, or 1 when the delete run failed.
int remove_firewall_rule(const FirewallEnv& env);
// 0; 2 to 5, the first add run that failed (every run is made); 90 when the
// program's path cannot be had as Unicode text; 91 when it is empty, holds a
// double quote or does not end in the program suffix (any letter case). No run is made
// for 90 and 91; the delete's result does not count.
int add_firewall_rules(const FirewallEnv& env);

}  // namespace velkrin::app
