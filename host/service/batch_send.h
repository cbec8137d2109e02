#pragma once
// A set of PC files, each under a name relative to a folder, sent as one
// batch to every connected phone in turn (the watched folder's items). Like
// every send of delivery.h it blocks the calling thread for the whole of
// each phone's transfer; never call it on a session's reader thread.
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/session/batch_sender.h"
#include "core/session/session_handle.h"
#include "core/wire/protocol_error.h"
#include "host/service/delivery.h"

namespace velkrin::host {

struct BatchFile {
  std::filesystem::path path;
  std::string name;  // relative, "/" between folders
};

// The verdict on one phone's batch report: success when no file failed;
// else the first failed file's code and "reason: detail" when it names a
// reason, or 307 "<failed> of <files> files failed".
std::expected<void, wire::ProtocolError> batch_report_verdict(const session::BatchReport& report);

// One phone's batch: sends the files, logs "batch sent" with the report's
// counts and gives the verdict with the time it took.
std::expected<session::SessionClock::duration, wire::ProtocolError> batch_send_task(const std::vector<BatchFile>& files,
                                                                                    session::SessionHandle& session);

// Every live session, one after the other (send_to_each_phone). A phone in
// already (device id texts) has these files from an earlier try: it counts
// as served without being sent them again. The phones served this time are
// added to reached.
SendOutcome send_batch_to_phones(Host& host, const std::vector<BatchFile>& files,
                                 const std::set<std::string>& already = {}, std::set<std::string>* reached = nullptr);

}  // namespace velkrin::host
