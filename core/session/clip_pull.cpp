#include "core/session/clip_pull.h"

#include <fmt/core.h>

#include <string_view>

#include "core/crypto/random.h"
#include "core/encoding/encoding.h"
#include "core/families/keep_inline.h"
#include "core/identity/clock.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"
#include "core/text/utf8.h"
#include "platform/file.h"

namespace velkrin::session {

using families::ClipCode;
using families::ClipKind;

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::expected<void, wire::ProtocolError> refuse(SessionHandle& s, std::uint64_t req_id, ClipCode code) {
  return send_frame(*s.writer, families::encode_clip_reply(req_id, code));
}

// Ends the file answer armed at `since`. A pull admitted after it went stale
// (10 s) owns in_flight now and keeps it, so its own answer still goes out.
void clear_in_flight(SessionHandle& s, std::uint64_t req_id, BrowseClock::time_point since) {
  std::lock_guard lock(s.clip_pull_state.mutex);
  auto& f = s.clip_pull_state.in_flight;
  if (f && f->req_id == req_id && f->since == since) f.reset();
}

// Creates the file new (never over an existing one), readable by this user
// only, and writes all of data. The partial file is removed on failure.
bool write_private_temp(const std::filesystem::path& path, ByteView data) {
  auto& files = platform::real_file_system();
  auto file = files.create_private(path);
  if (!file) return false;
  bool ok = file->write_all(data).has_value();
  if (!file->close()) ok = false;
  if (!ok) (void)files.remove_file(path);
  return ok;
}

struct Decision {
  std::optional<wire::Frame> frame;  // inline answer or refusal
  std::optional<families::ClipData> file_answer;
};

Decision decide(std::uint64_t req_id, ClipOutcome& outcome, std::uint64_t now_ms, ByteView blob_id) {
  if (auto* code = std::get_if<ClipCode>(&outcome)) return {families::encode_clip_reply(req_id, *code), {}};
  auto& c = std::get<ClipContent>(outcome);
  auto refusal = [&](ClipCode code) { return Decision{families::encode_clip_reply(req_id, code), {}}; };
  if (c.data.empty()) return refusal(ClipCode::Empty);
  families::ClipData d;
  d.req_id = req_id;
  d.kind = c.kind;
  d.mime = c.mime;
  d.size = c.data.size();
  d.ts_ms = now_ms;
  if (c.kind == ClipKind::Image) {
    if (c.mime != "image/png" || c.data.size() < 8 || !std::equal(kPngSignature, kPngSignature + 8, c.data.begin())) {
      return refusal(ClipCode::UnsupportedKind);
    }
    if (c.data.size() <= families::kClipInlineMax) {
      d.data = std::move(c.data);
      return {families::encode_clip_message(d), {}};
    }
    if (c.data.size() <= families::kClipBlobMax) {
      d.blob_id = Bytes(blob_id.begin(), blob_id.end());
      return {{}, std::move(d)};
    }
    return refusal(ClipCode::TooLarge);
  }
  const std::string_view text(reinterpret_cast<const char*>(c.data.data()), c.data.size());
  if (!text::is_valid_utf8(text) || c.mime.size() < 5 || c.mime.size() > families::kMimeMax ||
      !c.mime.starts_with("text/")) {
    return refusal(ClipCode::UnsupportedKind);
  }
  if (c.data.size() > families::kClipInlineMax) return refusal(ClipCode::TooLarge);
  d.html = families::keep_inline_bytes(std::move(c.html), c.data.size());
  d.data = std::move(c.data);
  return {families::encode_clip_message(d), {}};
}

}  // namespace

std::expected<void, wire::ProtocolError> schedule_reply_timeout(const SessionRef& session, ClipPullRequest request) {
  auto handler = session->handlers.at<Family::Clip>().get();
  auto allowed = session->clip_pull_allowed.get();
  const std::uint64_t req_id = request.req_id;
  if (session->clip_unavailable.load() || !handler) return refuse(*session, req_id, ClipCode::Unavailable);
  if (allowed && !(*allowed)(request)) return refuse(*session, req_id, ClipCode::Denied);
  {
    auto& st = session->clip_pull_state;
    std::unique_lock lock(st.mutex);
    const auto now = BrowseClock::now();
    while (!st.recent.empty() && now - st.recent.front() >= std::chrono::seconds(1)) st.recent.pop_front();
    bool busy = false;
    if (st.in_flight) {
      if (now - st.in_flight->since < ClipPullState::kClipStale) {
        busy = true;
      } else {
        st.in_flight.reset();
      }
    }
    if (!busy && st.recent.size() >= ClipPullState::kClipPerSecond) busy = true;
    if (busy) {
      lock.unlock();
      return refuse(*session, req_id, ClipCode::Busy);
    }
    st.recent.push_back(now);
    st.in_flight = ClipPullState::InFlight{req_id, now};
  }
  (*handler)(session, std::move(request));
  return {};
}

bool send_clip_content(const SessionRef& session, std::uint64_t req_id, ClipOutcome outcome) {
  const Bytes blob_id = crypto::random_bytes(families::kClipBlobIdLen);
  if (auto* c = std::get_if<ClipContent>(&outcome); c && (session->peer_caps & families::CAP_INLINE) == 0) {
    c->html.reset();
  }
  Decision decision;
  std::uint64_t now_ms = 0;
  BrowseClock::time_point armed;
  {
    auto& st = session->clip_pull_state;
    std::lock_guard lock(st.mutex);
    now_ms = identity::unix_now_ms();
    if (!st.in_flight || st.in_flight->req_id != req_id) return false;
    st.in_flight.reset();
    decision = decide(req_id, outcome, now_ms, blob_id);
    if (decision.file_answer) {
      armed = BrowseClock::now();
      st.in_flight = ClipPullState::InFlight{req_id, armed};
    }
  }
  if (decision.frame) {
    (void)send_frame(*session->writer, *decision.frame);
    return true;
  }

  // A file answer. The image is on disk before the phone hears of it, so a
  // blob id it is told about always has a file behind it.
  auto& image = std::get<ClipContent>(outcome).data;
  const auto sender = session->clip_file_sender.get();
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  const auto path = dir / fmt::format(".velkrin-clip-{}.png", encoding::hex_encode(ByteView(blob_id)));
  if (!sender || ec || !write_private_temp(path, image)) {
    clear_in_flight(*session, req_id, armed);
    (void)refuse(*session, req_id, sender ? ClipCode::Unknown : ClipCode::Unavailable);
    return true;
  }
  ClipFileMeta meta;
  std::copy(blob_id.begin(), blob_id.end(), meta.file_id.begin());
  meta.name = fmt::format("clipboard-{}.png", now_ms);
  meta.mime = "image/png";
  meta.size = image.size();
  if (send_frame(*session->writer, families::encode_clip_message(*decision.file_answer))) {
    (void)(*sender)(session, path, meta);
  }
  std::filesystem::remove(path, ec);
  clear_in_flight(*session, req_id, armed);
  return true;
}

}  // namespace velkrin::session
