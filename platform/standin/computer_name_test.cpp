#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process.h"
#include "platform/testing/environment.h"

namespace velkrin::platform {
namespace {

// A test build is named as the machine it runs on, not as a Windows PC; a
// COMPUTERNAME that is set still wins, as on Windows.
TEST(ComputerName, IsCOMPUTERNAMEElseTheHostName) {
  const auto saved = environment_variable("COMPUTERNAME");
  std::string expected;
  std::getline(std::ifstream("/proc/sys/kernel/hostname"), expected);
  ASSERT_FALSE(expected.empty()) << "the kernel tells no host name";

  for (const auto& [set, want] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, expected},
                                  {std::string(), expected},
                                  {std::string("Ann\xe2\x80\x99s desk"), "Ann\xe2\x80\x99s desk"}}) {
    testing::set_environment_variable("COMPUTERNAME", set ? std::optional<std::string_view>(*set) : std::nullopt);
    EXPECT_EQ(computer_name(), want) << (set ? *set : "(unset)");
  }
  testing::set_environment_variable("COMPUTERNAME", saved ? std::optional<std::string_view>(*saved) : std::nullopt);
}

}  // namespace
}  // namespace velkrin::platform
