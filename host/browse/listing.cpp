/*
 * Answers two kinds of request, a page of one folder and a name search over the roots, with the
 * same page type or an error that carries the request's id. A listing resolves and reads the
 * folder, filters, sorts and slices it, and only then opens files for thumbnails and subfolders
 * for counts, so that cost is bound to the slice. A search walks folders breadth first under
 * entry, time and result budgets and keeps its hits in walk order. Both apply one visibility rule
 * and end in fit_listing_page, which has to come last because it measures the finished page.
 */
#include "host/browse/listing.h"

#include <algorithm>
#include <deque>

#include "companion/files/names.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "platform/path_text.h"

namespace velkrin::host::browse {

namespace fam = families;
using platform::EntryKind;

namespace {

std::string folded_extension(std::string_view folded_name) {
  const auto dot = folded_name.rfind('.');
  // A leading dot starts a name, not an extension: ".profile" has none, while "a.tar.gz" has "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(folded_name.substr(dot + 1));
}

// Listings, child counts and search all go through this rule, so a folder's count agrees with what
// opening it shows.
bool shown(const platform::SafeDirEntry& e, const SharedRoot& root) {
  if (e.meta.kind == EntryKind::link || e.meta.kind == EntryKind::other) return false;
  if (e.meta.hidden && !root.include_hidden) return false;
  return is_plain_name(e.name);
}

int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <typename T>
int compare_values(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Size and extension are compared only between two files; folders fall through to the name. Names
// that fold alike are decided by their raw bytes, "B.txt" before "b.txt", so two different names
// never compare equal and pages cut from separate reads keep one order.
int compare_by_key(const SortItem& a, const SortItem& b, fam::SortKey key) {
  const bool files = a.entry.meta.kind == EntryKind::file && b.entry.meta.kind == EntryKind::file;
  switch (key) {
    case fam::SortKey::Date: {
      const auto& x = a.entry.meta.mtime_ms;
      const auto& y = b.entry.meta.mtime_ms;
      // An entry without a time sorts before every entry with one when ascending.
      if (x.has_value() != y.has_value()) return x.has_value() ? 1 : -1;
      if (x && *x != *y) return compare_values(*x, *y);
      break;
    }
    case fam::SortKey::Size:
      if (files && a.entry.meta.size != b.entry.meta.size) return compare_values(a.entry.meta.size, b.entry.meta.size);
      break;
    case fam::SortKey::Kind:
      if (files) {
        if (const int c = compare_bytes(a.ext, b.ext); c != 0) return c;
      }
      break;
    default:
      break;
  }
  if (const int c = compare_bytes(a.folded, b.folded); c != 0) return c;
  return compare_bytes(a.entry.name, b.entry.name);
}

fam::EntryKind wire_kind(EntryKind k) { return k == EntryKind::folder ? fam::EntryKind::Dir : fam::EntryKind::File; }

std::size_t components(std::string_view rel) {
  return rel.empty() ? 0 : static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
}

std::filesystem::path under(const std::filesystem::path& root, std::string_view rel) {
  std::filesystem::path p = root;
  std::size_t i = 0;
  // For "a/bc" the first piece ends at 1 and i becomes 2; the second ends at 4 and i becomes 5,
  // past the size, which ends the loop. An empty rel skips the loop and yields the root unchanged.
  while (!rel.empty() && i <= rel.size()) {
    const auto j = std::min(rel.find('/', i), rel.size());
    p /= platform::path_from_utf8(rel.substr(i, j - i));
    i = j + 1;
  }
  return p;
}

fam::BrowseMessage error_of(std::uint64_t req_id, BrowseErrorCode code) {
  return fam::BrowseError{req_id, code, std::nullopt};
}

bool bad_root_id(std::string_view id) {
  return id.empty() || id.size() > fam::kBrowseRootIdMax || fam::has_non_token_char(id);
}

}  // namespace

std::vector<SortItem> filter_entries(std::vector<platform::SafeDirEntry> entries, const SharedRoot& root) {
  std::vector<SortItem> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (!shown(e, root)) continue;
    // e is moved from here on, so the name is read back through item.entry.
    SortItem item{std::move(e), {}, {}};
    item.folded = fold_case(item.entry.name);
    item.ext = folded_extension(item.folded);
    out.push_back(std::move(item));
  }
  return out;
}

void sort_entries(std::vector<SortItem>& items, fam::SortKey key, bool desc) {
  std::stable_sort(items.begin(), items.end(), [key, desc](const SortItem& a, const SortItem& b) {
    const bool fa = a.entry.meta.kind == EntryKind::folder;
    const bool fb = b.entry.meta.kind == EntryKind::folder;
    // Decided before the key, so desc does not move folders behind files.
    if (fa != fb) return fa;
    const int c = compare_by_key(a, b, key);
    // Descending tests c > 0 rather than negating the ascending result: equal items must compare
    // false both ways, or the sort's ordering requirement breaks.
    return desc ? c > 0 : c < 0;
  });
}

std::optional<Bytes> read_thumbnail(platform::SafeFs& fs, const std::filesystem::path& root, std::string_view rel,
                                    std::string_view name, std::uint64_t size) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = text::ascii_lowercase(name.substr(dot + 1));
  if (ext != "jpeg" && ext != "jpg" && ext != "png") return std::nullopt;
  // The listed size spares an open for files that cannot qualify; the read below still checks the
  // real length, since the file may have changed after the listing.
  if (size < 1 || size > kThumbMax) return std::nullopt;
  auto file = fs.open_beneath(root, rel);
  if (!file) return std::nullopt;
  // The one spare byte reveals a file that has grown past the limit: got then reaches kThumbMax +
  // 1 and the file is refused instead of being sent cut off.
  Bytes buf(kThumbMax + 1);
  std::size_t got = 0;
  // A single read may return fewer bytes than asked for, so reading goes on until the end of the
  // file or a full buffer.
  while (got < buf.size()) {
    auto n = file->read_some(std::span(buf).subspan(got));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  // At least three bytes are needed for the JPEG test below, which indexes buf[0] to buf[2].
  if (got < 3 || got > kThumbMax) return std::nullopt;
  buf.resize(got);
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const bool png = got >= 8 && std::equal(std::begin(kPng), std::end(kPng), buf.begin());
  const bool jpeg = buf[0] == 0xFF && buf[1] == 0xD8 && buf[2] == 0xFF;
  if (!png && !jpeg) return std::nullopt;
  return buf;
}

namespace {

// The encoded size of one entry: what it adds to a page's encoding.
std::size_t entry_bytes(const fam::ListingPage& page, const fam::Entry& e, std::size_t empty_page) {
  // The page's own fields are repeated here so that subtracting the empty page's size leaves only
  // what the entry adds.
  fam::ListingPage one;
  one.req_id = page.req_id;
  one.root = page.root;
  one.path = page.path;
  one.offset = page.offset;
  one.total = page.total;
  one.truncated = page.truncated;
  one.entries.push_back(e);
  return fam::encode_browse_listing(one).payload.size() - empty_page;
}

}  // namespace

void fit_listing_page(fam::ListingPage& page) {
  std::size_t running = 0;
  for (auto& e : page.entries) {
    if (!e.thumb) continue;
    // A thumbnail that does not fit is dropped but the scan goes on, so a smaller one later may
    // still get in. With 20,000-byte thumbnails, 26 make 520,000 and the 27th would pass 524,288.
    if (e.thumb->size() > kThumbMax || running + e.thumb->size() > kPageThumbsMax) {
      e.thumb.reset();
      continue;
    }
    running += e.thumb->size();
  }
  std::size_t size = fam::encode_browse_listing(page).payload.size();
  if (size < kPageBytesLimit) return;
  // The cut is worked out from each entry's own encoded size, so a large
  // page is encoded a few times, not once per dropped entry.
  fam::ListingPage empty = page;
  empty.entries.clear();
  const std::size_t empty_size = fam::encode_browse_listing(empty).payload.size();
  std::vector<std::size_t> sizes;
  sizes.reserve(page.entries.size());
  for (const auto& e : page.entries) sizes.push_back(entry_bytes(page, e, empty_size));
  // The inner loop cuts by estimated sizes and the outer one checks against a real encoding,
  // cutting again if the estimate fell short. sizes must stay parallel to page.entries throughout.
  // page.total is left as the caller set it.
  for (;;) {
    while (size >= kPageBytesLimit) {
      auto with_thumb = std::find_if(page.entries.rbegin(), page.entries.rend(),
                                     [](const fam::Entry& e) { return e.thumb.has_value(); });
      if (with_thumb != page.entries.rend()) {
        // A reverse iterator's distance to rend is its index plus one: with the thumbnail at index
        // 3 the distance is 4, hence the minus 1.
        const auto i = static_cast<std::size_t>(page.entries.rend() - with_thumb) - 1;
        with_thumb->thumb.reset();
        const std::size_t smaller = entry_bytes(page, *with_thumb, empty_size);
        size -= sizes[i] - smaller;
        sizes[i] = smaller;
      } else if (!page.entries.empty()) {
        // Reached only when no thumbnail is left; the size and its entry go together to keep the
        // two lists aligned.
        size -= sizes.back();
        sizes.pop_back();
        page.entries.pop_back();
      } else {
        // Nothing is left to drop, so returning here prevents an endless loop.
        return;
      }
    }
    // The list's own length header shrinks with it; the real encoding decides.
    size = fam::encode_browse_listing(page).payload.size();
    if (size < kPageBytesLimit) return;
  }
}

fam::BrowseMessage answer_listing(const BrowseState& state, const SharedRoots& roots, const fam::ListRequest& req) {
  if (req.limit < 1 || req.limit > kListLimitMax || req.sort == fam::SortKey::Unknown || bad_root_id(req.root)) {
    return error_of(req.req_id, BrowseErrorCode::BadRequest);
  }
  const SharedRoot* root = find_root(roots, req.root);
  if (!root) return error_of(req.req_id, BrowseErrorCode::NotShared);
  auto resolved = resolve_in_root(state, *root, req.path);
  if (!resolved) return error_of(req.req_id, resolved.error());
  if (resolved->meta.kind != EntryKind::folder) return error_of(req.req_id, BrowseErrorCode::NotAFolder);
  auto& fs = state.fs();
  auto read = fs.read_dir(resolved->path, kFolderReadMax);
  if (!read) return error_of(req.req_id, BrowseErrorCode::Io);

  auto items = filter_entries(std::move(read->entries), *root);
  sort_entries(items, req.sort, req.desc);
  fam::ListingPage page;
  page.req_id = req.req_id;
  page.root = req.root;
  page.path = req.path;
  // Only the entries were moved out of read, so this flag is still valid. When it is set, total
  // counts just the visible entries among those read.
  page.truncated = read->truncated;
  const auto total = static_cast<std::uint32_t>(items.size());
  page.total = total;
  // An offset past the end gives an empty page, not an error. With total 13, offset 10 and limit
  // 5, end is min(13, 15) = 13; the sum is made in 64 bits so it cannot wrap.
  page.offset = std::min(req.offset, total);
  const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::uint64_t{page.offset} + req.limit));
  // Thumbnails are read through the root, by the canonical folder's place in it.
  const std::string folder_rel = [&] {
    std::string rel;
    for (const auto& p : resolved->parts) rel = join_rel(rel, p);
    return rel;
  }();
  std::size_t counted = 0;
  for (std::uint32_t i = page.offset; i < end; ++i) {
    const auto& e = items[i].entry;
    fam::Entry out;
    out.name = e.name;
    out.kind = wire_kind(e.meta.kind);
    out.mtime_ms = e.meta.mtime_ms;
    if (e.meta.kind == EntryKind::file) {
      out.size = e.meta.size;
      if (req.thumbs) out.thumb = read_thumbnail(fs, root->path, join_rel(folder_rel, e.name), e.name, e.meta.size);
    } else if (counted < kCountedFolders) {
      // Counted before the read, so a folder that cannot be read uses up one of the page's 64 too.
      // Such folders, and those after the 64th, go out without a count.
      ++counted;
      auto inner = fs.read_dir(resolved->path / platform::path_from_utf8(e.name), kCountReadMax);
      if (inner) {
        std::uint32_t n = 0;
        for (const auto& c : inner->entries) n += shown(c, *root) ? 1 : 0;
        out.children = n;
      }
    }
    page.entries.push_back(std::move(out));
  }
  fit_listing_page(page);
  return page;
}

fam::BrowseMessage answer_search(const BrowseState& state, const SharedRoots& roots, const fam::SearchRequest& req,
                                 const SearchClock& now_fn) {
  const auto now = [&] { return now_fn ? now_fn() : std::chrono::steady_clock::now(); };
  // Trimming decides whether the query is blank and what is searched for; the length and control
  // character checks apply to the untrimmed query.
  const auto trimmed = text::trim_white_space(req.query);
  const bool control = std::any_of(req.query.begin(), req.query.end(), [](char c) {
    // Without the cast, bytes of multi-byte UTF-8 characters could be negative where char is
    // signed and would pass for control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (req.query.size() > kQueryMax || trimmed.empty() || control || req.limit < 1 || req.limit > kSearchLimitMax ||
      (req.root && bad_root_id(*req.root))) {
    return error_of(req.req_id, BrowseErrorCode::BadRequest);
  }
  std::vector<const SharedRoot*> start;
  if (req.root) {
    if (const auto* r = find_root(roots, *req.root)) start.push_back(r);
  } else {
    for (const auto& r : roots) start.push_back(&r);
  }
  // Covers both an unknown root id and a host that shares nothing.
  if (start.empty()) return error_of(req.req_id, BrowseErrorCode::NotShared);

  const std::string needle = fold_case(trimmed);
  struct Queued {
    const SharedRoot* root;
    std::filesystem::path folder;
    std::string rel;
  };
  std::deque<Queued> queue;
  // All roots are queued before any subfolder, so top-level hits of every root come before deeper
  // ones.
  for (const auto* r : start) queue.push_back({r, r->path, ""});
  const auto began = now();
  fam::ListingPage page;
  page.req_id = req.req_id;
  std::size_t examined = 0;
  auto& fs = state.fs();
  bool stop = false;
  while (!queue.empty() && !stop) {
    Queued q = std::move(queue.front());
    queue.pop_front();
    auto read = fs.read_dir(q.folder, kFolderReadMax);
    // One unreadable folder does not fail the search, nor does it mark the page truncated.
    if (!read) continue;
    for (auto& e : read->entries) {
      // Every entry read counts, shown or not, and the clock is asked at each one, so a large
      // folder without matches still ends in time.
      if (++examined > kSearchExamineMax || now() - began >= kSearchTime) {
        page.truncated = true;
        stop = true;
        break;
      }
      if (!shown(e, *q.root)) continue;
      const std::string rel = join_rel(q.rel, e.name);
      if (fold_case(e.name).find(needle) != std::string::npos) {
        // Tested only when a further match turns up, so a search with exactly limit matches is not
        // reported as truncated.
        if (page.entries.size() >= req.limit) {
          page.truncated = true;
          stop = true;
          break;
        }
        fam::Entry out;
        out.name = e.name;
        out.kind = wire_kind(e.meta.kind);
        out.mtime_ms = e.meta.mtime_ms;
        if (e.meta.kind == EntryKind::file) {
          out.size = e.meta.size;
          if (req.thumbs) out.thumb = read_thumbnail(fs, q.root->path, rel, e.name, e.meta.size);
        }
        out.root = q.root->id;
        out.dir = q.rel;
        page.entries.push_back(std::move(out));
      }
      // A matching folder is both reported and entered. Links were dropped by shown, so the walk
      // does not follow them.
      if (e.meta.kind == EntryKind::folder && components(rel) <= kDepthMax) {
        queue.push_back({q.root, under(q.root->path, rel), rel});
      }
    }
  }
  // Set before the page is fitted, so entries dropped for size still count.
  page.total = static_cast<std::uint32_t>(page.entries.size());
  fit_listing_page(page);
  return page;
}

}  // namespace velkrin::host::browse
