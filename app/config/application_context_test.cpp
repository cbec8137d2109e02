/*
 * Checks the assembled context against literal values, the version parser against good and
 * malformed texts, and the access table by asking whether a command is allowed for a window label.
 * The expected values are written out instead of taken from the constants, so a changed constant
 * fails here. The icon check depends on the build: with VELKRIN_TEST_PROGRAM_ICON pixels are
 * compared, otherwise no icon may be present.
 */
#include "app/config/application_context.h"

#include <gtest/gtest.h>

#include "app/config/capabilities.h"

namespace velkrin::app {
namespace {

TEST(ApplicationContext, IsTheFixedConfiguration) {
  auto ctx = build_application_context(AssetTable::embedded());
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->identity.identifier, "app.velkrin.companion");
  EXPECT_EQ(ctx->identity.product_name, "Velkrin");
  EXPECT_EQ(ctx->identity.version, "1.0.0");
  EXPECT_EQ(ctx->package.name, "Velkrin");
  EXPECT_EQ(ctx->package.version, (SemVer{1, 0, 0, "", ""}));
#ifdef VELKRIN_TEST_PROGRAM_ICON
  // The test program carries the application icon as the program does: read
  // back at the large-icon size, a transparent corner, the violet edge.
  ASSERT_TRUE(ctx->default_window_icon);
  const auto& icon = *ctx->default_window_icon;
  ASSERT_GE(icon.width, 16u);
  ASSERT_EQ(icon.rgba.size(), std::size_t{icon.width} * icon.height * 4);
  // Four bytes a pixel, so index 3 is the alpha of the top-left one.
  EXPECT_EQ(icon.rgba[3], 0);
  // Second pixel of the middle row: for a 16 by 16 icon (8 * 16 + 1) * 4 = 516.
  const std::size_t edge = (std::size_t{icon.height / 2} * icon.width + 1) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(icon.rgba.begin() + edge, icon.rgba.begin() + edge + 4),
            (std::vector<std::uint8_t>{124, 77, 255, 255}));
#else
  EXPECT_FALSE(ctx->default_window_icon);  // a Linux program file carries none
#endif

  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& main = ctx->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Velkrin");
  EXPECT_EQ(main.size, (platform::Size{960, 640}));
  EXPECT_EQ(main.min_size, (platform::Size{720, 520}));
  EXPECT_FALSE(main.position);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.transparent);
  EXPECT_TRUE(main.decorations && main.resizable && main.closable && main.file_drop);
  EXPECT_FALSE(main.zoom_hotkeys || main.always_on_top || main.skip_taskbar);
  EXPECT_EQ(main.backdrop_effects, std::vector<std::string>{"mica"});

  // Copied into pairs of standard types, which EXPECT_EQ can compare and print; the order of the
  // directives counts too.
  std::vector<std::pair<std::string, std::vector<std::string>>> policy;
  for (const auto& d : ctx->content_policy) policy.emplace_back(d.name, d.sources);
  const decltype(policy) expected = {
      {"default-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:"}},
      {"connect-src", {"ipc:"}},
  };
  EXPECT_EQ(policy, expected);
}

TEST(ApplicationContext, SemanticVersions) {
  EXPECT_EQ(parse_semver("1.0.0"), (SemVer{1, 0, 0, "", ""}));
  EXPECT_EQ(parse_semver("10.20.30-rc.1+build.5"), (SemVer{10, 20, 30, "rc.1", "build.5"}));
  // Among the refused: too few or too many numbers, a leading zero, nothing after - or +, an empty
  // part between dots and a letter outside ASCII.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1.0.0-", "1.0.0+", "1.0.0-a..b", "1..0",
                          "-1.0.0", "1.0.0-é"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(Capabilities, GrantTheCoreSetToTheThreeWindowKindsOnly) {
  const auto table = resolved_access_table();
  ASSERT_FALSE(table.empty());
  // True when some rule for this command has a pattern matching the label. A rule that does not
  // match leads on to the next, so several may name one command.
  auto allowed = [&](std::string_view command, std::string_view label) {
    for (const auto& rule : table) {
      if (rule.command != command) continue;
      for (const auto& p : rule.windows) {
        if (platform::window_pattern_matches(p, label)) return true;
      }
    }
    return false;
  };
  for (const char* label : {"main", "laser", "mirror-", "mirror-7", "mirror-abc_DEF-1"}) {
    EXPECT_TRUE(allowed("plugin:event|listen", label)) << label;
    EXPECT_TRUE(allowed("plugin:event|unlisten", label)) << label;
  }
  // Near misses: a capital, extra letters at either end, and mirror without its hyphen, while
  // mirror- with nothing after it is accepted above.
  for (const char* label : {"other", "Main", "main2", "lasers", "mirror", "xmirror-1"}) {
    EXPECT_FALSE(allowed("plugin:event|listen", label)) << label;
  }
  // Nothing that changes a window or reaches a plugin.
  for (const char* command : {"plugin:window|show", "plugin:window|hide", "plugin:window|close",
                              "plugin:window|set_position", "plugin:webview|create_webview_window",
                              "plugin:notification|notify", "plugin:dialog|open", "plugin:clipboard-manager|read_text",
                              "plugin:global-shortcut|register", "plugin:autostart|enable"}) {
    EXPECT_FALSE(allowed(command, "main")) << command;
  }
}

}  // namespace
}  // namespace velkrin::app
