#pragma once
// The print backend over the platform's printing: the printer list, and
// printing a PDF page by page, a picture on one page, plain text laid out in
// a fixed-pitch font, and other documents through their application. Holds
// no state; calls for different jobs may overlap.
#include <memory>

#include "host/print/print_backend.h"

namespace velkrin::host::print {

std::shared_ptr<PrintBackend> make_spooler_backend();

// The render width of PDF pages for a printable width in device pixels:
// truncated, at least 600 and at most 5000.
std::uint32_t pdf_render_width(double printable_width);

}  // namespace velkrin::host::print
