// A change made on the PC reaching a syncing phone: a note save and a PC copy
// go through the hub (operation, batch, save of the store) until the phone's
// end of a loopback session has read and opened the operations frame (0xA1).
// The replica holds 500 clips, each with an image and a thumbnail of about
// 48 KiB as the store keeps them (in the record and in its operation), so the
// save writes some 50 MB. Also the save alone, for comparison. Run with
// --benchmark_filter; nothing here fails.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "companion/sync/apply.h"
#include "companion/sync/clip_history.h"
#include "companion/sync/replica_store.h"
#include "companion/sync/sync_messages.h"
#include "core/crypto/random.h"
#include "core/crypto/x25519.h"
#include "core/encoding/encoding.h"
#include "core/identity/device_id.h"
#include "core/identity/trust_store.h"
#include "core/session/connection.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"
#include "host/sync/hub_updates.h"
#include "host/sync/sync_session.h"
#include "platform/testing/socket_pair.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace velkrin;
namespace sync = companion::sync;

constexpr int kClips = 500;

// A hub whose store lives in a temporary folder, filled with 500 image clips.
struct Store {
  platform::testing::TempDir dir{"velkrin-sync-bench"};
  std::shared_ptr<host::SyncHub> hub;

  Store() {
    host::SyncHubParts parts;
    parts.file = std::make_shared<sync::ReplicaFile>(dir.path() / "replica.json", nullptr);
    parts.pc_name = "Desk";
    hub = std::make_shared<host::SyncHub>(std::move(parts));
    const std::string picture(48 * 1024, 'Q');
    std::lock_guard lock(hub->mutex);
    for (int i = 0; i < kClips; ++i) {
      sync::ClipCapture capture;
      capture.kind = "image";
      capture.text = "picture " + std::to_string(i);
      capture.img = picture + std::to_string(i);
      capture.thumb = std::string(2048, 'T');
      capture.w = 640;
      capture.h = 480;
      (void)sync::record_clip(hub->replica, capture, "Desk", "pc", "copy", 1'700'000'000'000 + i);
    }
  }
};

// A session over a loopback socket pair whose phone end is read here.
struct LoopbackPhone {
  std::shared_ptr<session::SessionHandle> session;
  std::unique_ptr<wire::RecordReader> reader;
  std::unique_ptr<wire::RecordWriter> writer;
  std::optional<session::AcceptedSession> accepted;
  sync::StreamsSummary held;  // what the phone holds

  bool start(const std::shared_ptr<host::SyncHub>& hub) {
    auto pair = platform::testing::connected_pair();
    if (!pair) return false;
    const Bytes to_pc = crypto::random_bytes(32), to_phone = crypto::random_bytes(32);
    auto pc = std::make_unique<session::TcpConnection>(std::move(pair->a));
    auto pc_w = pc->duplicate();
    auto pc_r = pc->duplicate();
    auto phone_stream = std::make_unique<wire::SocketStream>(std::move(pair->b));
    auto phone_w = phone_stream->duplicate();
    if (!pc_w || !pc_r || !phone_w) return false;
    writer = std::make_unique<wire::RecordWriter>(std::move(*phone_w), to_pc);
    reader = std::make_unique<wire::RecordReader>(std::move(phone_stream), to_phone);

    session::ResponderConfig config;
    config.name = "Bench PC";
    config.role = 2;
    config.trust_store = std::make_shared<session::SharedTrustStore>();
    config.pairing_slot = std::make_shared<pairing::PairingSlot>();
    const auto keys = crypto::x25519_generate();
    config.static_private = keys.private_key;
    config.static_public = keys.public_key;
    // Only a paired phone's sync frames are handled.
    const auto phone_keys = crypto::x25519_generate();
    identity::TrustedDevice paired;
    paired.device_id = identity::device_id_text_for_key(phone_keys.public_key);
    paired.static_pk = encoding::hex_encode(ByteView(phone_keys.public_key));
    paired.name = "Bench phone";
    paired.role = 1;
    config.trust_store->store.devices.push_back(paired);
    session::SessionHooks hooks;
    hooks.caps.extra_caps = host::kCapSyncClip | host::kCapSyncNote;
    hooks.session_bound = [hub](const crypto::X25519Public&, std::string_view, session::SessionMode,
                                const std::shared_ptr<session::SessionHandle>& s,
                                bool) { (void)host::bind_sync_session(hub, s, "BENCHPHONE"); };
    session::HandshakeOutcome out;
    out.peer_static = phone_keys.public_key;
    out.local_static = config.static_public;
    out.peer_hello = session::Hello{"Bench phone", 1, 1, host::kCapSyncClip | host::kCapSyncNote};
    std::copy(to_phone.begin(), to_phone.end(), out.send_key.data());
    std::copy(to_pc.begin(), to_pc.end(), out.recv_key.data());
    auto s = session::spawn_session_threads(
        config, hooks, std::move(out), std::make_unique<wire::RecordReader>(std::move(*pc_r), to_pc),
        std::make_unique<wire::RecordWriter>(std::move(*pc_w), to_phone), std::move(pc), std::chrono::milliseconds(1),
        std::chrono::milliseconds(1), std::nullopt);
    if (!s) return false;
    accepted.emplace(std::move(*s));
    session = accepted->session;
    // The PC's hello, then the phone's: it holds everything there is.
    if (!next(sync::kSyncHelloFrame)) return false;
    {
      std::lock_guard lock(hub->mutex);
      held = sync::streams_summary(hub->replica.streams, {"clip", "note"});
    }
    const sync::SyncMessage hello = sync::SyncHello{1, "bench-phone", held};
    return wire::send_frame(*writer,
                            wire::Frame{sync::encode_sync_message(hello), sync::kSyncHelloFrame, wire::kFlagCbor})
        .has_value();
  }

  // Reads frames until one of the type comes; answers a batch with a summary
  // that says it was taken, so the PC never waits on the phone.
  std::optional<sync::SyncMessage> next(std::uint8_t type) {
    for (;;) {
      auto frame = wire::read_frame(*reader);
      if (!frame) return std::nullopt;
      if (frame->type != type) continue;
      auto message = sync::decode_sync_message(frame->type, frame->payload);
      if (!message) return std::nullopt;
      if (const auto* ops = std::get_if<sync::SyncOps>(&*message)) {
        for (const auto& op : ops->ops) held[ops->s][op.d] = std::max(held[ops->s][op.d], op.n);
        const sync::SyncMessage answer = sync::SyncSummary{ops->b, held};
        (void)wire::send_frame(
            *writer, wire::Frame{sync::encode_sync_message(answer), sync::kSyncSummaryFrame, wire::kFlagCbor});
      }
      return std::move(*message);
    }
  }

  ~LoopbackPhone() {
    if (session) session::close_session(*session);
  }
};

void BM_NoteSaveToThePhonesFrame(benchmark::State& state) {
  Store store;
  LoopbackPhone phone;
  if (!phone.start(store.hub)) return state.SkipWithError("no loopback session");
  std::vector<sync::Stamp> heads;
  int i = 0;
  for (auto _ : state) {
    auto saved = host::hub_note_save_body(*store.hub, "bench-note", "line " + std::to_string(++i) + "\n", heads);
    if (!saved) return state.SkipWithError(saved.error().c_str());
    heads = *saved;
    if (!phone.next(sync::kSyncOpsFrame)) return state.SkipWithError("no 0xA1 frame");
  }
}
BENCHMARK(BM_NoteSaveToThePhonesFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PcCopyToThePhonesFrame(benchmark::State& state) {
  Store store;
  LoopbackPhone phone;
  if (!phone.start(store.hub)) return state.SkipWithError("no loopback session");
  int i = 0;
  for (auto _ : state) {
    sync::ClipCapture capture;
    capture.kind = "text";
    capture.text = "copied on the PC " + std::to_string(++i);
    (void)host::record_pc_copy(*store.hub, capture, "Desk");
    if (!phone.next(sync::kSyncOpsFrame)) return state.SkipWithError("no 0xA1 frame");
  }
}
BENCHMARK(BM_PcCopyToThePhonesFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveOfTheStoreAlone(benchmark::State& state) {
  Store store;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::unique_lock lock(store.hub->mutex);
    auto [snapshot, generation] = store.hub->snapshot_locked();
    lock.unlock();
    if (auto saved = store.hub->save(snapshot, generation); !saved) return state.SkipWithError(saved.error().c_str());
  }
  bytes = std::filesystem::file_size(store.dir.path() / "replica.json");
  state.counters["store_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveOfTheStoreAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
