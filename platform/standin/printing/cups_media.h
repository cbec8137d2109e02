#pragma once
// A CUPS queue's media as papers: the driver's list (at most 512, named by
// their PPD names where PWG has one, e.g. "A4") and the default one; and the
// mapping of printer states onto the Windows status bits.
#include <cups/cups.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::platform {

struct CupsMedia {
  std::vector<std::string> names;  // index + 1 is the paper's id
  std::vector<cups_size_t> sizes;  // beside names
  std::optional<std::size_t> current;
};

// nullopt when the queue's details cannot be read.
std::optional<CupsMedia> cups_media_of(cups_dest_t& dest);

// The Windows status bits for an IPP printer-state (3 idle, 4 processing,
// 5 stopped), its comma-separated state reasons and whether it accepts jobs.
std::uint32_t cups_status_bits(int state, std::string_view reasons, bool accepting);

}  // namespace velkrin::platform
