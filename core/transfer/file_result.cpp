/*
 * Turns a protocol error into the result message for a received file, cutting its detail to
 * kDetailMax bytes, and keeps the uncut reason and detail by file id for later lookup.
 */
#include "core/transfer/file_result.h"

namespace velkrin::transfer {


wire::FileResult file_result_from_error(const wire::FileId& id, const wire::ProtocolError& error) {
  wire::FileResult r{id, error.code(), std::nullopt, std::nullopt};
  if (auto word = error.reason()) {
    r.reason = std::string(*word);
    r.detail = cut_utf8(error.detail(), kDetailMax);
  }
  return r;
}

void FileOutcomes::record(const wire::FileId& id, const wire::ProtocolError& error) {
  auto word = error.reason();
  if (!word) return;
  FileOutcome outcome{std::string(*word), error.detail()};
  std::lock_guard lock(mutex_);
  auto [it, inserted] = map_.insert_or_assign(id, std::move(outcome));
  // A repeated id replaces its outcome but keeps its old place, so order_ and map_ hold the same
  // ids, once each.
  if (inserted) order_.push_back(id);
  while (order_.size() > kFileOutcomesMax) {
    map_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<FileOutcome> FileOutcomes::lookup(const wire::FileId& id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velkrin::transfer
