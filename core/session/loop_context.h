#pragma once
// What the session's reader thread knows while it runs the connection loop,
// and hands to the loop's joints (file receive, extension dispatch). Owned by
// the reader thread; the shared parts are the session handle's own.
#include <memory>
#include <string>
#include <variant>

#include "core/crypto/x25519.h"
#include "core/session/channel.h"
#include "core/session/pending_replies.h"
#include "core/session/progress.h"
#include "core/session/responder_config.h"
#include "core/session/session_event.h"

namespace velkrin::session {

class SessionHandle;
class SessionWriter;

// Nothing is ever sent on the done channel: each file-finishing thread holds
// a clone of the sending end and drops it when it ends, and the end of the
// session waits until every clone is gone.
using DoneSender = Sender<std::monostate>;

struct LoopContext {
  const ResponderConfig& config;  // the reader thread's copy
  crypto::X25519Public peer_static{};
  std::string peer_name;
  std::string peer_device_id;  // device_id_text of peer_static
  // Upgraded only to call a host handler; gone once the host let go.
  std::weak_ptr<SessionHandle> session;
  std::shared_ptr<SessionWriter> writer;
  std::shared_ptr<PendingReplies> pending;
  std::shared_ptr<ProgressSlot> progress;
  EventSender events;
  DoneSender done;
};

}  // namespace velkrin::session
