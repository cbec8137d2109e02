#include "core/session/send_path.h"

#include <thread>

#include "core/families/family.h"
#include "core/wire/control_messages.h"

namespace velkrin::session {

namespace {

std::expected<void, wire::ProtocolError> write_locked(SessionWriter& w, std::uint8_t type, std::uint8_t flags,
                                                      std::span<const ByteView> payload,
                                                      wire::WriteTiming timing = wire::WriteTiming::now) {
  std::lock_guard lock(w.mutex());
  // The record writer shuts the connection down itself when the socket write fails.
  return wire::send_frame_parts(w.writer(), type, flags, payload, timing);
}

// The file frames (Offer to Cancel) keep their place behind the file data
// handed over before them: a Cancel or FileEnd must not reach the phone ahead
// of the slices it ends. Every other frame goes ahead of queued file data.
wire::WriteTiming timing_of(std::uint8_t type) {
  const bool file_frame = type >= wire::frame_type_byte(wire::FrameType::Offer) &&
                          type <= wire::frame_type_byte(wire::FrameType::Cancel);
  return file_frame ? wire::WriteTiming::now : wire::WriteTiming::ahead;
}

// Holds the in-flight count up for as long as a sender waits for or holds
// the write lock.
class InFlight {
 public:
  explicit InFlight(SessionWriter& w) : count_(w.in_flight()) { count_.fetch_add(1, std::memory_order_acq_rel); }
  ~InFlight() { count_.fetch_sub(1, std::memory_order_acq_rel); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<std::uint64_t>& count_;
};

}  // namespace

std::expected<void, wire::ProtocolError> send_frame_parts(SessionWriter& writer, std::uint8_t type, std::uint8_t flags,
                                                          std::span<const ByteView> payload) {
  InFlight in_flight(writer);
  return write_locked(writer, type, flags, payload, timing_of(type));
}

std::expected<void, wire::ProtocolError> send_frame(SessionWriter& writer, const wire::Frame& frame) {
  const ByteView body(frame.payload);
  return send_frame_parts(writer, frame.type, frame.flags, std::span<const ByteView>(&body, 1));
}

std::expected<void, wire::ProtocolError> send_frames(SessionWriter& writer, std::span<const wire::Frame> frames) {
  InFlight in_flight(writer);
  std::lock_guard lock(writer.mutex());
  return wire::send_frames(writer.writer(), frames);
}

std::expected<void, wire::ProtocolError> send_frame_locked_parts(SessionWriter& writer, std::uint8_t type,
                                                                 std::uint8_t flags,
                                                                 std::span<const ByteView> payload) {
  // The wait for a free buffer is made without the lock, so that a frame
  // that comes meanwhile is written ahead of the queued data at once.
  std::size_t frame_bytes = wire::kFrameHeaderLen;
  for (const ByteView part : payload) frame_bytes += part.size();
  writer.wait_for_room_behind(frame_bytes);
  // A newcomer may still slip in between this check and the lock; that is accepted.
  while (writer.in_flight().load(std::memory_order_acquire) != 0) std::this_thread::yield();
  // The file sender reads and seals its next slice while this one is sent.
  return write_locked(writer, type, flags, payload, wire::WriteTiming::behind);
}

std::expected<void, wire::ProtocolError> send_frame_locked(SessionWriter& writer, const wire::Frame& frame) {
  const ByteView body(frame.payload);
  return send_frame_locked_parts(writer, frame.type, frame.flags, std::span<const ByteView>(&body, 1));
}

std::expected<void, wire::ProtocolError> send_ext(SessionHandle& session, std::uint8_t type, Bytes payload) {
  const Bytes owned = std::move(payload);  // released on every path
  if (families::route_extension(type) != families::ExtensionFamily::Links)
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "send_ext: type outside 0xA0..=0xAF"));
  const ByteView body(owned);
  return send_frame_parts(*session.writer, type, wire::kFlagCbor, std::span<const ByteView>(&body, 1));
}

std::expected<SessionClock::duration, wire::ProtocolError> send_request(SessionHandle& session, const ReplyKey& key,
                                                                        const wire::Frame& frame) {
  const std::span<const ReplyKey> keys(&key, 1);
  auto rx = register_reply_waiter(*session.pending, keys);
  if (!rx) return std::unexpected(rx.error());
  const auto start = SessionClock::now();
  if (auto sent = send_frame(*session.writer, frame); !sent) {
    remove_reply_waiters(*session.pending, keys);
    return std::unexpected(sent.error());
  }
  auto reply = wait_reply(*rx, start + session.reply_timeout);
  remove_reply_waiters(*session.pending, keys);
  if (!reply) return std::unexpected(reply.error());
  return SessionClock::now() - start;
}

void close_session(SessionHandle& session) {
  SessionWriter& w = *session.writer;
  // No write on this socket, the Close frame's included, may block longer.
  (void)session.connection().set_write_timeout(kCloseWait);
  {
    InFlight in_flight(w);
    const auto deadline = SessionClock::now() + kCloseWait;
    for (;;) {
      std::unique_lock lock(w.mutex(), std::try_to_lock);
      if (lock.owns_lock()) {
        // Behind the file data already handed over, and waited for no longer
        // than the rest of the time.
        (void)wire::send_frame(w.writer(), wire::encode_close(), wire::WriteTiming::behind);
        (void)w.writer().flush(deadline);
        break;
      }
      if (SessionClock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  session.connection().shutdown();
}

}  // namespace velkrin::session
