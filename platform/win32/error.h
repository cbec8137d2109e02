#pragma once
// System error numbers (GetLastError, WSAGetLastError) as std::error_code,
// mapped once here: numbers with a portable meaning become the generic
// category's errc, so callers compare with std::errc on every system; the
// rest keep their number in the "win32" category, whose message is the
// system's own text.
#include <cstdint>
#include <string>
#include <system_error>

namespace velkrin::platform::win32 {

// A full disk quota; mingw's headers lack its name.
constexpr std::uint32_t kErrorDiskQuotaExceeded = 1295;

const std::error_category& win32_category() noexcept;

// code: a Win32 or Winsock error number.
std::error_code os_error(std::uint32_t code) noexcept;
// os_error(GetLastError()).
std::error_code last_error() noexcept;

// The system's message for an error number, without the trailing line break.
std::string system_message(std::uint32_t code);

}  // namespace velkrin::platform::win32
