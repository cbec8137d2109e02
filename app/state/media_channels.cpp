/*
 * Routes media frames to the subscribed windows' channels and withholds video that a page could
 * not decode. Delivery has three steps: choose the targets under the lock, send without it, then
 * lock again to record the results. The list may change between the two locks, so results are
 * matched to subscriptions by channel, not by position. A busy channel starts a wait for a key
 * frame, while any other failure ends its subscriptions.
 */
#include "app/state/media_channels.h"

#include <algorithm>

namespace velkrin::app {

namespace {

enum class MediaChannelSend { sent, busy, gone };

MediaChannelSend send_media_message(platform::Channel& channel, std::span<const std::uint8_t> message) {
  const auto sent = channel.send(message);
  if (sent) return MediaChannelSend::sent;
  return sent.error().kind == platform::ShellErrorKind::busy ? MediaChannelSend::busy : MediaChannelSend::gone;
}

}  // namespace

// Unlike subscribe, neither replaces an equal subscription nor sends kept configurations.
void MediaChannels::add(MediaSubscription subscription) {
  std::lock_guard lock(mu_);
  subs_.push_back({std::move(subscription), {}});
}

// Kind and id share one text: "camera" takes all camera streams, "s2" just that stream.
bool MediaChannels::wants(const std::optional<std::string>& want, std::string_view kind, std::string_view stream_id) {
  return !want || *want == kind || *want == stream_id;
}

void MediaChannels::subscribe(MediaSubscription subscription) {
  // Copied first, because the subscription is moved into the list before the sends.
  const auto channel = subscription.channel;
  std::vector<std::vector<std::uint8_t>> configs;
  {
    std::lock_guard lock(mu_);
    // The replaced entry takes its record of waiting streams with it, so the new one starts with
    // none.
    std::erase_if(subs_,
                  [&](const Entry& e) { return e.sub.label == subscription.label && e.sub.want == subscription.want; });
    for (const auto& [id, kept] : video_configs_) {
      if (wants(subscription.want, kept.kind, id)) configs.push_back(kept.frame);
    }
    subs_.push_back({std::move(subscription), {}});
  }
  // A failure shows with the stream's next frame.
  if (channel) {
    for (const auto& frame : configs) (void)channel->send(frame);
  }
}

void MediaChannels::stream_ended(std::string_view stream_id) {
  std::lock_guard lock(mu_);
  if (const auto it = video_configs_.find(stream_id); it != video_configs_.end()) video_configs_.erase(it);
}

void MediaChannels::remove_window(std::string_view label) {
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [&](const Entry& e) { return e.sub.label == label; });
}

std::vector<MediaSubscription> MediaChannels::subscriptions() const {
  std::lock_guard lock(mu_);
  std::vector<MediaSubscription> out;
  out.reserve(subs_.size());
  for (const auto& e : subs_) out.push_back(e.sub);
  return out;
}

MediaDelivery MediaChannels::deliver(const MediaFrameInfo& info, std::span<const std::uint8_t> frame) {
  const bool video = info.track == 0;
  struct Target {
    std::shared_ptr<platform::Channel> channel;
    std::vector<std::uint8_t> held_config;  // goes first
    MediaChannelSend result = MediaChannelSend::sent;
  };
  std::vector<Target> targets;
  {
    std::lock_guard lock(mu_);
    if (video && info.config) {
      // Stored under the same lock that picks the targets: a window subscribing at the same moment
      // is either a target or finds this configuration kept, so it cannot miss it.
      video_configs_[std::string(info.stream_id)] = {std::string(info.stream_kind), {frame.begin(), frame.end()}};
    }
    for (auto& e : subs_) {
      if (!wants(e.sub.want, info.stream_kind, info.stream_id)) continue;
      if (video) {
        if (const auto it = e.behind.find(info.stream_id); it != e.behind.end()) {
          if (info.config) {
            // A later configuration overwrites the held one; only the latest is needed before the
            // key frame.
            it->second.assign(frame.begin(), frame.end());
            continue;
          }
          if (!info.key) continue;  // a picture the page could not decode
          // The held configuration is copied, and the wait stays recorded until the sends have
          // succeeded.
          targets.push_back({e.sub.channel, it->second});
          continue;
        }
      }
      targets.push_back({e.sub.channel, {}});
    }
  }
  // The targets share ownership of their channels, so a window removed meanwhile does not destroy
  // one in use.
  for (auto& t : targets) {
    if (!t.held_config.empty()) t.result = send_media_message(*t.channel, t.held_config);
    // Skipped when the held configuration was refused, since the key frame is of no use without
    // it.
    if (t.result == MediaChannelSend::sent) t.result = send_media_message(*t.channel, frame);
  }

  MediaDelivery out;
  std::lock_guard lock(mu_);
  for (const auto& t : targets) {
    if (t.result == MediaChannelSend::sent) ++out.delivered;
    // Closed channels are removed below, and audio never changes what a stream waits for.
    if (t.result == MediaChannelSend::gone || !video) continue;
    for (auto& e : subs_) {
      if (e.sub.channel != t.channel) continue;
      if (t.result == MediaChannelSend::sent) {
        // A configuration alone does not end the wait; a key frame does.
        if (info.key && !info.config) e.behind.erase(std::string(info.stream_id));
        continue;
      }
      // Refused: wait for a key frame, keeping the configuration it needs.
      auto& held = e.behind[std::string(info.stream_id)];
      if (info.config)
        held.assign(frame.begin(), frame.end());
      else if (held.empty())
        held = t.held_config;
      // Ordinary frames of a waiting stream are never sent, so the request repeats only if a key
      // frame is refused as well.
      out.keyframe_wanted = true;
    }
  }
  // Compares channels, so all subscriptions sharing a closed channel go together.
  std::erase_if(subs_, [&](const Entry& e) {
    return std::any_of(targets.begin(), targets.end(), [&](const Target& t) {
      return t.result == MediaChannelSend::gone && t.channel == e.sub.channel;
    });
  });
  return out;
}

}  // namespace velkrin::app
