#pragma once
// Access lists for what the program makes for its own user alone.
#include <windows.h>

#include <cstdint>
#include <expected>
#include <vector>

namespace velkrin::platform::win32 {

// The SID of the user this process runs as. Fails with the system's error.
std::expected<std::vector<std::uint8_t>, DWORD> current_user_sid();

// A descriptor naming `user` as owner, with a protected DACL of one entry
// granting `user` everything. Free with LocalFree.
std::expected<PSECURITY_DESCRIPTOR, DWORD> owner_only_descriptor(PSID user);

}  // namespace velkrin::platform::win32
