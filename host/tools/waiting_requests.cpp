/*
 * Pairs an incoming file with the request that waits for it, held in one map under one lock.
 * Requests enter through add and leave singly when their file is taken, or by a sweep when their
 * capture, print job or session ends. Each method holds the lock for its table work, so no other
 * thread can slip between a lookup and the erase that follows it.
 */
#include "host/tools/waiting_requests.h"

namespace velkrin::host::tools {

void WaitingRequests::add(const FileId& file_id, WaitingRequest request) {
  std::lock_guard lock(mutex_);
  // A second request for the same id silently replaces the first.
  table_.insert_or_assign(file_id, std::move(request));
}

bool WaitingRequests::is_waiting_tool_file(std::string_view peer_id, const FileId& file_id) const {
  std::lock_guard lock(mutex_);
  const auto it = table_.find(file_id);
  return it != table_.end() && it->second.peer_id == peer_id;
}

std::optional<WaitingRequest> WaitingRequests::take_tool_request(std::string_view peer_id, const FileId& file_id) {
  std::lock_guard lock(mutex_);
  const auto it = table_.find(file_id);
  if (it == table_.end() || it->second.peer_id != peer_id) return std::nullopt;
  // The request is moved out first, because erase destroys the entry.
  auto request = std::move(it->second);
  table_.erase(it);
  return request;
}

void WaitingRequests::drop_capture(std::uint64_t capture_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(table_, [&](const auto& e) {
    const auto* c = std::get_if<WaitingCapture>(&e.second.request);
    return c && c->capture_id == capture_id;
  });
}

void WaitingRequests::drop_print(std::string_view peer_id, std::uint64_t job_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(table_, [&](const auto& e) {
    const auto* p = std::get_if<WaitingPrint>(&e.second.request);
    // A refused job stays in the table, since its document must still be recognised when it comes.
    return p && !p->refused && e.second.peer_id == peer_id && p->job.job_id == job_id;
  });
}

std::size_t WaitingRequests::prints_of_session(std::string_view peer_id, std::uint64_t session_rank) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, w] : table_) {
    const auto* p = std::get_if<WaitingPrint>(&w.request);
    // Refused jobs count here too.
    if (p && w.peer_id == peer_id && p->session_rank == session_rank) ++n;
  }
  return n;
}

std::vector<WaitingPrint> WaitingRequests::take_prints_of_session(std::string_view peer_id,
                                                                  std::uint64_t session_rank) {
  std::vector<WaitingPrint> taken;
  std::lock_guard lock(mutex_);
  for (auto it = table_.begin(); it != table_.end();) {
    auto* p = std::get_if<WaitingPrint>(&it->second.request);
    if (p && it->second.peer_id == peer_id && p->session_rank == session_rank) {
      taken.push_back(std::move(*p));
      // p points into this entry, so the move comes first; erase then yields the next position.
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::size_t WaitingRequests::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

}  // namespace velkrin::host::tools
