#include "companion/settings/settings_names.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "companion/testing/temp_dir.h"
#include "platform/testing/environment.h"

namespace velkrin::companion {
namespace {

// In a child process, so that the environment of the other tests stays put:
// without HOME and XDG_CONFIG_HOME both folders are the error, and nothing
// points into (or is made in) the shared temporary folder.
TEST(SettingsNames, NoHomeFolderIsAnErrorNotTheTemporaryFolder) {
  if (!platform::testing::folders_follow_environment()) {
    GTEST_SKIP() << "the user's folders here belong to the login: no environment takes them away";
  }
  testing::TempDir tmp;
  EXPECT_EXIT(
      {
        platform::testing::set_environment_variable("HOME", std::nullopt);
        platform::testing::set_environment_variable("XDG_CONFIG_HOME", std::nullopt);
        platform::testing::set_environment_variable("TMPDIR", tmp.path().string());
        const auto data = settings_data_folder();
        const auto browse = browse_files_folder();
        const bool refused = !data && data.error() == platform::FolderError::no_home_folder && !browse &&
                             browse.error() == platform::FolderError::no_home_folder && !settings_config_folder() &&
                             !config_file(kBrowseSettingsFile);
        std::exit(refused && std::filesystem::is_empty(tmp.path()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        platform::testing::set_environment_variable("HOME", std::nullopt);
        platform::testing::set_environment_variable("XDG_CONFIG_HOME", tmp.path().string());
        const auto expected = tmp.path() / "app.velkrin.companion";
        std::exit(settings_data_folder() == expected && browse_files_folder() == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velkrin::companion
