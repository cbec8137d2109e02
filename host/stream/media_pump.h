#pragma once
// The media pump: one thread per stream socket reads the phone's media
// records, hands configurations and frames to the web views, the virtual
// camera and a running recording, answers with feedback records and decides
// how the stream ended.
//
// Late video is dropped, never queued: a delta frame more than 250 ms behind
// the best arrival offset seen, or any delta frame while the pump waits for
// a key frame, is dropped, and a key frame is asked for at most once per
// 500 ms because of drops.
#include <chrono>
#include <memory>

#include "core/stream/stream_socket.h"
#include "host/stream/stream_hub.h"

namespace velkrin::host {

inline constexpr std::chrono::microseconds kLateLimit{250'000};
inline constexpr std::chrono::milliseconds kKeyframeAskGap{500};
inline constexpr std::chrono::milliseconds kStatsWindow{500};
inline constexpr std::chrono::seconds kBaselineRenewal{10};

// Runs the stream of an established connection until it ends; on the
// connection's own thread.
void run_stream(const std::shared_ptr<StreamHub>& hub, stream::StreamConnection conn);

// The listener's handler of a diverted stream socket: the handshake against
// the hub's grants, then the pump. Returns when the stream has ended.
void serve_stream(const std::shared_ptr<StreamHub>& hub, platform::TcpSocket socket,
                  const stream::StreamHandshakeOptions& options = {});

}  // namespace velkrin::host
