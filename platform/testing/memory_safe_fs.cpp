/*
 * Keeps a folder tree as a flat map from normalised path to node, plus a list of keys that gives
 * listings their order. The add calls fill both, lookups go through key() and copy the node out
 * under the mutex, and open_beneath hands a file's shared byte vector to a read-only handle.
 * Because map and handle share that vector, later content changes show through open files. The
 * mutex is not recursive, so find() must not be called while holding it.
 */
#include "platform/testing/memory_safe_fs.h"

#include <algorithm>
#include <span>

namespace velkrin::platform::testing {

namespace {

std::error_code safe_fs_error(std::errc e) { return std::make_error_code(e); }

// "/a/b" gives "/a"; "/a" and "/" both give "/", so the root counts as its own parent.
std::string parent_of(const std::string& p) {
  const auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

std::string name_of(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Empty parts are dropped, so "/a//b/" gives a and b. At the last part j is p.size(), which makes
// i one larger and ends the loop.
std::vector<std::string> parts_of(const std::string& p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    const auto j = std::min(p.find('/', i), p.size());
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Joins the first n parts, and n must not exceed parts.size(); zero parts give the root.
std::string join(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

// A read-only handle with its own position. Writing and resizing fail with bad_file_descriptor,
// while flushing, setting the time and closing succeed without doing anything.
class MemorySafeFsFile final : public OpenFile {
 public:
  MemorySafeFsFile(std::shared_ptr<std::vector<std::uint8_t>> content, std::function<void()> rewound)
      : content_(std::move(content)), rewound_(std::move(rewound)) {}

  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out) override {
    auto n = read_at(pos_, out);
    if (n) pos_ += *n;
    return n;
  }
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    const auto& c = *content_;
    // Compared in 64 bits before the narrowing casts below. With 10 bytes, offset 8 and room for
    // 5, n is 2; offset 10 or beyond reads 0, the end of the file.
    if (offset >= c.size()) return 0;
    const auto n = std::min<std::size_t>(out.size(), c.size() - static_cast<std::size_t>(offset));
    std::copy_n(c.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t>) override {
    return std::unexpected(safe_fs_error(std::errc::bad_file_descriptor));
  }
  std::expected<void, std::error_code> seek(std::uint64_t offset) override {
    pos_ = offset;
    // Runs after the position is set and before seek returns, so a hook that replaces the content
    // decides what the next read sees.
    if (offset == 0 && rewound_) rewound_();
    return {};
  }
  std::expected<void, std::error_code> set_length(std::uint64_t) override {
    return std::unexpected(safe_fs_error(std::errc::bad_file_descriptor));
  }
  std::expected<void, std::error_code> flush_to_disk() override { return {}; }
  std::expected<EntryInfo, std::error_code> info() const override {
    EntryInfo i;
    i.kind = EntryKind::file;
    i.size = content_->size();
    return i;
  }
  std::expected<void, std::error_code> set_mtime_ms(std::int64_t) override { return {}; }
  std::expected<void, std::error_code> close() override { return {}; }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> content_;
  std::function<void()> rewound_;
  std::uint64_t pos_ = 0;
};

}  // namespace

MemorySafeFs::MemorySafeFs(bool case_insensitive) : case_insensitive_(case_insensitive) {
  Node root;
  root.path = "/";
  nodes_["/"] = root;
}

// Two spellings name the same node exactly when their keys match: without case, "/Docs//A" becomes
// "/docs/a". Only A to Z are folded. Reads no guarded state, so it works with or without the
// mutex.
std::string MemorySafeFs::key(const std::string& path) const {
  const auto parts = parts_of(path);
  std::string k = join(parts, parts.size());
  if (case_insensitive_) {
    for (auto& c : k) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return k;
}

// Gives a copy, so callers can use the node after the lock is gone; its content pointer still
// refers to the live bytes.
std::optional<MemorySafeFs::Node> MemorySafeFs::find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

void MemorySafeFs::add_folder(const std::string& path, std::optional<std::int64_t> mtime_ms) {
  std::lock_guard lock(mutex_);
  Node n;
  n.path = path;
  n.mtime_ms = mtime_ms;
  nodes_[key(path)] = n;
  order_.push_back(key(path));
}

void MemorySafeFs::add_file(const std::string& path, std::vector<std::uint8_t> content,
                            std::optional<std::int64_t> mtime_ms) {
  std::lock_guard lock(mutex_);
  Node n;
  n.kind = Node::Kind::file;
  n.path = path;
  n.content = std::make_shared<std::vector<std::uint8_t>>(std::move(content));
  n.mtime_ms = mtime_ms;
  nodes_[key(path)] = n;
  order_.push_back(key(path));
}

void MemorySafeFs::add_link(const std::string& path, const std::string& target, bool junction) {
  std::lock_guard lock(mutex_);
  Node n;
  n.kind = junction ? Node::Kind::junction : Node::Kind::link;
  n.path = path;
  n.target = target;
  nodes_[key(path)] = n;
  order_.push_back(key(path));
}

void MemorySafeFs::add_other(const std::string& path) {
  std::lock_guard lock(mutex_);
  Node n;
  n.kind = Node::Kind::other;
  n.path = path;
  nodes_[key(path)] = n;
  order_.push_back(key(path));
}

void MemorySafeFs::add_unreadable_name(const std::string& folder) {
  std::lock_guard lock(mutex_);
  Node n;
  n.kind = Node::Kind::bad_name;
  // The counter gives each such entry a key of its own, so several can sit in one folder.
  n.path = folder + "/\x01unreadable" + std::to_string(++bad_names_);
  nodes_[key(n.path)] = n;
  order_.push_back(key(n.path));
}

void MemorySafeFs::set_attributes(const std::string& path, bool hidden, bool system) {
  std::lock_guard lock(mutex_);
  auto& n = nodes_.at(key(path));
  n.hidden = hidden;
  n.system = system;
}

// The path must name a file already added: at() throws for an unknown one, and only file nodes
// carry content. Assigning through the pointer, instead of storing a new vector, is what lets open
// handles see the change.
void MemorySafeFs::set_content(const std::string& path, std::vector<std::uint8_t> content) {
  std::lock_guard lock(mutex_);
  *nodes_.at(key(path)).content = std::move(content);
}

void MemorySafeFs::on_rewind(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  rewind_hook_ = std::move(hook);
}

SafeMeta MemorySafeFs::meta_of(const Node& n) const {
  SafeMeta m;
  switch (n.kind) {
    case Node::Kind::file: m.kind = EntryKind::file; m.size = n.content->size(); break;
    case Node::Kind::folder: m.kind = EntryKind::folder; break;
    case Node::Kind::link:
    case Node::Kind::junction: m.kind = EntryKind::link; break;
    default: m.kind = EntryKind::other; break;
  }
  // A time before 1970 is left out rather than passed on as a negative number.
  if (n.mtime_ms && *n.mtime_ms >= 0) m.mtime_ms = n.mtime_ms;
  m.hidden = n.hidden || n.system;
  return m;
}

// Links are not followed: a link's own entry is described, not its target's.
std::expected<SafeMeta, std::error_code> MemorySafeFs::metadata(const std::filesystem::path& path) {
  auto n = find(path.generic_string());
  if (!n || n->kind == Node::Kind::bad_name)
    return std::unexpected(safe_fs_error(std::errc::no_such_file_or_directory));
  return meta_of(*n);
}

std::expected<SafeDirListing, std::error_code> MemorySafeFs::read_dir(const std::filesystem::path& path,
                                                                      std::size_t limit) {
  auto dir = find(path.generic_string());
  if (!dir) return std::unexpected(safe_fs_error(std::errc::no_such_file_or_directory));
  if (dir->kind != Node::Kind::folder) return std::unexpected(safe_fs_error(std::errc::not_a_directory));
  const std::string k = key(path.generic_string());
  SafeDirListing out;
  std::lock_guard lock(mutex_);
  for (const auto& child : order_) {
    // The first test keeps the root out of its own listing, since parent_of("/") is "/".
    if (child == k || parent_of(child) != k) continue;
    const Node& n = nodes_.at(child);
    if (n.kind == Node::Kind::bad_name) continue;
    // Checked only once a further listable child turns up: with limit 2, two children are not
    // truncated, a third is. Unreadable names are skipped earlier and do not count.
    if (out.entries.size() >= limit) {
      out.truncated = true;
      break;
    }
    out.entries.push_back({name_of(n.path), meta_of(n)});
  }
  return out;
}

std::expected<std::filesystem::path, std::error_code> MemorySafeFs::canonicalize(const std::filesystem::path& path) {
  auto parts = parts_of(path.generic_string());
  // Each pass makes at most one rewrite, for a ".." or a link, then checks again from the root.
  // The cap of 40 passes ends link cycles such as /a to /b to /a.
  for (int hops = 0; hops < 40; ++hops) {
    bool replaced = false;
    for (std::size_t i = 1; i <= parts.size(); ++i) {
      // Reached only after the parts before it resolved, so ".." applies to a link's target, not
      // to the link. [a, b, .., c] becomes [a, c]; at the root only the ".." goes.
      if (parts[i - 1] == "..") {
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i - 1));
        if (i >= 2) parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i - 2));
        replaced = true;
        break;
      }
      auto n = find(join(parts, i));
      if (!n || n->kind == Node::Kind::bad_name)
        return std::unexpected(safe_fs_error(std::errc::no_such_file_or_directory));
      if (n->kind == Node::Kind::link || n->kind == Node::Kind::junction) {
        auto rest = std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
        // The target replaces everything up to and including the link and is read from the root:
        // with /l pointing to /d, "/l/x" becomes "/d/x".
        parts = parts_of(n->target);
        parts.insert(parts.end(), rest.begin(), rest.end());
        replaced = true;
        break;
      }
      parts[i - 1] = name_of(n->path);  // the stored spelling, as a system reports it
    }
    if (!replaced) return std::filesystem::path(join(parts, parts.size()));
  }
  return std::unexpected(safe_fs_error(std::errc::too_many_symbolic_link_levels));
}

std::expected<File, std::error_code> MemorySafeFs::open_beneath(const std::filesystem::path& root,
                                                                std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return std::unexpected(safe_fs_error(std::errc::invalid_argument));
  std::string at = root.generic_string();
  std::size_t depth = 0;
  // Walks one part at a time, refusing a link at any step. depth counts the parts below root, so
  // "a/../b" passes but "a/../../b" fails at the second "..".
  for (const auto& part : parts_of(std::string(relative))) {
    if (part == ".") continue;
    if (part == "..") {
      if (depth == 0) return std::unexpected(safe_fs_error(std::errc::cross_device_link));
      --depth;
      at = parent_of(at);
      continue;
    }
    at += "/" + part;
    ++depth;
    auto n = find(at);
    if (!n || n->kind == Node::Kind::bad_name)
      return std::unexpected(safe_fs_error(std::errc::no_such_file_or_directory));
    if (n->kind == Node::Kind::link || n->kind == Node::Kind::junction) {
      return std::unexpected(safe_fs_error(std::errc::too_many_symbolic_link_levels));
    }
  }
  // Looked up again because "." and ".." move or keep the place without a lookup; a path ending on
  // a folder is refused here.
  auto n = find(at);
  if (!n || n->kind != Node::Kind::file) return std::unexpected(safe_fs_error(std::errc::invalid_argument));
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = rewind_hook_;
  }
  std::function<void()> rewound;
  // The hook is copied at opening, so on_rewind affects only files opened later. It runs without
  // the mutex, which lets it call set_content without deadlock.
  if (hook) rewound = [hook, at] { hook(at); };
  return File(std::make_unique<MemorySafeFsFile>(n->content, std::move(rewound)));
}

}  // namespace velkrin::platform::testing
