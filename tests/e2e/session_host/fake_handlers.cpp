/*
 * Fakes the feature handlers of a session and the PC clipboard behind them, driven by text
 * commands. install() hooks a session's slots up to callbacks that report through print, while
 * command() changes the state those callbacks use. The clipboard state is one object for the whole
 * process, so a command sets it for older sessions as well as the newest. A clipboard pull passes
 * from its handler to a detached thread, which waits while answers are held and then sends the
 * stored outcome. Commands, handlers and these threads can overlap, so the clipboard's mutex
 * guards that state.
 */
#include "tests/e2e/session_host/fake_handlers.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/encoding/encoding.h"
#include "core/session/clip_pull.h"

namespace velkrin::fakes {

namespace {

using nlohmann::json;
namespace fam = velkrin::families;

// The PC clipboard as the fake clipboard source sees it.
struct FakeClipboard {
  std::mutex mu;
  std::condition_variable released;
  // Starts as a refusal, so a pull that comes before any set-clipboard still has an answer.
  session::ClipOutcome outcome = fam::ClipCode::Unavailable;  // guarded by mu
  bool hold = false;                                            // guarded by mu
  bool allowed = true;                                          // guarded by mu
};

FakeClipboard& clipboard() {
  static FakeClipboard c;
  return c;
}

// Like the host's pull handler: answers on a thread of its own.
void serve_pull(const session::SessionRef& s, session::ClipPullRequest r, Print print) {
  // The thread outlives this call, so it captures the session reference, request and print
  // function by value.
  std::thread([s, r, print] {
    auto& c = clipboard();
    std::unique_lock lock(c.mu);
    c.released.wait(lock, [&] { return !c.hold; });
    // Read after the wait, not when the pull came in: a set-clipboard issued during a hold decides
    // what the held pulls receive.
    session::ClipOutcome outcome = c.outcome;
    // Sending happens outside the lock, so a slow peer can't block commands or the permission
    // check.
    lock.unlock();
    const bool answered = session::send_clip_content(s, r.req_id, std::move(outcome));
    print({{"event", "clip_served"}, {"req_id", r.req_id}, {"answered", answered}});
  }).detach();
}

template <typename Msg>
auto printing(const char* family, Print print) {
  // Keeps only the pointer to family, so callers must pass text that outlives the handler, such as
  // a literal.
  return [family, print](const session::SessionRef&, Msg m) {
    print({{"event", "handler"}, {"family", family}, {"index", m.index()}});
  };
}

std::optional<fam::ClipKind> kind_named(std::string_view w) {
  for (auto k : {fam::ClipKind::Text, fam::ClipKind::Url, fam::ClipKind::Image})
    if (fam::word_of(k) == w) return k;
  return std::nullopt;
}

std::optional<fam::ClipCode> code_named(std::string_view w) {
  // Relies on Unknown having the highest value; a code numbered above it would not be found.
  for (int i = 0; i <= static_cast<int>(fam::ClipCode::Unknown); ++i)
    if (fam::word_of(static_cast<fam::ClipCode>(i)) == w) return static_cast<fam::ClipCode>(i);
  return std::nullopt;
}

// The next blank-separated word of rest.
std::string_view next_word(std::string_view& rest) {
  // With "text text/plain 6869" this returns "text" and leaves "text/plain 6869". After the last
  // word rest is empty, and further calls return empty words. Two blanks in a row also yield an
  // empty word.
  const auto space = rest.find(' ');
  const auto word = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  return word;
}

// The calls to next_word consume rest, so their order is the argument order. "text text/plain
// 6869" stores the bytes "hi" and leaves html unset. Bad input returns before the lock and keeps
// the previous outcome.
json set_clipboard(std::string_view rest) {
  const auto kind = kind_named(next_word(rest));
  const std::string mime(next_word(rest));
  auto data = encoding::hex_decode(next_word(rest));
  const auto html_hex = next_word(rest);
  auto html = encoding::hex_decode(html_hex);
  if (!kind || !data || !html) return {{"error", "usage: set-clipboard KIND MIME HEX [HTMLHEX]"}};
  session::ClipContent content{mime, std::move(*data), std::nullopt, *kind};
  if (!html_hex.empty()) content.html = std::string(as_chars(*html));
  std::lock_guard lock(clipboard().mu);
  clipboard().outcome = std::move(content);
  return {{"clipboard", "set"}};
}

}  // namespace

void offer_features(session::CapsInputs& caps) {
  caps.caps_bit0 = true;
  caps.inline_clip_capable = true;
  caps.browse_handler = true;
  caps.extra_caps |= fam::CAP_REMOTE | fam::CAP_BACKUP;
}

void install(const std::shared_ptr<session::SessionHandle>& s, Print print) {
  s->handlers.at<families::ExtensionFamily::MediaStream>().set(
      [print](const session::SessionRef&, std::string_view device_id, stream::StreamMsg m) {
        print({{"event", "handler"}, {"family", "stream"}, {"index", m.index()}, {"device_id", device_id}});
      });
  s->handlers.at<families::ExtensionFamily::Remote>().set(
      [print](const session::SessionRef&, session::RemotePeer p, fam::RemoteMsg m) {
        print({{"event", "handler"}, {"family", "remote"}, {"index", m.index()}, {"allowed", p.allowed}});
      });
  s->handlers.at<families::ExtensionFamily::Browse>().set([print](const session::SessionRef&,
                                                                  session::BrowsePeerMessage m) {
    // Compiles only while each alternative of the message has a req_id.
    const auto req_id = std::visit([](const auto& v) { return v.req_id; }, m.message);
    print({{"event", "handler"},
           {"family", "browse"},
           {"index", m.message.index()},
           {"req_id", req_id},
           {"fetch", std::holds_alternative<fam::FetchRequest>(m.message)}});
  });
  s->handlers.at<families::ExtensionFamily::Edit>().set(printing<fam::EditMsg>("edit", print));
  s->handlers.at<families::ExtensionFamily::Open>().set(printing<fam::OpenMsg>("open", print));
  s->handlers.at<families::ExtensionFamily::Update>().set(printing<fam::UpdateMsg>("update", print));
  s->handlers.at<families::ExtensionFamily::Capture>().set(printing<fam::CaptureMsg>("capture", print));
  s->handlers.at<families::ExtensionFamily::Print>().set(printing<fam::PrintMsg>("print", print));
  s->handlers.at<families::ExtensionFamily::Backup>().set(printing<fam::BackupMsg>("backup", print));
  s->handlers.at<families::ExtensionFamily::Links>().set(
      [print](const session::SessionRef&, std::uint8_t type, ByteView) {
        print({{"event", "handler"}, {"family", "sync"}, {"type", type}});
      });
  s->handlers.at<families::ExtensionFamily::Clip>().set(
      [print](const session::SessionRef& session, session::ClipPullRequest r) {
        // Printed before the thread starts, so this line precedes the pull's clip_served line.
        print({{"event", "handler"}, {"family", "clip"}, {"req_id", r.req_id}});
        serve_pull(session, std::move(r), print);
      });
  // Reads the flag at each call, so clip-permission also affects sessions already installed.
  s->clip_pull_allowed.set([](const session::ClipPullRequest&) {
    std::lock_guard lock(clipboard().mu);
    return clipboard().allowed;
  });
}

// True means the command was answered here, even with an error; s may be null, which only
// clip-source and end-fetch reject.
bool command(std::string_view name, std::string_view rest, const std::shared_ptr<session::SessionHandle>& s,
             Print print) {
  auto& c = clipboard();
  if (name == "set-clipboard") {
    print(set_clipboard(rest));
  } else if (name == "set-clipboard-code") {
    const auto code = code_named(rest);
    if (!code) {
      print({{"error", "unknown code"}});
      return true;
    }
    std::lock_guard lock(c.mu);
    c.outcome = *code;
    print({{"clipboard", "set"}});
  } else if (name == "hold-clipboard" || name == "release-clipboard") {
    const bool hold = name == "hold-clipboard";
    {
      std::lock_guard lock(c.mu);
      c.hold = hold;
    }
    // Also runs for a hold, where woken threads recheck the flag and go on waiting.
    c.released.notify_all();
    print({{"clipboard", hold ? "held" : "released"}});
  } else if (name == "clip-permission") {
    std::lock_guard lock(c.mu);
    c.allowed = rest == "on";
    print({{"clipboard", "permission"}});
  } else if (name == "clip-source" || name == "end-fetch") {
    if (!s) {
      print({{"error", "no session"}});
    } else if (name == "end-fetch") {
      s->browse_gate.end_fetch();
      print({{"end_fetch", "ok"}});
    } else {
      s->clip_unavailable = rest == "off";
      print({{"clipboard", "source"}});
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace velkrin::fakes
