#pragma once
// The windows that receive media frames: one subscription per stream_subscribe
// call, each with the binary channel to its page. Any thread.
//
// A page that falls behind (its channel refuses a frame as busy) would see
// broken pictures if later frames went on: from the refused video frame on,
// its channel gets none of that stream's video until the next key frame, and
// the caller is told to ask the phone for one. A configuration that arrives
// meanwhile is held back and goes just before that key frame. Audio frames
// stand alone: a refused one is just lost.
//
// A page that subscribes after its stream was configured (a mirror window
// always does: it opens when the stream starts) could decode nothing: each
// stream's last video configuration is kept until the stream ends, and a new
// subscription gets those of the streams it wants first.
#include <cstdint>
#include <map>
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

// What a frame is, for the choice of who gets it.
struct MediaFrameInfo {
  std::string_view stream_kind;  // "mirror" or "camera"
  std::string_view stream_id;
  std::uint8_t track = 0;  // 0 video, 1 audio
  bool key = false;
  bool config = false;
};

struct MediaDelivery {
  std::size_t delivered = 0;     // channels that took the frame
  bool keyframe_wanted = false;  // a channel fell behind on this stream's video
};

class MediaChannels {
 public:
  void add(MediaSubscription subscription);
  // Replaces the window's subscription with the same want (both none, or
  // equal texts) by this one, appended last, and sends it the kept
  // configurations of the streams it wants (outside the lock).
  void subscribe(MediaSubscription subscription);
  // The stream has ended: its configuration is no longer kept.
  void stream_ended(std::string_view stream_id);
  // Removes every subscription of the window.
  void remove_window(std::string_view label);
  // Sends one frame to every subscription that wants the stream (want none,
  // the stream's kind or its id), as the rules above allow; subscriptions
  // whose channel has closed are removed. The sends happen outside the lock;
  // one stream's frames must come from one thread at a time.
  MediaDelivery deliver(const MediaFrameInfo& info, std::span<const std::uint8_t> frame);
  std::vector<MediaSubscription> subscriptions() const;

 private:
  struct Entry {
    MediaSubscription sub;
    // Streams whose video waits for a key frame on this channel, each with
    // the configuration frame held back for it (empty: none).
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> behind;
  };
  struct KeptConfig {
    std::string kind;  // "mirror" or "camera"
    std::vector<std::uint8_t> frame;
  };
  static bool wants(const std::optional<std::string>& want, std::string_view kind, std::string_view stream_id);

  mutable std::mutex mu_;
  std::vector<Entry> subs_;                                       // guarded by mu_
  std::map<std::string, KeptConfig, std::less<>> video_configs_;  // by stream id; guarded by mu_
};

}  // namespace velkrin::app
