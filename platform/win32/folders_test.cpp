#include "platform/folders.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velkrin::platform {
namespace {

// Sets one environment variable for a test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buffer, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~EnvVar() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(Folders, KnownFoldersAreAbsoluteAndTheProgramFoldersLieBelowRoamingAppData) {
  for (auto which : {KnownFolder::roaming_app_data, KnownFolder::local_app_data, KnownFolder::documents,
                     KnownFolder::downloads, KnownFolder::pictures, KnownFolder::videos, KnownFolder::temp}) {
    auto p = known_folder(which);
    ASSERT_TRUE(p) << static_cast<int>(which);
    EXPECT_TRUE(p->is_absolute()) << p->string();
    EXPECT_NE(p->filename(), "") << "no trailing separator: " << p->string();
  }
  const auto roaming = known_folder(KnownFolder::roaming_app_data);
  EXPECT_TRUE(std::filesystem::is_directory(*roaming)) << roaming->string();
  EXPECT_NE(known_folder(KnownFolder::local_app_data), roaming);  // the machine's own, not the roaming one
  EXPECT_EQ(config_folder(), *roaming / "app.velkrin.companion");
  EXPECT_EQ(data_folder(), *roaming / "app.velkrin.companion");
  // The user's own temporary folder holds the fallback.
  EXPECT_EQ(private_temp_folder(), *known_folder(KnownFolder::temp) / "Velkrin");
}

TEST(Folders, TempFollowsTheEnvironmentOnEveryCall) {
  const auto base = known_folder(KnownFolder::temp);
  ASSERT_TRUE(base);
  const auto mine = *base / ("velkrin_tmp_" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(mine);
  {
    EnvVar tmp(L"TMP", mine.wstring() + L"\\");
    EXPECT_EQ(known_folder(KnownFolder::temp), mine);
  }
  EXPECT_EQ(known_folder(KnownFolder::temp), base);
  std::filesystem::remove_all(mine);
}

TEST(Folders, NothingIsCreated) {
  // The program's folder is left for the caller to create.
  const auto config = config_folder();
  ASSERT_TRUE(config);
  std::error_code ec;
  const bool existed = std::filesystem::exists(*config, ec);
  (void)data_folder();
  EXPECT_EQ(std::filesystem::exists(*config, ec), existed);
}

}  // namespace
}  // namespace velkrin::platform
