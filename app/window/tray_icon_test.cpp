#include "app/window/tray_icon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/fake_app.h"
#include "app/window/taskbar_theme.h"
#include "app/window/tray_status.h"
#include "platform/testing/theme_model.h"
#include "platform/testing/eventually.h"

namespace velkrin::app {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TrayIcon, PixelsForDpi) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 16}, {72, 16}, {96, 16}, {120, 20}, {144, 24}, {168, 28}, {192, 32}, {288, 48}, {480, 80},
  };
  for (auto [dpi, px] : cases) EXPECT_EQ(tray_icon_px(dpi), px) << dpi;
}

// An ICO file of the given widths (0 for 256), each entry's data a short
// text naming it, after the directory.
struct IcoEntry {
  std::uint8_t width;
  std::string data;
};
std::string ico_file(const std::vector<IcoEntry>& entries) {
  std::string out = {0, 0, 1, 0, static_cast<char>(entries.size()), 0};
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
  std::string data;
  for (const auto& e : entries) {
    char entry[16] = {};
    entry[0] = static_cast<char>(e.width);
    entry[1] = static_cast<char>(e.width);
    const std::uint32_t len = static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t at = offset + static_cast<std::uint32_t>(data.size());
    std::memcpy(entry + 8, &len, 4);  // little-endian build machines
    std::memcpy(entry + 12, &at, 4);
    out.append(entry, 16);
    data += e.data;
  }
  return out + data;
}

std::string chosen(const std::string& ico, std::uint32_t px) {
  const auto data = choose_ico_image(bytes_of(ico), px);
  return data ? std::string(reinterpret_cast<const char*>(data->data()), data->size()) : "<none>";
}

TEST(TrayIcon, ChoosesTheEntry) {
  const std::string sizes = ico_file({{16, "16"}, {20, "20"}, {24, "24"}, {32, "32"}, {40, "40"}, {48, "48"},
                                      {64, "64"}, {0, "256"}});
  const std::pair<std::uint32_t, std::string> cases[] = {
      {16, "16"}, {17, "20"}, {24, "24"}, {28, "32"}, {32, "32"}, {56, "64"}, {65, "256"}, {80, "256"}, {300, "256"},
  };
  for (const auto& [px, want] : cases) EXPECT_EQ(chosen(sizes, px), want) << px;
  // Equal widths: the first at or above px, the last when all are below.
  const std::string twins = ico_file({{32, "a"}, {32, "b"}, {16, "c"}, {16, "d"}});
  EXPECT_EQ(chosen(twins, 20), "a");
  EXPECT_EQ(chosen(twins, 64), "b");
  EXPECT_EQ(chosen(twins, 16), "c");
}

TEST(TrayIcon, BrokenIconFilesGiveNoImage) {
  const std::string good = ico_file({{16, "16"}, {32, "32"}});
  std::string reserved = good;
  reserved[1] = 1;
  std::string past_end = good;
  past_end[6 + 16 + 8] = 100;  // the second entry's length runs past the end
  std::string many = good;
  many[4] = 9;  // more entries than the file holds
  const std::string cases[] = {"", std::string("\0\0\1\0", 4), reserved, past_end, many,
                               ico_file({}), good.substr(0, good.size() - 1)};
  for (const auto& c : cases) EXPECT_EQ(chosen(c, 16), "<none>") << c.size();
  // A chosen entry that is not PNG data, or PNG data that does not decode.
  EXPECT_FALSE(tray_icon_image(bytes_of(good), true, 96));
  const std::string broken_png = ico_file({{16, std::string("\x89PNG\r\n\x1a\n", 8) + "garbage"}});
  EXPECT_FALSE(tray_icon_image(bytes_of(broken_png), true, 96));
}

// The shipped icons decode at every size, and the light one is the brighter.
TEST(TrayIcon, ShippedIconsDecode) {
  for (const auto& [dpi, px] : {std::pair{96u, 16u}, {144u, 24u}, {168u, 32u}, {192u, 32u}, {480u, 256u}}) {
    for (bool dark : {false, true}) {
      const auto file = dark ? dark_taskbar_icon_file() : light_taskbar_icon_file();
      const auto image = tray_icon_image(bytes_of(file), dark, dpi);
      ASSERT_TRUE(image) << dpi << " " << dark;
      EXPECT_EQ(image->width, px);
      EXPECT_EQ(image->height, px);
      EXPECT_EQ(image->rgba.size(), std::size_t(px) * px * 4);
    }
  }
  const auto light = tray_icon_image(bytes_of(light_taskbar_icon_file()), false, 96);
  const auto dark = tray_icon_image(bytes_of(dark_taskbar_icon_file()), true, 96);
  // A pixel of the background, just inside the rounded corner's reach.
  const std::size_t at = (8 * 16 + 2) * 4;
  EXPECT_GT(light->rgba[at] + light->rgba[at + 1] + light->rgba[at + 2],
            dark->rgba[at] + dark->rgba[at + 1] + dark->rgba[at + 2]);
}

// Only the colour setting's announcement swaps the tray icon, to the image
// of the theme and DPI read at that moment.
TEST(TaskbarTheme, ColourSettingSwapsTheTrayIcon) {
  if (!platform::testing::theme_drivable()) GTEST_SKIP() << "the system's own theme cannot be driven";
  platform::testing::set_taskbar_theme(platform::TaskbarTheme::dark);
  platform::testing::set_system_dpi(96);
  // The process's one watcher (an earlier test's application may have
  // started it) calls the newest application.
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  ASSERT_TRUE(platform::testing::eventually([] { return platform::testing::running_setting_watchers() != 0; }));
  auto icon = [&] { return rt->tray_model(kTrayId)->config.icon; };
  ASSERT_TRUE(icon());
  EXPECT_EQ(icon()->width, 16u);
  const auto dark_pixels = icon()->rgba;

  platform::testing::set_taskbar_theme(platform::TaskbarTheme::light);
  platform::testing::set_system_dpi(144);
  platform::testing::announce_setting_change("Environment");
  EXPECT_EQ(icon()->width, 16u);
  EXPECT_EQ(icon()->rgba, dark_pixels);
  platform::testing::announce_setting_change("ImmersiveColorSet");
  // Where the DPI is the session's own (Windows), the image of that DPI.
  const std::uint32_t dpi = platform::testing::dpi_drivable() ? 144 : platform::system_dpi();
  if (platform::testing::dpi_drivable()) {
    EXPECT_EQ(icon()->width, 24u);
  }
  EXPECT_EQ(icon()->width, tray_icon_px(dpi));
  EXPECT_EQ(icon()->rgba, tray_icon_image(bytes_of(light_taskbar_icon_file()), false, dpi)->rgba);
  platform::testing::set_taskbar_theme(platform::TaskbarTheme::dark);
  platform::testing::set_system_dpi(96);
}

}  // namespace
}  // namespace velkrin::app
