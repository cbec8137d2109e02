#pragma once
// Every frame the PC writes on a live session goes through here, from any
// thread. The write lock serialises whole frames, so the records of two frames
// never interleave; control frames get ahead of bulk data through the
// in-flight counter.
#include <cstdint>
#include <expected>
#include <span>

#include "core/session/pending_replies.h"
#include "core/session/session_handle.h"
#include "core/wire/frame.h"

namespace velkrin::session {

// The longest close_session waits for the write lock, and the send time-out
// it sets first.
inline constexpr std::chrono::milliseconds kCloseWait{250};

// Writes one frame under the write lock. A failed socket write shuts the
// connection down in both directions (so the reader and other senders notice)
// and is Io; a sealing failure is given as it is. A frame other than the file
// frames (Offer to Cancel) goes ahead of the file data already handed over
// and not yet written: it waits only for the Data frame being written.
std::expected<void, wire::ProtocolError> send_frame(SessionWriter& writer, const wire::Frame& frame);
// The same with the payload in pieces, written without joining them.
std::expected<void, wire::ProtocolError> send_frame_parts(SessionWriter& writer, std::uint8_t type, std::uint8_t flags,
                                                          std::span<const ByteView> payload);

// Several frames under one hold of the write lock, with one socket write.
std::expected<void, wire::ProtocolError> send_frames(SessionWriter& writer, std::span<const wire::Frame> frames);

// For the Data, ChunkHash and FileEnd frames of a file send: first yields
// while any other sender waits for or holds the write lock. The frame is
// sealed within the call and may be written after it, by the record writer's
// own thread, in order with every other frame: a failed write then shows as
// Io in a later send.
std::expected<void, wire::ProtocolError> send_frame_locked(SessionWriter& writer, const wire::Frame& frame);
std::expected<void, wire::ProtocolError> send_frame_locked_parts(SessionWriter& writer, std::uint8_t type,
                                                                 std::uint8_t flags, std::span<const ByteView> payload);

// A link or sync frame (type 0xA0..0xAF, CBOR flag). Any other type is
// refused with 101 "send_ext: type outside 0xA0..=0xAF" and nothing is sent.
std::expected<void, wire::ProtocolError> send_ext(SessionHandle& session, std::uint8_t type, Bytes payload);

// Registers key, sends frame and waits (the session's reply time-out, 30 s)
// for the answer. Gives the time from just before the send to the answer, or
// the error: the send's, the phone's (Remote, from its Error frame), 501
// "timeout waiting for peer", or Closed when the session ends or has ended
// (then nothing is sent). The answer's content is not given.
std::expected<SessionClock::duration, wire::ProtocolError> send_request(SessionHandle& session, const ReplyKey& key,
                                                                        const wire::Frame& frame);

// Sends Close when the write lock can be had within 250 ms, then shuts the
// connection down, which ends the reader thread. Never fails; any thread.
void close_session(SessionHandle& session);

}  // namespace velkrin::session
