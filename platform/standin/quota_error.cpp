/*
 * Builds the generic-category error code for EDQUOT, an exceeded disk quota.
 */
#include <cerrno>

#include "platform/testing/fault_file_system.h"

namespace velkrin::platform::testing {

std::error_code quota_exceeded_error() { return {EDQUOT, std::generic_category()}; }

}  // namespace velkrin::platform::testing
