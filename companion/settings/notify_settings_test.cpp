/*
 * Checks that JSON members override the notification defaults one by one, that unusable text gives
 * nullopt, and that a missing file reads as the defaults.
 */
#include "companion/settings/notify_settings.h"

#include <gtest/gtest.h>

namespace velkrin::companion {
namespace {

TEST(NotifySettings, AbsentMembersKeepTheirDefaultsAndBadFilesGiveNone) {
  const NotifySettings defaults;
  EXPECT_EQ(notify_settings_from_json("{}"), defaults);
  EXPECT_EQ(notify_settings_from_json(R"({"toasts":false})"),
            (NotifySettings{true, false, false, {}}));
  // The list "b", "a", "b" comes back as "a", "b": neither the order nor the repeat in the file
  // survives reading.
  EXPECT_EQ(notify_settings_from_json(R"({"enabled":false,"hide_previews":true,"muted_apps":["b","a","b"]})"),
            (NotifySettings{false, true, true, {"a", "b"}}));
  for (const char* bad : {"", "[true, 1]", R"({"toasts":"no"})", R"({"muted_apps":"a"})", "{"}) {
    EXPECT_EQ(notify_settings_from_json(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(read_notify_settings("/nonexistent/velkrin/notify.json"), defaults);
}

}  // namespace
}  // namespace velkrin::companion
