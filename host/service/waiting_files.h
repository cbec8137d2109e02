#pragma once
// The receive worker's first look at a received or failed file: a file a
// capture, a print job or an edit opening waits for goes to that feature
// instead of the user.
#include "core/session/session_event.h"
#include "host/service/host.h"
#include "host/service/receive_worker.h"

namespace velkrin::host {

// True when the item was consumed here: the tools waited for it from this
// phone (a capture gets its file placed or failed, a print job starts or ends
// with "file_failed"), or, for a received file, the edit manager waited for
// it (opened on a thread of its own). A waiting request that has gone between
// the look and the taking consumes the item and leaves the file in the inbox.
// A received file that no longer lies inside the inbox is never handed on:
// false, and the ordinary road reports it. Called on the receive worker.
bool take_waiting_file(const ReceiveContext& ctx, Host& host, const session::FileReceived& file);
bool take_waiting_file(const ReceiveContext& ctx, Host& host, const session::FileFailed& file);

}  // namespace velkrin::host
