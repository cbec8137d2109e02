#pragma once
// Lays plain text out in a fixed-pitch grid for printing: line splitting, tab
// expansion, control characters removed, word wrapping at a column count,
// pages of a fixed number of lines, and the pages a job's ranges select.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::companion {

// One page: at most lines_per_page lines of at most `columns` characters each.
using TextPage = std::vector<std::string>;

// One inclusive range of 1-based page numbers, as a print job names them.
struct PageRange {
  std::uint32_t first = 1;
  std::uint32_t last = 1;
};

// Wraps and pages UTF-8 text (invalid sequences read as U+FFFD). Always at
// least one page with at least one line. `columns` and `lines_per_page` of 0
// are taken as 1, which keeps the layout finite.
std::vector<TextPage> paginate_text(std::string_view text, std::size_t columns, std::size_t lines_per_page);

// The page numbers to print, in printing order: every page without ranges,
// else each range in the given order, cut at the last page (so ranges beyond
// the document add nothing and overlapping ranges repeat pages). A range
// starting at 0 starts at page 1.
std::vector<std::uint32_t> selected_pages(const std::optional<std::vector<PageRange>>& ranges,
                                          std::size_t page_count);

}  // namespace velkrin::companion
