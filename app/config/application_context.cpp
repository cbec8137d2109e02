/*
 * Builds the constant description of the program and translates it into what the window shell
 * takes. build_application_context gathers the window, policy, access rules and parsed version
 * around an asset table. shell_config then copies the parts the shell needs and turns the table
 * into two callbacks, one resolving a request to a file and one giving a page's script hashes.
 */
#include "app/config/application_context.h"

#include "app/config/capabilities.h"
#include "platform/app_icon.h"

namespace velkrin::app {

platform::WindowConfig main_window_config() {
  platform::WindowConfig w;
  w.label = std::string(kMainWindow);
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.size = {960, 640};
  w.min_size = platform::Size{720, 520};
  w.visible = false;
  w.transparent = true;
  w.backdrop_effects = {"mica"};
  w.file_drop = true;
  w.zoom_hotkeys = false;
  return w;
}

std::vector<platform::PolicyDirective> content_security_policy() {
  return {
      {"default-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:"}},
      {"connect-src", {"ipc:"}},
  };
}

std::expected<ApplicationContext, std::string> build_application_context(AssetTable assets) {
  auto version = parse_semver(kVersion);
  if (!version) return std::unexpected("invalid version " + std::string(kVersion));
  return ApplicationContext{
      .identity = {std::string(kIdentifier), std::string(kProductName), std::string(kVersion)},
      .windows = {main_window_config()},
      .content_policy = content_security_policy(),
      .default_window_icon = platform::executable_icon(),
      .package = {std::string(kPackageName), std::string(kVersion), *version},
      .access = resolved_access_table(),
      .assets = assets,
  };
}

platform::ShellConfig shell_config(const ApplicationContext& context) {
  platform::ShellConfig config;
  config.identity = context.identity;
  config.windows = context.windows;
  config.content_policy = context.content_policy;
  config.access = context.access;
  config.default_window_icon = context.default_window_icon;
  // The callbacks capture their own copy of the table object, since they may run after the context
  // reference is gone.
  const AssetTable assets = context.assets;
  config.content.resolve = [assets](std::string_view target) -> std::optional<platform::ContentSource::File> {
    auto served = serve_asset(assets, target);
    if (!served) return std::nullopt;
    // The type comes from the key that was found, not from the request, so /settings answered by
    // /index.html is text/html. It is worked out before the key is moved away below.
    std::string type(asset_content_type(served->key));
    return platform::ContentSource::File{std::move(served->key), std::move(served->bytes), std::move(type)};
  };
  config.content.script_hashes = [assets](std::string_view key) { return assets.script_hashes(key); };
  return config;
}

}  // namespace velkrin::app
