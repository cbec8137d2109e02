// A change made on the PC reaching a syncing phone: a note save and a PC copy
// go through the hub (operation, batch, save of the store) until the phone's
// end of a loopback session has read and opened the operations frame (0xA1).
// The replica holds 500 clips, each with an image and a thumbnail of about
// 48 KiB as the store keeps them (in the record and in its operation), so the
// save writes some 50 MB. Also the save alone, for comparison. Run with
// --benchmark_filter; nothing here fails.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench/bench_session.h"
#include "companion/sync/apply.h"
#include "companion/sync/clip_history.h"
#include "companion/sync/replica_json.h"
#include "companion/sync/replica_store.h"
#include "companion/sync/sync_messages.h"
#include "core/wire/frame.h"
#include "host/sync/hub_updates.h"
#include "host/sync/sync_session.h"
#include "platform/testing/temp_dir.h"
#include "platform/user_protect.h"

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

// A paired phone's session over loopback whose phone end is read here.
struct LoopbackPhone {
  bench::BenchSession loop;
  sync::StreamsSummary held;  // what the phone holds

  bool start(const std::shared_ptr<host::SyncHub>& hub) {
    // Only a paired phone's sync frames are handled.
    loop.trust_phone();
    loop.phone_caps = host::kCapSyncClip | host::kCapSyncNote;
    loop.mode = session::SessionMode::reconnect_xx;
    loop.hooks.caps.extra_caps = host::kCapSyncClip | host::kCapSyncNote;
    loop.hooks.session_bound = [hub](const crypto::X25519Public&, std::string_view, session::SessionMode,
                                     const std::shared_ptr<session::SessionHandle>& s,
                                     bool) { (void)host::bind_sync_session(hub, s, "BENCHPHONE"); };
    if (!loop.start()) return false;
    // The PC's hello, then the phone's: it holds everything there is.
    if (!next(sync::kSyncHelloFrame)) return false;
    {
      std::lock_guard lock(hub->mutex);
      held = sync::streams_summary(hub->replica.streams, {"clip", "note"});
    }
    const sync::SyncMessage hello = sync::SyncHello{1, "bench-phone", held};
    return wire::send_frame(*loop.writer,
                            wire::Frame{sync::encode_sync_message(hello), sync::kSyncHelloFrame, wire::kFlagCbor})
        .has_value();
  }

  // Reads frames until one of the type comes; answers a batch with a summary
  // that says it was taken, so the PC never waits on the phone.
  std::optional<sync::SyncMessage> next(std::uint8_t type) {
    for (;;) {
      auto frame = wire::read_frame(*loop.reader);
      if (!frame) return std::nullopt;
      if (frame->type != type) continue;
      auto message = sync::decode_sync_message(frame->type, frame->payload);
      if (!message) return std::nullopt;
      if (const auto* ops = std::get_if<sync::SyncOps>(&*message)) {
        for (const auto& op : ops->ops) held[ops->s][op.d] = std::max(held[ops->s][op.d], op.n);
        const sync::SyncMessage answer = sync::SyncSummary{ops->b, held};
        (void)wire::send_frame(
            *loop.writer, wire::Frame{sync::encode_sync_message(answer), sync::kSyncSummaryFrame, wire::kFlagCbor});
      }
      return std::move(*message);
    }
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

// The parts of a save of the 50 MB store, each alone: the copy taken under
// the replica lock, the JSON text, and the text sealed for the user as the
// file holds it (the Linux stand-in's protection: XChaCha20-Poly1305).
void BM_StoreSnapshotUnderTheLock(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    std::unique_lock lock(store.hub->mutex);
    auto snapshot = store.hub->snapshot_locked();
    lock.unlock();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_StoreSnapshotUnderTheLock)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both as the saver makes them: the text in one buffer sized from the last
// text (one written before the timing), sealed without copying it again.
void BM_StoreSerialised(benchmark::State& state) {
  Store store;
  std::size_t bytes = sync::replica_to_json(store.hub->replica).size();
  for (auto _ : state) {
    std::string json;
    json.reserve(bytes);
    sync::append_replica_json(store.hub->replica, json);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StoreSerialised)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreSerialisedAndSealed(benchmark::State& state) {
  Store store;
  auto protector = platform::UserProtector::create(store.dir.path() / "keys");
  if (!protector) return state.SkipWithError("no protection here");
  const auto seals = sync::user_store_seals(std::move(*protector));
  std::size_t json_bytes = sync::replica_to_json(store.hub->replica).size();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json;
    json.reserve(json_bytes);
    sync::append_replica_json(store.hub->replica, json);
    json_bytes = json.size();
    auto sealed = (*seals.seal)(as_bytes(json));
    if (!sealed) return state.SkipWithError(sealed.error().c_str());
    bytes = sync::kStoreSignature.size() + sealed->size();
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StoreSerialisedAndSealed)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole sealed save as the saver thread makes it: text, seal, write_atomic.
void BM_SealedSaveOfTheStore(benchmark::State& state) {
  Store store;
  auto protector = platform::UserProtector::create(store.dir.path() / "keys");
  if (!protector) return state.SkipWithError("no protection here");
  sync::ReplicaFile file(store.dir.path() / "sealed" / "replica.json", sync::user_store_seals(std::move(*protector)).seal);
  for (auto _ : state) {
    if (auto saved = file.save(store.hub->replica); !saved) return state.SkipWithError(saved.error().c_str());
  }
  state.counters["store_bytes"] = static_cast<double>(std::filesystem::file_size(file.path()));
}
BENCHMARK(BM_SealedSaveOfTheStore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
