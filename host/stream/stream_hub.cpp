/*
 * Decides which phones may stream, tracks the streams that are live and ends them with their
 * recordings. An open request becomes a refusal or a grant in registry_; a connection that
 * presents a granted id enters streams_ through register_stream, and stream_ended or a replacement
 * takes it out again. mutex_ guards streams_ and sessions_ and is taken before the registry's
 * lock, while preferences, sinks and each recording slot have locks of their own. Entries are
 * moved out under mutex_, and sending, finishing files and emitting events happen after it is
 * released.
 */
#include "host/stream/stream_hub.h"

#include <algorithm>

#include "core/cbor/cbor.h"
#include "core/crypto/random.h"
#include "core/log/log.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"
#include "core/stream/media_record.h"
#include "platform/path_text.h"

namespace velkrin::host {

namespace {

using stream::Codec;
using stream::StreamId;

// At the stream's end: the slot takes no recorder after this, and the one it
// held is the caller's to finish.
std::optional<Mp4Recorder> close_slot(RecordingSlot& slot) {
  // Setting the flag and taking the recorder under one lock leaves record_stream two outcomes: its
  // recorder went in earlier and is returned here, or it sees ended and closes its file itself.
  std::lock_guard lock(slot.mutex);
  slot.ended = true;
  return std::exchange(slot.recorder, std::nullopt);
}
using stream::StreamKind;

bool listed(const std::vector<Codec>& list, Codec c) { return std::ranges::find(list, c) != list.end(); }

std::string kind_text(StreamKind k) { return std::string(stream::stream_kind_name(k)); }

// Does nothing when the phone has no session any more, and drops the send result: a stream's state
// here does not depend on the message arriving.
void send_on(const std::shared_ptr<session::SessionHandle>& s, const wire::Frame& frame) {
  if (s) (void)session::send_frame(*s->writer, frame);
}

}  // namespace

std::string stream_id_text(const StreamId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : id) {
    // High half first, so the byte 0x4f becomes "4f". The output is lower case, while
    // parse_stream_id takes capitals too.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<StreamId> parse_stream_id(std::string_view text) {
  // The length is checked before the loop, which reads two characters for each byte without
  // further bounds checks.
  if (text.size() != 2 * stream::kStreamIdSize) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  StreamId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    // A single wrong character rejects the whole text; a negative nibble must not reach the shift
    // below. "4F" gives 4 and 15, hence 79.
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

// The returned check shares ownership of the store and looks through the devices on every call, so
// a revocation counts from the next call on. Without a store nobody is trusted.
TrustedPhoneCheck trusted_phone_check(std::shared_ptr<session::SharedTrustStore> store) {
  return [store = std::move(store)](std::string_view peer) {
    if (!store) return false;
    std::lock_guard lock(store->mutex);
    return std::ranges::any_of(store->store.devices, [&](const identity::TrustedDevice& d) {
      return d.device_id == peer && !d.revoked && d.role == 1;
    });
  };
}

std::string default_end_reason(const std::optional<std::string>& reason) { return reason ? *reason : "ended"; }

// A null clock or file system selects the real one. Those passed in are not owned and must outlive
// the hub.
StreamHub::StreamHub(std::uint16_t session_port, HostEventSink events, TrustedPhoneCheck trusted,
                     const identity::MonotonicClock* clock, platform::FileSystem* fs)
    : session_port_(session_port),
      events_(std::move(events)),
      trusted_(std::move(trusted)),
      clock_(clock ? clock : &identity::steady_clock()),
      fs_(fs ? fs : &platform::real_file_system()) {}

// Returns a copy, so a caller such as answer_open decides on one consistent set even if the
// settings change meanwhile.
StreamCodecPrefs StreamHub::stream_codec_prefs() const {
  std::lock_guard lock(prefs_mutex_);
  return prefs_;
}

void StreamHub::set_stream_codec_prefs(StreamCodecPrefs prefs) {
  std::lock_guard lock(prefs_mutex_);
  prefs_ = std::move(prefs);
}

// Changes the two switches and leaves codecs and bit rate alone. Only later requests are affected;
// streams already running go on.
void StreamHub::set_kind_switches(bool camera, bool mirror) {
  std::lock_guard lock(prefs_mutex_);
  prefs_.camera = camera;
  prefs_.mirror = mirror;
}

// Reads sessions_, so the caller must hold mutex_. The map does not keep a session alive: null
// means the peer is unknown or its session is gone.
std::shared_ptr<session::SessionHandle> StreamHub::session_of(const std::string& peer) const {
  auto it = sessions_.find(peer);
  return it == sessions_.end() ? nullptr : it->second.lock();
}

void StreamHub::grant_stream(const std::shared_ptr<session::SessionHandle>& session, std::string_view peer_id,
                             const stream::StreamMsg& msg) {
  if (const auto* end = std::get_if<stream::StreamClose>(&msg)) {
    // A phone ends only streams of its own.
    std::string owner;
    {
      // The owner comes from the live stream or, when the phone has not connected yet, from its
      // unexpired grant. The lock ends with this block because end_stream takes mutex_ itself.
      std::lock_guard lock(mutex_);
      if (auto it = streams_.find(end->stream_id); it != streams_.end()) owner = it->second.peer;
      else if (const auto* g = registry_.lock().find_live(end->stream_id, clock_->now())) owner = g->peer;
    }
    if (owner == peer_id) end_stream(end->stream_id, end->reason.value_or("phone_closed"), false);
    return;
  }
  const auto* open = std::get_if<stream::StreamOpen>(&msg);
  if (!open) return;
  {
    std::lock_guard lock(mutex_);
    // Kept so that end_stream can later tell this phone that its stream was closed; a newer
    // session of the same phone replaces the older one.
    sessions_[std::string(peer_id)] = session;
  }
  // The phone hears its answer before the user interface hears of the grant.
  (void)answer_open(peer_id, *open, [&](const wire::Frame& reply) { send_on(session, reply); });
}

// Builds the reply under mutex_, then sends it, finishes replaced recordings and emits the event
// without the lock. An empty send is allowed: the reply is also returned.
wire::Frame StreamHub::answer_open(std::string_view peer_id, const stream::StreamOpen& request,
                                   const std::function<void(const wire::Frame&)>& send) {
  const auto* open = &request;
  const StreamCodecPrefs prefs = stream_codec_prefs();
  const bool allowed = open->kind == StreamKind::camera ? prefs.camera : prefs.mirror;
  const std::string peer(peer_id);
  std::optional<wire::Frame> reply;
  std::optional<stream::StreamGrant> granted;
  std::vector<std::pair<StreamId, LiveStream>> replaced;
  {
    std::lock_guard lock(mutex_);
    bool busy = false;
    if (open->kind == StreamKind::camera) {
      // Only a connected camera of another phone makes the camera busy. The same phone may ask
      // again and replace its own, and mirror streams are never refused as busy.
      for (const auto& [id, s] : streams_) busy = busy || (s.kind == StreamKind::camera && s.peer != peer);
    }
    const bool trusted = is_trusted_phone(peer);
    const auto now = clock_->now();
    std::optional<stream::StreamRefusalCode> refusal;
    // The order decides which reason is heard: an untrusted phone gets denied, and learns neither
    // whether the kind is off nor whether it is busy.
    if (!trusted) refusal = stream::StreamRefusalCode::denied;
    else if (!allowed) refusal = stream::StreamRefusalCode::off;
    else if (busy) refusal = stream::StreamRefusalCode::busy;
    std::optional<Codec> video;
    if (!refusal) {
      // The phone's order wins: a request for hevc then h264 gets hevc if both are enabled here,
      // and h264 if only that is. Video without a match refuses the request.
      for (auto c : open->video.codecs) {
        if ((c == Codec::h264 || c == Codec::hevc) && listed(prefs.video_codecs, c)) {
          video = c;
          break;
        }
      }
      if (!video) refusal = stream::StreamRefusalCode::unsupported;
    }
    if (refusal) {
      reply = stream::encode_request_refusal(open->req_id, *refusal);
    } else {
      std::optional<Codec> audio;
      // Audio is optional: with no common codec the grant is still made, just without an audio
      // codec.
      if (open->audio) {
        for (auto c : open->audio->codecs) {
          if (listed(prefs.audio_codecs, c)) {
            audio = c;
            break;
          }
        }
      }
      auto grants = registry_.lock();
      // Expired grants are cleared out on each accepted request, which keeps the registry from
      // growing with ids that were never used.
      std::erase_if(grants.grants(), [&](const auto& e) { return e.second.expiry <= now; });
      std::vector<StreamId> old;
      // A phone holds one grant per kind, so the earlier ones must go. Their ids are collected
      // first, since erasing inside this loop would invalidate its iterator.
      for (const auto& [id, g] : grants.grants()) {
        if (g.peer == peer && g.kind == open->kind) old.push_back(id);
      }
      for (const auto& id : old) grants.grants().erase(id);

      stream::StreamGrantRecord record;
      crypto::random_bytes(MutableByteView(record.stream_id.data(), record.stream_id.size()));
      crypto::random_bytes(record.key.mut());
      const std::uint32_t ttl = open->kind == StreamKind::camera ? kCameraGrantTtlS : kMirrorGrantTtlS;
      record.peer = peer;
      record.expiry = now + std::chrono::seconds(ttl);
      record.kind = open->kind;
      record.video_codec = *video;
      record.audio_codec = audio;

      // The reply repeats the record's id, key and codecs, so it is filled in before the record is
      // moved into the registry.
      granted.emplace();
      granted->req_id = open->req_id;
      granted->stream_id = record.stream_id;
      granted->key = record.key;
      granted->port = session_port_;
      granted->ttl_s = ttl;
      granted->video_codec = *video;
      granted->audio_codec = audio;
      granted->max_kbps = prefs.max_kbps;
      reply = stream::encode_stream_grant(*granted);
      // The grant is in the registry before the reply goes out, so a phone that connects at once
      // will be found by register_stream.
      grants.grants().emplace(record.stream_id, std::move(record));

      for (const auto& id : old) {
        // Streams under the replaced ids leave the map here, with their sockets shut down, but
        // their files are finished only after mutex_ is released, as that writes to disk.
        if (auto it = streams_.find(id); it != streams_.end()) {
          if (it->second.socket) it->second.socket->shutdown_both();
          replaced.emplace_back(id, std::move(it->second));
          streams_.erase(it);
        }
      }
    }
  }
  if (send) send(*reply);
  // A stream its phone replaced still finishes its recording: the file keeps
  // its sample tables.
  for (auto& [old_id, s] : replaced) {
    auto rec = close_slot(*s.recording);
    if (rec) finish_recording(stream_id_text(old_id), std::move(*rec), std::nullopt);
  }
  if (granted) {
    const std::string codec(stream::codec_wire_name(granted->video_codec));
    log::info("stream granted", {{"peer", peer}, {"kind", kind_text(open->kind)}, {"codec", codec}});
    emit_stream_event(events::StreamGranted{stream_id_text(granted->stream_id), kind_text(open->kind), peer, codec});
  }
  return std::move(*reply);
}

std::vector<LiveStreamView> StreamHub::live_streams() const {
  std::lock_guard lock(mutex_);
  std::vector<LiveStreamView> out;
  for (const auto& [id, s] : streams_) out.push_back({stream_id_text(id), kind_text(s.kind), s.peer});
  return out;
}

void StreamHub::request_keyframe(std::string_view text) {
  const auto id = parse_stream_id(text);
  if (!id) return;
  std::lock_guard lock(mutex_);
  // Only sets a flag, which take_keyframe_wanted hands over and clears. Several requests before
  // that count as one.
  if (auto it = streams_.find(*id); it != streams_.end()) it->second.keyframe_wanted = true;
}

void StreamHub::stop_stream(std::string_view text) { end_stream(text, "pc_closed"); }

void StreamHub::end_stream(std::string_view text, std::string_view reason) {
  if (const auto id = parse_stream_id(text)) end_stream(*id, reason, true);
}

// Ends a live stream or a grant that no connection has used yet. tell_phone is false when the
// phone itself asked for the end, so it gets no echo.
void StreamHub::end_stream(const StreamId& id, std::string_view reason, bool tell_phone) {
  std::optional<std::string> peer;
  std::shared_ptr<session::SessionHandle> session;
  {
    std::lock_guard lock(mutex_);
    if (auto it = streams_.find(id); it != streams_.end()) peer = it->second.peer;
    else if (const auto* g = registry_.lock().find_live(id, clock_->now())) peer = g->peer;
    if (peer) session = session_of(*peer);
  }
  // Sent without mutex_ held, so a slow connection does not block the other streams, and before
  // stream_ended shuts the media socket down.
  if (tell_phone && session) send_on(session, stream::encode_stream_close(id, reason));
  bool live = false;
  {
    std::lock_guard lock(mutex_);
    live = streams_.contains(id);
  }
  stream_ended(id, reason, false);
  if (!live && peer) {
    std::lock_guard lock(mutex_);
    registry_.erase(id);
  }
}

// The common end of a stream. With keep_grant the grant stays, and register_stream can accept the
// same id again until it expires.
void StreamHub::stream_ended(const StreamId& id, std::string_view reason, bool keep_grant) {
  std::optional<LiveStream> s;
  {
    std::lock_guard lock(mutex_);
    if (!keep_grant) registry_.erase(id);
    // Whoever moves the entry out does the rest. A second call for the same id finds nothing and
    // returns below, so the recording is finished and the end reported once.
    if (auto it = streams_.find(id); it != streams_.end()) {
      s = std::move(it->second);
      streams_.erase(it);
    }
  }
  if (!s) return;
  if (s->writer) {
    // A sender may hold this lock while blocked on the socket. Waiting for it could hang the end
    // of the stream, so the closing message is skipped then, and the shutdown below ends the
    // connection either way.
    std::unique_lock w(s->writer->mutex, std::try_to_lock);
    if (w.owns_lock() && s->writer->writer) {
      (void)wire::send_frame(*s->writer->writer,
                             stream::encode_media_control({stream::MediaOp::end, std::string(reason)}));
    }
  }
  if (s->socket) s->socket->shutdown_both();
  const std::string text = stream_id_text(id);
  // The file is finished before StreamEnded is emitted, so listeners hear of the recording first.
  auto rec = close_slot(*s->recording);
  if (rec) finish_recording(text, std::move(*rec), std::nullopt);
  if (s->kind == StreamKind::camera) with_vcam([](VcamSink& v) { v.camera_stream_ended(); });
  log::info("stream ended", {{"peer", s->peer}, {"kind", kind_text(s->kind)}, {"reason", std::string(reason)}});
  emit_stream_event(events::StreamEnded{text, kind_text(s->kind), std::string(reason)});
}

void StreamHub::end_peer_streams(std::string_view peer_id, std::string_view reason) {
  std::vector<StreamId> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, s] : streams_) {
      if (s.peer == peer_id) ids.push_back(id);
    }
    auto grants = registry_.lock();
    for (const auto& [id, g] : grants.grants()) {
      // A live stream usually still has its grant and would be listed twice without this check.
      // Both sources are needed: a stream can outlast its grant, and a grant may have no stream
      // yet.
      if (g.peer == peer_id && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    }
  }
  for (const auto& id : ids) stream_ended(id, reason, false);
}

void StreamHub::reset() {
  std::map<StreamId, LiveStream> old;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the map in one step, so nobody can find these streams while their sockets
    // and files are closed outside the lock. Only recordings produce events here, not the streams'
    // ends.
    std::swap(old, streams_);
    registry_.lock().grants().clear();
    sessions_.clear();
  }
  for (auto& [id, s] : old) {
    if (s.socket) s.socket->shutdown_both();
    auto rec = close_slot(*s.recording);
    if (rec) finish_recording(stream_id_text(id), std::move(*rec), std::nullopt);
  }
}

// Creates the file without holding mutex_, then puts the recorder into the stream's slot. Because
// the stream can end or be replaced in between, its state is checked again under the locks. The
// result is the path really used, which may carry a number.
std::expected<std::filesystem::path, std::string> StreamHub::record_stream(std::string_view text,
                                                                           const std::filesystem::path& path) {
  const auto id = parse_stream_id(text);
  if (!id) return std::unexpected(std::string("bad stream id"));
  std::shared_ptr<RecordingSlot> slot;
  std::optional<VideoConfig> video;
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(*id);
    if (it == streams_.end()) return std::unexpected(std::string("not streaming"));
    // The shared slot stays valid even if the stream leaves the map while the file is being made.
    slot = it->second.recording;
    video = it->second.video;
  }
  // The configuration comes from store_video_config; until then there are no parameter sets to put
  // into the file.
  if (!video) return std::unexpected(std::string("no video yet"));
  if (video->codec != Codec::h264) return std::unexpected(std::string("only H.264 can be recorded"));
  auto rec = Mp4Recorder::create(*fs_, path);
  if (!rec) return std::unexpected(rec.error());
  if (auto p = rec->set_parameter_sets(video->config, video->rotation); !p) {
    (void)write_mp4_moov(std::move(*rec));
    return std::unexpected(p.error());
  }
  // Copied before the recorder is moved into the slot.
  const auto written = rec->path();
  std::optional<Mp4Recorder> before;
  bool ended = false;
  {
    std::lock_guard lock(slot->mutex);
    // The stream may have ended while the file was made: no end would take
    // this recorder out and finish it any more.
    ended = slot->ended;
    // Starting again while a recording runs swaps the new recorder in under the lock, so samples
    // go to one or the other. The old one is finished further down as a file of its own.
    if (!ended) before = std::exchange(slot->recorder, std::move(*rec));
  }
  if (ended) {
    (void)write_mp4_moov(std::move(*rec));
    return std::unexpected(std::string("not streaming"));
  }
  {
    std::lock_guard lock(mutex_);
    // Comparing slots tells whether the id still belongs to the same connection. The key frame is
    // wanted because the recorder skips everything before its first one.
    if (auto it = streams_.find(*id); it != streams_.end() && it->second.recording == slot) {
      it->second.keyframe_wanted = true;
    }
  }
  if (before) finish_recording(std::string(text), std::move(*before), std::nullopt);
  return written;
}

bool StreamHub::stop_recording(std::string_view text) { return finish_recording_of(text).has_value(); }

std::expected<std::filesystem::path, std::string> StreamHub::finish_recording_of(std::string_view text) {
  const auto id = parse_stream_id(text);
  if (!id) return std::unexpected(std::string("bad stream id"));
  std::shared_ptr<RecordingSlot> slot;
  {
    std::lock_guard lock(mutex_);
    if (auto it = streams_.find(*id); it != streams_.end()) slot = it->second.recording;
  }
  std::optional<Mp4Recorder> rec;
  if (slot) {
    std::lock_guard lock(slot->mutex);
    // The slot itself stays open, as ended is not set, so the same stream can be recorded again
    // later.
    rec = std::exchange(slot->recorder, std::nullopt);
  }
  if (!rec) return std::unexpected(std::string("not recording"));
  const auto path = rec->path();
  if (auto error = finish_recording(stream_id_text(*id), std::move(*rec), std::nullopt)) return std::unexpected(*error);
  return path;
}

// Takes the recorder by value: it is used up here whether or not the movie box can be written, and
// one event goes out in both cases.
std::optional<std::string> StreamHub::finish_recording(const std::string& stream_id, Mp4Recorder recorder,
                                                       std::optional<std::string> error) {
  const auto path = recorder.path();
  std::uint64_t frames = recorder.frames();
  auto done = write_mp4_moov(std::move(recorder));
  // A recording whose movie box could not be written is no playable file:
  // that is the error the user hears, whatever ended it.
  std::optional<std::string> moov_error;
  if (!done) moov_error = done.error();
  // A passed error stays in the event, and the movie box's error is used only when none was
  // passed. The return value carries the movie box's error alone.
  if (!error) error = moov_error;
  if (done) frames = done->frames;
  emit_stream_event(events::StreamRecording{stream_id, platform::path_utf8(path), frames, true, error});
  return moov_error;
}

void StreamHub::set_stream_sink(std::shared_ptr<StreamSink> sink) {
  std::lock_guard lock(sink_mutex_);
  stream_sink_ = std::move(sink);
}

void StreamHub::set_vcam_sink(std::shared_ptr<VcamSink> sink) {
  std::lock_guard lock(vcam_mutex_);
  vcam_sink_ = std::move(sink);
}

void StreamHub::emit_stream_event(const events::StreamEvent& event) {
  std::shared_ptr<StreamSink> sink;
  {
    std::lock_guard lock(sink_mutex_);
    // The copy keeps the sink alive during the call, which runs unlocked so that the sink may call
    // back. One call to the old sink can therefore still be under way after set_stream_sink
    // returns.
    sink = stream_sink_;
  }
  if (sink) {
    sink->stream_event(event);
    return;
  }
  // Reached only without a sink: an event goes to one receiver, not both.
  if (events_ && *events_) (*events_)(events::Stream{event});
}

void StreamHub::deliver_media_packet(const MediaPacket& packet) {
  std::shared_ptr<StreamSink> sink;
  {
    std::lock_guard lock(sink_mutex_);
    sink = stream_sink_;
  }
  if (sink) sink->media_packet(packet);
}

bool StreamHub::with_vcam(const std::function<void(VcamSink&)>& op) {
  // Unlike the stream sink, this one is called with its lock held, so set_vcam_sink waits for a
  // running op and the old sink gets no call from here afterwards. op must therefore not call back
  // into either method.
  std::lock_guard lock(vcam_mutex_);
  if (!vcam_sink_) return false;
  op(*vcam_sink_);
  return true;
}

// Admits a connection only while its grant is live. The caller must supply the recording slot,
// since ending the stream dereferences it without a check.
std::optional<StreamHub::Registered> StreamHub::register_stream(const StreamId& id, LiveStream stream) {
  std::optional<LiveStream> earlier;
  Registered out;
  {
    std::lock_guard lock(mutex_);
    const auto* g = registry_.lock().find_live(id, clock_->now());
    if (!g) return std::nullopt;
    // Peer and kind come from the grant and overwrite whatever the caller filled in.
    stream.peer = g->peer;
    stream.kind = g->kind;
    stream.keyframe_wanted = true;
    // Taken before the stream is moved into the map. The slot is shared, so the connection and
    // record_stream work on the same recorder.
    out = {stream.peer, stream.kind, stream.recording};
    if (auto it = streams_.find(id); it != streams_.end()) {
      earlier = std::move(it->second);
      streams_.erase(it);
    }
    streams_.emplace(id, std::move(stream));
  }
  if (earlier) {
    if (earlier->socket) earlier->socket->shutdown_both();
    // The new connection carries the stream on; the old one's file is closed whole.
    auto rec = close_slot(*earlier->recording);
    if (rec) finish_recording(stream_id_text(id), std::move(*rec), std::nullopt);
  }
  return out;
}

std::optional<bool> StreamHub::take_keyframe_wanted(const StreamId& id) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  // Reads and clears in one step, so a request is answered once. An empty result, unlike false,
  // means the stream is no longer in the map.
  return std::exchange(it->second.keyframe_wanted, false);
}

void StreamHub::store_video_config(const StreamId& id, VideoConfig config) {
  std::lock_guard lock(mutex_);
  // A configuration that arrives after the stream has left the map is dropped.
  if (auto it = streams_.find(id); it != streams_.end()) it->second.video = std::move(config);
}

bool StreamHub::owns_entry(const StreamId& id, const platform::TcpSocket* socket) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  // The id alone is not enough: after a reconnect the same id belongs to the new socket, and the
  // older connection gets false here.
  return it != streams_.end() && it->second.socket.get() == socket;
}

}  // namespace velkrin::host
