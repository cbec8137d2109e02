/*
 * Answers whether the virtual camera can run here, where its module belongs and whether it is
 * properly installed. The build number and the entry points decide support; the registered path
 * and the file itself decide installation. Failed reads turn into 0, false or nullopt, so callers
 * see "no" and not an error.
 */
#include "app/vcam/camera_support.h"

#include <charconv>

#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/registry.h"
#include "platform/virtual_camera.h"

namespace velkrin::app {

namespace fs = std::filesystem;

std::uint32_t parse_build_number(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Only one plus was dropped, so "++1" and "+-1" stop here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must use up the whole text: "22631a" stops at the a and gives 0, as does 4294967296,
  // which overflows.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::uint32_t windows_build_number() {
  const auto text = platform::registry_read_string(platform::RegistryHive::local_machine,
                                                   "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                                   "CurrentBuildNumber", 64);
  return text ? parse_build_number(*text) : 0;
}

bool virtual_camera_supported() {
  // An unreadable build number is 0 and so below the minimum; the entry points are then not looked
  // up at all.
  return windows_build_number() >= kMinimumCameraBuild && platform::resolve_mf_entry_points().has_value();
}

std::optional<fs::path> vcam_dll_path() {
  auto base = platform::known_folder(platform::KnownFolder::program_files);
  if (!base) return std::nullopt;
  return *base / "Velkrin" / "Camera" / std::string(kCameraModuleFileName);
}

bool virtual_camera_installed() {
  const auto path = vcam_dll_path();
  if (!path) return false;
  // The registered path must be the installed one: a class left pointing
  // at some other file is not our installation.
  const auto registered =
      platform::registry_read_string(platform::RegistryHive::local_machine, kCameraServerKey, "", 2048);
  // An exact text comparison: another spelling of the same path counts as not installed.
  if (!registered || *registered != platform::path_utf8(*path)) return false;
  std::error_code ec;
  // Looks at the entry itself and does not follow a link.
  const auto status = fs::symlink_status(*path, ec);
  return !ec && fs::is_regular_file(status);
}

std::optional<fs::path> shipped_camera_module(const fs::path& program_folder) {
  const fs::path module = program_folder / std::string(kCameraModuleFileName);
  std::error_code ec;
  // A missing file sets ec, so one call covers both missing and empty. The contents are checked
  // only by install_camera_module, against the digest.
  const auto size = fs::file_size(module, ec);
  if (ec || size == 0) return std::nullopt;
  return module;
}

}  // namespace velkrin::app
