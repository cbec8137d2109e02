/*
 * Takes an extension frame from the reader loop, picks its family by type and either hands the
 * decoded message to the family's handler, wakes a waiter in the pending table or sends a refusal.
 * Replies to the PC's own requests go to their waiters without a look at the session or the trust
 * store. Before a handler runs, the weak session pointer must lock and the phone's standing is
 * read anew from the store. Undecodable frames are dropped as success, since an error returned
 * from here ends the session. Handlers run on the calling thread, so the next frame waits for
 * them.
 */
#include "core/session/extension_dispatch.h"

#include <algorithm>

#include "core/families/family.h"
#include "core/session/clip_pull.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"
#include "core/stream/stream_control.h"

namespace velkrin::session {

namespace fam = velkrin::families;

namespace {

using Result = std::expected<void, wire::ProtocolError>;

// How the trust store sees the phone at this frame.
struct PeerStanding {
  // A live, unrevoked record with the peer's exact device id: without it no
  // handler of any family runs, even though the session is still open.
  bool trusted = false;
  // Trusted, the PC's role is 2 or 4, and the record found by the peer's key
  // has role 1.
  bool qualified = false;
};

// Reads the store under its mutex at each call and keeps nothing, so a revocation made during a
// session counts from the next check on. Without a store both flags stay false.
PeerStanding standing_of(const LoopContext& ctx) {
  PeerStanding s;
  if (!ctx.config.trust_store) return s;
  std::lock_guard lock(ctx.config.trust_store->mutex);
  const auto& devices = ctx.config.trust_store->store.devices;
  const auto by_id = std::find_if(devices.begin(), devices.end(),
                                  [&](const identity::TrustedDevice& d) { return d.device_id == ctx.peer_device_id; });
  const auto by_key = identity::trusted_revoked_state(devices, ctx.peer_static);
  // Both lookups must agree: a live record under the device id is not enough if the peer's key is
  // known as revoked.
  s.trusted = by_id != devices.end() && !by_id->revoked && by_key.state != identity::TrustState::revoked;
  // The order of the tests matters: by_key.device is read only once the state is known to be
  // trusted.
  s.qualified = s.trusted && (ctx.config.role == 2 || ctx.config.role == 4) &&
                by_key.state == identity::TrustState::trusted && by_key.device->role == 1;
  return s;
}

// The session, and the handler in slot when the phone may reach one.
template <typename Sig>
std::shared_ptr<const std::function<Sig>> handler_for(const LoopContext& ctx, const HandlerSlot<Sig>& slot) {
  // The store's mutex is released again before the caller runs the handler, so a handler may take
  // it itself. The shared pointer keeps the function alive for the length of the call.
  if (!standing_of(ctx).trusted) return nullptr;
  return slot.get();
}

// The families without admission rules or replies: decode, then hand on to
// the family's handler.
template <fam::ExtensionFamily F, typename Msg>
Result hand_on(const LoopContext& ctx, fam::FamilyDecode<Msg> decoded) {
  if (!decoded.is_message()) return {};  // malformed or not of the family: dropped
  // The locked pointer also keeps the session alive while the handler runs.
  auto session = ctx.session.lock();
  if (!session) return {};
  if (auto h = handler_for(ctx, session->handlers.at<F>())) (*h)(session, std::move(decoded).message());
  return {};
}

Result dispatch_remote(const LoopContext& ctx, const wire::Frame& frame) {
  auto decoded = fam::decode_remote_msg(frame);
  if (!decoded.is_message()) return {};
  auto session = ctx.session.lock();
  if (!session) return {};
  const auto standing = standing_of(ctx);
  // Needs the phone's standing and the CAP_REMOTE bit in this session's local_caps.
  const bool allowed = standing.qualified && (session->local_caps & fam::CAP_REMOTE) != 0;
  auto msg = std::move(decoded).message();
  auto handler = standing.trusted ? session->handlers.at<fam::ExtensionFamily::Remote>().get() : nullptr;
  // A trusted phone's RemoteState is handed on even when allowed is false, and the handler learns
  // that from RemotePeer. With config role 1, for example, a RemoteState reaches the handler while
  // other messages do not.
  if (handler && (allowed || std::holds_alternative<fam::RemoteState>(msg))) {
    (*handler)(session, RemotePeer{ctx.peer_device_id, ctx.peer_name, allowed}, std::move(msg));
    return {};
  }
  // Reached when there is no handler or the message is not allowed. Only a RemoteOpen that asks to
  // open is answered; the rest is dropped.
  if (auto* open = std::get_if<fam::RemoteOpen>(&msg); open && open->open) {
    return send_frame(*ctx.writer, fam::encode_remote_reply(fam::RemoteState{fam::RemoteStateCode::Denied, {}}));
  }
  return {};
}

Result dispatch_stream(const LoopContext& ctx, const wire::Frame& frame) {
  auto decoded = stream::decode_stream_msg(frame);
  // Two layers are checked, a failed decode and an empty result, and both are dropped.
  if (!decoded || !*decoded) return {};
  auto msg = std::move(**decoded);
  // Answers to an open of the PC's own go to whoever waits for them.
  if (const auto* g = std::get_if<stream::StreamGrant>(&msg)) {
    // Copied out first, because g points into msg, which is moved away in the call below.
    const std::uint64_t req_id = g->req_id;
    deliver_reply(*ctx.pending, StreamRequest{req_id}, Reply(stream::stream_msg_into_request(std::move(msg))));
    return {};
  }
  // A refusal uses the same key as a grant, so one waiter gets whichever of them comes.
  if (const auto* r = std::get_if<stream::StreamRefusal>(&msg)) {
    const std::uint64_t req_id = r->req_id;
    deliver_reply(*ctx.pending, StreamRequest{req_id}, Reply(stream::stream_msg_into_request(std::move(msg))));
    return {};
  }
  auto session = ctx.session.lock();
  if (!session) return {};
  // Streams need only a trusted phone, with no test of role or capability bit.
  if (auto h = handler_for(ctx, session->handlers.at<fam::ExtensionFamily::MediaStream>())) {
    (*h)(session, ctx.peer_device_id, std::move(msg));
    return {};
  }
  // Nobody to hand the open to: the phone hears so instead of waiting.
  if (const auto* open = std::get_if<stream::StreamOpen>(&msg)) {
    // An untrusted phone gets the same unavailable as one whose PC has no handler installed.
    return send_frame(*ctx.writer, stream::encode_request_refusal(open->req_id, stream::StreamRefusalCode::unavailable));
  }
  return {};
}

Result dispatch_sync(const LoopContext& ctx, const wire::Frame& frame) {
  auto session = ctx.session.lock();
  if (!session) return {};  // the host let go of the session: nobody to hand it to
  // The payload is a view into the loop's frame, valid only during the call; a handler that needs
  // it later must copy it.
  if (auto h = handler_for(ctx, session->handlers.at<fam::ExtensionFamily::Links>())) {
    (*h)(session, frame.type, ByteView(frame.payload));
  }
  return {};
}

// Works for requests and replies alike; a message type without a req_id would not compile here.
std::uint64_t browse_req_id(const fam::BrowseMessage& m) {
  return std::visit([](const auto& v) { return v.req_id; }, m);
}

Result browse_refusal(const LoopContext& ctx, std::uint64_t req_id, fam::BrowseErrorCode code) {
  return send_frame(*ctx.writer, fam::encode_browse_reply(fam::BrowseError{req_id, code, std::nullopt}));
}

Result dispatch_browse(const LoopContext& ctx, const wire::Frame& frame) {
  auto decoded = fam::decode_browse_request(frame);
  if (!decoded.is_message()) return {};
  auto msg = std::move(decoded).message();
  // Whatever is not listed here counts as a reply and goes to the waiters, so a new request type
  // must be added to this test.
  const bool request = std::holds_alternative<fam::RootsRequest>(msg) || std::holds_alternative<fam::ListRequest>(msg) ||
                       std::holds_alternative<fam::SearchRequest>(msg) || std::holds_alternative<fam::FetchRequest>(msg);
  if (!request) {
    deliver_reply(*ctx.pending, BrowseRequest{browse_req_id(msg)}, Reply(std::move(msg)));
    return {};
  }
  auto session = ctx.session.lock();
  if (!session) return {};
  const std::uint64_t req_id = browse_req_id(msg);
  auto handler = session->handlers.at<fam::ExtensionFamily::Browse>().get();
  // No handler, too low a standing and a missing capability bit all look the same to the phone:
  // Denied.
  if (!handler || !standing_of(ctx).qualified || (session->local_caps & fam::CAP_BROWSE) == 0) {
    return browse_refusal(ctx, req_id, fam::BrowseErrorCode::Denied);
  }
  // Asked only after the checks above, so a denied request never reaches the gate. Fetches are
  // told apart from the other requests by the flag.
  if (!session->browse_gate.admit(std::holds_alternative<fam::FetchRequest>(msg), BrowseClock::now())) {
    return browse_refusal(ctx, req_id, fam::BrowseErrorCode::Busy);
  }
  (*handler)(session, BrowsePeerMessage{ctx.peer_device_id, ctx.peer_name, std::move(msg)});
  return {};
}

Result dispatch_backup(const LoopContext& ctx, const wire::Frame& frame) {
  auto session = ctx.session.lock();
  if (!session) return {};
  bool from_phone = false;  // decoded as the phone side of a run
  const auto standing = standing_of(ctx);
  if (!standing.trusted) return {};
  // In roles 2 and 4 the phone must be qualified and CAP_BACKUP set, and the frame is decoded as
  // the phone's side. In any other role trust is enough and from_phone stays false. Refused frames
  // get no answer.
  if (ctx.config.role == 2 || ctx.config.role == 4) {
    if ((session->local_caps & fam::CAP_BACKUP) == 0 || !standing.qualified) return {};
    from_phone = true;
  }
  auto handler = session->handlers.at<fam::ExtensionFamily::Backup>().get();
  if (!handler) return {};
  // Decoding comes last because its outcome depends on from_phone, settled above.
  auto decoded = fam::decode_backup_msg(frame, from_phone);
  if (!decoded.is_message()) return {};
  (*handler)(session, std::move(decoded).message());
  return {};
}

Result dispatch_clip(const LoopContext& ctx, const wire::Frame& frame) {
  auto decoded = fam::decode_clip_msg(frame);
  if (!decoded.is_message()) return {};
  auto* pull = std::get_if<fam::ClipPull>(&decoded.message());
  // Anything but a ClipPull is taken as the answer to a request of the PC's own, matched by
  // req_id.
  if (!pull) {
    auto msg = std::move(decoded).message();
    const std::uint64_t req_id = std::visit([](const auto& m) { return m.req_id; }, msg);
    deliver_reply(*ctx.pending, ClipRequest{req_id}, Reply(std::move(msg)));
    return {};
  }
  auto session = ctx.session.lock();
  if (!session) return {};
  if (standing_of(ctx).qualified && (session->local_caps & fam::CAP_CLIP) != 0) {
    // An admitted pull is not answered here but passed on with its req_id and the session.
    return schedule_reply_timeout(session, ClipPullRequest{ctx.peer_device_id, ctx.peer_name, pull->req_id});
  }
  return send_frame(*ctx.writer, fam::encode_clip_reply(pull->req_id, fam::ClipCode::Denied));
}

}  // namespace

std::expected<void, wire::ProtocolError> dispatch_extension(LoopContext& ctx, const wire::Frame& frame) {
  // The family table owns the type ranges; each family's frames go to its own
  // dispatcher.
  switch (fam::route_extension(frame.type)) {
    case fam::ExtensionFamily::NotExtension:
      // A type outside the family ranges is ignored, and the session goes on.
      return {};
    case fam::ExtensionFamily::MediaStream:
      return dispatch_stream(ctx, frame);
    case fam::ExtensionFamily::Remote:
      return dispatch_remote(ctx, frame);
    case fam::ExtensionFamily::Edit:
      return hand_on<fam::ExtensionFamily::Edit>(ctx, fam::decode_edit_msg(frame));
    case fam::ExtensionFamily::Links:
      return dispatch_sync(ctx, frame);
    case fam::ExtensionFamily::Browse:
      return dispatch_browse(ctx, frame);
    case fam::ExtensionFamily::Open:
      return hand_on<fam::ExtensionFamily::Open>(ctx, fam::decode_open_message(frame));
    case fam::ExtensionFamily::Update:
      return hand_on<fam::ExtensionFamily::Update>(ctx, fam::decode_update_message(frame));
    case fam::ExtensionFamily::Capture:
      return hand_on<fam::ExtensionFamily::Capture>(ctx, fam::decode_capture_msg(frame));
    case fam::ExtensionFamily::Print:
      return hand_on<fam::ExtensionFamily::Print>(ctx, fam::decode_print_msg(frame));
    case fam::ExtensionFamily::Backup:
      return dispatch_backup(ctx, frame);
    case fam::ExtensionFamily::Clip:
      return dispatch_clip(ctx, frame);
  }
  // Reached only if route_extension gives a value that has no case; the frame is then ignored as
  // well.
  return {};
}

}  // namespace velkrin::session
