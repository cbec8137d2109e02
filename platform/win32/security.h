#pragma once
// Access lists for what the program makes for its own user alone.
#include <windows.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velkrin::platform::win32 {

// The SID of the user this process runs as. Fails with the system's error.
std::expected<std::vector<std::uint8_t>, DWORD> current_user_sid();

// The SID in its string form ("S-1-5-21-…"). Fails with the system's error.
std::expected<std::wstring, DWORD> sid_text(PSID sid);

// The string form of the SID of the user this process runs as.
std::expected<std::wstring, DWORD> current_user_sid_text();

// A descriptor naming `user` as owner, with a protected DACL of one entry
// granting `user` everything. Free with LocalFree.
std::expected<PSECURITY_DESCRIPTOR, DWORD> owner_only_descriptor(PSID user);

}  // namespace velkrin::platform::win32
