#include "platform/net_adapters.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace velkrin::platform {
namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The listing agrees with iproute2's view of the same machine: every IPv4
// address of an interface that is up, under the interface's name.
TEST(StandinNetAdapters, Ipv4ListingMatchesIproute2) {
  const std::string ip_out = run("ip -o -4 addr show up 2>/dev/null");
  if (ip_out.empty()) GTEST_SKIP() << "ip is not available";
  std::set<std::string> expected;
  std::istringstream lines(ip_out);
  std::string line;
  while (std::getline(lines, line)) {
    // "2: eth0    inet 10.0.0.5/24 brd ... scope global eth0"
    std::istringstream f(line);
    std::string index, name, family, cidr;
    f >> index >> name >> family >> cidr;
    expected.insert(name + " " + cidr.substr(0, cidr.find('/')));
  }
  auto listing = system_net_adapters().interface_addresses();
  ASSERT_TRUE(listing);
  std::set<std::string> got;
  for (const auto& e : *listing) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&e.address)) got.insert(e.name + " " + v4->text());
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(got.contains("lo 127.0.0.1"));
}

// A thread nobody joins (the links watcher) may still list adapters while
// the process exits; the system object must outlive the statics.
TEST(StandinNetAdaptersDeathTest, ListingWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          for (;;) (void)system_net_adapters().adapters();
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StandinNetAdapters, LoopbackIsDescribedAsLoopback) {
  auto table = system_net_adapters().adapters();
  ASSERT_TRUE(table);
  const auto lo = std::find_if(table->begin(), table->end(), [](const AdapterInfo& a) { return a.friendly_name == "lo"; });
  ASSERT_NE(lo, table->end());
  EXPECT_EQ(lo->if_type, kIfTypeLoopback);
}

// The report runs "netsh" from PATH: a stand-in script shows what the real
// run does with output, a hang and an absent command.
class WlanReport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velkrin_netsh_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const char* path = ::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void fake_netsh(const std::string& body) {
    const auto file = dir_ / "netsh";
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(WlanReport, OutputOfTheCommandWithItsArguments) {
  fake_netsh("echo \"args: $*\"; echo 'to stderr' >&2; printf 'Name : Wi-Fi\\r\\n'");
  auto report = system_net_adapters().wlan_report(std::chrono::milliseconds(30000));  // a failure bound only
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, "args: wlan show interfaces\nName : Wi-Fi\r\n");
}

TEST_F(WlanReport, HangingCommandIsTerminatedAtTheLimit) {
  fake_netsh("exec sleep 120");
  const auto start = std::chrono::steady_clock::now();
  auto report = system_net_adapters().wlan_report(std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), WlanReportFailure::timeout);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(60)) << "waited for the command rather than its limit";
}

TEST_F(WlanReport, MissingCommandFailsToStart) {
  ::setenv("PATH", dir_.c_str(), 1);  // an empty folder
  auto report = system_net_adapters().wlan_report(std::chrono::milliseconds(2000));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), WlanReportFailure::start_failed);
}

}  // namespace
}  // namespace velkrin::platform
