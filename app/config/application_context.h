#pragma once
// The fixed description the window shell is started with: who the
// application is, its one window at start ("main", hidden), the pages'
// content-security policy, the access table and the embedded front end.
// Every value is a constant of the program; nothing is read from disk.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/config/asset_table.h"
#include "app/config/semver.h"
#include "platform/window_shell.h"

namespace velkrin::app {

inline constexpr std::string_view kIdentifier = "app.velkrin.companion";
inline constexpr std::string_view kProductName = "Velkrin";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kPackageName = "Velkrin";
inline constexpr std::string_view kMainWindow = "main";

struct PackageInfo {
  std::string name;
  std::string version_text;
  SemVer version;
};

struct ApplicationContext {
  platform::ShellIdentity identity;
  std::vector<platform::WindowConfig> windows;
  std::vector<platform::PolicyDirective> content_policy;
  std::optional<platform::Image> default_window_icon;
  PackageInfo package;
  std::vector<platform::AccessRule> access;
  AssetTable assets;
};

// The window "main": 960 x 640, at least 720 x 520, hidden until shown,
// transparent with the Mica backdrop, placed by the system.
platform::WindowConfig main_window_config();

// default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'
// data:; connect-src ipc: (the shell adds its own command origin there).
std::vector<platform::PolicyDirective> content_security_policy();

// Assembles the context around the given asset table. Fails only when the
// version constant does not parse.
std::expected<ApplicationContext, std::string> build_application_context(AssetTable assets);

// What the window shell is given of the context: the pages are served by the
// asset table's serving rules.
platform::ShellConfig shell_config(const ApplicationContext& context);

}  // namespace velkrin::app
