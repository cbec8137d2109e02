/*
 * Checks a fetch request, finds its root, resolves each path inside it and then branches on the
 * zip flag. A ZIP request walks the folder's tree, collects its files and computes the archive
 * size from them; otherwise each path must be a file, and the send names are made distinct once
 * all are known. Planning is all or nothing: the first refusal ends it and no partial plan comes
 * back. The plan carries its own copy of the root, and the paths in it are relative to that root.
 */
#include "host/browse/fetch_plan.h"

#include <algorithm>
#include <set>

#include "core/wire/inbox_name.h"
#include "platform/path_text.h"

namespace velkrin::host::browse {

namespace fam = families;
using platform::EntryKind;

std::uint64_t zip_size(const std::vector<ZipMember>& members) {
  // 22 is the ZIP end record; 76 is a local header (30) plus a central directory header (46), and
  // the path appears in both. One 10-byte member "a.txt" gives 22 + 10 + 2 * 5 + 76 = 118. This is
  // exact only while members are stored uncompressed and without extra fields.
  std::uint64_t total = 22;
  for (const auto& m : members) total += m.size + 2 * m.archive_path.size() + 76;
  return total;
}

std::vector<std::string> unique_names(const std::vector<std::string>& names) {
  std::set<std::string> taken;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    std::string candidate = name;
    // Each try numbers the original name, not the last candidate, so a third "a.txt" tries 2, then
    // 3, and suffixes do not pile up.
    for (int n = 2; taken.contains(fold_case(candidate)); ++n) candidate = wire::numbered_name(name, n);
    taken.insert(fold_case(candidate));
    out.push_back(std::move(candidate));
  }
  return out;
}

namespace {

std::string join_parts(const std::vector<std::string>& parts) {
  std::string rel;
  for (const auto& p : parts) rel = join_rel(rel, p);
  return rel;
}

std::expected<ZipPlan, BrowseErrorCode> plan_zip(const BrowseState& state, const SharedRoot& root,
                                                 const Resolved& folder) {
  ZipPlan plan;
  // The root itself has no parts, so its archive takes the root's name.
  plan.archive_name = (folder.parts.empty() ? root.name : folder.parts.back()) + ".zip";
  struct Level {
    std::filesystem::path path;
    std::string rel;      // inside the root
    std::string archive;  // inside the archive
  };
  std::vector<Level> stack{{folder.path, join_parts(folder.parts), ""}};
  std::uint64_t data = 0;
  while (!stack.empty()) {
    Level level = std::move(stack.back());
    stack.pop_back();
    auto read = state.fs().read_dir(level.path, kZipFolderReadMax);
    if (!read) return std::unexpected(BrowseErrorCode::Io);
    // A cut-off read would silently leave files out of the archive, so it is refused. The read cap
    // counts skipped entries too.
    if (read->truncated) return std::unexpected(BrowseErrorCode::TooLarge);
    for (const auto& e : read->entries) {
      if (e.meta.kind == EntryKind::link || e.meta.kind == EntryKind::other) continue;
      if (e.meta.hidden && !root.include_hidden) continue;
      if (!is_plain_name(e.name)) continue;
      const std::string archive = join_rel(level.archive, e.name);
      if (e.meta.kind == EntryKind::file) {
        // Checked before the push: the 500th member fits, the 501st refuses the whole plan.
        if (plan.members.size() >= kZipMembersMax) return std::unexpected(BrowseErrorCode::TooLarge);
        data += e.meta.size;
        if (data > kZipBytesMax) return std::unexpected(BrowseErrorCode::TooLarge);
        plan.members.push_back({join_rel(level.rel, e.name), archive, e.meta.size, e.meta.mtime_ms});
      } else if (static_cast<std::size_t>(std::count(archive.begin(), archive.end(), '/')) + 1 <= kDepthMax) {
        // Depth counts from the archive's top: "x/y" has one slash, so depth 2. Folders deeper
        // than kDepthMax are left out without an error, and empty folders leave no member.
        stack.push_back({level.path / platform::path_from_utf8(e.name), join_rel(level.rel, e.name), archive});
      }
    }
  }
  std::sort(plan.members.begin(), plan.members.end(),
            [](const ZipMember& a, const ZipMember& b) { return a.archive_path < b.archive_path; });
  plan.archive_size = zip_size(plan.members);
  return plan;
}

}  // namespace

std::expected<FetchPlan, BrowseErrorCode> plan_fetch(const BrowseState& state, const SharedRoots& roots,
                                                     const fam::FetchRequest& req) {
  if (req.paths.empty() || req.paths.size() > kFetchPathsMax || (req.zip && req.paths.size() != 1) ||
      req.root.empty() || req.root.size() > fam::kBrowseRootIdMax || fam::has_non_token_char(req.root)) {
    return std::unexpected(BrowseErrorCode::BadRequest);
  }
  const SharedRoot* root = find_root(roots, req.root);
  if (!root) return std::unexpected(BrowseErrorCode::NotShared);
  if (req.zip) {
    auto folder = resolve_in_root(state, *root, req.paths.front());
    if (!folder) return std::unexpected(folder.error());
    if (folder->meta.kind != EntryKind::folder) return std::unexpected(BrowseErrorCode::NotAFolder);
    auto zip = plan_zip(state, *root, *folder);
    if (!zip) return std::unexpected(zip.error());
    return FetchPlan{*root, std::move(*zip)};
  }
  FilesPlan files;
  std::vector<std::string> names;
  for (const auto& p : req.paths) {
    auto file = resolve_in_root(state, *root, p);
    if (!file) return std::unexpected(file.error());
    if (file->meta.kind != EntryKind::file) return std::unexpected(BrowseErrorCode::NotAFile);
    names.push_back(file->parts.back());
    files.items.push_back({join_parts(file->parts), {}, file->meta.size});
  }
  auto unique = unique_names(names);
  // unique_names returns one name per input in the same order, so the index pairs each name with
  // its item.
  for (std::size_t i = 0; i < unique.size(); ++i) files.items[i].name = std::move(unique[i]);
  return FetchPlan{*root, std::move(files)};
}

}  // namespace velkrin::host::browse
