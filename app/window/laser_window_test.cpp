/*
 * Sends show_laser requests to a fake runtime and checks the window model, the labels and the
 * events it recorded. The first test follows one window through hide, show, hide and show; the
 * others cover a missing monitor and the payload of coordinates that are not finite.
 */
#include "app/window/laser_window.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/testing/fake_app.h"

namespace velkrin::app {
namespace {

TEST(LaserWindow, BuiltOnTheFirstVisibleRequestThenOnlyShownAndHidden) {
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  const auto app = rt->handle();
  // Two monitors, the primary one right of the other.
  rt->set_monitors({{{-1280, 0}, {1280, 1024}}, {{0, 0}, {2560, 1440}}}, 1);
  // Taken before the first request, so that the counts below cover only what show_laser adds.
  const auto base = rt->emitted_events().size();
  const auto windows = rt->window_labels().size();

  show_laser(app, 0.5F, 0.5F, false);  // nothing to hide: no window
  EXPECT_FALSE(rt->has_window("laser"));

  show_laser(app, 0.25F, 0.5F, true);
  const auto w = rt->window_model("laser");
  ASSERT_TRUE(w);
  // Index 1 is the primary monitor, so the overlay takes 0,0 and 2560 x 1440, not the left one's
  // -1280,0 and 1280 x 1024.
  EXPECT_EQ(w->position, (platform::Position{0, 0}));
  EXPECT_EQ(w->inner, (platform::Size{2560, 1440}));
  EXPECT_TRUE(w->ignore_cursor_events);
  EXPECT_EQ(w->config.page, "laser.html");
  EXPECT_EQ(w->config.title, "Velkrin laser");
  EXPECT_TRUE(w->config.transparent);
  EXPECT_FALSE(w->config.decorations);
  EXPECT_TRUE(w->config.always_on_top);
  EXPECT_TRUE(w->config.skip_taskbar);
  EXPECT_FALSE(w->config.focus);
  EXPECT_FALSE(w->config.resizable);
  EXPECT_TRUE(w->visible);

  show_laser(app, 0.0F, 0.0F, false);
  EXPECT_FALSE(rt->window_model("laser")->visible);
  // Later requests neither build another window nor place this one again.
  ASSERT_TRUE(rt->set_outer_position("laser", {5, 5}));
  show_laser(app, 0.75F, 0.125F, true);
  EXPECT_EQ(rt->window_labels().size(), windows + 1);
  EXPECT_EQ(rt->window_model("laser")->position, (platform::Position{5, 5}));
  EXPECT_TRUE(rt->window_model("laser")->visible);

  const auto events = rt->emitted_events();
  // Four requests give three events: the first hide returned before sending anything, as there was
  // no window.
  ASSERT_EQ(events.size(), base + 3);
  EXPECT_EQ(events[base].target, std::optional<std::string>("laser"));
  EXPECT_EQ(events[base].name, "velkrin://laser");
  // The coordinates are exact in binary, so widening float to double adds no stray digits to the
  // text.
  EXPECT_EQ(events[base].payload_json, R"({"x":0.25,"y":0.5,"visible":true})");
  EXPECT_EQ(events[base + 1].payload_json, R"({"x":0.0,"y":0.0,"visible":false})");
  EXPECT_EQ(events[base + 2].payload_json, R"({"x":0.75,"y":0.125,"visible":true})");
}

TEST(LaserWindow, WithoutAKnownMonitorTheSystemPlacesIt) {
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  show_laser(rt->handle(), 0.5F, 0.5F, true);
  const auto w = rt->window_model("laser");
  ASSERT_TRUE(w);
  // No monitors were set, so no position is applied, yet the click-through step after it still
  // runs.
  EXPECT_FALSE(w->position);
  EXPECT_TRUE(w->ignore_cursor_events);
  EXPECT_TRUE(w->visible);
}

TEST(LaserWindow, CoordinatesThatAreNotFiniteArriveAsNull) {
  EXPECT_EQ(laser_payload(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), true),
            R"({"x":null,"y":null,"visible":true})");
}

}  // namespace
}  // namespace velkrin::app
