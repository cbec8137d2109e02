// Paths a phone names inside a shared folder, on a folder tree the input
// builds in memory: folders, files, hidden entries, other kinds, and links
// and junctions that point inside the share, beside it ("/sharex", whose
// name starts with the share's) or out of it.
//
// The input: a flags byte (names without letter case, hidden items shared),
// a count of tree steps and the steps, then one request a line: "r" and a
// path to resolve, "l" and a folder to list, "f" and paths split at "|" to
// fetch, "z" and a folder to fetch as an archive (the first eight lines).
//
// Whatever is resolved lies in the share: its canonical path starts with the
// share's, and walking its parts from the share meets no link, nothing of
// another kind and (unless shared) nothing hidden. A fetch plan's files and
// archive members are such paths too, and every archive path is relative
// and plain; a listing page shows plain names only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/browse/browse_paths.h"
#include "host/browse/fetch_plan.h"
#include "host/browse/listing.h"
#include "platform/path_text.h"
#include "platform/testing/memory_safe_fs.h"

namespace {

using namespace velkrin;
using namespace velkrin::host::browse;
using platform::EntryKind;

[[noreturn]] void fail() { std::abort(); }

constexpr std::string_view kRootPath = "/share";
constexpr std::string_view kRootId = "r0123456789ab";
constexpr std::size_t kRequestsMax = 8;

constexpr const char* kNames[] = {"a", "b",         "sub",  "Docs", "x.txt",      ".hidden",    "share", "sharex",
                                  "A", "photo.jpg", "deep", "con",  "Report.PDF", "report.pdf", "z"};
constexpr const char* kTargets[] = {
    "/outside",   "/outside/secret.txt", "/",          "/sharex",  "/sharex/f.txt", "/share",
    "/share/sub", "/share/../outside",   "/SHARE/sub", "/share/a", "/share/sub/a"};

struct Tree {
  platform::testing::MemorySafeFs fs;
  std::vector<std::string> folders;
  std::vector<std::string> all;

  explicit Tree(bool case_insensitive) : fs(case_insensitive) {
    folder("/outside");
    file("/outside/secret.txt");
    folder("/sharex");
    file("/sharex/f.txt");
    folder(std::string(kRootPath));
    folder("/share/sub");
    file("/share/sub/x.txt");
  }
  void folder(const std::string& p) {
    fs.add_folder(p);
    folders.push_back(p);
    all.push_back(p);
  }
  void file(const std::string& p) {
    fs.add_file(p, {0xFF, 0xD8, 0xFF, 0x78});
    all.push_back(p);
  }
};

void grow(Tree& t, fuzzing::FuzzInput& in) {
  const std::size_t steps = in.byte() % 24;
  for (std::size_t i = 0; i < steps; ++i) {
    const std::uint8_t kind = in.byte() % 7;
    const std::string parent = t.folders[2 + in.byte() % (t.folders.size() - 2)];  // inside the share
    const std::string path = parent + "/" + kNames[in.byte() % std::size(kNames)];
    switch (kind) {
      case 0:
        t.folder(path);
        break;
      case 1:
        t.file(path);
        break;
      case 2:
        t.fs.add_link(path, kTargets[in.byte() % std::size(kTargets)], false);
        t.all.push_back(path);
        break;
      case 3:
        t.fs.add_link(path, kTargets[in.byte() % std::size(kTargets)], true);
        t.all.push_back(path);
        break;
      case 4:
        t.fs.add_other(path);
        t.all.push_back(path);
        break;
      case 5: {
        const std::string& p = t.all[in.byte() % t.all.size()];
        t.fs.set_attributes(p, true, false);
        break;
      }
      default:
        t.fs.add_unreadable_name(parent);
        break;
    }
  }
}

// Walks parts from the share as a phone's path must go.
void walk(Tree& t, const SharedRoot& root, const std::vector<std::string>& parts, EntryKind last) {
  std::string at(kRootPath);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!is_plain_name(parts[i])) fail();
    at += "/" + parts[i];
    const auto meta = t.fs.metadata(platform::path_from_utf8(at));
    if (!meta || meta->kind == EntryKind::link || meta->kind == EntryKind::other) fail();
    if (meta->hidden && !root.include_hidden) fail();
    if (meta->kind != (i + 1 == parts.size() ? last : EntryKind::folder)) fail();
  }
}

std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(at, start), text.size());
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void check_resolved(Tree& t, const SharedRoot& root, const Resolved& r) {
  const auto canonical = platform::path_utf8(r.path);
  if (canonical != kRootPath && !canonical.starts_with(std::string(kRootPath) + "/")) fail();
  walk(t, root, r.parts, r.meta.kind);
  std::string joined(kRootPath);
  for (const auto& p : r.parts) joined += "/" + p;
  // The canonical path names the same entry, spelled as stored.
  if (!t.fs.case_insensitive() && canonical != joined) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput in{data, size};
  const std::uint8_t flags = in.byte();
  Tree t((flags & 1) != 0);
  grow(t, in);
  const SharedRoot root{std::string(kRootId), "share", platform::path_from_utf8(std::string(kRootPath)),
                        (flags & 2) != 0};
  const SharedRoots roots{root};
  const BrowseState state(t.fs);

  // A few requests an input: each walks the tree again, and more of them
  // in one input only slow the fuzzer down.
  const auto requests = split(as_chars(in.view(in.n)), '\n');
  for (std::size_t i = 0; i < requests.size() && i < kRequestsMax; ++i) {
    const std::string& line = requests[i];
    if (line.empty()) continue;
    const std::string_view arg = std::string_view(line).substr(1);
    switch (line[0]) {
      case 'r': {
        if (const auto r = resolve_in_root(state, root, arg)) check_resolved(t, root, *r);
        break;
      }
      case 'l': {
        families::ListRequest req;
        req.root = std::string(kRootId);
        req.path = std::string(arg);
        req.thumbs = true;
        const auto answer = answer_listing(state, roots, req);
        if (const auto* page = std::get_if<families::ListingPage>(&answer)) {
          for (const auto& e : page->entries) {
            if (!is_plain_name(e.name)) fail();
          }
        }
        break;
      }
      case 'f':
      case 'z': {
        families::FetchRequest req;
        req.root = std::string(kRootId);
        req.paths = split(arg, '|');
        req.zip = line[0] == 'z';
        const auto plan = plan_fetch(state, roots, req);
        if (!plan) break;
        if (const auto* files = std::get_if<FilesPlan>(&plan->plan)) {
          for (const auto& item : files->items) {
            walk(t, root, split(item.rel, '/'), EntryKind::file);
            if (!is_plain_name(item.name)) fail();
          }
        } else {
          const auto& zip = std::get<ZipPlan>(plan->plan);
          for (const auto& m : zip.members) {
            walk(t, root, split(m.rel, '/'), EntryKind::file);
            for (const auto& part : split(m.archive_path, '/')) {
              if (!is_plain_name(part)) fail();
            }
            if (!t.fs.open_beneath(root.path, m.rel)) fail();
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return 0;
}
