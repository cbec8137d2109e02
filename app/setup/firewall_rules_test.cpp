/*
 * Checks the firewall switches at two levels: the exact command lines as text, and whole add and
 * remove runs against a scripted netsh in a temporary folder. The script keeps its rules and its
 * call log in files, because each run is a new process; the tests read those files back to see
 * what was run and what was left. Tests that need the script to work are skipped where it cannot
 * start, while the failure test runs everywhere.
 */
#include "app/setup/firewall_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/program_path.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app {
namespace {

using nlohmann::json;
using platform::testing::read_file;
using platform::testing::TempDir;
using platform::testing::write_file;

// The space in the folder name matters: without quotes in the command line, netsh would receive
// the path as two arguments.
const std::string kProgram = R"(C:\Program Files\Velkrin\velkrin.exe)";

// The command lines netsh is given, byte for byte.
TEST(FirewallRules, CommandLines) {
  // The raw string needs its own delimiter x, because the text itself contains a parenthesis
  // followed by a quote, which would end a plain one.
  const std::string name = R"x(name="Velkrin (iPhone link)")x";
  const std::string program = R"(program="C:\Program Files\Velkrin\velkrin.exe")";
  const std::string description =
      R"(description="Lets your iPhone reach Velkrin on this PC over Wi-Fi or Personal Hotspot. Added by the )"
      R"(Velkrin installer.")";
  EXPECT_EQ(firewall_delete_command(), "advfirewall firewall delete rule " + name);
  const std::string add = "advfirewall firewall add rule " + name + " dir=in action=allow " + program;
  EXPECT_EQ(firewall_add_commands(kProgram),
            (std::vector<std::string>{
                add + " protocol=TCP localport=41771,41772 profile=private enable=yes " + description,
                add + " protocol=UDP localport=41771 profile=private enable=yes " + description,
                add + " protocol=TCP localport=41771,41772 profile=public remoteip=localsubnet enable=yes " +
                    description,
                add + " protocol=UDP localport=41771 profile=public remoteip=localsubnet enable=yes " + description,
            }));
}

// A netsh of the test's own: it keeps a rule table (rules.json), records
// every argument list it was run with (calls.jsonl), and fails the runs
// whose numbers fail.json lists. Like netsh, deleting a rule that does not
// exist fails.
class FakeNetsh {
 public:
  // The script finds its files beside itself, so each FakeNetsh has its own rules and run count.
  // It logs a call before deciding the result, so failed runs are counted too, and a run told to
  // fail leaves the rules untouched.
  FakeNetsh() {
    write_file(dir_ / "netsh.exe", R"(#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
def load(name, empty):
    try:
        with open(os.path.join(here, name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return empty
args = sys.argv[1:]
with open(os.path.join(here, "calls.jsonl"), "a") as f:
    f.write(json.dumps(args) + "\n")
with open(os.path.join(here, "calls.jsonl")) as f:
    run = sum(1 for _ in f)
if run in load("fail.json", []):
    sys.exit(1)
rules = load("rules.json", [])
fields = dict(a.split("=", 1) for a in args if "=" in a)
if args[:4] == ["advfirewall", "firewall", "delete", "rule"]:
    kept = [r for r in rules if r["name"] != fields.get("name")]
    code = 0 if len(kept) < len(rules) else 1
    rules = kept
elif args[:4] == ["advfirewall", "firewall", "add", "rule"]:
    rules.append(fields)
    code = 0
else:
    code = 1
with open(os.path.join(here, "rules.json"), "w") as f:
    json.dump(rules, f)
sys.exit(code)
)");
    // The script is started directly through its first line, which needs the execute permission.
    std::filesystem::permissions(dir_ / "netsh.exe", std::filesystem::perms::owner_all);
  }

  // The suffix keeps its default ".exe", so the path checks act the same on a system whose
  // programs have no suffix. The lambdas hold copies of the paths, but the fake must outlive the
  // runs because its folder holds the script.
  FirewallEnv env(std::optional<std::filesystem::path> program = std::filesystem::path(kProgram)) const {
    return {.netsh = [p = dir_ / "netsh.exe"] { return std::optional(p); },
            .program_path = [program] { return program; },
            .limit = std::chrono::seconds(30)};
  }
  // Numbers start at 1 and follow the lines of calls.jsonl, so they run on across several calls of
  // the functions under test.
  void fail_runs(std::vector<int> runs) { write_file(dir_ / "fail.json", json(runs).dump()); }
  void reset_calls() { std::filesystem::remove(dir_ / "calls.jsonl"); }
  json rules() const {
    const auto text = read_file(dir_ / "rules.json");
    // Empty text means no rules yet; json::parse would throw on it.
    return text.empty() ? json::array() : json::parse(text);
  }
  // One entry per run, in run order. With no log file the stream fails to open, the loop ends at
  // once and the result is empty.
  std::vector<json> calls() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  TempDir dir_{"velkrin_netsh"};
};

// The fake is a script: a system whose programs end in ".exe" cannot start it.
#define VELKRIN_SKIP_WITHOUT_SCRIPTS()                                                   \
  do {                                                                                   \
    if (!platform::program_file_suffix().empty()) GTEST_SKIP() << "scripts do not run here"; \
  } while (0)

TEST(FirewallRules, AddTwiceLeavesFourRulesAndRemoveDeletesThem) {
  VELKRIN_SKIP_WITHOUT_SCRIPTS();
  FakeNetsh netsh;
  EXPECT_EQ(add_firewall_rules(netsh.env()), 0);  // the first delete finds nothing: ignored
  EXPECT_EQ(add_firewall_rules(netsh.env()), 0);
  const json rules = netsh.rules();
  // An assertion that stops the test, since the checks below index up to rules[3]. Eight rules
  // here would mean the second add had not deleted the first four.
  ASSERT_EQ(rules.size(), 4u);
  // What netsh read from the command line: the quotes group, and are gone.
  EXPECT_EQ(rules[0]["name"], "Velkrin (iPhone link)");
  EXPECT_EQ(rules[0]["program"], kProgram);
  EXPECT_EQ(rules[3]["remoteip"], "localsubnet");
  EXPECT_EQ(rules[3]["protocol"], "UDP");
  // Call 0 is the first delete, so call 1 is the private TCP add.
  EXPECT_EQ(netsh.calls().at(1),
            json::parse(R"x(["advfirewall","firewall","add","rule","name=Velkrin (iPhone link)","dir=in",
              "action=allow","program=C:\\Program Files\\Velkrin\\velkrin.exe","protocol=TCP",
              "localport=41771,41772","profile=private","enable=yes",
              "description=Lets your iPhone reach Velkrin on this PC over Wi-Fi or Personal Hotspot. Added by the Velkrin installer."])x"));
  // One delete run is enough, because all four rules carry the same name.
  EXPECT_EQ(remove_firewall_rule(netsh.env()), 0);
  EXPECT_TRUE(netsh.rules().empty());
  EXPECT_EQ(remove_firewall_rule(netsh.env()), 1);  // nothing left to delete
}

// Which runs fail decides the status; every run is made whatever fails.
TEST(FirewallRules, StatusIsTheFirstFailingAddRun) {
  VELKRIN_SKIP_WITHOUT_SCRIPTS();
  struct Case {
    std::vector<int> failing;  // run numbers: 1 delete, 2..5 adds
    int status;
  };
  // With {3, 5} both UDP adds fail: the private one sets the status to 3 and the public one cannot
  // change it. With {1} only the delete fails, which leaves 0.
  const Case cases[] = {
      {{}, 0}, {{1}, 0}, {{2}, 2}, {{3}, 3}, {{4}, 4}, {{5}, 5}, {{3, 5}, 3}, {{1, 2, 3, 4, 5}, 2},
  };
  for (const auto& c : cases) {
    // A new fake for each case restarts the run numbers at 1.
    FakeNetsh netsh;
    netsh.fail_runs(c.failing);
    EXPECT_EQ(add_firewall_rules(netsh.env()), c.status) << ::testing::PrintToString(c.failing);
    EXPECT_EQ(netsh.calls().size(), 5u);
  }
}

// The program's own path is checked before any run.
TEST(FirewallRules, ProgramPathChecks) {
  VELKRIN_SKIP_WITHOUT_SCRIPTS();
  struct Case {
    std::optional<std::filesystem::path> program;
    int status;
  };
  // The ".exe.bak" case shows that the suffix must end the path, not merely occur in it; the last
  // two show that letter case is ignored.
  const Case cases[] = {
      {std::nullopt, 90},
      {std::filesystem::path("/opt/v/\xff.exe"), 90},  // not Unicode
      {std::filesystem::path(""), 91},
      {std::filesystem::path(R"(C:\v\velk"rin.exe)"), 91},
      {std::filesystem::path(R"(C:\v\velkrin.exe.bak)"), 91},
      {std::filesystem::path(R"(C:\v\velkrin)"), 91},
      {std::filesystem::path(R"(C:\V\VELKRIN.EXE)"), 0},
      {std::filesystem::path(R"(C:\v\velkrin.Exe)"), 0},
  };
  for (const auto& c : cases) {
    FakeNetsh netsh;
    const std::string shown = c.program ? c.program->string() : "<none>";
    EXPECT_EQ(add_firewall_rules(netsh.env(c.program)), c.status) << shown;
    // An accepted path gives five runs, the delete and four adds; a refused one must not even
    // reach the delete.
    EXPECT_EQ(netsh.calls().size(), c.status == 0 ? 5u : 0u) << shown;
  }
}

// No netsh, one that cannot start, one that never ends: every run fails.
TEST(FirewallRules, NetshThatCannotRunFailsEveryRun) {
  TempDir temp("velkrin_netsh");
  // With exec the sleep replaces the shell, so ending the started process ends the sleep itself
  // and leaves no child behind.
  write_file(temp / "hangs.exe", "#!/bin/sh\nexec sleep 30\n");
  std::filesystem::permissions(temp / "hangs.exe", std::filesystem::perms::owner_all);
  write_file(temp / "not-runnable.exe", "");
  const std::optional<std::filesystem::path> netshes[] = {std::nullopt, temp / "missing.exe",
                                                          temp / "not-runnable.exe"};
  for (const auto& netsh : netshes) {
    FirewallEnv env{.netsh = [netsh] { return netsh; },
                    .program_path = [] { return std::optional(std::filesystem::path(kProgram)); }};
    // The failed delete is ignored, so the first add, run 2, decides the status.
    EXPECT_EQ(add_firewall_rules(env), 2);
    EXPECT_EQ(remove_firewall_rule(env), 1);
  }
  FirewallEnv hangs{.netsh = [p = temp / "hangs.exe"] { return std::optional(p); },
                    .program_path = [] { return std::optional(std::filesystem::path(kProgram)); },
                    .limit = std::chrono::milliseconds(200)};
  // The script would sleep for 30 seconds; the 200 millisecond limit turns that into a failed run.
  EXPECT_EQ(remove_firewall_rule(hangs), 1);
}

}  // namespace
}  // namespace velkrin::app
