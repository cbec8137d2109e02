/*
 * Supplies the system's error for an exceeded disk quota as a std::error_code.
 */
#include "platform/testing/fault_file_system.h"
#include "platform/win32/error.h"

namespace velkrin::platform::testing {

std::error_code quota_exceeded_error() { return win32::os_error(win32::kErrorDiskQuotaExceeded); }

}  // namespace velkrin::platform::testing
