/*
 * Maps Win32 and Winsock error numbers to std::error_code through one switch, and fetches the
 * system's text for a number. A number with a case becomes a generic code and loses its original
 * value; any other keeps it in the win32 category, whose message() leads back to system_message.
 */
#include "platform/win32/error.h"

#include <winsock2.h>
#include <windows.h>

#include "platform/win32/text.h"

namespace velkrin::platform::win32 {
namespace {

// Leaves default_error_condition alone, so a code in this category equals no std::errc value; a
// number that callers must compare that way needs a case in os_error.
class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override { return system_message(static_cast<std::uint32_t>(code)); }
};

}  // namespace

// Categories compare by address, so every caller must get this one object.
const std::error_category& win32_category() noexcept {
  static const Win32Category category;
  return category;
}

std::string system_message(std::uint32_t code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in text, hence the
  // cast of a pointer to a pointer. IGNORE_INSERTS leaves marks such as %1 in place, since no
  // arguments are passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n != 0 && text != nullptr) out = to_utf8(std::wstring_view(text, n));
  if (text != nullptr) LocalFree(text);
  // Full stops and spaces go too, so that callers can append to the text: "Access is denied.\r\n"
  // becomes "Access is denied", and run_elevated adds " (os error 5)".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  // Covers both a failed lookup and a text that was nothing but trimmed characters.
  if (out.empty()) out = "system error " + std::to_string(code);
  return out;
}

std::error_code os_error(std::uint32_t code) noexcept {
  using std::errc;
  const auto generic = [](errc e) { return std::make_error_code(e); };
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME: return generic(errc::no_such_file_or_directory);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return generic(errc::file_exists);
    // A file in use and a refused right look the same after this. A caller that must tell them
    // apart has to test the raw number first, as Win32FileSystem::open does for
    // ERROR_SHARING_VIOLATION.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_PRIVILEGE_NOT_HELD: return generic(errc::permission_denied);
    case ERROR_DIR_NOT_EMPTY: return generic(errc::directory_not_empty);
    case ERROR_DIRECTORY: return generic(errc::not_a_directory);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kErrorDiskQuotaExceeded: return generic(errc::no_space_on_device);  // a quota is a full disk to its user
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return generic(errc::not_enough_memory);
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_HANDLE:
    case ERROR_NEGATIVE_SEEK: return generic(errc::invalid_argument);
    case ERROR_FILENAME_EXCED_RANGE: return generic(errc::filename_too_long);
    case ERROR_NOT_SAME_DEVICE: return generic(errc::cross_device_link);
    case ERROR_TOO_MANY_OPEN_FILES: return generic(errc::too_many_files_open);
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return generic(errc::not_supported);
    case ERROR_CANT_RESOLVE_FILENAME: return generic(errc::too_many_symbolic_link_levels);
    // The file reads test for this number themselves and return 0 bytes, so there the end of a
    // file never arrives here as an error.
    case ERROR_HANDLE_EOF: return generic(errc::no_message_available);
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return generic(errc::broken_pipe);
    case ERROR_OPERATION_ABORTED: return generic(errc::operation_canceled);
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT: return generic(errc::timed_out);
    case WSAEINTR: return generic(errc::interrupted);
    case WSAEBADF:
    case WSAENOTSOCK: return generic(errc::not_a_socket);
    case WSAEACCES: return generic(errc::permission_denied);
    case WSAEFAULT: return generic(errc::bad_address);
    case WSAEINVAL: return generic(errc::invalid_argument);
    case WSAEMFILE: return generic(errc::too_many_files_open);
    case WSAEWOULDBLOCK: return generic(errc::operation_would_block);
    case WSAEINPROGRESS: return generic(errc::operation_in_progress);
    case WSAEALREADY: return generic(errc::connection_already_in_progress);
    case WSAEMSGSIZE: return generic(errc::message_size);
    case WSAEAFNOSUPPORT: return generic(errc::address_family_not_supported);
    case WSAEADDRINUSE: return generic(errc::address_in_use);
    case WSAEADDRNOTAVAIL: return generic(errc::address_not_available);
    case WSAENETDOWN: return generic(errc::network_down);
    case WSAENETUNREACH: return generic(errc::network_unreachable);
    case WSAENETRESET: return generic(errc::network_reset);
    case WSAECONNABORTED: return generic(errc::connection_aborted);
    case WSAECONNRESET: return generic(errc::connection_reset);
    case WSAENOBUFS: return generic(errc::no_buffer_space);
    case WSAEISCONN: return generic(errc::already_connected);
    case WSAENOTCONN:
    case WSAESHUTDOWN: return generic(errc::not_connected);
    case WSAETIMEDOUT: return generic(errc::timed_out);
    case WSAECONNREFUSED: return generic(errc::connection_refused);
    case WSAEHOSTUNREACH: return generic(errc::host_unreachable);
    // ERROR_INVALID_FUNCTION, number 1, has no case and becomes {1, win32}. Number 0 also lands
    // here and gives a code that tests as no error.
    default: return {static_cast<int>(code), win32_category()};
  }
}

// The number belongs to the calling thread and later system calls may overwrite it, so call this
// straight after the failure, before any cleanup.
std::error_code last_error() noexcept { return os_error(GetLastError()); }

}  // namespace velkrin::platform::win32
