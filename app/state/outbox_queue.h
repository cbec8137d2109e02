#pragma once
// Items that no phone could take yet, oldest first, at most kOutboxLimit:
// adding to a full queue drops the oldest, while items a flush puts back go
// to the front and push the newest out. Not locked itself (AppState guards
// it). Each item keeps the transfer id it was first reported under (0: none
// yet), so that its later steps are reported as the same transfer.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "app/state/outbox_item.h"

namespace velkrin::app {

inline constexpr std::size_t kOutboxLimit = 1000;

class OutboxQueue {
 public:
  struct Entry {
    std::uint64_t id = 0;
    OutboxItem item;
  };

  void push(OutboxItem item, std::uint64_t id = 0) {
    if (items_.size() >= kOutboxLimit) {
      items_.pop_front();
      ids_.pop_front();
    }
    items_.push_back(std::move(item));
    ids_.push_back(id);
  }
  // Empties the queue and gives what it held, oldest first.
  std::deque<OutboxItem> take_all() {
    ids_.clear();
    return std::exchange(items_, {});
  }
  std::vector<Entry> take_all_entries() {
    std::vector<Entry> out;
    for (std::size_t i = 0; i < items_.size(); ++i) out.push_back({ids_[i], std::move(items_[i])});
    items_.clear();
    ids_.clear();
    return out;
  }
  // Puts items back at the front in their order, ahead of whatever was
  // queued meanwhile; then drops the newest while over the limit.
  void put_back(std::vector<OutboxItem> items) {
    std::vector<Entry> entries;
    for (auto& item : items) entries.push_back({0, std::move(item)});
    put_back_entries(std::move(entries));
  }
  void put_back_entries(std::vector<Entry> entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      items_.push_front(std::move(it->item));
      ids_.push_front(it->id);
    }
    while (items_.size() > kOutboxLimit) {
      items_.pop_back();
      ids_.pop_back();
    }
  }
  // Takes out the item queued under that transfer id, if any.
  std::optional<OutboxItem> remove(std::uint64_t id) {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] != id || id == 0) continue;
      OutboxItem item = std::move(items_[i]);
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(i));
      return item;
    }
    return std::nullopt;
  }
  const std::deque<OutboxItem>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

 private:
  std::deque<OutboxItem> items_;
  std::deque<std::uint64_t> ids_;  // beside items_, one each
};

}  // namespace velkrin::app
