#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/testing/environment.h"

namespace velkrin::platform {
namespace {

// Values outside any single-byte code page come back as the UTF-8 they were
// set with; an unset name is nullopt.
TEST(ProcessEnvironment, ValuesAreUtf8Text) {
  const std::string name = "VELKRIN_PROCESS_TEST";
  const std::string value = "\xd0\x96\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb \xe3\x83\xad\xe3\x82\xb0 \xf0\x9f\x93\xb7";
  testing::set_environment_variable(name, value);
  EXPECT_EQ(environment_variable(name), value);
  testing::set_environment_variable(name, std::nullopt);
  EXPECT_EQ(environment_variable(name), std::nullopt);
  // Longer than a first guess at the buffer's size.
  const std::string long_value(3000, 'x');
  testing::set_environment_variable(name, long_value);
  EXPECT_EQ(environment_variable(name), long_value);
  testing::set_environment_variable(name, std::nullopt);
}

}  // namespace
}  // namespace velkrin::platform
