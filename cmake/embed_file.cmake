# Writes a C++ source that holds a file's bytes, run as
#   cmake -DINPUT=<file> -DOUTPUT=<cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_file.cmake
# The source defines `std::string_view <ns>::<name>()` giving the bytes.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Break the initialiser into lines of 32 bytes so that the file stays readable.
string(REPEAT "0x..," 32 _row)
string(REGEX REPLACE "(${_row})" "\\1\n  " _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include <string_view>

namespace ${NAMESPACE} {

namespace {
const unsigned char k_${FUNCTION}_data[${_size}] = {
  ${_bytes}
};
}  // namespace

std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(k_${FUNCTION}_data), sizeof k_${FUNCTION}_data}; }

}  // namespace ${NAMESPACE}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
