/*
 * Builds the netsh command lines for the program's inbound rules, runs them and turns the outcomes
 * into exit statuses. Adding checks the program's path, deletes the rules by their shared name and
 * then makes the four adds, so repeated set-ups do not pile up duplicates. Every run goes through
 * run_netsh, which finds netsh through the FirewallEnv it is given.
 */
#include "app/setup/firewall_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "companion/texts/windows_texts.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/program_path.h"

namespace velkrin::app {

namespace {

// Arguments are written as they are, one space between: the quotes inside
// the name, program and description arguments are their own.
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string name_argument() { return fmt::format("name=\"{}\"", companion::kFirewallRuleName); }

// The program path goes between quotes without escaping, so the caller must have refused a path
// that holds a double quote.
std::string add_command(const std::string& program, std::string_view protocol, std::string_view ports,
                        std::string_view profile, bool local_subnet_only) {
  auto args = companion::netsh_firewall_prefix();
  args.insert(args.end(), {"add", "rule", name_argument(), "dir=in", "action=allow",
                           fmt::format("program=\"{}\"", program), fmt::format("protocol={}", protocol),
                           fmt::format("localport={}", ports), fmt::format("profile={}", profile)});
  if (local_subnet_only) args.push_back("remoteip=localsubnet");
  args.push_back("enable=yes");
  args.push_back(fmt::format("description=\"{}\"", kFirewallRuleDescription));
  return join(args);
}

}  // namespace

FirewallEnv system_firewall_env() {
  return {
      .netsh = []() -> std::optional<std::filesystem::path> {
        const auto folder = platform::system_program_folder();
        // Without the system folder there is no fallback to a bare "netsh.exe" looked up
        // elsewhere; run_netsh then reports failure.
        if (!folder) return std::nullopt;
        return *folder / "netsh.exe";
      },
      .program_path = [] { return platform::program_path(); },
      .program_suffix = std::string(platform::program_file_suffix()),
  };
}

std::string firewall_delete_command() { return join(companion::firewall_delete_args().front()); }

std::vector<std::string> firewall_add_commands(const std::string& program) {
  return {
      add_command(program, "TCP", "41771,41772", "private", false),
      add_command(program, "UDP", "41771", "private", false),
      add_command(program, "TCP", "41771,41772", "public", true),
      add_command(program, "UDP", "41771", "public", true),
  };
}

bool run_netsh(const FirewallEnv& env, const std::string& command_line) {
  // An unset function counts as no netsh, since calling an empty std::function would throw.
  const auto netsh = env.netsh ? env.netsh() : std::nullopt;
  if (!netsh) return false;
  const auto ran = platform::run_hidden(*netsh, command_line, env.limit);
  return ran && *ran == 0;
}

int remove_firewall_rule(const FirewallEnv& env) { return run_netsh(env, firewall_delete_command()) ? 0 : 1; }

int add_firewall_rules(const FirewallEnv& env) {
  const auto path = env.program_path ? env.program_path() : std::nullopt;
  if (!path) return 90;
  const std::string program = platform::path_utf8(*path);
  // Checked before the suffix, so a path like "/opt/v/\xff.exe" gives 90 although its ending is
  // right.
  if (!text::is_valid_utf8(program)) return 90;
  // A quote inside the path would close program="..." early, and netsh would read the rest as
  // further arguments.
  if (program.empty() || program.find('"') != std::string::npos ||
      !text::ascii_lowercase(program).ends_with(text::ascii_lowercase(env.program_suffix))) {
    return 91;
  }

  (void)run_netsh(env, firewall_delete_command());
  int status = 0;
  // Numbering starts at 2 because the delete is run 1. If runs 3 and 5 fail, status becomes 3 and
  // stays 3.
  int run = 2;
  for (const auto& command : firewall_add_commands(program)) {
    // run_netsh stands left of the &&, so it is called even after an earlier add has failed.
    if (!run_netsh(env, command) && status == 0) status = run;
    ++run;
  }
  return status;
}

}  // namespace velkrin::app
