#include "app/state/media_channels.h"

#include <algorithm>

namespace velkrin::app {

void MediaChannels::add(MediaSubscription subscription) {
  std::lock_guard lock(mu_);
  subs_.push_back(std::move(subscription));
}

void MediaChannels::subscribe(MediaSubscription subscription) {
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [&](const MediaSubscription& s) {
    return s.label == subscription.label && s.want == subscription.want;
  });
  subs_.push_back(std::move(subscription));
}

void MediaChannels::remove_window(std::string_view label) {
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [&](const MediaSubscription& s) { return s.label == label; });
}

std::vector<MediaSubscription> MediaChannels::subscriptions() const {
  std::lock_guard lock(mu_);
  return subs_;
}

std::size_t MediaChannels::deliver(std::string_view stream_kind, std::string_view stream_id,
                                   std::span<const std::uint8_t> frame) {
  std::vector<std::shared_ptr<platform::Channel>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : subs_) {
      if (!s.want || *s.want == stream_kind || *s.want == stream_id) targets.push_back(s.channel);
    }
  }
  std::vector<std::shared_ptr<platform::Channel>> failed;
  for (const auto& channel : targets) {
    if (!channel->send(frame)) failed.push_back(channel);
  }
  if (!failed.empty()) {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [&](const MediaSubscription& s) {
      return std::find(failed.begin(), failed.end(), s.channel) != failed.end();
    });
  }
  return targets.size() - failed.size();
}

}  // namespace velkrin::app
