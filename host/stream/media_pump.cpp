/*
 * Reads one phone stream record by record and spreads it to the hub, the virtual camera and a
 * running recording. Pump::run registers the stream, then loops: a record goes to the handle
 * overload for its type, and after_record sends feedback and statistics when they are due. A
 * handler returns true to stop, whereas after_record returns false to stop. The writer and the
 * recording slot are shared with the hub and used under their mutexes. When the loop ends, run
 * shuts the socket down and reports the end only if the stream still belongs to this connection.
 */
#include "host/stream/media_pump.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log/log.h"
#include "core/stream/annexb.h"
#include "core/stream/h264_sps.h"
#include "core/stream/hevc_sps.h"
#include "core/wire/control_messages.h"

namespace velkrin::host {

namespace {

using stream::Codec;
using stream::StreamKind;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// NaN, zero and negative values give 0, since !(v > 0) is true for NaN too. Large values are
// capped before the cast, which is undefined for a double out of range: 5e9 gives 4294967295.
std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  return v >= static_cast<double>(kU32Max) ? static_cast<std::uint32_t>(kU32Max) : static_cast<std::uint32_t>(v);
}

std::optional<std::string> codec_string_of(const stream::MediaConfigRecord& c) {
  if (c.codec == Codec::aac) return std::string("mp4a.40.2");
  if (c.codec != Codec::h264) return std::nullopt;
  auto units = stream::split_annexb(c.config, false);
  if (!units) return std::nullopt;
  for (const auto& u : *units) {
    if (u.type == stream::kH264NalSps) return stream::codec_string_from_sps(u.bytes);
  }
  return std::nullopt;
}

// The picture size of the first parameter set that parses; absent otherwise.
std::optional<std::pair<std::uint32_t, std::uint32_t>> size_of(const stream::MediaConfigRecord& c) {
  const bool hevc = c.codec == Codec::hevc;
  if (!hevc && c.codec != Codec::h264) return std::nullopt;
  auto units = stream::split_annexb(c.config, hevc);
  if (!units) return std::nullopt;
  for (const auto& u : *units) {
    if (hevc && u.type == stream::kHevcNalSps) {
      if (auto s = stream::parse_hevc_sps(u.bytes)) return std::pair{s->width, s->height};
    } else if (!hevc && u.type == stream::kH264NalSps) {
      if (auto s = stream::parse_h264_sps(u.bytes)) return std::pair{s->width, s->height};
    }
  }
  return std::nullopt;
}

// lost is the starting value, so a failed read or write ends as a lost connection; only the
// phone's end record or a Close changes it.
enum class End { lost, phone, closed };

// conn_ is a reference, so the connection must outlive the pump. run moves the writer and the
// socket out of it and may be called only once.
class Pump {
 public:
  Pump(std::shared_ptr<StreamHub> hub, stream::StreamConnection& conn)
      : hub_(std::move(hub)), conn_(conn), id_text_(stream_id_text(conn.stream_id)) {}

  void run() {
    writer_ = std::make_shared<StreamWriter>();
    writer_->writer = std::move(conn_.writer);
    socket_ = std::make_shared<platform::TcpSocket>(std::move(conn_.socket));
    LiveStream live;
    live.writer = writer_;
    live.socket = socket_;
    auto reg = hub_->register_stream(conn_.stream_id, std::move(live));
    // A refused registration leaves before StreamStarted goes out, so there is no end to report
    // either.
    if (!reg) {
      socket_->shutdown_both();
      return;
    }
    peer_ = reg->peer;
    kind_ = reg->kind;
    recording_ = reg->recording;
    kind_text_ = std::string(stream::stream_kind_name(kind_));
    start_ = now();
    window_start_ = start_;
    log::info("stream started", {{"peer", peer_}, {"kind", kind_text_}});
    hub_->emit_stream_event(events::StreamStarted{id_text_, kind_text_, peer_});

    loop();

    socket_->shutdown_both();
    // Another connection may have taken over the entry in the meantime; its stream must not be
    // ended by this pump.
    if (!hub_->owns_entry(conn_.stream_id, socket_.get())) return;
    switch (end_) {
      case End::phone:
        hub_->stream_ended(conn_.stream_id, end_reason_, false);
        break;
      case End::closed:
        hub_->stream_ended(conn_.stream_id, "closed", false);
        break;
      case End::lost:
        hub_->stream_ended(conn_.stream_id, "connection_lost", true);
        break;
    }
  }

 private:
  Clock::time_point now() const { return hub_->clock().now(); }

  void loop() {
    for (;;) {
      auto rec = stream::read_media_record(*conn_.reader);
      if (!rec) return;
      // Cleared for each record, so a key frame wish raised by a handler is answered by the
      // after_record call that follows it.
      asked_ = false;
      bool stop = false;
      std::visit([&](auto& r) { stop = handle(r); }, *rec);
      if (stop) return;
      if (!after_record()) return;
    }
  }

  bool handle(stream::MediaConfigRecord& c) {
    auto codec_string = codec_string_of(c);
    std::optional<std::uint32_t> width = c.width, height = c.height;
    if (!width) {
      if (auto s = size_of(c)) {
        width = s->first;
        height = s->second;
      }
    }
    const std::uint16_t rotation = c.rotation.value_or(0);
    const bool mirror = c.mirror.value_or(false);
    hub_->emit_stream_event(events::StreamConfig{id_text_, kind_text_, c.track, std::string(stream::codec_wire_name(c.codec)),
                                                 width, height, rotation, mirror, codec_string});
    auto bytes = std::make_shared<const Bytes>(c.config);
    hub_->deliver_media_packet(
        MediaPacket{id_text_, bytes, 0, static_cast<std::uint8_t>(kind_), false, true, c.track});
    if (c.track != stream::kTrackVideo) return false;
    if (kind_ == StreamKind::camera) {
      hub_->with_vcam([&](VcamSink& v) { v.camera_config(*bytes, width.value_or(0), height.value_or(0), rotation, mirror); });
    }
    {
      // The recorder is moved out under the lock, which empties the slot, and is finished only
      // after the lock is released, so finish_recording does not run with this mutex held.
      std::optional<Mp4Recorder> failed;
      {
        std::lock_guard lock(recording_->mutex);
        if (recording_->recorder && !recording_->recorder->set_parameter_sets(*bytes, rotation)) {
          failed = std::exchange(recording_->recorder, std::nullopt);
        }
      }
      if (failed) hub_->finish_recording(id_text_, std::move(*failed), std::string("size_changed"));
    }
    hub_->store_video_config(conn_.stream_id, VideoConfig{*bytes, c.codec, width, height, rotation, mirror, c.track});
    return false;
  }

  bool handle(stream::MediaFrameRecord& f) {
    // Counted before any drop and for all tracks, so the bitrate covers what arrived, not what was
    // passed on.
    bytes_ += f.data.size();
    auto payload = std::make_shared<const Bytes>(std::move(f.data));
    if (f.track != stream::kTrackVideo) {
      hub_->deliver_media_packet(MediaPacket{id_text_, payload, f.pts_us, static_cast<std::uint8_t>(kind_), true, false, f.track});
      return false;
    }
    const auto t = now();
    const auto arrival = std::chrono::duration_cast<std::chrono::microseconds>(t - start_).count();
    // Capped at half the signed range so that the subtraction below cannot overflow, whatever time
    // the phone sends.
    const auto pts = static_cast<std::int64_t>(std::min<std::uint64_t>(f.pts_us, std::numeric_limits<std::int64_t>::max() / 2));
    const std::int64_t offset = arrival - pts;
    // The baseline is the smallest arrival offset seen, so a frame's lateness is its delay beyond
    // the best one. With a baseline of 100,000 us, an offset of 400,000 is 300,000 us late and
    // over the limit, while 90,000 becomes the new baseline with lateness 0. A key frame more than
    // ten seconds after the last change renews it even upwards; otherwise slow drift between the
    // two clocks would count as lateness for good.
    if (!baseline_ || offset < *baseline_ || (f.key() && t - baseline_at_ > kBaselineRenewal)) {
      baseline_ = offset;
      baseline_at_ = t;
    }
    lateness_us_ = std::max<std::int64_t>(0, offset - *baseline_);
    const bool late = lateness_us_ > kLateLimit.count();
    // Key frames always pass. A dropped delta frame breaks the chain the next ones decode from, so
    // waiting_ holds back all further delta frames until a key frame gets through.
    if (!f.key() && ((f.flags & stream::kFrameSenderFlag) != 0 || waiting_ || late)) {
      waiting_ = true;
      ++dropped_;
      // Drops at 0, 200 and 450 ms ask once, at 0; the next drop at 500 ms or later asks again.
      if (!last_ask_ || t - *last_ask_ >= kKeyframeAskGap) {
        asked_ = true;
        last_ask_ = t;
      }
      return false;
    }
    if (kind_ == StreamKind::camera) {
      hub_->with_vcam([&](VcamSink& v) {
        v.camera_frame(*payload, f.key(), f.pts_us);
        if (v.take_keyframe_request()) asked_ = true;
      });
    }
    {
      std::optional<Mp4Recorder> failed;
      std::string error;
      {
        std::lock_guard lock(recording_->mutex);
        if (recording_->recorder) {
          if (auto a = recording_->recorder->append_sample(*payload, f.key(), f.pts_us); !a) {
            error = a.error();
            failed = std::exchange(recording_->recorder, std::nullopt);
          }
        }
      }
      if (failed) hub_->finish_recording(id_text_, std::move(*failed), error);
    }
    ++frames_;
    hub_->deliver_media_packet(MediaPacket{id_text_, payload, f.pts_us, static_cast<std::uint8_t>(kind_), f.key(), false, f.track});
    waiting_ = false;
    rx_pts_ = f.pts_us;
    return false;
  }

  bool handle(stream::MediaControlRecord& c) {
    switch (c.op) {
      case stream::MediaOp::pause:
        if (kind_ == StreamKind::camera) hub_->with_vcam([](VcamSink& v) { v.set_paused(true); });
        hub_->emit_stream_event(events::StreamPaused{id_text_, kind_text_, c.reason.value_or("paused")});
        return false;
      case stream::MediaOp::resume:
        if (kind_ == StreamKind::camera) hub_->with_vcam([](VcamSink& v) { v.set_paused(false); });
        hub_->emit_stream_event(events::StreamResumed{id_text_, kind_text_});
        return false;
      case stream::MediaOp::end:
        end_ = End::phone;
        end_reason_ = default_end_reason(c.reason);
        return true;
      case stream::MediaOp::unknown:
        return false;
    }
    return false;
  }

  bool handle(wire::Ping& p) {
    std::lock_guard lock(writer_->mutex);
    // The hub holds the same writer, so the lock keeps two frames from mixing. A failed send stops
    // the loop with end_ still lost.
    if (!wire::send_frame(*writer_->writer, wire::encode_pong(p.n))) return true;
    return false;
  }

  bool handle(wire::Close&) {
    end_ = End::closed;
    return true;
  }

  // Takes the record types without an overload of their own, which overload resolution prefers to
  // this template, and ignores them.
  template <typename Other>
  bool handle(Other&) {
    return false;
  }

  bool after_record() {
    // Three answers: an empty one stops the pump, false means the hub wants no key frame, true
    // asks the phone for one.
    const auto wanted = hub_->take_keyframe_wanted(conn_.stream_id);
    if (!wanted) return false;
    const auto t = now();
    const auto elapsed = t - window_start_;
    // At least 1 ms, so feedback right after a new window cannot divide by zero. 250,000 bytes in
    // 0.5 s make 4000 kbps.
    const double secs = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
    const bool window_done = elapsed >= kStatsWindow;
    if (*wanted || window_done || asked_) {
      stream::MediaStatsRecord s;
      s.rx_pts_us = rx_pts_;
      s.late_ms = clamp_u32(static_cast<double>(lateness_us_ / 1000));
      s.queue_ms = 0;
      s.dropped = static_cast<std::uint32_t>(std::min<std::uint64_t>(dropped_, kU32Max));
      s.kbps = clamp_u32(std::floor(8.0 * static_cast<double>(bytes_) / 1000.0 / secs));
      s.keyframe = *wanted || asked_;
      s.max_kbps = hub_->stream_codec_prefs().max_kbps;
      if (kind_ == StreamKind::camera) {
        std::uint32_t viewers = 0;
        if (hub_->with_vcam([&](VcamSink& v) { viewers = v.viewer_count(); })) s.viewers = viewers;
      }
      std::lock_guard lock(writer_->mutex);
      if (!wire::send_frame(*writer_->writer, stream::encode_media_stats(s))) return false;
    }
    if (window_done) {
      events::StreamStats st{id_text_, kind_text_};
      st.kbps = clamp_u32(std::floor(8.0 * static_cast<double>(bytes_) / 1000.0 / secs));
      st.fps = clamp_u32(std::round(static_cast<double>(frames_) / secs));
      st.late_ms = clamp_u32(static_cast<double>(lateness_us_ / 1000));
      st.dropped = static_cast<std::uint32_t>(std::min<std::uint64_t>(dropped_, kU32Max));
      hub_->emit_stream_event(st);
      window_start_ = t;
      bytes_ = frames_ = dropped_ = 0;
    } else if (*wanted || asked_) {
      // The drops have just been reported, so their count restarts; bytes_ and frames_ run on
      // because their rates are measured from window_start_.
      dropped_ = 0;
    }
    return true;
  }

  std::shared_ptr<StreamHub> hub_;
  stream::StreamConnection& conn_;
  const std::string id_text_;
  std::string peer_, kind_text_;
  StreamKind kind_ = StreamKind::camera;
  std::shared_ptr<StreamWriter> writer_;
  std::shared_ptr<platform::TcpSocket> socket_;
  std::shared_ptr<RecordingSlot> recording_;

  End end_ = End::lost;
  std::string end_reason_;
  Clock::time_point start_, window_start_;
  std::uint64_t bytes_ = 0, frames_ = 0, dropped_ = 0;
  std::optional<std::int64_t> baseline_;
  Clock::time_point baseline_at_;
  std::int64_t lateness_us_ = 0;
  bool waiting_ = false;
  std::optional<Clock::time_point> last_ask_;
  std::uint64_t rx_pts_ = 0;
  bool asked_ = false;
};

}  // namespace

void run_stream(const std::shared_ptr<StreamHub>& hub, stream::StreamConnection conn) {
  Pump(hub, conn).run();
}

void serve_stream(const std::shared_ptr<StreamHub>& hub, platform::TcpSocket socket,
                  const stream::StreamHandshakeOptions& options) {
  // The peer check holds the hub only weakly and answers no once it is gone; the stream callback
  // keeps it alive.
  std::weak_ptr<StreamHub> weak = hub;
  auto opts = options;
  opts.clock = &hub->clock();
  stream::serve_stream_socket(
      std::move(socket), hub->registry(),
      [weak](std::string_view peer) {
        auto h = weak.lock();
        return h && h->is_trusted_phone(peer);
      },
      [hub](stream::StreamConnection conn) { run_stream(hub, std::move(conn)); }, opts);
}

}  // namespace velkrin::host
