#include "core/transfer/incoming_file.h"

#include <algorithm>
#include <map>

#include "core/log/log.h"
#include "core/transfer/sidecar.h"
#include "platform/path_text.h"

namespace velkrin::transfer {

namespace {

using wire::ProtocolError;

// An operating-system failure (disk full, a failed flush or move) may pass;
// a refused path or a missing free name is the same on the next attempt.
bool is_io_failure(const ProtocolError& e) { return e.is_io(); }

std::uint64_t chunks_of(std::uint64_t size) { return size / wire::kChunkSize + (size % wire::kChunkSize != 0); }

// Moves the verified file to name, or its first free variant, in name's
// folder; gives where it went.
std::expected<fs::path, ProtocolError> move_to_name(const IncomingFile& f, std::string_view name) {
  auto moved = move_to_free_name(*f.files, f.inbox, name, f.partial_path);
  if (!moved) return std::unexpected(moved.error());
  if (*moved) return **moved;
  // A system that cannot move without replacing: an empty file reserves the
  // name, and the move replaces it.
  auto claimed = claim_inbox_name(*f.files, f.inbox, name);
  if (!claimed) return claimed;
  if (auto r = f.files->rename_replace(f.partial_path, *claimed); !r) {
    // Never leave an empty file under a name that claims a finished file.
    (void)f.files->remove_file(*claimed);
    return std::unexpected(ProtocolError::io(r.error()));
  }
  return claimed;
}

// Moves a file whose bytes have all verified to its final name. When its
// own name cannot be had for a reason that no retry would change (a link or
// a file on the way, every variant taken), the file goes under its file name
// at the top of the inbox instead: the refused path is never written, and
// the data is not lost for the sake of its folder. Gives the first refusal
// when that fails too; a failed move (an I/O failure) is given as it is.
std::expected<fs::path, ProtocolError> move_to_final_name(const IncomingFile& f) {
  auto wanted = move_to_name(f, f.meta.name);
  if (wanted || wanted.error().is_io()) return wanted;
  const std::string leaf = split_name(f.meta.name).back();
  if (leaf == f.meta.name) return wanted;  // the top of the inbox is where it failed
  auto fallback = move_to_name(f, leaf);
  if (!fallback) return wanted;
  log::warn("received file stored under a fallback name",
            {{"name", f.meta.name}, {"path", platform::path_utf8(*fallback)}, {"reason", wanted.error().reason().value_or("")}});
  return fallback;
}

}  // namespace

IncomingFile::~IncomingFile() {
  // A partial file being made ahead is made, then closed (and removed below).
  if (opening) {
    if (auto made = opening->take()) (void)made->close();
  }
  (void)file.close();
  if (!resumable && !kept && !partial_path.empty()) (void)files->remove_file(partial_path);
}

void PartialOpen::set(std::expected<platform::File, ProtocolError> made) {
  {
    std::lock_guard lock(mutex_);
    made_ = std::move(made);
  }
  done_.notify_all();
}

std::expected<platform::File, ProtocolError> PartialOpen::take() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return made_.has_value(); });
  return std::move(*made_);
}

std::expected<platform::File, ProtocolError> open_partial_at(platform::FileSystem& files, const fs::path& inbox,
                                                             const fs::path& path, std::uint64_t received) {
  const std::string device = platform::path_utf8(path.parent_path().filename());
  if (auto folder = resolve_in_inbox(files, inbox, {std::string(kPartialFolder), device}); !folder) {
    return std::unexpected(folder.error());
  }
  bool created = false;
  auto file = open_partial_safely(files, path, false, &created);
  if (!file) return std::unexpected(file.error());
  // A file made just now is empty and open at its start already.
  if (!created || received != 0) {
    if (auto t = file->set_length(received); !t) return std::unexpected(ProtocolError::io(t.error()));
    if (auto s = file->seek(received); !s) return std::unexpected(ProtocolError::io(s.error()));
  }
  return file;
}

std::expected<platform::File*, ProtocolError> open_partial_file(IncomingFile& f) {
  if (f.file.is_open()) return &f.file;
  auto file = f.opening ? f.opening->take() : open_partial_at(*f.files, f.inbox, f.partial_path, f.received);
  f.opening.reset();
  if (!file) return std::unexpected(file.error());
  f.file = std::move(*file);
  return &f.file;
}

std::expected<void, ProtocolError> write_data(IncomingFile& f, ByteView bytes) {
  auto file = open_partial_file(f);
  if (!file) return std::unexpected(file.error());
  if (auto w = (*file)->write_all(bytes); !w) return std::unexpected(write_error(w.error()));
  hash_received(f, bytes);
  f.received += bytes.size();
  return {};
}

void hash_received(IncomingFile& f, ByteView bytes) {
  f.chunk_hasher.update(bytes);
  if (!wire::is_single_chunk(f.meta.size)) f.file_hasher.update(bytes);
}

wire::Hash32 take_chunk_digest(IncomingFile& f) {
  const wire::Hash32 digest = f.chunk_hasher.finish();
  f.chunk_hasher.reset();
  return digest;
}

std::expected<fs::path, ProtocolError> finish_received_file(IncomingFile& f, std::uint64_t end_size,
                                                            const wire::Hash32& blake3) {
  bool keep_partial = false;  // verified data that found no name stays where it is
  auto attempt = [&]() -> std::expected<fs::path, ProtocolError> {
    std::uint64_t size = f.meta.size;
    if (size == wire::kStreamSize) {
      if (end_size != f.received || end_size >= (std::uint64_t{1} << 63)) {
        return std::unexpected(wire::error_new(wire::ErrorCode::BadOffset, "stream end does not match the data"));
      }
      size = end_size;
    } else if (end_size != size || f.received != size) {
      return std::unexpected(wire::error_new(wire::ErrorCode::BadOffset, "file end before all data"));
    }
    if (f.chunk_hashes.size() != chunks_of(size)) {
      return std::unexpected(wire::error_new(wire::ErrorCode::BadOffset, "file end before all data"));
    }
    const wire::Hash32 whole =
        wire::is_single_chunk(f.meta.size) && !f.chunk_hashes.empty() ? f.chunk_hashes.front() : f.file_hasher.finish();
    if (whole != blake3) {
      return std::unexpected(wire::error_new(wire::ErrorCode::FileHashMismatch, "whole-file BLAKE3 mismatch"));
    }
    auto file = open_partial_file(f);  // an empty file has had no Data to open it
    if (!file) return std::unexpected(file.error());
    if (f.meta.mtime_ms) (void)(*file)->set_mtime_ms(*f.meta.mtime_ms);
    if (auto s = (*file)->flush_to_disk(); !s) return std::unexpected(ProtocolError::io(s.error()));
    // Closed before the move: a write the system put off may fail only here.
    if (auto c = f.file.close(); !c) return std::unexpected(ProtocolError::io(c.error()));
    auto final_path = move_to_final_name(f);
    if (!final_path) {
      keep_partial = !final_path.error().is_io();
      return std::unexpected(final_path.error());
    }
    if (f.resumable) (void)f.files->remove_file(f.sidecar_path);
    f.kept = true;
    return *final_path;
  };
  auto result = attempt();
  if (keep_partial) {
    (void)f.file.close();
    f.kept = true;
    log::warn("verified file kept in the partial folder", {{"name", f.meta.name},
                                                           {"path", platform::path_utf8(f.partial_path)},
                                                           {"reason", result.error().reason().value_or("")}});
  } else if (!result && !is_io_failure(result.error())) {
    (void)f.file.close();
    (void)f.files->remove_file(f.partial_path);
    if (f.resumable) {
      (void)f.files->remove_file(f.sidecar_path);
      (void)f.files->remove_file(sidecar_tmp_path(f.sidecar_path));
    }
    f.kept = true;
  }
  return result;
}

namespace {

// The files of one partial: "<hex>.part" with "<hex>.json" and "<hex>.tmp",
// or "<hex>-<r>.part" alone. All share the name up to its first dot.
struct PartialUnit {
  std::vector<fs::path> paths;
  std::uint64_t bytes = 0;
  std::int64_t newest_ns = 0;
  bool in_use = false;
};

void prune_folder(platform::FileSystem& files, const fs::path& folder, std::map<std::string, PartialUnit>& units) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    auto look = files.look_no_follow(path);
    if (!look || look->kind != platform::EntryKind::file) continue;
    const std::string name = platform::path_utf8(path.filename());
    const std::string key = platform::path_utf8(folder) + "/" + name.substr(0, name.find('.'));
    PartialUnit& unit = units[key];
    unit.paths.push_back(path);
    unit.bytes += look->size;
    unit.newest_ns = unit.paths.size() == 1 ? look->mtime_ns : std::max(unit.newest_ns, look->mtime_ns);
  }
}

}  // namespace

PrunedPartials prune_partial_files(platform::FileSystem& files, const fs::path& inbox, const PartialBounds& bounds,
                                   std::int64_t now_ns, std::optional<std::string_view> device,
                                   const fs::path& first) {
  const fs::path root = inbox / platform::path_from_utf8(kPartialFolder);
  std::map<std::string, PartialUnit> units;
  if (device) {
    prune_folder(files, root / platform::path_from_utf8(*device), units);
  } else {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      auto look = files.look_no_follow(it->path());
      if (look && look->kind == platform::EntryKind::folder) prune_folder(files, it->path(), units);
    }
  }
  std::vector<PartialUnit*> order;
  std::uint64_t total = 0;
  for (auto& [key, unit] : units) {
    unit.in_use = std::ranges::any_of(unit.paths, [](const fs::path& p) { return partial_claimed(p); });
    total += unit.bytes;
    if (!unit.in_use) order.push_back(&unit);
  }
  std::ranges::sort(order, [](const PartialUnit* a, const PartialUnit* b) { return a->newest_ns < b->newest_ns; });
  PrunedPartials pruned;
  std::optional<std::uint64_t> free;
  if (bounds.min_free != 0 && !units.empty()) free = files.free_space(inbox);
  pruned.free_before = free;
  const auto short_of_room = [&] { return free && *free < bounds.min_free; };
  // The unit of the file that ran out of space goes first when room is wanted.
  const PartialUnit* failed = nullptr;
  if (!first.empty()) {
    auto it = std::ranges::find_if(order, [&](const PartialUnit* u) { return std::ranges::count(u->paths, first) != 0; });
    if (it != order.end()) {
      failed = *it;
      std::rotate(order.begin(), it, it + 1);
    }
  }
  const std::int64_t too_old = now_ns - bounds.max_age.count();
  for (PartialUnit* unit : order) {
    const char* why = unit->newest_ns < too_old ? "age" : total > bounds.max_total ? "total" : short_of_room() ? "space" : nullptr;
    if (!why) {
      if (unit == failed) continue;  // the rest, oldest first, may still be too old
      break;
    }
    for (const auto& p : unit->paths) (void)files.remove_file(p);
    total -= unit->bytes;
    if (free) *free += unit->bytes;
    pruned.files += unit->paths.size();
    pruned.bytes += unit->bytes;
    const fs::path& one = unit->paths.front();
    const std::string name = platform::path_utf8(one.filename());
    log::info("partial file pruned", {{"phone", platform::path_utf8(one.parent_path().filename())},
                                      {"file", name.substr(0, name.find('.'))},
                                      {"bytes", unit->bytes},
                                      {"why", why}});
  }
  return pruned;
}

}  // namespace velkrin::transfer
