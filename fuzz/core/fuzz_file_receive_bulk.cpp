// The receive side with bulk data that fills whole chunks, for resume records
// and large finished files: see file_receive_harness.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/core/file_receive_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velkrin::fuzzing::file_receive::run_input(data, size, true);
}
