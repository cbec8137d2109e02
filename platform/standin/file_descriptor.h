#pragma once
// A descriptor the stand-in opened by other means (openat2), handed to the
// file facility so callers get an ordinary File.
#include "platform/file.h"

namespace velkrin::platform::standin {

// Takes ownership of fd (open, not -1); the File closes it.
File adopt_descriptor(int fd);

}  // namespace velkrin::platform::standin
