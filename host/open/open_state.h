#pragma once
// Open on PC: a phone asks the PC to open a web link, or a file it sends
// next. Nothing opens without the user's consent unless the user switched
// automatic opening on, and a file is never opened on its own: received
// files always wait as "asked" items. Dangerous file types are never opened.
//
// One OpenState per host, shared by reference count; each table has its own
// mutex, none is held while the shell runs or an event is raised.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/families/open.h"
#include "host/events/host_event.h"

namespace velkrin::host::open {

using families::OpenResultCode;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kRequestsPerWindow = 5;
inline constexpr std::chrono::seconds kRequestWindow{10};
inline constexpr std::size_t kExpectedPerDevice = 8;
inline constexpr std::chrono::seconds kExpectedLife{600};

// The shell's two operations; an error is the shell's text.
struct OpenHooks {
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_file;
  std::function<std::expected<void, std::string>(std::string_view)> open_link;
};

// The phone a request came from, when it is paired (not revoked, role 1).
struct Peer {
  std::string id;
  std::string name;
};

// Sends the phone its answer to one request; a failed send is ignored.
using Answer = std::function<void(OpenResultCode)>;

struct OpenStart {
  enum class Kind { refused, open_now, ask, expect } kind = Kind::refused;
  OpenResultCode code = OpenResultCode::Failed;  // for refused
};

class OpenState : public std::enable_shared_from_this<OpenState> {
 public:
  // auto_open reads the user's current setting (automatic opening of
  // links); any thread.
  OpenState(OpenHooks hooks, HostEventSink events, std::function<bool()> auto_open)
      : hooks_(std::move(hooks)), events_(std::move(events)), auto_open_(std::move(auto_open)) {}

  // The decision for one request (records it in the device's history).
  OpenStart open_request_start(const std::optional<Peer>& peer, const families::OpenRequest& req, Clock::time_point now);

  // A request from a session: refusals and asked links are answered at
  // once; links to open are opened on a thread of their own; a file is
  // expected (answered when it arrives, fails or expires).
  void on_open_request(const std::optional<Peer>& peer, const families::OpenRequest& req, Answer answer,
                       Clock::time_point now);

  // Opens the link now (automatic opening) or keeps it asked; raises the
  // event. via is "session" or "https".
  OpenResultCode open_link(const Peer& peer, const std::string& url, std::string_view via);

  // Whether this phone announced the file to be opened (and it is still
  // expected). Any thread.
  bool awaits_file(std::string_view sender, ByteView file_id);
  // A file a phone finished sending (path) or whose transfer failed (none).
  // Only a file this very phone announced is taken.
  void open_received_file(std::string_view sender, ByteView file_id, const std::optional<std::filesystem::path>& path);

  // The user's Open on an asked item: taken out first (so it is gone
  // whatever happens), a link checked again, a file's type checked again.
  std::expected<void, std::string> open_pending(const std::string& id);
  void dismiss_open(const std::string& id);

  struct Asked {
    std::string id;
    bool link = false;
    std::string url;
    std::filesystem::path file;
    Peer peer;
  };
  std::vector<Asked> asked() const;

 private:
  struct Expected {
    std::string name;
    Peer peer;
    Answer answer;
    Clock::time_point registered;
  };
  std::string take_id();
  void raise(events::OpenRequest e) const;
  void expire(Clock::time_point now);

  const OpenHooks hooks_;
  const HostEventSink events_;

  const std::function<bool()> auto_open_;

  std::mutex id_mutex_;
  std::uint64_t next_id_ = 1;  // guarded by id_mutex_

  std::mutex history_mutex_;
  std::map<std::string, std::vector<Clock::time_point>, std::less<>> history_;  // guarded by history_mutex_

  std::mutex expected_mutex_;
  // Keyed by (sender, file id): another phone cannot claim a file id.
  std::map<std::pair<std::string, Bytes>, Expected> expected_;  // guarded by expected_mutex_

  mutable std::mutex asked_mutex_;
  std::map<std::string, Asked> asked_;  // guarded by asked_mutex_
};

// The notice target of a refused link: its scheme and ":" when the scheme is
// at most 32 bytes, else "…". The link itself is never shown.
std::string refused_target(std::string_view url);

}  // namespace velkrin::host::open
