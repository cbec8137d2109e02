#pragma once
// What tests of shared-memory users need beyond the facility itself: a
// section planted under a name the way another account (or a careless
// program) would leave it, and a look at who may use a section.
#include <cstddef>
#include <expected>
#include <string_view>
#include <system_error>

namespace velkrin::platform::testing {

// Creates a section of that name and size, open to every local user, so that
// SharedMemory must refuse it. Fails (errc::file_exists) when the name is
// taken. Any thread.
std::expected<void, std::error_code> plant_open_section(std::string_view name, std::size_t size);

// Whether the section of that name may be used by the current user alone.
// Fails with errc::no_such_file_or_directory when there is none.
std::expected<bool, std::error_code> section_is_owner_only(std::string_view name);

}  // namespace velkrin::platform::testing
