#pragma once
// The printing interface the program hands to the host (absent when it has
// none): the printer list and printing one file. Implementations must take
// concurrent calls (several jobs print at once); the progress callback is
// called only on the calling thread while print_file runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "companion/print/paginate.h"
#include "companion/print/print_job_rules.h"
#include "core/families/print.h"

namespace velkrin::host::print {

using companion::PrintKind;

// What the host hands to the backend for one job.
struct PrintSetup {
  std::string printer;
  std::uint16_t copies = 1;  // 1 to 99
  std::optional<std::vector<companion::PageRange>> pages;  // sorted; none: every page
  bool color = false;
  std::uint8_t duplex = 0;  // 0 one-sided, 1 long edge, 2 short edge
  std::optional<std::string> paper;
  std::uint8_t orientation = 0;  // 0 auto, 1 portrait, 2 landscape
};

// After each printed page: pages printed so far and the pages this job prints.
struct PrintProgress {
  std::uint32_t pages_done = 0;
  std::uint32_t pages_total = 0;
};
using ProgressFn = std::function<void(const PrintProgress&)>;

// A failed print: a snake_case reason word and the text the user reads.
struct PrintError {
  std::string code;
  std::string detail;
  bool operator==(const PrintError&) const = default;
};

class PrintBackend {
 public:
  virtual ~PrintBackend() = default;
  // The printers, default first; failure: the system's error text.
  virtual std::expected<std::vector<families::PrinterInfo>, std::string> list_printers() = 0;
  // Blocks until the spooler has the whole document, or it failed.
  virtual std::expected<void, PrintError> print_file(const std::filesystem::path& file, PrintKind kind,
                                                     const families::PrintJob& job, const PrintSetup& setup,
                                                     const ProgressFn& progress) = 0;
};

}  // namespace velkrin::host::print
