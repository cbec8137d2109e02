#pragma once
// The windows that receive media frames: one subscription per stream_subscribe
// call, each with the binary channel to its page. Any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.h"

namespace velkrin::app {

struct MediaSubscription {
  std::string label;                // the subscribing window
  std::optional<std::string> want;  // a stream id, "mirror" or "camera"; none: every stream
  std::shared_ptr<platform::Channel> channel;
};

class MediaChannels {
 public:
  void add(MediaSubscription subscription);
  // Replaces the window's subscription with the same want (both none, or
  // equal texts) by this one, appended last.
  void subscribe(MediaSubscription subscription);
  // Removes every subscription of the window.
  void remove_window(std::string_view label);
  // Sends one frame to every subscription that wants the stream (want none,
  // the stream's kind or its id); subscriptions whose channel fails are
  // removed. The sends happen outside the lock. Gives how many took it.
  std::size_t deliver(std::string_view stream_kind, std::string_view stream_id, std::span<const std::uint8_t> frame);
  std::vector<MediaSubscription> subscriptions() const;

 private:
  mutable std::mutex mu_;
  std::vector<MediaSubscription> subs_;  // guarded by mu_
};

}  // namespace velkrin::app
