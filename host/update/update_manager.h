#pragma once
// New versions of the PC program from a paired phone: the newest acceptable
// offer, the download of the installer in ranges over the phone's session
// (resumed from a partial file), its check, and the start of the checked
// copy. One per host.
//
// Locks: offer, then status, then the pending slot, then its channel, in
// that order when more than one is held. None is held while a frame is sent
// or the notify callback runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/families/update.h"
#include "host/events/host_event.h"
#include "host/update/update_verify.h"
#include "platform/file.h"

namespace velkrin::host {

inline constexpr std::uint64_t kUpdateSizeMax = 536870912;

// Sends one chunk request to the phone that made the offer.
using UpdateRequestSender = std::function<std::expected<void, wire::ProtocolError>(const families::UpdateGet&)>;

// Starts the checked installer copy from its held handle, detached, with
// the arguments given; the error text when it did not start.
using UpdateLauncher = std::function<std::expected<void, std::string>(
    platform::File& held, const std::filesystem::path& program, const std::vector<std::string>& args)>;

struct PhoneUpdateOffer {
  std::string peer_id;
  std::string peer;
  std::string version;
  std::string name;
  Bytes sha256;
  std::string minisig;
  std::uint64_t size = 0;
  std::uint8_t v = 0;
  std::uint64_t session = 0;  // the connection rank of the session it came over
  UpdateRequestSender request;
  UpdateOffer check() const { return UpdateOffer{size, sha256, version, minisig}; }
};

struct UpdateStatus {
  enum class State { none, available, downloading, ready, failed };
  State state = State::none;
  std::uint64_t received = 0;
  std::filesystem::path path;  // ready
  std::string reason;          // failed
};

// How long the download waits for the phone (replaced by tests).
struct UpdateTiming {
  std::chrono::milliseconds reply_timeout{30000};
  std::chrono::milliseconds busy_wait{500};
  std::chrono::milliseconds progress_every{200};
};

class UpdateManager : public std::enable_shared_from_this<UpdateManager> {
 public:
  using Timing = UpdateTiming;
  // notify may be null. launcher null: nothing can start ("launch").
  static std::shared_ptr<UpdateManager> create(std::filesystem::path updates_dir, std::string public_key,
                                               std::string current, HostEventSink notify, UpdateLauncher launcher,
                                               Timing timing = UpdateTiming());

  // Every update-family message of one phone's session, on its reader
  // thread; never blocks on the download. session: the session's connection
  // rank, which no later session of the run has (an address may be reused).
  void on_update_offer(const std::string& peer_id, const std::string& peer, std::uint64_t session,
                       UpdateRequestSender request, families::UpdateMsg msg);
  // One of the phone's sessions ended. Only what came over that session is
  // dropped: a newer session of the same phone keeps its offer.
  void session_ended(const std::string& peer_id, std::uint64_t session);

  events::Update status_view() const;
  std::string current_version() const;
  const std::filesystem::path& updates_dir() const { return updates_dir_; }

  // update_fetch: false without an offer or while downloading; true when
  // the installer is already here and checked (ready), or a download began.
  bool fetch();
  // update_install: the failure word ("not_ready", "gone", a check's word,
  // "launch"); on success the installer was started.
  std::expected<void, std::string> install();

  // The partial file of an offer: named by its checksum, so a partial of one
  // installer never resumes into another that carries the same version.
  std::filesystem::path partial_path(const PhoneUpdateOffer& offer) const;

  // Once at start-up, before any download: removes what earlier runs left in
  // the updates folder (installers "Velkrin-Setup-*.exe" and their
  // ".exe.part", abandoned partial files, the checked copies that were
  // started), except the files of the offer being fetched. Failures are
  // ignored; links are removed, never followed.
  void remove_stale_installers();

 private:
  UpdateManager(std::filesystem::path updates_dir, std::string public_key, std::string current, HostEventSink notify,
                UpdateLauncher launcher, Timing timing);

  using Reply = std::variant<families::UpdateData, families::UpdateResult>;
  struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Reply> replies;
    // The session ended. Kept for the whole download, so that an end noticed
    // between two requests is not lost with the earlier request's replies.
    bool closed = false;
  };
  // One download: set up together with the "downloading" state, so that the
  // end of its session is seen however early it comes.
  struct Pending {
    std::shared_ptr<Channel> channel;
    std::string peer_id;
    std::uint64_t session = 0;  // the session the requests go over
    std::uint64_t req_id = 0;       // the request being answered
  };

  // lost_session: for a download that lost its connection, the session it went over.
  void set_status(UpdateStatus status, std::uint64_t lost_session = 0);
  void renotify();
  events::Update view_of(const std::optional<PhoneUpdateOffer>& offer, const UpdateStatus& status) const;
  void download(const PhoneUpdateOffer& offer, const std::shared_ptr<Channel>& channel);
  // The verified installer's path, or the failure's reason word.
  std::expected<std::filesystem::path, std::string> download_body(const PhoneUpdateOffer& offer, Channel& channel);

  const std::filesystem::path updates_dir_;
  const std::string public_key_;
  const HostEventSink notify_;
  const UpdateLauncher launcher_;
  const Timing timing_;

  mutable std::mutex current_mutex_;
  std::string current_;  // guarded by current_mutex_
  mutable std::mutex offer_mutex_;
  std::optional<PhoneUpdateOffer> offer_;                           // guarded by offer_mutex_
  std::map<std::string, PhoneUpdateOffer, std::less<>> offers_;     // guarded by offer_mutex_
  mutable std::mutex pending_mutex_;
  std::optional<Pending> pending_;  // guarded by pending_mutex_
  std::atomic<std::uint64_t> next_req_id_{1};
  mutable std::mutex status_mutex_;
  UpdateStatus status_;  // guarded by status_mutex_
  // The session a failed download lost its connection over, while that
  // failure is the status (set_status); 0: none. Guarded by status_mutex_.
  std::uint64_t lost_session_ = 0;
};

}  // namespace velkrin::host
