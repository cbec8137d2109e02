#include "core/transfer/incoming_file.h"

#include "core/transfer/sidecar.h"

namespace velkrin::transfer {

namespace {

using wire::ProtocolError;

std::error_code injected(const IncomingFile& f, std::string_view step) {
  return f.faults ? f.faults(step) : std::error_code{};
}

// An operating-system failure (disk full, a failed flush or move) may pass;
// a refused path or a missing free name is the same on the next attempt.
bool is_io_failure(const ProtocolError& e) { return e.is_io(); }

std::uint64_t chunks_of(std::uint64_t size) { return size / wire::kChunkSize + (size % wire::kChunkSize != 0); }

}  // namespace

IncomingFile::~IncomingFile() {
  file.close();
  if (!resumable && !kept && !partial_path.empty()) (void)platform::remove_file(partial_path);
}

std::expected<platform::SafeFile*, ProtocolError> open_partial_file(IncomingFile& f) {
  if (f.file.is_open()) return &f.file;
  const std::string device = f.partial_path.parent_path().filename().string();
  if (auto folder = resolve_in_inbox(f.inbox, {std::string(kPartialFolder), device}); !folder) {
    return std::unexpected(folder.error());
  }
  auto file = open_partial_safely(f.partial_path, false);
  if (!file) return std::unexpected(file.error());
  if (auto t = file->set_length(f.received); !t) return std::unexpected(ProtocolError::io(t.error()));
  if (auto s = file->seek(f.received); !s) return std::unexpected(ProtocolError::io(s.error()));
  f.file = std::move(*file);
  return &f.file;
}

std::expected<void, ProtocolError> write_data(IncomingFile& f, ByteView bytes) {
  auto file = open_partial_file(f);
  if (!file) return std::unexpected(file.error());
  if (auto ec = injected(f, "write")) return std::unexpected(write_error(ec));
  if (auto w = (*file)->write_all(bytes); !w) return std::unexpected(write_error(w.error()));
  f.chunk_hasher.update(bytes);
  f.file_hasher.update(bytes);
  f.received += bytes.size();
  return {};
}

std::expected<fs::path, ProtocolError> finish_received_file(IncomingFile& f, std::uint64_t end_size,
                                                            const wire::Hash32& blake3) {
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
    if (f.file_hasher.finish() != blake3) {
      return std::unexpected(wire::error_new(wire::ErrorCode::FileHashMismatch, "whole-file BLAKE3 mismatch"));
    }
    auto file = open_partial_file(f);  // an empty file has had no Data to open it
    if (!file) return std::unexpected(file.error());
    if (f.meta.mtime_ms) (void)(*file)->set_mtime_ms(*f.meta.mtime_ms);
    if (auto ec = injected(f, "flush")) return std::unexpected(ProtocolError::io(ec));
    if (auto s = (*file)->flush_to_disk(); !s) return std::unexpected(ProtocolError::io(s.error()));
    auto final_path = claim_inbox_name(f.inbox, f.meta.name);
    if (!final_path) return std::unexpected(final_path.error());
    f.file.close();
    std::error_code rename_fault = injected(f, "rename");
    auto moved = rename_fault ? std::expected<void, std::error_code>(std::unexpected(rename_fault))
                              : platform::rename_replace(f.partial_path, *final_path);
    if (!moved) {
      // Never leave an empty file under a name that claims a finished file.
      (void)platform::remove_file(*final_path);
      return std::unexpected(ProtocolError::io(moved.error()));
    }
    if (f.resumable) (void)platform::remove_file(f.sidecar_path);
    f.kept = true;
    return *final_path;
  };
  auto result = attempt();
  if (!result && !is_io_failure(result.error())) {
    f.file.close();
    (void)platform::remove_file(f.partial_path);
    if (f.resumable) {
      (void)platform::remove_file(f.sidecar_path);
      (void)platform::remove_file(sidecar_tmp_path(f.sidecar_path));
    }
    f.kept = true;
  }
  return result;
}

}  // namespace velkrin::transfer
