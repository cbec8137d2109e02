// Installing and uninstalling the camera module against the stand-in's
// program-files folder and registry in a temporary home. Failures are made
// the way they happen on a real machine: something already in the way.
#include "app/vcam/camera_registration.h"

#include <gtest/gtest.h>

#include "app/vcam/camera_support.h"
#include "platform/path_text.h"
#include "platform/registry.h"
#include "platform/testing/environment.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app {
namespace {

namespace fs = std::filesystem;
using platform::RegistryHive;
using platform::testing::read_file;
using platform::testing::write_file;

// SHA-256 of the three bytes "abc" (FIPS 180-2's first example).
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Gives each test its own home, with a three-byte module whose digest is kAbcDigest beside the
// program. Nothing is installed or registered at the start.
class CameraRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp here and the test body does not run, so the real folders stay
    // untouched. TearDown still runs.
    if (!platform::testing::folders_follow_environment()) GTEST_SKIP() << "folders do not follow the environment";
    platform::testing::set_environment_variable("XDG_DATA_HOME", platform::path_utf8(home_.path() / "data"));
    program_ = home_.path() / "program";
    fs::create_directories(program_);
    write_file(program_ / "velkrin_vcam.dll", "abc");
    // Must come after the variable is set, because the path is worked out from it. This only
    // computes the path and creates nothing.
    installed_ = *vcam_dll_path();
  }
  // Unset again so that later tests in this process do not look into a deleted home.
  void TearDown() override { platform::testing::set_environment_variable("XDG_DATA_HOME", std::nullopt); }

  // Reads one value of the server key; the name "" is the default value, which holds the module's
  // path. Any read failure becomes nullopt, so comparing with the expected text simply fails.
  std::optional<std::string> registered(std::string_view name) {
    auto v = platform::registry_read_string(RegistryHive::local_machine, kCameraServerKey, name, 4096);
    if (!v) return std::nullopt;
    return *v;
  }

  platform::testing::TempDir home_{"velkrin-vcam-install"};
  fs::path program_;
  fs::path installed_;
};

// Walks one installation through its life: install, repair by a second install, uninstall beside a
// foreign file, and uninstall with nothing left. Each stage relies on the state the one before it
// left.
TEST_F(CameraRegistration, InstallsUnderProgramFilesAndRegistersTheInstalledPath) {
  EXPECT_EQ(installed_, home_.path() / "data" / "velkrin-standin" / "Program Files" / "Velkrin" / "Camera" /
                            "velkrin_vcam.dll");
  EXPECT_FALSE(virtual_camera_installed());
  ASSERT_EQ(install_camera_module(program_, kAbcDigest), 0);
  EXPECT_EQ(read_file(installed_), "abc");
  EXPECT_EQ(registered(""), platform::path_utf8(installed_));
  EXPECT_EQ(registered("ThreadingModel"), "Both");
  EXPECT_TRUE(virtual_camera_installed());

  // A second install replaces the copy and rewrites both values.
  write_file(installed_, "stale");
  {
    // Spoils a value by hand, so the next install has to rewrite it and not merely find the key
    // there.
    auto key = platform::RegistryKey::create(RegistryHive::local_machine, kCameraServerKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_string("ThreadingModel", "Apartment"));
  }
  ASSERT_EQ(install_camera_module(program_, kAbcDigest), 0);
  EXPECT_EQ(read_file(installed_), "abc");
  EXPECT_EQ(registered("ThreadingModel"), "Both");

  // Another file in the Velkrin folder keeps that folder through an uninstall.
  write_file(installed_.parent_path().parent_path() / "other.txt", "x");
  EXPECT_EQ(uninstall_camera_module(), 0);
  EXPECT_FALSE(fs::exists(installed_));
  // The Camera folder was empty once the module was gone, so it goes too; its parent still holds
  // other.txt and stays.
  EXPECT_FALSE(fs::exists(installed_.parent_path()));
  EXPECT_TRUE(fs::exists(installed_.parent_path().parent_path() / "other.txt"));
  EXPECT_FALSE(platform::registry_key_exists(RegistryHive::local_machine, kCameraClassKey));
  EXPECT_FALSE(virtual_camera_installed());
  // Nothing left to remove: still 0.
  EXPECT_EQ(uninstall_camera_module(), 0);
}

// Runs the install once per obstacle and checks the status, the copy and the registration. The
// cases follow the order of the install's own steps, so statuses rise from 2 to 5 and the copy is
// in place only from the registration cases on.
TEST_F(CameraRegistration, EachFailureHasItsStatusAndAModuleNotOursIsNeverRegistered) {
  struct Case {
    const char* what;
    // Puts the one obstacle in place, after the loop has restored a clean start.
    std::function<void()> plant;
    std::string_view digest;
    int status;
    // Whether the module's bytes are at the installed path afterwards. True for statuses 4 and 5,
    // since the copy is made before the registration.
    bool copied;
  };
  // Three steps up from the module: Camera, Velkrin, then Program Files.
  const fs::path program_files = installed_.parent_path().parent_path().parent_path();
  const fs::path registry = home_.path() / "data" / "velkrin-standin" / "registry" / "HKLM";
  const fs::path class_key = registry / "Software" / "Classes" / "CLSID" / "{6F3A2C51-8B1D-4E7A-9C42-2B5D0E6A9F13}";
  const std::vector<Case> cases{
      {"a file where the Velkrin folder goes",
       [&] {
         fs::create_directories(program_files);
         write_file(program_files / "Velkrin", "");
       },
       kAbcDigest, 2, false},
      {"no module beside the program", [&] { fs::remove(program_ / "velkrin_vcam.dll"); }, kAbcDigest, 3, false},
      {"an empty module", [&] { write_file(program_ / "velkrin_vcam.dll", ""); }, kAbcDigest, 3, false},
      {"a module that is not the one built", [&] { write_file(program_ / "velkrin_vcam.dll", "abd"); }, kAbcDigest, 3,
       false},
      {"no digest built in", [] {}, "", 3, false},
      {"a folder where the copy goes", [&] { fs::create_directories(installed_); }, kAbcDigest, 3, false},
      {"a file where the class key goes",
       [&] {
         // The parents must exist first, so that only the last part of the key is blocked.
         fs::create_directories(class_key.parent_path());
         write_file(class_key, "");
       },
       kAbcDigest, 4, true},
      {"the default value cannot be written",
       [&] { fs::create_directories(class_key / "InprocServer32" / "value-"); }, kAbcDigest, 5, true},
      {"ThreadingModel cannot be written",
       [&] { fs::create_directories(class_key / "InprocServer32" / "value-546872656164696e674d6f64656c"); },
       kAbcDigest, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Wipes both the installed files and the registry, which lie under this folder, so no case
    // sees what an earlier one left.
    fs::remove_all(home_.path() / "data");
    // Earlier cases delete, empty or change the module, and it lies outside the wiped folder. It
    // must be restored before plant, which may spoil it again.
    write_file(program_ / "velkrin_vcam.dll", "abc");
    c.plant();
    EXPECT_EQ(install_camera_module(program_, c.digest), c.status);
    // The file type is tested first so that read_file is not tried on the folder that one case
    // plants here.
    EXPECT_EQ(fs::is_regular_file(installed_) && read_file(installed_) == "abc", c.copied);
    // Only a missing ThreadingModel leaves the installed path registered;
    // the status (5) says the registration is incomplete.
    EXPECT_EQ(virtual_camera_installed(), std::string_view(c.what) == "ThreadingModel cannot be written");
    // Only asked where the copy failed: the ThreadingModel case does leave the default value
    // written.
    if (!c.copied) {
      EXPECT_FALSE(registered(""));
    }
  }
}

// Breaks one condition of virtual_camera_installed at a time: first the registered path, then the
// kind of file at that path.
TEST_F(CameraRegistration, InstalledMeansRegisteredForTheInstalledFile) {
  ASSERT_EQ(install_camera_module(program_, kAbcDigest), 0);
  ASSERT_TRUE(virtual_camera_installed());
  {
    auto key = platform::RegistryKey::create(RegistryHive::local_machine, kCameraServerKey);
    ASSERT_TRUE(key->set_string("", platform::path_utf8(home_.path() / "elsewhere.dll")));
  }
  // The module itself is still in place here; only the registered path differs.
  EXPECT_FALSE(virtual_camera_installed()) << "registered for another file";
  // Puts the right path back, so the checks below can fail only because of the file.
  ASSERT_EQ(install_camera_module(program_, kAbcDigest), 0);
  fs::remove(installed_);
  fs::create_directory(installed_);
  EXPECT_FALSE(virtual_camera_installed()) << "a folder in the file's place";
  fs::remove(installed_);
  // The link leads to a regular file with the right bytes, so a check that followed links would
  // wrongly answer true.
  fs::create_symlink(program_ / "velkrin_vcam.dll", installed_);
  EXPECT_FALSE(virtual_camera_installed()) << "a link in the file's place";
}

// Covers trimming, the single optional plus and the 32-bit limit: 4294967295 is the largest value
// accepted, and one more gives 0.
TEST(CameraSupport, BuildNumberText) {
  const std::vector<std::pair<std::string_view, std::uint32_t>> cases{
      {"22631", 22631},   {" 22631 ", 22631}, {"\t22000\r\n", 22000}, {"+22631", 22631},
      {"22631a", 0},      {"a22631", 0},      {"", 0},                {"   ", 0},
      {"-1", 0},          {"+", 0},           {"++1", 0},             {"+-1", 0},
      {"4294967295", 4294967295u},            {"4294967296", 0},      {"22 631", 0},
      {"0x5627", 0},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(parse_build_number(text), number) << '"' << text << '"';
}

TEST(CameraSupport, NoVirtualCameraWhereTheEntryPointsDoNotResolve) {
  // Neither Linux nor wine has mfsensorgroup.dll (Linux reads no build number either).
  EXPECT_FALSE(virtual_camera_supported());
}

}  // namespace
}  // namespace velkrin::app
