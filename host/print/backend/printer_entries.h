#pragma once
// The spooler's printers as the phone sees them: the default printer first
// (the others in the spooler's order), the driver's current paper first, and
// one status word for the printer's status bits.
#include <string>
#include <vector>

#include "core/families/print.h"
#include "platform/printing.h"

namespace velkrin::host::print {

struct PrinterEntry {
  families::PrinterInfo info;
  std::string port;
};

// Pure; the status words are looked up in the current language.
std::vector<PrinterEntry> printer_entries(const platform::SpoolerList& list);

}  // namespace velkrin::host::print
