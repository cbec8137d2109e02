#include "app/entry/switches.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace velkrin::app {
namespace {

// Bodies that record their calls and give scripted statuses.
struct Recorder {
  std::vector<std::string> ran;
  int install = 0, uninstall = 0, remove = 0, add = 0;
  std::optional<std::filesystem::path> path = "/opt/velkrin/velkrin.exe";
  std::filesystem::path install_folder;

  SwitchBodies bodies() {
    return {
        .install_camera_module =
            [this](const std::filesystem::path& folder) {
              install_folder = folder;
              ran.push_back("install");
              return install;
            },
        .uninstall_camera_module = [this] { ran.push_back("uninstall"); return uninstall; },
        .remove_firewall_rule = [this] { ran.push_back("remove"); return remove; },
        .add_firewall_rules = [this] { ran.push_back("add"); return add; },
        .program_path = [this] { return path; },
    };
  }
};

TEST(Switches, RunOnceEachInTheFixedOrderAndGiveTheFirstFailure) {
  struct Case {
    std::vector<std::string> args;
    int install, uninstall, remove, add;
    std::optional<int> status;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {{"velkrin"}, 0, 0, 0, 0, std::nullopt, {}},
      {{"velkrin", "--minimized", "a.txt"}, 0, 0, 0, 0, std::nullopt, {}},
      {{"velkrin", "--firewall-add", "--vcam-install"}, 3, 0, 0, 4, 3, {"install", "add"}},
      {{"velkrin", "--firewall-add", "--vcam-install"}, 0, 0, 0, 4, 4, {"install", "add"}},
      {{"velkrin", "--firewall-remove", "x", "--firewall-remove"}, 0, 0, 1, 0, 1, {"remove"}},
      {{"velkrin", "--firewall-add", "--firewall-remove"}, 0, 0, 0, 0, 0, {"remove", "add"}},
      {{"velkrin", "--vcam-uninstall", "--vcam-install", "--firewall-add", "--firewall-remove"},
       0, 0, 1, 2, 1, {"install", "uninstall", "remove", "add"}},
      // Only exact, whole arguments are switches.
      {{"velkrin", "--Firewall-Add", "--vcam-install=1", "--firewall-add ", "-firewall-add"}, 0, 0, 0, 0,
       std::nullopt, {}},
      // The program path is looked at too.
      {{"--vcam-uninstall"}, 0, 0, 0, 0, 0, {"uninstall"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.install = c.install;
    r.uninstall = c.uninstall;
    r.remove = c.remove;
    r.add = c.add;
    EXPECT_EQ(run_switches(c.args, r.bodies()), c.status) << c.args.back();
    EXPECT_EQ(r.ran, c.ran) << c.args.back();
  }
}

TEST(Switches, InstallGetsTheProgramFolderOrFailsWhenThereIsNone) {
  Recorder r;
  EXPECT_EQ(run_switches({"velkrin", "--vcam-install"}, r.bodies()), 0);
  EXPECT_EQ(r.install_folder, std::filesystem::path("/opt/velkrin"));

  for (std::optional<std::filesystem::path> path : {std::optional<std::filesystem::path>(),
                                                    std::optional<std::filesystem::path>("velkrin.exe")}) {
    Recorder none;
    none.path = path;
    // The process ends there with a failure rather than starting the whole
    // program (possibly elevated); the later switches are not looked at.
    EXPECT_EQ(run_switches({"velkrin", "--vcam-install", "--firewall-remove"}, none.bodies()), kNoProgramPath);
    EXPECT_TRUE(none.ran.empty());
  }
  // Told apart from every status a switch body gives.
  for (const int status : {0, 1, 2, 3, 4, 5, 90, 91}) EXPECT_NE(kNoProgramPath, status);
}

TEST(Switches, TheStandingBodiesReportTheFacilitiesMissing) {
  auto bodies = standing_switch_bodies("");
  bodies.program_path = [] { return std::filesystem::path("/opt/velkrin/velkrin"); };
  // Where the system has netsh the bodies would change its firewall: only
  // a system without one (Linux) is asked, where every run fails.
  if (!platform::system_program_folder()) {
    EXPECT_EQ(run_switches({"velkrin", "--firewall-remove"}, bodies), 1);
    EXPECT_EQ(run_switches({"velkrin", "--firewall-add"}, bodies), 2);
  }
}

}  // namespace
}  // namespace velkrin::app
