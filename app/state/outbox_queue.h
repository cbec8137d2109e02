#pragma once
// Items that no phone could take yet, oldest first, at most kOutboxLimit:
// adding to a full queue drops the oldest, while items a flush puts back go
// to the front and push the newest out. Not locked itself (AppState guards
// it).
#include <cstddef>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

#include "app/state/outbox_item.h"

namespace velkrin::app {

inline constexpr std::size_t kOutboxLimit = 1000;

class OutboxQueue {
 public:
  void push(OutboxItem item) {
    if (items_.size() >= kOutboxLimit) items_.pop_front();
    items_.push_back(std::move(item));
  }
  // Empties the queue and gives what it held, oldest first.
  std::deque<OutboxItem> take_all() { return std::exchange(items_, {}); }
  // Puts items back at the front in their order, ahead of whatever was
  // queued meanwhile; then drops the newest while over the limit.
  void put_back(std::vector<OutboxItem> items) {
    items_.insert(items_.begin(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    while (items_.size() > kOutboxLimit) items_.pop_back();
  }
  const std::deque<OutboxItem>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

 private:
  std::deque<OutboxItem> items_;
};

}  // namespace velkrin::app
