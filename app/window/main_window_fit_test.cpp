#include "app/window/main_window_fit.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/shell/shell_core.h"
#include "app/testing/fake_app.h"

namespace velkrin::app {
namespace {

using platform::MonitorInfo;
using platform::Position;
using platform::Size;

// A shell whose windows sit on a monitor the test sets, with a frame around
// their content; everything else is the shell's recorded model.
class GeometryRuntime final : public shell::ShellCore {
 public:
  GeometryRuntime(std::optional<MonitorInfo> monitor, Size frame)
      : ShellCore(platform::ShellSetup{}, platform::ShellConfig{}), monitor_(monitor), frame_(frame) {}
  platform::ShellResult<std::optional<MonitorInfo>> current_monitor(std::string_view label) const override {
    if (!has_window(label)) return std::unexpected(platform::ShellError{platform::ShellErrorKind::not_found, ""});
    return monitor_;
  }
  platform::ShellResult<Size> outer_size(std::string_view label) const override {
    auto inner = inner_size(label);
    if (!inner) return inner;
    return Size{inner->width + frame_.width, inner->height + frame_.height};
  }

 protected:
  bool deliver_to_pages(const std::string&, std::string_view, const std::string&) override { return true; }

 private:
  std::optional<MonitorInfo> monitor_;
  Size frame_;
};

struct Setup {
  std::shared_ptr<GeometryRuntime> rt;
  platform::AppHandle app;
};

Setup window_on(std::optional<MonitorInfo> monitor, Size inner, Size frame = {16, 39}) {
  Setup s;
  s.rt = std::make_shared<GeometryRuntime>(monitor, frame);
  s.app = s.rt->handle();
  platform::WindowConfig main;
  main.label = "main";
  main.visible = false;
  main.size = inner;
  EXPECT_TRUE(s.rt->create_window(main));
  EXPECT_TRUE(s.rt->set_inner_size("main", inner));
  return s;
}

// Work areas in physical pixels; the window's inner size and its frame.
TEST(MainWindowFit, FitsAndCentresInTheWorkArea) {
  struct Case {
    MonitorInfo monitor;
    Size inner;
    Size want_inner;
    Position want_position;
  };
  const Case cases[] = {
      // Fits: the size stays, the window is centred.
      {{{0, 0}, {1920, 1040}, 1.0}, {960, 640}, {960, 640}, {472, 180}},
      // Too tall at 125 %: the height is the work area's (below the minimum).
      {{{0, 0}, {1280, 680}, 1.25}, {1200, 800}, {1200, 641}, {32, 0}},
      // A second monitor to the right, and one above and to the left.
      {{{1920, 0}, {1920, 1040}, 1.0}, {960, 640}, {960, 640}, {1920 + 472, 180}},
      {{{-1280, -200}, {1280, 984}, 1.0}, {960, 640}, {960, 640}, {-1280 + 152, -200 + 152}},
      // Larger than the margins allow: shrunk to them.
      {{{0, 0}, {1920, 1040}, 1.0}, {3000, 2000}, {1920 - 24 - 16, 1040 - 24 - 39}, {12, 12}},
      // Smaller than the minimum (720 x 520 at 150 %, plus the frame): grown.
      {{{0, 0}, {2560, 1400}, 1.5}, {400, 300}, {1080, 780}, {(2560 - 1096) / 2, (1400 - 819) / 2}},
      // A work area smaller than the minimum wins over it.
      {{{0, 40}, {700, 500}, 1.0}, {960, 640}, {700 - 16, 500 - 39}, {0, 40}},
  };
  for (const auto& c : cases) {
    auto s = window_on(c.monitor, c.inner);
    fit_main_window(s.app, "main");
    const auto model = s.rt->window_model("main");
    EXPECT_EQ(model->inner, c.want_inner) << c.monitor.work_size.width << "x" << c.monitor.work_size.height;
    EXPECT_EQ(model->position, c.want_position) << c.monitor.work_size.width << "x" << c.monitor.work_size.height;
  }
}

TEST(MainWindowFit, ArithmeticOfTheWorkedExamples) {
  const auto kept = fit_window({{0, 0}, {1920, 1040}, 1.0}, {976, 679}, {960, 640});
  EXPECT_FALSE(kept.resized);
  EXPECT_EQ(kept.outer, (Size{976, 679}));
  EXPECT_EQ(kept.position, (Position{472, 180}));
  const auto cut = fit_window({{0, 0}, {1280, 680}, 1.25}, {1216, 839}, {1200, 800});
  EXPECT_TRUE(cut.resized);
  EXPECT_EQ(cut.outer, (Size{1216, 680}));
  EXPECT_EQ(cut.inner, (Size{1200, 641}));
  EXPECT_EQ(cut.position, (Position{32, 0}));
  // An inner size larger than the outer one counts as no frame.
  const auto odd = fit_window({{0, 0}, {1920, 1040}, 1.0}, {900, 600}, {1000, 700});
  EXPECT_EQ(odd.outer, (Size{900, 600}));
  EXPECT_EQ(odd.inner, (Size{900, 600}));
}

// No monitor: the window keeps its size and has no position set.
TEST(MainWindowFit, NoMonitorLeavesTheWindowAlone) {
  auto s = window_on(std::nullopt, {960, 640});
  fit_main_window(s.app, "main");
  EXPECT_EQ(s.rt->window_model("main")->inner, (Size{960, 640}));
  EXPECT_EQ(s.rt->window_model("main")->position, std::nullopt);
}

// The backdrop is cleared below build 22000 only; a missing main window is
// no failure.
TEST(MainWindowFit, BackdropByBuild) {
  for (const auto& [build, cleared] : {std::pair{0u, true}, {19045u, true}, {21999u, true}, {22000u, false},
                                       {26100u, false}}) {
    auto s = window_on(MonitorInfo{{0, 0}, {1920, 1040}, 1.0}, {960, 640});
    prepare_main_window(s.app, build);
    EXPECT_EQ(s.rt->window_model("main")->effects_cleared, cleared) << build;
    EXPECT_EQ(s.rt->window_model("main")->position, (Position{472, 180}));
  }
  auto none = std::make_shared<GeometryRuntime>(MonitorInfo{}, Size{});
  prepare_main_window(none->handle(), 19045);  // no window "main": nothing happens
  EXPECT_FALSE(none->has_window("main"));
}

}  // namespace
}  // namespace velkrin::app
