#include "platform/testing/memory_file_system.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string_view>
#include <type_traits>

namespace velkrin::platform::testing {

namespace fs = std::filesystem;

namespace {

// As Linux gives up on a path that keeps leading through links.
constexpr int kMaxLinks = 40;
// Larger files are refused as a file system without sparse files would: a
// test never means to hold gigabytes in memory.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 30;

std::unexpected<std::error_code> err(std::errc e) { return std::unexpected(std::make_error_code(e)); }

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where a path's names start in its generic form: after the root name (a
// drive), which is ignored.
std::size_t names_start(const fs::path& p) { return p.has_root_name() ? p.root_name().generic_string().size() : 0; }

// Appends the names in text[at..], in order, without "." and empty ones.
void split_names(std::string_view text, std::size_t at, std::vector<std::string_view>& out) {
  while (at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(at, end - at);
    if (!name.empty() && name != ".") out.push_back(name);
    at = end + 1;
  }
}

std::vector<std::string> components_of(const fs::path& p) {
  const std::string text = p.generic_string();
  std::vector<std::string_view> names;
  split_names(text, names_start(p), names);
  return {names.begin(), names.end()};
}

}  // namespace

// Blocks of 64 KiB given back by files that shrank or went, for files that
// grow. Recycled here rather than freed: under a sanitizer freed memory is
// held back for a while, and every new block would be fresh pages faulted in.
class BlockPool {
 public:
  static constexpr std::size_t kBlock = 65536;
  static constexpr std::size_t kMaxSpare = 512;  // 32 MiB

  // A block with any content.
  std::unique_ptr<std::uint8_t[]> take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        auto b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kBlock]);
  }
  void give(std::unique_ptr<std::uint8_t[]> b) {
    std::lock_guard lock(mutex_);
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(b));
  }

 private:
  // Its own lock: a file's blocks come back when its last handle goes, which
  // may be outside the file system's lock.
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

// A file's bytes in whole blocks: growing never copies what is there, and no
// buffer of megabytes is mapped afresh. Bytes past the end are never read;
// where a file grows they are zeroed first, so a cut part is gone rather than
// kept.
class Blocks {
 public:
  static constexpr std::size_t kBlock = BlockPool::kBlock;

  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks() { keep(0); }

  void set_pool(BlockPool* pool) { pool_ = pool; }
  std::uint64_t size() const { return size_; }

  std::size_t read(std::uint64_t at, std::span<std::uint8_t> out) const {
    if (at >= size_) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - at));
    for (std::size_t done = 0; done < n;) {
      const std::uint64_t pos = at + done;
      const std::size_t off = pos % kBlock;
      const std::size_t k = std::min(n - done, kBlock - off);
      std::memcpy(out.data() + done, blocks_[pos / kBlock].get() + off, k);
      done += k;
    }
    return n;
  }

  void write(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    const std::uint64_t end = at + bytes.size();
    if (at > size_) zero(size_, at);
    keep(std::max(end, size_));
    for (std::size_t done = 0; done < bytes.size();) {
      const std::uint64_t pos = at + done;
      const std::size_t off = pos % kBlock;
      const std::size_t k = std::min(bytes.size() - done, kBlock - off);
      std::memcpy(blocks_[pos / kBlock].get() + off, bytes.data() + done, k);
      done += k;
    }
    size_ = std::max(size_, end);
  }

  // Cut or extended with zeros.
  void resize(std::uint64_t n) {
    if (n > size_) zero(size_, n);
    keep(n);
    size_ = n;
  }

  std::vector<std::uint8_t> all() const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size_));
    read(0, out);
    return out;
  }

 private:
  // Exactly the blocks that bytes [0, n) need.
  void keep(std::uint64_t n) {
    const auto count = static_cast<std::size_t>((n + kBlock - 1) / kBlock);
    while (blocks_.size() > count) {
      if (pool_) pool_->give(std::move(blocks_.back()));
      blocks_.pop_back();
    }
    while (blocks_.size() < count) {
      blocks_.push_back(pool_ ? pool_->take() : std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kBlock]));
    }
  }

  void zero(std::uint64_t from, std::uint64_t to) {
    keep(std::max<std::uint64_t>(to, size_));
    for (std::uint64_t pos = from; pos < to;) {
      const std::size_t off = pos % kBlock;
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(to - pos, kBlock - off));
      std::memset(blocks_[pos / kBlock].get() + off, 0, k);
      pos += k;
    }
  }

  BlockPool* pool_ = nullptr;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::uint64_t size_ = 0;
};

struct MemoryFileSystem::Node {
  EntryKind kind = EntryKind::file;
  Blocks data;                                            // file
  std::map<std::string, std::shared_ptr<Node>, std::less<>> children;  // folder
  fs::path target;                                        // link
  std::string target_text;                                // link: target's generic form
  std::size_t target_start = 0;                           // link: where its names start in target_text
  std::int64_t mtime_ns = 0;
  std::uint64_t index = 0;
};

struct MemoryFileSystem::State {
  BlockPool pool;    // before the tree, which gives its blocks back to it
  std::mutex mutex;  // guards everything below and every node
  std::shared_ptr<Node> root;
  std::uint64_t next_index = 1;

  std::shared_ptr<Node> make(EntryKind kind) {
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->data.set_pool(&pool);
    n->mtime_ns = now_ns();
    n->index = next_index++;
    return n;
  }

  // A path's generic text: on POSIX systems its own string, elsewhere a copy
  // made in `copy`. A template, so that only the branch of this system is
  // compiled.
  template <typename Path>
  static std::string_view path_text(const Path& path, std::string& copy) {
    if constexpr (std::is_same_v<typename Path::value_type, char>) {
      return path.native();
    } else {
      copy = path.generic_string();
      return copy;
    }
  }

  // Where a path leads: the folders from the root down to the last entry's
  // folder (with their names), the last name, and the entry (null when
  // nothing has the name). The root itself has no folder above it. The
  // chain's names and folders are the tree's own: valid while the lock is
  // held and the tree unchanged.
  struct Where {
    std::vector<std::pair<std::string_view, Node*>> chain;
    std::string name;
    std::shared_ptr<Node> node;
    Node& folder() const { return *chain.back().second; }
  };

  std::expected<Where, std::error_code> resolve(const fs::path& path, bool follow_last) {
    Where w;
    if (auto r = resolve_into(path, follow_last, w); !r) return std::unexpected(r.error());
    return w;
  }

  // The same into a Where whose buffers are used again: the walk runs for
  // nearly every call a test makes, and allocating anew each time costs a
  // fuzz target more than the walk.
  std::expected<void, std::error_code> resolve_into(const fs::path& path, bool follow_last, Where& w) {
    std::string copy;
    const std::string_view text = path_text(path, copy);
    // The names still to walk, the next one last.
    thread_local std::vector<std::string_view> todo;
    todo.clear();
    split_names(text, names_start(path), todo);
    std::ranges::reverse(todo);
    auto& stack = w.chain;
    stack.clear();
    stack.emplace_back("", root.get());
    int links = 0;
    while (!todo.empty()) {
      const std::string_view c = todo.back();
      todo.pop_back();
      if (c == "..") {
        if (stack.size() > 1) stack.pop_back();
        continue;
      }
      Node& cur = *stack.back().second;
      if (cur.kind != EntryKind::folder) return err(std::errc::not_a_directory);
      auto it = cur.children.find(c);
      if (it == cur.children.end()) {
        if (!todo.empty()) return err(std::errc::no_such_file_or_directory);
        w.name.assign(c);
        w.node = nullptr;
        return {};
      }
      Node& child = *it->second;
      if (child.kind == EntryKind::link && (!todo.empty() || follow_last)) {
        if (++links > kMaxLinks) return err(std::errc::too_many_symbolic_link_levels);
        if (child.target.empty()) return err(std::errc::no_such_file_or_directory);
        // Views of the link's own text, which outlives this call.
        const std::size_t at = todo.size();
        split_names(child.target_text, child.target_start, todo);
        std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(at), todo.end());
        if (child.target.has_root_directory()) stack.resize(1);
        continue;
      }
      stack.emplace_back(it->first, &child);
    }
    w.name.assign(stack.back().first);
    if (stack.size() == 1) {
      w.node = root;
    } else {
      w.node = stack[stack.size() - 2].second->children.find(stack.back().first)->second;
    }
    stack.pop_back();
    return {};
  }

  EntryInfo info_of(const Node& n) const {
    EntryInfo i;
    i.kind = n.kind;
    i.size = n.kind == EntryKind::file ? n.data.size() : n.kind == EntryKind::link ? n.target.native().size() : 0;
    i.mtime_ns = n.mtime_ns;
    i.identity = {1, n.index};
    return i;
  }
};

namespace {

class MemoryFile final : public OpenFile {
 public:
  MemoryFile(std::shared_ptr<MemoryFileSystem::State> state, std::shared_ptr<MemoryFileSystem::Node> node, Access access)
      : state_(std::move(state)), node_(std::move(node)), access_(access) {}

  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out) override {
    std::lock_guard lock(state_->mutex);
    auto n = read_locked(pos_, out);
    if (n) pos_ += *n;
    return n;
  }
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::lock_guard lock(state_->mutex);
    return read_locked(offset, out);
  }
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    if (!node_ || access_ == Access::read) return err(std::errc::bad_file_descriptor);
    if (bytes.empty()) return {};
    if (pos_ > kMaxFileSize || bytes.size() > kMaxFileSize - pos_) return err(std::errc::file_too_large);
    node_->data.write(pos_, bytes);
    pos_ += bytes.size();
    node_->mtime_ns = now_ns();
    return {};
  }
  std::expected<void, std::error_code> seek(std::uint64_t offset) override {
    std::lock_guard lock(state_->mutex);
    if (!node_) return err(std::errc::bad_file_descriptor);
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return err(std::errc::invalid_argument);
    pos_ = offset;
    return {};
  }
  std::expected<void, std::error_code> set_length(std::uint64_t length) override {
    std::lock_guard lock(state_->mutex);
    if (!node_) return err(std::errc::bad_file_descriptor);
    if (access_ == Access::read) return err(std::errc::invalid_argument);  // as ftruncate on a read-only descriptor
    if (length > kMaxFileSize) return err(std::errc::file_too_large);
    node_->data.resize(length);
    node_->mtime_ns = now_ns();
    return {};
  }
  std::expected<void, std::error_code> flush_to_disk() override {
    std::lock_guard lock(state_->mutex);
    if (!node_) return err(std::errc::bad_file_descriptor);
    return {};
  }
  std::expected<EntryInfo, std::error_code> info() const override {
    std::lock_guard lock(state_->mutex);
    if (!node_) return err(std::errc::bad_file_descriptor);
    return state_->info_of(*node_);
  }
  std::expected<void, std::error_code> set_mtime_ms(std::int64_t ms) override {
    std::lock_guard lock(state_->mutex);
    if (!node_) return err(std::errc::bad_file_descriptor);
    node_->mtime_ns = ms * 1'000'000;
    return {};
  }
  std::expected<void, std::error_code> close() override {
    std::lock_guard lock(state_->mutex);
    node_.reset();
    return {};
  }

 private:
  std::expected<std::size_t, std::error_code> read_locked(std::uint64_t at, std::span<std::uint8_t> out) {
    if (!node_ || access_ == Access::write) return err(std::errc::bad_file_descriptor);
    return node_->data.read(at, out);
  }

  std::shared_ptr<MemoryFileSystem::State> state_;
  std::shared_ptr<MemoryFileSystem::Node> node_;
  Access access_;
  std::uint64_t pos_ = 0;
};

}  // namespace

MemoryFileSystem::MemoryFileSystem() : state_(std::make_shared<State>()) { state_->root = state_->make(EntryKind::folder); }
MemoryFileSystem::~MemoryFileSystem() = default;

void MemoryFileSystem::clear() {
  std::lock_guard lock(state_->mutex);
  state_->root->children.clear();
}

std::expected<void, std::error_code> MemoryFileSystem::make_link(const fs::path& target, const fs::path& at) {
  std::lock_guard lock(state_->mutex);
  auto w = state_->resolve(at, false);
  if (!w) return std::unexpected(w.error());
  if (w->node) return err(std::errc::file_exists);
  auto link = state_->make(EntryKind::link);
  link->target = target;
  link->target_text = target.generic_string();
  link->target_start = names_start(target);
  w->folder().children[w->name] = std::move(link);
  return {};
}

std::optional<std::vector<std::uint8_t>> MemoryFileSystem::content(const fs::path& path) {
  std::lock_guard lock(state_->mutex);
  auto w = state_->resolve(path, true);
  if (!w || !w->node || w->node->kind != EntryKind::file) return std::nullopt;
  return w->node->data.all();
}

std::vector<std::pair<fs::path, EntryKind>> MemoryFileSystem::walk(const fs::path& folder) {
  std::lock_guard lock(state_->mutex);
  std::vector<std::pair<fs::path, EntryKind>> out;
  auto w = state_->resolve(folder, true);
  if (!w || !w->node || w->node->kind != EntryKind::folder) return out;
  auto visit = [&](auto& self, const Node& n, const fs::path& at) -> void {
    for (const auto& [name, child] : n.children) {
      out.emplace_back(at / name, child->kind);
      if (child->kind == EntryKind::folder) self(self, *child, at / name);
    }
  };
  visit(visit, *w->node, folder);
  return out;
}

std::expected<File, std::error_code> MemoryFileSystem::open(const fs::path& path, const OpenOptions& options) {
  std::lock_guard lock(state_->mutex);
  const bool exclusive = options.creation == Creation::create_new;
  auto w = state_->resolve(path, options.follow_links && !exclusive);
  if (!w) return std::unexpected(w.error());
  std::shared_ptr<Node> node = w->node;
  if (node) {
    if (exclusive) return err(std::errc::file_exists);
    if (node->kind == EntryKind::link) return err(std::errc::too_many_symbolic_link_levels);
    if (node->kind == EntryKind::folder) return err(std::errc::is_a_directory);
    if (options.creation == Creation::create_or_truncate) {  // even for reading, as Linux does
      node->data.resize(0);
      node->mtime_ns = now_ns();
    }
  } else {
    if (options.creation == Creation::open_existing) return err(std::errc::no_such_file_or_directory);
    node = state_->make(EntryKind::file);
    w->folder().children[w->name] = node;
  }
  return File(std::make_unique<MemoryFile>(state_, std::move(node), options.access));
}

// The two calls that only look use one Where per thread, kept between calls.

std::expected<EntryInfo, std::error_code> MemoryFileSystem::info(const fs::path& path, Links links) {
  std::lock_guard lock(state_->mutex);
  thread_local State::Where w;
  if (auto r = state_->resolve_into(path, links == Links::follow, w); !r) return std::unexpected(r.error());
  EntryInfo found = w.node ? state_->info_of(*w.node) : EntryInfo{};
  const bool exists = w.node != nullptr;
  w.node.reset();  // no node kept alive past the call
  if (!exists) return err(std::errc::no_such_file_or_directory);
  return found;
}

std::expected<fs::path, std::error_code> MemoryFileSystem::canonical_path(const fs::path& path) {
  std::lock_guard lock(state_->mutex);
  thread_local State::Where w;
  if (auto r = state_->resolve_into(path, true, w); !r) return std::unexpected(r.error());
  if (!w.node) return err(std::errc::no_such_file_or_directory);
  w.node.reset();
  // Joined as text first: each step of a path is parsed again.
  std::string names;
  for (std::size_t i = 1; i < w.chain.size(); ++i) {
    names += w.chain[i].first;
    names += '/';
  }
  if (!w.chain.empty()) names += w.name;
  fs::path out = path.root_path().empty() ? fs::path("/") : path.root_path();
  if (!names.empty()) out /= names;
  return out;
}

std::expected<void, std::error_code> MemoryFileSystem::create_folder(const fs::path& path) {
  std::lock_guard lock(state_->mutex);
  auto w = state_->resolve(path, false);
  if (!w) return std::unexpected(w.error());
  if (w->node) return err(std::errc::file_exists);
  w->folder().children[w->name] = state_->make(EntryKind::folder);
  return {};
}

std::expected<void, std::error_code> MemoryFileSystem::create_folders(const fs::path& path) {
  fs::path at = path.root_path();
  for (const auto& c : components_of(path)) {
    at /= c;
    auto made = create_folder(at);
    if (made) continue;
    if (made.error() != std::errc::file_exists) return made;
    // A link that leads nowhere stays "exists", as the system library says.
    auto now = info(at, Links::follow);
    if (!now) return now.error() == std::errc::no_such_file_or_directory ? err(std::errc::file_exists) : std::unexpected(now.error());
    if (now->kind != EntryKind::folder) return err(std::errc::not_a_directory);
  }
  return {};
}

std::expected<void, std::error_code> MemoryFileSystem::rename_replace(const fs::path& from, const fs::path& to) {
  // As Linux: "." and ".." are never renamed nor replaced.
  for (const fs::path& p : {from, to})
    if (p.filename() == "." || p.filename() == "..") return err(std::errc::device_or_resource_busy);
  std::lock_guard lock(state_->mutex);
  auto a = state_->resolve(from, false);
  if (!a) return std::unexpected(a.error());
  if (!a->node) return err(std::errc::no_such_file_or_directory);
  auto b = state_->resolve(to, false);
  if (!b) return std::unexpected(b.error());
  if (a->chain.empty() || b->chain.empty()) return err(std::errc::device_or_resource_busy);  // the root
  if (a->node == b->node) return {};
  const bool moving_folder = a->node->kind == EntryKind::folder;
  if (b->node) {
    // Linux refuses a folder that holds the source before anything else.
    for (const auto& [name, n] : a->chain)
      if (n == b->node.get()) return err(std::errc::directory_not_empty);
    const bool onto_folder = b->node->kind == EntryKind::folder;
    if (onto_folder && !moving_folder) return err(std::errc::is_a_directory);
    if (!onto_folder && moving_folder) return err(std::errc::not_a_directory);
    if (onto_folder && !b->node->children.empty()) return err(std::errc::directory_not_empty);
  }
  if (moving_folder) {
    // Never into itself.
    for (const auto& [name, n] : b->chain)
      if (n == a->node.get()) return err(std::errc::invalid_argument);
  }
  std::shared_ptr<Node> moved = a->node;
  a->folder().children.erase(a->name);
  b->folder().children[b->name] = std::move(moved);
  return {};
}

std::expected<bool, std::error_code> MemoryFileSystem::remove_file(const fs::path& path) {
  std::lock_guard lock(state_->mutex);
  auto w = state_->resolve(path, false);
  if (!w) {
    if (w.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(w.error());
  }
  if (!w->node) return false;
  if (w->node->kind == EntryKind::folder) return err(std::errc::is_a_directory);
  w->folder().children.erase(w->name);
  return true;
}

void MemoryFileSystem::mark_hidden(const fs::path&) {}

}  // namespace velkrin::platform::testing
