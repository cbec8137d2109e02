/*
 * Works out what to show for a record with several body versions. body_heads picks the versions
 * nobody has superseded, head_stamps and is_deleted build on it, and resolve_body merges two heads
 * through merge_texts or reports conflicts. merge_texts cuts the texts with split_lines, pairs
 * each side with the base in line_lcs_table and walks the lines paired in both. Heads are
 * references into the record and lines are views into the texts, so both must stay alive and
 * unchanged while these results are in use.
 */
#include "companion/sync/note_body.h"

#include <algorithm>

namespace velkrin::companion::sync {

std::vector<std::reference_wrapper<const BodyVersion>> body_heads(const Record& record) {
  std::vector<std::reference_wrapper<const BodyVersion>> heads;
  for (const auto& v : record.versions) {
    // Superseded versions are left out here but may still sit in record.versions, where merge_base
    // can find them.
    if (!record.superseded.contains(v.t)) heads.emplace_back(v);
  }
  std::stable_sort(heads.begin(), heads.end(),
                   [](const BodyVersion& a, const BodyVersion& b) { return b.t < a.t; });
  return heads;
}

std::vector<Stamp> head_stamps(const Record& record) {
  std::vector<Stamp> out;
  for (const BodyVersion& v : body_heads(record)) out.push_back(v.t);
  return out;
}

bool stamps_contain(const std::vector<Stamp>& stamps, const Stamp& stamp) {
  return std::find(stamps.begin(), stamps.end(), stamp) != stamps.end();
}

bool is_deleted(const Record& record) {
  if (!field_is_true(record, field::kDeleted)) return false;
  // Without a list of seen heads there is nothing to compare, so the deletion counts whatever
  // heads exist.
  if (!record.deleted_seen) return true;
  // A head the deletion had not seen was written without knowing of it: the
  // note comes back.
  for (const auto& head : head_stamps(record)) {
    if (!stamps_contain(*record.deleted_seen, head)) return false;
  }
  // A record without heads also ends here, so its deletion stands.
  return true;
}

bool deleted_before(std::uint64_t cutoff_ms, const Record& record) {
  if (!is_deleted(record)) return false;
  const Stamped* f = find_field(record, field::kDeleted);
  return f != nullptr && f->t.wall < cutoff_ms;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      // The rest is pushed even when empty, so "a\n" gives "a" and "", and joining with line feeds
      // restores the text exactly.
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

std::vector<std::optional<std::size_t>> line_lcs_table(const std::vector<std::string_view>& x,
                                                       const std::vector<std::string_view>& y) {
  const std::size_t n = x.size();
  const std::size_t m = y.size();
  const std::size_t width = m + 1;
  // Cell (i, j) holds the length of the longest common subsequence of x from i and y from j. The
  // extra row and column stay 0 and stand for an exhausted side.
  std::vector<std::uint32_t> table((n + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * width + j]; };
  // Filled from the end, because each cell needs its neighbours below, to the right and
  // diagonally.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = x[i] == y[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<std::optional<std::size_t>> partner(n);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n && j < m) {
    if (x[i] == y[j]) {
      partner[i] = j;
      ++i;
      // On a tie the line of x is passed over first: for x = a, b and y = b, a both neighbours
      // hold 1, so a stays unpaired and b pairs with index 0.
      ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ++i;
    } else {
      ++j;
    }
  }
  return partner;
}

bool lines_equal(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::optional<std::string> merge_texts(std::string_view base_text, std::string_view a_text, std::string_view b_text) {
  // These three shortcuts come before the size check, so texts of any length pass when at most one
  // side changed.
  if (a_text == b_text) return std::string(a_text);
  if (base_text == a_text) return std::string(b_text);
  if (base_text == b_text) return std::string(a_text);

  const auto base = split_lines(base_text);
  const auto a = split_lines(a_text);
  const auto b = split_lines(b_text);
  const std::uint64_t nb = base.size();
  // The product is computed in 64 bits and checked before the tables are allocated.
  if (nb * std::max(a.size(), b.size()) > kMaxMergeCells) return std::nullopt;

  const auto ma = line_lcs_table(base, a);
  const auto mb = line_lcs_table(base, b);
  const std::span<const std::string_view> sb(base), sa(a), sc(b);

  std::vector<std::string_view> out;
  std::size_t i = 0, j = 0, k = 0;
  for (std::size_t scan = i;;) {
    // Finds the next base line that both sides kept. The chunks before it are settled on their
    // own, then the line itself is copied.
    std::size_t s = scan;
    while (s < base.size() && !(ma[s] && mb[s])) ++s;
    const bool stable = s < base.size();
    const std::size_t ea = stable ? *ma[s] : a.size();
    const std::size_t eb = stable ? *mb[s] : b.size();
    const auto base_chunk = sb.subspan(i, s - i);
    const auto a_chunk = sa.subspan(j, ea - j);
    const auto b_chunk = sc.subspan(k, eb - k);
    // A side equal to the base did not change, so the other side's chunk wins. With base a/b/c,
    // a/B/c and a/b/c/d, the chunk between a and c takes B, and the tail after c takes d.
    if (lines_equal(a_chunk, base_chunk)) {
      out.insert(out.end(), b_chunk.begin(), b_chunk.end());
    } else if (lines_equal(b_chunk, base_chunk)) {
      out.insert(out.end(), a_chunk.begin(), a_chunk.end());
    } else if (lines_equal(a_chunk, b_chunk)) {
      out.insert(out.end(), a_chunk.begin(), a_chunk.end());
    } else if (base_chunk.empty()) {
      // Both sides inserted at the same place: the newer side's lines first.
      out.insert(out.end(), a_chunk.begin(), a_chunk.end());
      out.insert(out.end(), b_chunk.begin(), b_chunk.end());
    } else {
      return std::nullopt;
    }
    // The last round has no shared line; it settles the tails and stops.
    if (!stable) break;
    out.push_back(base[s]);
    i = s + 1;
    j = ea + 1;
    k = eb + 1;
    scan = s + 1;
  }

  std::string merged;
  for (std::size_t n = 0; n < out.size(); ++n) {
    if (n > 0) merged.push_back('\n');
    merged.append(out[n]);
  }
  return merged;
}

namespace {

// Among the record's versions, the newest that both heads name as a parent.
const BodyVersion* merge_base(const Record& record, const BodyVersion& newer, const BodyVersion& other) {
  const BodyVersion* base = nullptr;
  for (const auto& v : record.versions) {
    if (!stamps_contain(newer.p, v.t) || !stamps_contain(other.p, v.t)) continue;
    if (base == nullptr || base->t < v.t) base = &v;
  }
  return base;
}

}  // namespace

ResolvedBody resolve_body(const Record& record) {
  const auto heads = body_heads(record);
  ResolvedBody out;
  if (heads.empty()) return out;
  const BodyVersion& newest = heads.front();
  // With no common base, or when the merge fails, two heads fall through to the conflict result
  // below. The newest goes in as the first side, so its lines lead when both insert at one place.
  if (heads.size() == 2) {
    const BodyVersion& other = heads[1];
    if (const BodyVersion* base = merge_base(record, newest, other)) {
      if (auto merged = merge_texts(base->text, newest.text, other.text)) {
        out.body = std::move(*merged);
        return out;
      }
    }
  }
  out.body = newest.text;
  for (std::size_t n = 1; n < heads.size(); ++n) out.conflicts.push_back(heads[n].get().text);
  return out;
}

}  // namespace velkrin::companion::sync
