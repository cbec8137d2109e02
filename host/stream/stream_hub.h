#pragma once
// The host's media-stream state: the grants handed to phones, the streams
// whose sockets run a media pump, the session each phone last asked on, the
// stream policy and the three ways media leave the host (stream events,
// media packets for the web views, the virtual camera).
//
// Locks: the hub lock guards the grant, stream and session maps and is held
// for short steps only; it comes before the trust-store lock. The policy,
// each sink slot, each stream's writer and each stream's recording have
// their own locks, taken alone. No hub lock is held while a sink is called,
// a frame is sent or a recording is finished.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/identity/clock.h"
#include "core/stream/codec.h"
#include "core/stream/stream_control.h"
#include "core/session/responder_config.h"
#include "core/stream/stream_registry.h"
#include "core/wire/record.h"
#include "host/events/host_event.h"
#include "host/service/host_config.h"
#include "host/stream/mp4_recorder.h"
#include "platform/file.h"
#include "platform/tcp_socket.h"

namespace velkrin::session {
class SessionHandle;
}

namespace velkrin::host {

inline constexpr std::uint32_t kCameraGrantTtlS = 600;
inline constexpr std::uint32_t kMirrorGrantTtlS = 43'200;

// One configuration or frame on its way to the web views.
struct MediaPacket {
  std::string stream_id;  // 32 hex digits
  std::shared_ptr<const Bytes> payload;
  std::uint64_t pts = 0;  // microseconds; 0 for a configuration
  std::uint8_t kind = 0;  // 0 camera, 1 mirror
  bool key = false;       // always true for audio frames, false for configurations
  bool config = false;
  std::uint8_t track = 0;  // 0 video, 1 audio
};

// The shell's receiver of stream events and media packets. Called on the
// raising thread (a stream's pump thread, a command, the session's reader)
// with no hub lock held; must not block for long.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void stream_event(const events::StreamEvent& event) = 0;
  virtual void media_packet(const MediaPacket&) {}
};

// The virtual camera's writer: the video of camera streams only. Calls run
// under the slot's lock, so two streams never overlap.
class VcamSink {
 public:
  virtual ~VcamSink() = default;
  virtual void camera_config(ByteView, std::uint32_t /*width*/, std::uint32_t /*height*/, std::uint16_t /*rotation*/,
                             bool /*mirror*/) {}
  virtual void camera_frame(ByteView, bool /*key*/, std::uint64_t /*pts_us*/) {}
  virtual void set_paused(bool) {}
  // True once after the camera's reader asked for a key frame.
  virtual bool take_keyframe_request() { return false; }
  virtual std::uint32_t viewer_count() { return 0; }
  virtual void camera_stream_ended() {}
};

// What the PC accepts.
struct StreamCodecPrefs {
  std::vector<stream::Codec> video_codecs{stream::Codec::h264};
  std::vector<stream::Codec> audio_codecs{stream::Codec::aac};
  std::optional<std::uint32_t> max_kbps;
  bool camera = true;
  bool mirror = true;
};

// A live stream as the user interface lists it.
struct LiveStreamView {
  std::string stream_id;  // 32 lower-case hex digits
  std::string kind;       // "mirror" or "camera"
  std::string owner;      // the phone's device id text
};

// The last video configuration a stream's phone sent.
struct VideoConfig {
  Bytes config;
  stream::Codec codec = stream::Codec::h264;
  std::optional<std::uint32_t> width, height;
  std::uint16_t rotation = 0;
  bool mirror = false;
  std::uint8_t track = 0;
};

// The sending half of a stream socket; the pump and the stream's end write
// through it, one at a time.
struct StreamWriter {
  std::mutex mutex;
  std::unique_ptr<wire::RecordWriter> writer;  // guarded by mutex
};

// A stream's recording slot. Its own lock, so a slow disk holds up only its
// own stream, never the hub.
struct RecordingSlot {
  std::mutex mutex;
  std::optional<Mp4Recorder> recorder;  // guarded by mutex
  bool ended = false;                   // guarded by mutex; the stream is gone
};

struct LiveStream {
  std::string peer;
  stream::StreamKind kind = stream::StreamKind::camera;
  std::shared_ptr<StreamWriter> writer;
  // Another handle of the stream socket: other threads shut the stream down
  // through it, and its addresses tell which connection an entry belongs to.
  std::shared_ptr<platform::TcpSocket> socket;
  bool keyframe_wanted = true;
  std::optional<VideoConfig> video;
  std::shared_ptr<RecordingSlot> recording = std::make_shared<RecordingSlot>();
};

// Answers whether a device id text is a paired, unrevoked phone. Takes the
// trust-store lock; called under the hub lock.
using TrustedPhoneCheck = std::function<bool(std::string_view device_id_text)>;

class StreamHub {
 public:
  StreamHub(std::uint16_t session_port, HostEventSink events, TrustedPhoneCheck trusted = {},
            const identity::MonotonicClock* clock = &identity::steady_clock(),
            platform::FileSystem* fs = nullptr);

  // The phone's stream-family record, on the session's reader. An open is
  // granted or refused; the phone's end record ends its own stream; grants
  // and refusals from a phone are ignored.
  void grant_stream(const std::shared_ptr<session::SessionHandle>& session, std::string_view peer_id,
                    const stream::StreamMsg& msg);

  // The answer to a phone's open: a grant (stored, with a replaced earlier
  // grant of the same phone and kind removed and its live stream shut) or a
  // refusal, in the order denied, off, busy, unsupported. send (when given)
  // gets it before the "granted" event is raised.
  wire::Frame answer_open(std::string_view peer_id, const stream::StreamOpen& open,
                          const std::function<void(const wire::Frame&)>& send = {});

  StreamCodecPrefs stream_codec_prefs() const;
  void set_stream_codec_prefs(StreamCodecPrefs prefs);
  // Copies the user's camera and mirror switches into the policy.
  void set_kind_switches(bool camera, bool mirror);

  std::vector<LiveStreamView> live_streams() const;
  void request_keyframe(std::string_view stream_id);
  // Ends with "pc_closed", telling the phone; nothing for an id that does not parse.
  void stop_stream(std::string_view stream_id);
  // Ends a granted or live stream with a reason the phone is told.
  void end_stream(std::string_view stream_id, std::string_view reason);
  void end_stream(const stream::StreamId& id, std::string_view reason, bool tell_phone);
  // Every end of a live stream goes through here: the grant goes too unless
  // keep_grant; the phone hears the end when its writer is free; a running
  // recording is finished and reported.
  void stream_ended(const stream::StreamId& id, std::string_view reason, bool keep_grant);
  // Ends every grant and live stream of a phone, keeping none (revoked).
  void end_peer_streams(std::string_view peer_id, std::string_view reason);
  // Empties the tables (quitting): what is left is dropped.
  void reset();

  // Starts recording a live H.264 stream into path (or "path (2)" and on:
  // an existing file is never replaced). Errors: "bad stream id", "not
  // streaming", "no video yet", "only H.264 can be recorded", the file's
  // error, the parameter sets' errors. A recording already running in the
  // stream is finished and reported first.
  std::expected<std::filesystem::path, std::string> record_stream(std::string_view stream_id,
                                                                  const std::filesystem::path& path);
  // Finishes the stream's recording and reports it; false when none ran.
  bool stop_recording(std::string_view stream_id);
  // The same, giving the file's path, or "bad stream id", "not recording"
  // or the movie box's failure text (which the event carries too).
  std::expected<std::filesystem::path, std::string> finish_recording_of(std::string_view stream_id);

  void set_stream_sink(std::shared_ptr<StreamSink> sink);
  void set_vcam_sink(std::shared_ptr<VcamSink> sink);
  void emit_stream_event(const events::StreamEvent& event);
  void deliver_media_packet(const MediaPacket& packet);
  // Runs op on the virtual camera's writer under its slot's lock; false
  // when none is installed.
  bool with_vcam(const std::function<void(VcamSink&)>& op);

  std::uint16_t session_port() const { return session_port_; }
  const identity::MonotonicClock& clock() const { return *clock_; }
  bool is_trusted_phone(std::string_view peer) const { return trusted_ && trusted_(peer); }
  // The grant table, as the stream-socket handshake looks grants up.
  stream::StreamRegistry& registry() { return registry_; }

  // The pump's steps under the hub lock.
  struct Registered {
    std::string peer;
    stream::StreamKind kind = stream::StreamKind::camera;
    std::shared_ptr<RecordingSlot> recording;
  };
  // Inserts the live stream of a new connection while its grant lasts,
  // shutting down an earlier connection of the same id.
  std::optional<Registered> register_stream(const stream::StreamId& id, LiveStream stream);
  // After a record: nullopt when the stream has left the table, else the
  // key-frame-wanted flag, cleared.
  std::optional<bool> take_keyframe_wanted(const stream::StreamId& id);
  void store_video_config(const stream::StreamId& id, VideoConfig config);
  // Whether the table's entry is still this connection's.
  bool owns_entry(const stream::StreamId& id, const platform::TcpSocket* socket) const;

  // Finishes a recording taken out of its slot and reports it, with error
  // or else the movie box's failure; gives the movie box's failure.
  std::optional<std::string> finish_recording(const std::string& stream_id, Mp4Recorder recorder,
                                              std::optional<std::string> error);

 private:
  std::shared_ptr<session::SessionHandle> session_of(const std::string& peer) const;  // caller holds mutex_

  const std::uint16_t session_port_;
  const HostEventSink events_;
  const TrustedPhoneCheck trusted_;
  const identity::MonotonicClock* clock_;
  platform::FileSystem* fs_;

  mutable std::mutex prefs_mutex_;
  StreamCodecPrefs prefs_;  // guarded by prefs_mutex_

  mutable std::mutex sink_mutex_;
  std::shared_ptr<StreamSink> stream_sink_;  // guarded by sink_mutex_
  std::mutex vcam_mutex_;
  std::shared_ptr<VcamSink> vcam_sink_;  // guarded by vcam_mutex_; held during its calls

  // The hub lock. The grants live in the registry (its own lock, taken
  // after this one) so the handshake can look them up alone.
  mutable std::mutex mutex_;
  stream::StreamRegistry registry_;
  std::map<stream::StreamId, LiveStream> streams_;                            // guarded by mutex_
  std::map<std::string, std::weak_ptr<session::SessionHandle>, std::less<>> sessions_;  // guarded by mutex_
};

// A paired, unrevoked phone (role 1) with that device id, read under the
// trust-store lock; false without a store.
TrustedPhoneCheck trusted_phone_check(std::shared_ptr<session::SharedTrustStore> store);

// 32 lower-case hex digits.
std::string stream_id_text(const stream::StreamId& id);
// Upper- or lower-case hex of exactly 16 bytes; nothing otherwise.
std::optional<stream::StreamId> parse_stream_id(std::string_view text);
// The text, or "ended" when absent.
std::string default_end_reason(const std::optional<std::string>& reason);

}  // namespace velkrin::host
