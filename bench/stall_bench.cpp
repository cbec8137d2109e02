// How long the program's main thread stops answering while work goes on: the
// application runs on the tests' in-memory window shell with its real
// handlers and its real main loop (run_loop on this bench's main thread),
// with the host started on loopback. A probe thread posts a closure every
// 5 ms and records how late each one runs. Scripted load, one after another:
//   notes    200 note edits (the page's note_save_body) against a 50 MB store
//   lists    the page's reload after a change (sync_notes and sync_clips), 20 times, of that store
//   backup   a photo backup of 1,000 photos through the host's backup service
//   report   a problem report (the page's report_problem) over a 1 GiB log
//   drop     2,000 files dropped on the main window at once
// For each: p50, p99 and max lateness, and the saves each made. Goal: p99
// under 16 ms, max under 100 ms in the release build. Reports; never fails.
//
//   stall_bench [--edits N] [--reloads N] [--photos N] [--log-mib N] [--files N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge/host_access.h"
#include "app/state/app_state.h"
#include "app/testing/fake_app.h"
#include "companion/sync/clip_history.h"
#include "core/families/backup.h"
#include "core/families/backup_file_id.h"
#include "host/service/host.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace velkrin;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kProbeEvery = 5ms;

struct Options {
  int edits = 200;
  int reloads = 20;
  int photos = 1000;
  std::uint64_t log_mib = 1024;
  int files = 2000;
};

// Lateness of the probe's closures, per scenario.
class Probe {
 public:
  explicit Probe(std::shared_ptr<app::testing::FakeRuntime> rt) : rt_(std::move(rt)) {}

  void start() {
    thread_ = std::thread([this] {
      auto next = Clock::now();
      while (!stop_) {
        next += kProbeEvery;
        std::this_thread::sleep_until(next);
        const auto posted = Clock::now();
        (void)rt_->post([this, posted] {
          const double late_ms = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
          std::lock_guard lock(mutex_);
          if (recording_) samples_.push_back(late_ms);
        });
      }
    });
  }
  void stop() {
    stop_ = true;
    thread_.join();
  }
  void begin() {
    std::lock_guard lock(mutex_);
    samples_.clear();
    recording_ = true;
  }
  std::vector<double> end() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    return std::move(samples_);
  }

 private:
  std::shared_ptr<app::testing::FakeRuntime> rt_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  bool recording_ = false;       // guarded by mutex_
  std::vector<double> samples_;  // guarded by mutex_
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void report(const std::string& name, const std::vector<double>& late, double seconds, const std::string& saves) {
  const double max = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
  std::printf("%-8s %7.2f s  probes %6zu  p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms  %s\n", name.c_str(), seconds,
              late.size(), percentile(late, 0.5), percentile(late, 0.99), max, saves.c_str());
  std::fflush(stdout);
}

// Calls a command as the main window's page does and waits for its answer.
std::optional<app::shell::PageAnswer> call(app::testing::FakeRuntime& rt, const std::string& command,
                                           const std::string& args) {
  auto box = std::make_shared<app::testing::FakeRuntime::AnswerBox>();
  rt.call_from_page("main", command, args, [box](app::shell::PageAnswer a) { box->put(std::move(a)); }, nullptr);
  return box->wait(std::chrono::minutes(5));
}

// Peak resident memory of this process so far, and a way to start it over.
std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string counts_text(const host::LatestSaver::Counts& before, const host::LatestSaver::Counts& after) {
  return "saves handed " + std::to_string(after.submitted - before.submitted) + ", written " +
         std::to_string(after.written - before.written) + ", replaced " +
         std::to_string(after.replaced - before.replaced) + ", failed " + std::to_string(after.failed - before.failed);
}

void fill_store(host::SyncHub& hub) {
  // 500 image clips of about 48 KiB each, kept in the record and its operation: some 50 MB.
  const std::string picture(48 * 1024, 'Q');
  std::lock_guard lock(hub.mutex);
  for (int i = 0; i < 500; ++i) {
    companion::sync::ClipCapture capture;
    capture.kind = "image";
    capture.text = "picture " + std::to_string(i);
    capture.img = picture + std::to_string(i);
    capture.thumb = std::string(2048, 'T');
    capture.w = 640;
    capture.h = 480;
    (void)companion::sync::record_clip(hub.replica, capture, "Desk", "pc", "copy", 1'700'000'000'000 + i);
  }
}

void notes(app::testing::FakeRuntime& rt, host::Host& host, Probe& probe, const Options& o) {
  auto& hub = *host.sync;
  fill_store(hub);
  // The store on disk first, so the edits save a store of its full size.
  {
    std::unique_lock lock(hub.mutex);
    auto [snapshot, generation] = hub.snapshot_locked();
    lock.unlock();
    (void)hub.save(snapshot, generation);
  }
  const auto before = hub.save_counts();
  probe.begin();
  const auto t0 = Clock::now();
  nlohmann::json heads = nlohmann::json::array();
  for (int i = 0; i < o.edits; ++i) {
    const nlohmann::json args = {{"id", "bench-note"}, {"body", "line " + std::to_string(i) + "\n"}, {"heads", heads}};
    auto answer = call(rt, "note_save_body", args.dump());
    if (!answer || answer->kind != app::shell::PageAnswer::Kind::resolved) {
      std::printf("note_save_body failed: %s\n", answer ? answer->json.c_str() : "(no answer)");
      break;
    }
    heads = nlohmann::json::parse(answer->json);
  }
  const double edits_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const bool flushed = hub.flush_saves(std::chrono::minutes(2));
  const double all_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto late = probe.end();
  report("notes", late, edits_s,
         counts_text(before, hub.save_counts()) + (flushed ? "" : " (flush failed)") + "; written to disk after " +
             std::to_string(all_s).substr(0, 5) + " s");
}

// What the page does on every sync "changed": both lists read again.
void lists(app::testing::FakeRuntime& rt, Probe& probe, const Options& o) {
  std::size_t answered = 0;
  probe.begin();
  const auto t0 = Clock::now();
  for (int i = 0; i < o.reloads; ++i) {
    for (const char* command : {"sync_notes", "sync_clips"}) {
      const auto answer = call(rt, command, "{}");
      if (answer && answer->kind == app::shell::PageAnswer::Kind::resolved) answered += answer->json.size();
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto late = probe.end();
  report("lists", late, s,
         std::to_string(o.reloads) + " reloads; " + std::to_string(answered / std::max(o.reloads, 1) / 1024) +
             " KiB answered each");
}

void backup(host::Host& host, Probe& probe, const Options& o, const std::filesystem::path& dir) {
  if (!host.backup) {
    std::printf("backup   (no backup service)\n");
    return;
  }
  {
    std::lock_guard lock(host.backup_mutex);
    host.backup_settings.enabled = true;
    host.backup_settings.folder = (dir / "Backups").string();
  }
  const std::string device = "BENCHPHONEAAAAAAAAAAAAAAAA";
  const host::backup::ReplySender reply = [](const wire::Frame&) -> std::expected<void, wire::ProtocolError> {
    return {};
  };
  std::vector<families::HaveItem> items;
  for (int i = 0; i < o.photos; ++i) {
    families::HaveItem it;
    it.fp.fill(0);
    for (int b = 0; b < 4; ++b) it.fp[b] = static_cast<std::uint8_t>(i >> (8 * b));
    it.file_id = families::backup_file_id(it.fp, 0);
    it.name = "IMG_" + std::to_string(i) + ".JPG";
    it.size = 64 * 1024;
    it.kind = families::BackupItemKind::Photo;
    it.created_ms = 1'715'953'501'000 + std::int64_t{i} * 60'000;
    items.push_back(std::move(it));
  }
  const std::string photo(64 * 1024, 'P');
  const auto inbox = dir / "inbox";
  std::filesystem::create_directories(inbox);
  const auto before = host.backup->marker_counts();
  probe.begin();
  const auto t0 = Clock::now();
  host.backup->handle(device, reply, families::BackupStart{1, "bench-phone", "Bench iPhone", 0, 0, std::nullopt});
  host.backup->handle(device, reply, families::BackupBatch{1, 1, items});
  int placed = 0;
  for (const auto& it : items) {
    const auto received = inbox / (it.name + ".part-in");
    std::ofstream(received, std::ios::binary) << photo;
    auto event = host.backup->place(device, received, it.file_id);
    if (event && std::holds_alternative<host::events::BackupItem>(*event)) {
      ++placed;
      host.emit(std::move(*event));
    }
  }
  host.backup->handle(device, reply, families::BackupDone{1, 0, 0, true, std::nullopt, std::nullopt, std::nullopt});
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto late = probe.end();
  report("backup", late, s,
         "placed " + std::to_string(placed) + "; marker " + counts_text(before, host.backup->marker_counts()));
}

void problem_report(app::testing::FakeRuntime& rt, Probe& probe, const Options& o, const std::filesystem::path& dir) {
  const auto logs = dir / "logs";
  std::filesystem::create_directories(logs);
  // A log of the given size: all but its last 32 MiB left sparse (they are
  // never read: only the kept tail is), the tail written as log lines.
  const auto log = logs / "velkrin.log.9999-12-31";
  const std::uint64_t total = o.log_mib * 1024 * 1024;
  const std::uint64_t tail = std::min<std::uint64_t>(total, 32ull * 1024 * 1024);
  {
    std::ofstream out(log, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(total - tail));
    std::uint64_t written = 0;
    for (std::uint64_t k = 0; written < tail; ++k) {
      std::string line = "2026-01-01T00:00:00Z INFO velkrin: line " + std::to_string(k) +
                         " peer at 10.0.0.1 name=\"Ann\" ok\n";
      if (written + line.size() > tail) line.resize(static_cast<std::size_t>(tail - written));
      out << line;
      written += line.size();
    }
  }
  if (const auto state = rt.handle().state<app::AppState>()) state->log_dir.set(logs);
  reset_peak_rss();
  const auto rss0 = peak_rss_kib();
  probe.begin();
  const auto t0 = Clock::now();
  const auto answer = call(rt, "report_problem", "{}");
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto late = probe.end();
  const auto rss1 = peak_rss_kib();
  const bool ok = answer && answer->kind == app::shell::PageAnswer::Kind::resolved;
  report("report", late, s,
         std::string(ok ? "written" : "failed") + "; peak RSS growth " + std::to_string((rss1 - rss0) / 1024) +
             " MiB (of a " + std::to_string(o.log_mib) + " MiB log)");
  std::filesystem::remove(log);
}

void drop(app::testing::FakeRuntime& rt, Probe& probe, const Options& o, const std::filesystem::path& dir) {
  const auto folder = dir / "dropped";
  std::filesystem::create_directories(folder);
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < o.files; ++i) {
    paths.push_back(folder / ("file " + std::to_string(i) + ".txt"));
    std::ofstream(paths.back()) << "dropped " << i;
  }
  // The drop is handled once the page hears of it.
  const auto heard = [&] {
    std::size_t n = 0;
    for (const auto& e : rt.emitted_events()) n += e.name == "velkrin://dropped";
    return n;
  };
  const auto drops_before = heard();
  probe.begin();
  const auto t0 = Clock::now();
  rt.window_event("main", platform::WindowEvent{platform::WindowEventKind::file_drop, paths});
  while (heard() == drops_before && Clock::now() - t0 < 5min) std::this_thread::sleep_for(1ms);
  // The deliveries go on off the main thread; the probe keeps watching a
  // while for what they post back.
  std::this_thread::sleep_for(2s);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto late = probe.end();
  report("drop", late, s, std::to_string(o.files) + " files");
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const auto v = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--edits") o.edits = static_cast<int>(v);
    if (k == "--reloads") o.reloads = static_cast<int>(v);
    if (k == "--photos") o.photos = static_cast<int>(v);
    if (k == "--log-mib") o.log_mib = v;
    if (k == "--files") o.files = static_cast<int>(v);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  platform::testing::TempDir dir("velkrin-stall-bench");
  app::testing::FakeShell shell;
  auto env = app::testing::test_environment();
  env.start_host = true;
  auto rt = app::testing::start_fake_app(shell, {"velkrin", "--minimized"}, env);
  if (!rt) {
    std::printf("the application did not start\n");
    return 0;
  }
  // The scripted load runs beside the loop; this thread is the main thread.
  Probe probe(rt);
  std::thread load([&] {
    std::shared_ptr<host::Host> host;
    for (int i = 0; i < 3000 && !(host = app::running_host(rt->handle())); ++i) std::this_thread::sleep_for(10ms);
    probe.start();
    if (!host || !host->sync) {
      std::printf("no host started\n");
    } else {
      std::printf("main-thread stall (lateness of a closure posted every 5 ms)\n");
      notes(*rt, *host, probe, o);
      lists(*rt, probe, o);
      backup(*host, probe, o, dir.path());
      problem_report(*rt, probe, o, dir.path());
      drop(*rt, probe, o, dir.path());
    }
    probe.stop();
    (void)rt->exit(0);
  });
  (void)rt->run_loop();
  load.join();
  return 0;
}
