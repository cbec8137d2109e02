// Every answer of the camera install step, with the checks and the
// elevated run replaced.
#include <gtest/gtest.h>

#include "app/vcam/vcam_install.h"

namespace velkrin::app {
namespace {

using platform::ElevatedRunFailure;

// Feeds the installer one set of replaced answers per case and compares the text it returns. The
// first three cases each fail one check, in the order the checks are made; the rest get as far as
// the elevated run.
TEST(VcamInstall, EachAnswer) {
  using Run = std::expected<int, ElevatedRunFailure>;
  struct Case {
    const char* what;
    bool supported;
    bool shipped;
    bool has_path;
    // What the replaced elevated run returns. The first three cases hold 0, so a skipped check
    // would show up as a success.
    Run run;
    // An empty value means success; otherwise the exact text. Texts inside T( ) must have come
    // through translate, the others must not have.
    std::expected<void, std::string> answer;
    // Whether the elevated run may be reached: false wherever a check fails first.
    bool ran;
  };
  const Case cases[] = {
      {"old Windows", false, true, true, 0, std::unexpected("T(camera.needsWin11)"), false},
      {"no module shipped", true, false, true, 0, std::unexpected("T(camera.noComponent)"), false},
      {"no own path", true, true, false, 0, std::unexpected("the program's own path cannot be found"), false},
      {"declined", true, true, true,
       std::unexpected(ElevatedRunFailure{ElevatedRunFailure::Kind::not_started, "The operation was canceled by the user. (os error 1223)"}),
       std::unexpected("The administrator prompt was cancelled or failed: The operation was canceled by the user. (os error 1223)"),
       true},
      {"no process", true, true, true, std::unexpected(ElevatedRunFailure{ElevatedRunFailure::Kind::no_process, {}}),
       std::unexpected("no process"), true},
      {"installer 3", true, true, true, 3, std::unexpected("Camera setup failed (code 3)."), true},
      {"installer 5", true, true, true, 5, std::unexpected("Camera setup failed (code 5)."), true},
      {"installed", true, true, true, 0, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled in by the replaced run_elevated below, to show whether it was called and with what.
    bool ran = false;
    std::string params;
    std::filesystem::path program;
    const VcamInstallDeps deps{
        .supported = [&] { return c.supported; },
        .shipped_module =
            [&]() -> std::optional<std::filesystem::path> {
          if (c.shipped) return std::filesystem::path("/p/velkrin_vcam.dll");
          return std::nullopt;
        },
        .program_path =
            [&]() -> std::optional<std::filesystem::path> {
          if (c.has_path) return std::filesystem::path("/p/velkrin.exe");
          return std::nullopt;
        },
        .run_elevated =
            [&](const std::filesystem::path& p, std::string_view a) {
              ran = true;
              program = p;
              params = a;
              return c.run;
            },
        .translate = [](std::string_view key) { return "T(" + std::string(key) + ")"; },
    };
    EXPECT_EQ(run_camera_installer(deps), c.answer);
    EXPECT_EQ(ran, c.ran);
    // Without a run both stay empty, so there is nothing to compare.
    if (ran) {
      EXPECT_EQ(program, std::filesystem::path("/p/velkrin.exe"));
      EXPECT_EQ(params, "--vcam-install");
    }
  }
}

// Uses the real system functions, on a system where the camera is not supported.
TEST(VcamInstall, OnThisSystemTheCameraIsNotSupported) {
  // Returns the key as its own text, so the expected answer below is the bare key.
  const auto deps = system_install_deps([](std::string_view key) { return std::string(key); });
  // Support is checked first, so this call ends before any elevation is tried.
  EXPECT_EQ(run_camera_installer(deps), std::unexpected(std::string("camera.needsWin11")));
  // Elevation itself fails here as a declined prompt does.
  const auto ran = deps.run_elevated("/bin/true", "--vcam-install");
  ASSERT_FALSE(ran);  // declined on Linux; under wine the system gives no process
  // Only a run that was not started has to carry the system's text; the no_process kind needs
  // none.
  if (ran.error().kind == ElevatedRunFailure::Kind::not_started) {
    EXPECT_FALSE(ran.error().system_text.empty());
  }
}

}  // namespace
}  // namespace velkrin::app
