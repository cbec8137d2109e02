// The module's registration exports against the registry stand-in in a
// temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "camera-module/source/module_registration.h"
#include "camera-shared/class_registration.h"
#include "platform/path_text.h"
#include "platform/registry.h"
#include "platform/testing/environment.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::camera_module {
namespace {

namespace fs = std::filesystem;
namespace hr = platform::media::hr;
using platform::RegistryHive;

class ModuleRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::folders_follow_environment()) GTEST_SKIP() << "folders do not follow the environment";
    platform::testing::set_environment_variable("XDG_DATA_HOME", platform::path_utf8(dir_.path()));
  }
  void TearDown() override { platform::testing::set_environment_variable("XDG_DATA_HOME", std::nullopt); }
  std::optional<std::string> value(std::string_view name) {
    auto v = platform::registry_read_string(RegistryHive::local_machine, camera_shared::kClassServerKey, name, 4096);
    return v ? std::optional(*v) : std::nullopt;
  }
  fs::path server_key() {
    return dir_.path() / "velkrin-standin" / "registry" / "HKLM" / "Software" / "Classes" / "CLSID" /
           "{6F3A2C51-8B1D-4E7A-9C42-2B5D0E6A9F13}" / "InprocServer32";
  }
  platform::testing::TempDir dir_{"velkrin-module-registration"};
};

TEST_F(ModuleRegistration, RegistersItsOwnPathAndUnregistersWholly) {
  EXPECT_EQ(dll_unregister_server(), hr::ok) << "never registered";
  ASSERT_EQ(dll_register_server(std::string("C:\\Program Files\\Velkrin\\Camera\\velkrin_vcam.dll")), hr::ok);
  EXPECT_EQ(value(""), "C:\\Program Files\\Velkrin\\Camera\\velkrin_vcam.dll");
  EXPECT_EQ(value("ThreadingModel"), "Both");
  EXPECT_EQ(dll_unregister_server(), hr::ok);
  // Looks for the class key itself, not just its values, to show that the whole tree went.
  EXPECT_FALSE(platform::registry_key_exists(RegistryHive::local_machine, camera_shared::kClassKey));
}

TEST_F(ModuleRegistration, ACutPathOrAFailedWriteIsAFailure) {
  // Code 122 is 0x7A, which lands in the low half of 0x8007007A; registration must hand back
  // exactly this code and write no value.
  const auto insufficient_buffer = platform::media::hresult_from_win32(122);
  EXPECT_EQ(insufficient_buffer, platform::media::hresult(0x8007007A));
  EXPECT_EQ(dll_register_server(std::unexpected(insufficient_buffer)), insufficient_buffer);
  EXPECT_FALSE(value(""));
  EXPECT_EQ(dll_register_server(std::string()), hr::e_fail);

  // A directory takes the place of one value, so its write fails; registration must then fail as a
  // whole, though the path itself is good.
  fs::create_directories(server_key() / ("value-" + std::string("546872656164696e674d6f64656c")));
  EXPECT_EQ(dll_register_server(std::string("/m/velkrin_vcam.dll")), hr::e_fail) << "ThreadingModel not written";
}

TEST(HresultFromWin32, TheUsualMapping) {
  // Positive codes keep their low 16 bits under 0x8007: 1170 is 0x492 and gives 0x80070492, while
  // 0x12345 loses its leading 1 and gives 0x80072345. Zero stays zero, and a negative code is
  // already a result code and passes unchanged.
  const std::pair<std::int64_t, std::uint32_t> cases[] = {
      {0, 0}, {2, 0x80070002}, {5, 0x80070005}, {1170, 0x80070492}, {0x12345, 0x80072345},
      {-2147467259, 0x80004005},
  };
  for (const auto& [code, expected] : cases)
    EXPECT_EQ(platform::media::hresult_from_win32(code), platform::media::hresult(expected)) << code;
}

}  // namespace
}  // namespace velkrin::camera_module
