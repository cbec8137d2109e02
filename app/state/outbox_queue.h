#pragma once
// Items that no phone could take yet, oldest first, at most kOutboxLimit:
// adding to a full queue drops the oldest. Not locked itself (AppState
// guards it).
#include <cstddef>
#include <deque>

#include "app/state/outbox_item.h"

namespace velkrin::app {

inline constexpr std::size_t kOutboxLimit = 1000;

class OutboxQueue {
 public:
  void push(OutboxItem item) {
    if (items_.size() >= kOutboxLimit) items_.pop_front();
    items_.push_back(std::move(item));
  }
  const std::deque<OutboxItem>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

 private:
  std::deque<OutboxItem> items_;
};

}  // namespace velkrin::app
