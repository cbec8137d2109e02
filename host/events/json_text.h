#pragma once
// The pieces of compact JSON that the host writes by hand, straight into one
// growing text: strings with the standard escapes and floats in their
// shortest form. Pure functions; any thread.
#include <string>
#include <string_view>

namespace velkrin::host {

// A JSON string: quotation mark and reverse solidus escaped, control
// characters as \b \f \n \r \t or \u00xx (lower-case digits), everything else
// as UTF-8 unchanged. Bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// The shortest decimal that reads back as the same double, with ".0" when it
// would read as a whole number (12.0); null when not finite. Magnitudes from
// 1e-5 to 1e16 are written without an exponent.
void append_json_float(std::string& out, double value);

}  // namespace velkrin::host
