/*
 * Turns text into pages in passes: decode to code points, unify line ends, split and clean the
 * lines, wrap them, then encode them again and deal them out to pages. Widths are counted in code
 * points, which is why the text stays UTF-32 until the last step. Page selection is separate and
 * needs only the number of pages.
 */
#include "companion/print/paginate.h"

#include <algorithm>

#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

void wrap_line(std::u32string_view line, std::size_t columns, std::vector<std::u32string_view>& out) {
  if (line.empty()) {
    out.push_back(line);
    return;
  }
  // A blank is used only in about the last third of the row. With 10 columns the limit is 20 / 3 =
  // 6: in "abcdefg xyz" the blank at 7 gives a cut of 8, while in "ab abcdefghij" the one at 2 is
  // ignored and the cut is 10. As columns is at least 1, so is the cut, and the loop ends.
  const std::size_t min_blank = 2 * columns / 3;
  while (line.size() > columns) {
    const std::size_t blank = line.substr(0, columns).rfind(U' ');
    const std::size_t cut = (blank != std::u32string_view::npos && blank >= min_blank) ? blank + 1 : columns;
    out.push_back(line.substr(0, cut));
    line.remove_prefix(cut);
  }
  out.push_back(line);
}

}  // namespace

std::vector<TextPage> paginate_text(std::string_view text, std::size_t columns, std::size_t lines_per_page) {
  columns = std::max<std::size_t>(columns, 1);
  lines_per_page = std::max<std::size_t>(lines_per_page, 1);

  // CR LF and lone CR both end a line.
  std::u32string src = text::utf8_to_u32(text);
  std::u32string normal;
  normal.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == U'\r') {
      normal.push_back(U'\n');
      if (i + 1 < src.size() && src[i + 1] == U'\n') ++i;
    } else {
      normal.push_back(src[i]);
    }
  }

  std::vector<std::u32string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = normal.find(U'\n', start);
    const std::u32string_view raw =
        std::u32string_view(normal).substr(start, lf == std::u32string::npos ? std::u32string::npos : lf - start);
    std::u32string clean;
    clean.reserve(raw.size());
    for (char32_t c : raw) {
      // Tab is tested first because the filter below would drop it as a control character.
      if (c == U'\t')
        clean.append(4, U' ');
      else if (c >= 32 && !(c >= 127 && c <= 159))
        clean.push_back(c);
    }
    lines.push_back(std::move(clean));
    if (lf == std::u32string::npos) break;
    start = lf + 1;
  }

  // These are views into lines, so lines must not change until the pages are encoded.
  std::vector<std::u32string_view> wrapped;
  for (const auto& l : lines) wrap_line(l, columns, wrapped);
  while (wrapped.size() > 1 && wrapped.back().empty()) wrapped.pop_back();

  std::vector<TextPage> pages;
  // Rounds up: 5 lines at 2 a page give (5 + 1) / 2 = 3 pages.
  pages.reserve((wrapped.size() + lines_per_page - 1) / lines_per_page);
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    if (i % lines_per_page == 0) pages.emplace_back();
    pages.back().push_back(text::encode_utf8(wrapped[i]));
  }
  return pages;
}

std::vector<std::uint32_t> selected_pages(const std::optional<std::vector<PageRange>>& ranges,
                                          std::size_t page_count) {
  std::vector<std::uint32_t> out;
  const std::uint64_t count = std::min<std::uint64_t>(page_count, UINT32_MAX);
  if (!ranges) {
    for (std::uint64_t p = 1; p <= count; ++p) out.push_back(static_cast<std::uint32_t>(p));
    return out;
  }
  for (const auto& r : *ranges) {
    const std::uint64_t last = std::min<std::uint64_t>(r.last, count);
    // The counter is 64 bits wide so that it can pass a last page of UINT32_MAX and end the loop.
    for (std::uint64_t p = std::max<std::uint32_t>(r.first, 1); p <= last; ++p)
      out.push_back(static_cast<std::uint32_t>(p));
  }
  return out;
}

}  // namespace velkrin::companion
