// The receive side's frames, names, links and small files, without the bulk
// data of fuzz_file_receive_bulk: see file_receive_harness.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/core/file_receive_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velkrin::fuzzing::file_receive::run_input(data, size, false);
}
