#pragma once
// Reading a note's body versions: the current heads, whether the record
// counts as deleted once concurrent edits are taken into account, and the one
// text the user sees. Two heads that diverged from a common version merge line
// by line against it; overlapping changes, or more than two heads, show the
// newest text with the others as conflicts. Nothing here changes the record.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "companion/sync/records.h"

namespace velkrin::companion::sync {

// A merge is tried only while base lines × the longer side's lines stay
// within this many table cells.
inline constexpr std::uint64_t kMaxMergeCells = 4'000'000;

// The heads (versions whose stamp nobody names as a parent), newest first.
std::vector<std::reference_wrapper<const BodyVersion>> body_heads(const Record& record);
std::vector<Stamp> head_stamps(const Record& record);

bool stamps_contain(const std::vector<Stamp>& stamps, const Stamp& stamp);

// The deletion field holds true and the deletion had seen every current head.
bool is_deleted(const Record& record);
// is_deleted, and the deletion's wall time is strictly before cutoff_ms.
bool deleted_before(std::uint64_t cutoff_ms, const Record& record);

struct ResolvedBody {
  std::optional<std::string> body;     // none when the record has no heads
  std::vector<std::string> conflicts;  // the unmerged heads' texts, newest first
  bool operator==(const ResolvedBody&) const = default;
};
ResolvedBody resolve_body(const Record& record);

// The three-way merge of two texts against a base; none when they overlap
// or the texts are too large to compare.
std::optional<std::string> merge_texts(std::string_view base, std::string_view newer, std::string_view other);

// The text cut at every line feed (line feeds removed); "" is one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// For every line of x, the index of its partner in y along one longest
// common subsequence, or none.
std::vector<std::optional<std::size_t>> line_lcs_table(const std::vector<std::string_view>& x,
                                                       const std::vector<std::string_view>& y);

bool lines_equal(std::span<const std::string_view> a, std::span<const std::string_view> b);

}  // namespace velkrin::companion::sync
