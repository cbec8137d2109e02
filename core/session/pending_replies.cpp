/*
 * Routes answers to waiting operations through a locked map from reply key to the sending end of a
 * channel. Registration stores copies of one sender under the given keys, delivery sends through
 * the stored copy, and the waiter blocks on its receiver without touching the table. Dropping the
 * last copy is what ends a wait early, so takeover, removal and closing all work by destroying
 * senders.
 */
#include "core/session/pending_replies.h"

#include <functional>
#include <vector>

namespace velkrin::session {

namespace {

// Byte order counts: bytes 1, 2 give 1 * 131 + 2 = 133, while 2, 1 give 263. Overflow just wraps,
// as the type is unsigned.
std::size_t hash_id(const wire::FileId& id) {
  std::size_t h = 0;
  for (std::uint8_t b : id) h = h * 131 + b;
  return h;
}

// std::visit needs an overload for each alternative of ReplyKey, so a new key kind without one
// here does not compile.
struct KeyValueHash {
  std::size_t operator()(const PingId& k) const { return std::hash<std::uint64_t>{}(k.n); }
  std::size_t operator()(const TextId& k) const { return std::hash<std::uint64_t>{}(k.id); }
  std::size_t operator()(const ClipboardId& k) const { return std::hash<std::uint64_t>{}(k.id); }
  std::size_t operator()(const OfferFile& k) const { return hash_id(k.file_id); }
  std::size_t operator()(const DoneFile& k) const { return hash_id(k.file_id); }
  std::size_t operator()(const ClipRequest& k) const { return std::hash<std::uint64_t>{}(k.req_id); }
  std::size_t operator()(const BrowseRequest& k) const { return std::hash<std::uint64_t>{}(k.req_id); }
  std::size_t operator()(const StreamRequest& k) const { return std::hash<std::uint64_t>{}(k.req_id); }
};

}  // namespace

std::size_t ReplyKeyHash::operator()(const ReplyKey& k) const noexcept {
  // The index separates kinds that carry the same number: for an inner hash h, TextId gives h * 31
  // + 1 and ClipboardId h * 31 + 2.
  return std::visit(KeyValueHash{}, k) * 31 + k.index();
}

std::size_t PendingReplies::size() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool PendingReplies::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::expected<ReplyReceiver, ProtocolError> register_reply_waiter(PendingReplies& table,
                                                                  std::span<const ReplyKey> keys) {
  auto [tx, rx] = make_channel<ReplyItem>();
  std::vector<Sender<ReplyItem>> replaced;  // dropped after the lock is released
  {
    std::lock_guard lock(table.mutex_);
    // Checked under the same lock as the insertion, so no key can enter the table after closing
    // has emptied it.
    if (table.closed_) return std::unexpected(ProtocolError::closed());
    for (const ReplyKey& key : keys) {
      auto [it, inserted] = table.waiters_.try_emplace(key, tx);
      if (!inserted) {
        replaced.push_back(std::move(it->second));
        it->second = tx;
      }
    }
  }
  return std::move(rx);
}

void remove_reply_waiters(PendingReplies& table, std::span<const ReplyKey> keys) {
  // Declared before the lock and so destroyed after it: the senders go away once the mutex is
  // free. The same order matters in close_pending_replies.
  std::vector<Sender<ReplyItem>> removed;
  std::lock_guard lock(table.mutex_);
  for (const ReplyKey& key : keys) {
    auto it = table.waiters_.find(key);
    if (it == table.waiters_.end()) continue;
    removed.push_back(std::move(it->second));
    table.waiters_.erase(it);
  }
}

std::expected<Reply, ProtocolError> wait_reply(ReplyReceiver& rx, ReplyClock::time_point deadline) {
  std::optional<ReplyItem> item;
  switch (rx.recv_until(deadline, item)) {
    case RecvStatus::item:
      // The item may itself hold an error, such as one from fail_pending_replies, which then
      // reaches the caller unchanged.
      return std::move(*item);
    case RecvStatus::timeout:
      return std::unexpected(wire::error_new(wire::ErrorCode::Busy, "timeout waiting for peer"));
    case RecvStatus::disconnected:
      break;
  }
  return std::unexpected(ProtocolError::closed());
}

void deliver_reply(PendingReplies& table, const ReplyKey& key, ReplyItem item) {
  std::lock_guard lock(table.mutex_);
  auto it = table.waiters_.find(key);
  if (it == table.waiters_.end()) return;
  (void)it->second.send(std::move(item));  // a waiter that already left drops it
}

void fail_pending_replies(PendingReplies& table, wire::ErrorCode code, std::string_view msg) {
  std::lock_guard lock(table.mutex_);
  // A waiter registered under two keys has two entries and is sent the error twice.
  for (auto& [key, tx] : table.waiters_) (void)tx.send(std::unexpected(ProtocolError::remote(code, std::string(msg))));
}

void close_pending_replies(PendingReplies& table) {
  std::unordered_map<ReplyKey, Sender<ReplyItem>, ReplyKeyHash> dropped;
  std::lock_guard lock(table.mutex_);
  table.closed_ = true;
  dropped.swap(table.waiters_);
}

}  // namespace velkrin::session
