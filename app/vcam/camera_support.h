#pragma once
// Whether this PC can have the virtual camera, where its module is installed
// and whether it is: the checks behind the camera status and the install.
//
// Every function may be called from any thread; each reads the registry and
// the file system afresh.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "camera-shared/class_registration.h"

namespace velkrin::app {

inline constexpr std::string_view kCameraClassId = "{6F3A2C51-8B1D-4E7A-9C42-2B5D0E6A9F13}";
inline constexpr std::string_view kCameraClassKey = camera_shared::kClassKey;
inline constexpr std::string_view kCameraServerKey = camera_shared::kClassServerKey;
inline constexpr std::string_view kCameraFriendlyName = "Velkrin iPhone Camera";
inline constexpr std::string_view kCameraModuleFileName = "velkrin_vcam.dll";
inline constexpr std::uint32_t kMinimumCameraBuild = 22000;

// The text of CurrentBuildNumber as a number: white space trimmed at both
// ends, an optional "+", decimal digits, 32 bits. Anything else is 0.
std::uint32_t parse_build_number(std::string_view text);

// The system's build number from the registry, 0 when it cannot be read.
std::uint32_t windows_build_number();

// Build at least 22000 and the camera entry points resolve.
bool virtual_camera_supported();

// <program files>\Velkrin\Camera\velkrin_vcam.dll, the program-files folder
// taken from the system's known-folder table; nullopt when it has none.
std::optional<std::filesystem::path> vcam_dll_path();

// The class is registered for the installed module's very path and that
// path is a regular file (not a folder or a link elsewhere).
bool virtual_camera_installed();

// velkrin_vcam.dll beside the program, when it is there and not empty.
std::optional<std::filesystem::path> shipped_camera_module(const std::filesystem::path& program_folder);

}  // namespace velkrin::app
