#pragma once
// What the HTTPS routes tell the host after they have answered the phone: a
// posted text, a finished upload, a link to open; and the progress of each
// upload as it runs. Each becomes a host event for the user interface.
//
// The routes hand their notices to one channel; one "velkrin-uploads" thread
// takes them out in order and handles them one at a time, holding the host
// only while it handles one. Upload progress is reported on the route's own
// thread. Neither ever changes what the phone was answered.
#include <memory>

#include "core/blob/blob_routes.h"
#include "core/session/channel.h"
#include "host/https/blob_pipeline.h"
#include "host/service/host.h"

namespace velkrin::host {

// One notice: a text becomes the text event (via "https", its HTML through
// the sanitiser), a finished upload the final blob_progress event (done).
// A link to open goes to the open-on-PC decision as a session's would, with
// no answer sent back.
void on_https_upload(Host& host, const blob::BlobNotice& notice);

// The routes' channel: its sending end, made before the host exists, and the
// receiving end for the reporter.
struct UploadChannel {
  NoticeSender send;
  session::Receiver<blob::BlobNotice> receive;
};
UploadChannel make_upload_channel();

// Starts the "velkrin-uploads" thread over the receiving end, once the host
// exists (what came before waits in the channel). It ends when every sending
// end is gone or when it finds the host gone. False when the thread cannot
// be started: the routes still answer, but nothing is reported.
bool spawn_upload_reporter(session::Receiver<blob::BlobNotice> receive, std::weak_ptr<Host> host);

// Progress of one upload request: nothing without a principal, nothing for
// a final request that ended well (its completion comes as a notice), else
// the blob_progress event (a failed request reports its start offset).
void report_blob_progress(Host& host, const UploadProgress& progress);

}  // namespace velkrin::host
