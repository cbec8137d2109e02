/*
 * Maps one code point to its uppercase string: whole-string mappings are searched first, then runs
 * of single mappings, and anything else comes back unchanged. Both searches are binary, so the
 * tables must stay sorted and the runs must not overlap.
 */
#include "core/text/upper_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace velkrin::text {

namespace {

struct UpperRun {
  char32_t first;
  char32_t last;
  int stride;
  int delta;
};
struct UpperMulti {
  char32_t cp;
  char32_t up[3];
};
#include "core/text/upper_case_table.inc"

}  // namespace

std::u32string unicode_upper(char32_t cp) {
  const auto m = std::lower_bound(std::begin(kUpperMultis), std::end(kUpperMultis), cp,
                                  [](const UpperMulti& e, char32_t c) { return e.cp < c; });
  if (m != std::end(kUpperMultis) && m->cp == cp) {
    std::u32string out;
    // Zero entries pad shorter mappings.
    for (char32_t u : m->up)
      if (u != 0) out.push_back(u);
    return out;
  }
  const auto r = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), cp,
                                  [](char32_t c, const UpperRun& e) { return c < e.first; });
  if (r != std::begin(kUpperRuns)) {
    const auto& run = *(r - 1);
    // A stride-2 run from U+0101 would take U+0103 but skip U+0102.
    if (cp <= run.last && (cp - run.first) % static_cast<char32_t>(run.stride) == 0)
      return std::u32string(1, static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta));
  }
  return std::u32string(1, cp);
}

}  // namespace velkrin::text
