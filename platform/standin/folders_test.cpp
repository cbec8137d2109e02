/*
 * Checks the folder lookups against a throwaway home directory and a controlled environment. The
 * fixture makes an empty home, points HOME at it and unsets the XDG variables, so a test starts
 * from the defaults and sets only what it is about. The tests change variables midway and expect
 * the next lookup to follow, so results must not be cached between calls. The old values come back
 * when the fixture object is destroyed, which is after TearDown has deleted the home.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

namespace velkrin::platform {
namespace {

// Sets environment variables for one test and puts the old values back.
class EnvScope {
 public:
  void set(const char* name, const char* value) {
    // Only the first change of a name records the old value. HOME is set in SetUp and again in the
    // last test; saving twice would restore the test's own path.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // An empty optional marks a variable that was not set, so the destructor unsets it instead
      // of leaving an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvScope() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests in one process
    // share the path, so leftovers are removed first.
    home_ = std::filesystem::temp_directory_path() / ("velkrin_home_" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    env_.set("HOME", home_.c_str());
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR", "XDG_PICTURES_DIR",
                          "XDG_DOWNLOAD_DIR", "XDG_VIDEOS_DIR"})
      env_.set(v, nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::filesystem::path home_;
  EnvScope env_;
};

TEST_F(Folders, DefaultsLieInTheHome) {
  EXPECT_EQ(known_folder(KnownFolder::documents), home_ / "Documents");
  EXPECT_EQ(known_folder(KnownFolder::pictures), home_ / "Pictures");
  EXPECT_EQ(known_folder(KnownFolder::downloads), home_ / "Downloads");
  EXPECT_EQ(known_folder(KnownFolder::videos), home_ / "Videos");
  EXPECT_EQ(known_folder(KnownFolder::local_app_data), home_ / ".local" / "share");
  EXPECT_EQ(config_folder(), home_ / ".config" / "app.velkrin.companion");
  EXPECT_EQ(data_folder(), home_ / ".config" / "app.velkrin.companion");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config"));  // nothing is created
}

TEST_F(Folders, EnvironmentAndUserDirsFileOverride) {
  std::filesystem::create_directories(home_ / "cfg");
  // The file is looked for in XDG_CONFIG_HOME, set just below. $HOME inside a value is expanded,
  // and an absolute path is taken as it stands.
  std::ofstream(home_ / "cfg" / "user-dirs.dirs") << "# comment\n"
                                                   << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
                                                   << "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
                                                   << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  env_.set("XDG_CONFIG_HOME", (home_ / "cfg").c_str());
  EXPECT_EQ(known_folder(KnownFolder::pictures), home_ / "Bilder");
  EXPECT_EQ(known_folder(KnownFolder::videos), home_ / "Filme");
  EXPECT_EQ(known_folder(KnownFolder::documents), std::filesystem::path("/srv/docs"));
  EXPECT_EQ(config_folder(), home_ / "cfg" / "app.velkrin.companion");
  env_.set("XDG_DATA_HOME", (home_ / "data").c_str());
  EXPECT_EQ(known_folder(KnownFolder::local_app_data), home_ / "data");

  // The variable outranks the file, which still says /srv/docs. A relative value then falls back
  // to the file's entry, not to Documents in the home.
  env_.set("XDG_DOCUMENTS_DIR", "/elsewhere/Docs");
  EXPECT_EQ(known_folder(KnownFolder::documents), std::filesystem::path("/elsewhere/Docs"));
  env_.set("XDG_DOCUMENTS_DIR", "relative/is/ignored");
  EXPECT_EQ(known_folder(KnownFolder::documents), std::filesystem::path("/srv/docs"));
}

TEST_F(Folders, NoHomeMeansNoUserFoldersAndNoDataFolder) {
  // Without HOME and XDG_CONFIG_HOME there is no folder of the user's own;
  // the shared temporary folder is never used in its place.
  env_.set("HOME", nullptr);
  // With the temporary folder pointed at the empty home, anything created there by mistake shows
  // up in the is_empty check below.
  env_.set("TMPDIR", home_.c_str());
  EXPECT_EQ(known_folder(KnownFolder::documents), std::nullopt);
  EXPECT_EQ(config_folder(), std::nullopt);
  const auto data = data_folder();
  // The message is evaluated only when the assertion fails, which is when data holds a path to
  // print.
  ASSERT_FALSE(data) << *data;
  EXPECT_EQ(data.error(), FolderError::no_home_folder);
  EXPECT_EQ(folder_error_text(data.error()), "no home folder");
  EXPECT_EQ(known_folder(KnownFolder::temp), home_);
  EXPECT_TRUE(std::filesystem::is_empty(home_));  // nothing was created there
  EXPECT_FALSE(private_temp_folder()) << "the shared temporary folder is no fallback";
  // A relative HOME counts as none; XDG_CONFIG_HOME alone is enough.
  env_.set("HOME", "relative/home");
  EXPECT_FALSE(data_folder());
  env_.set("XDG_CONFIG_HOME", (home_ / "cfg").c_str());
  EXPECT_EQ(data_folder(), home_ / "cfg" / "app.velkrin.companion");
}

}  // namespace
}  // namespace velkrin::platform
