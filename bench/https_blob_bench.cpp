// Throughput of the HTTPS blob routes over loopback TLS, driven by curl:
// a blob uploaded in 64 MiB requests on one connection, then downloaded as one
// range. Beside them, curl against `openssl s_server -WWW` serving the same
// bytes (the TLS and curl cost alone), when openssl is installed.
//
// VELKRIN_BENCH_MIB sets the blob size in MiB (default 1024).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/blob/blob_store.h"
#include "core/crypto/random.h"
#include "core/keystore/certificate_pin.h"
#include "core/keystore/tls_identity.h"
#include "host/https/https_server.h"

namespace {

using namespace velkrin;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kPiece = 64 * kMiB;

// A set value is clamped up to 64, one full piece, so "16" gives 64 and "2048" stays 2048. Text
// that does not start with a number makes std::stoull throw.
std::uint64_t blob_mib() {
  if (const char* v = std::getenv("VELKRIN_BENCH_MIB")) return std::max<std::uint64_t>(64, std::stoull(v));
  return 1024;
}

// Owns what the benchmarks share: a private temporary directory, the piece file, the TLS identity
// and the running server. The constructor makes them in order of need, and a failed mkdtemp ends
// the program.
struct Fixture {
  fs::path dir;
  fs::path piece;  // 64 MiB of random bytes, sent for every piece
  // Kept after the server has started because the openssl baseline writes the same certificate and
  // key to disk.
  keystore::TlsIdentity identity;
  // In curl's --pinnedpubkey form, "sha256//" and a base64 hash; curl checks it even with -k.
  std::string pin;
  std::unique_ptr<host::HttpsServer> server;
  std::uint64_t size = 0;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velkrin_bench_XXXXXX").string();
    // mkdtemp replaces the X's in place, so the path is usable only after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    size = blob_mib() * kMiB;
    piece = dir / "piece";
    {
      Bytes chunk(kMiB);
      std::ofstream out(piece, std::ios::binary);
      // 64 rounds of 1 MiB, refilled each time, so the piece does not repeat within itself.
      for (std::uint64_t i = 0; i < kPiece / kMiB; ++i) {
        crypto::random_bytes(chunk);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
      }
    }
    identity = *keystore::generate_tls_identity();
    pin = "sha256//" + keystore::spki_pin_base64(*keystore::spki_from_cert_der(identity.cert));
    auto store = *blob::FsBlobStore::create(dir / "blobs");
    auto router = host::make_blob_server(
        nullptr, store,
        [](const blob::HeaderPairs&, const host::RequestOrigin&) { return std::optional<std::string>("dev"); },
        "bench", nullptr);
    host::HttpsServerConfig config;
    config.bind_address = "127.0.0.1";
    // Port 0 lets the system pick a free port; url() asks the server which one it got.
    config.port = 0;
    config.identity = identity;
    server = std::move(*host::HttpsServer::start(config, router));
  }
  ~Fixture() {
    // The server goes first, so the blob directory is not deleted under a running server.
    server.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server->port()) + path;
  }
};

// Built on first use and destroyed at program exit, so its setup stays out of the times the
// benchmarks report.
Fixture& fixture() {
  static Fixture f;
  return f;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The wall time covers the shell, curl's start and the TLS handshake as well as the transfer.
double seconds_of(const std::string& command, bool* ok) {
  const auto t0 = std::chrono::steady_clock::now();
  *ok = run(command);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BlobUpload(benchmark::State& state) {
  auto& f = fixture();
  // Static, so a further call of this function still gets a new blob id and starts at offset 0 of
  // a fresh blob.
  static int round = 0;
  for (auto _ : state) {
    const std::string id = "up" + std::to_string(round++);
    // The empty Expect header stops curl from asking for a 100 Continue before each body.
    std::string cmd = "curl -sS -k --http1.1 --pinnedpubkey " + f.pin + " -H 'Expect:'";
    // One curl process takes all the pieces, so it can reuse its connection. At 1024 MiB this
    // makes 16 URLs, offsets 0 to 1006632960, and only the last carries final=1.
    for (std::uint64_t off = 0; off < f.size; off += kPiece) {
      const bool last = off + kPiece >= f.size;
      // Each URL needs its own -o and -T. The quotes keep the shell from acting on the & in the
      // query.
      cmd += " -o /dev/null -T " + f.piece.string() + " '" + f.url("/v1/blob/" + id + "?offset=" + std::to_string(off) +
                                                      (last ? "&final=1" : "")) + "'";
    }
    bool ok = false;
    state.SetIterationTime(seconds_of(cmd, &ok));
    if (!ok) state.SkipWithError("curl upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_BlobUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Uploads its own blob, "down", before the loop, so only the download is timed.
void BM_BlobRangedDownload(benchmark::State& state) {
  auto& f = fixture();
  // The blob of the upload run (made here when run alone).
  std::string cmd = "curl -sS -k --http1.1 --pinnedpubkey " + f.pin + " -H 'Expect:'";
  for (std::uint64_t off = 0; off < f.size; off += kPiece) {
    cmd += " -o /dev/null -T " + f.piece.string() + " '" + f.url("/v1/blob/down?offset=" + std::to_string(off)) + "'";
  }
  if (!run(cmd)) return state.SkipWithError("curl upload failed");
  for (auto _ : state) {
    bool ok = false;
    // The open range "0-" asks for everything from the first byte to the end.
    state.SetIterationTime(seconds_of("curl -sS -k --http1.1 --pinnedpubkey " + f.pin +
                                          " -o /dev/null -H 'Range: bytes=0-' '" + f.url("/v1/blob/down") + "'",
                                      &ok));
    if (!ok) state.SkipWithError("curl download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_BlobRangedDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// curl against openssl's own test server: the same size through TLS 1.3 on
// loopback without our code in the way.
void BM_BaselineOpensslServer(benchmark::State& state) {
  auto& f = fixture();
  if (!run("command -v openssl >/dev/null")) return state.SkipWithError("openssl not installed");
  const fs::path www = f.dir / "www";
  fs::create_directories(www);
  const fs::path file = www / "blob";
  // Built once, by joining the piece as often as the upload sends it, and left for later calls.
  if (!fs::exists(file)) {
    std::string cat = "cat";
    for (std::uint64_t off = 0; off < f.size; off += kPiece) cat += " " + f.piece.string();
    if (!run(cat + " > " + file.string())) return state.SkipWithError("cannot write the file");
  }
  const fs::path cert = f.dir / "cert.der";
  const fs::path key = f.dir / "key.der";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl is started.
  std::ofstream(cert, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.identity.cert.data()), static_cast<std::streamsize>(f.identity.cert.size()));
  std::ofstream(key, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.identity.key.data()), static_cast<std::streamsize>(f.identity.key.size()));
  // Chosen here because both the server and curl must know it: 20000 to 39999, for example pid
  // 123456 gives 23456.
  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // -WWW serves paths relative to the working directory, so /blob finds www/blob. On failure the
    // child leaves with _exit, which skips the static destructors; the fixture's would delete the
    // shared directory.
    if (::chdir(www.c_str()) != 0) ::_exit(1);
    // Keeps the server's output out of the benchmark report.
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-tls1_3", "-accept",
             ("127.0.0.1:" + std::to_string(port)).c_str(), "-cert", cert.c_str(), "-certform", "DER", "-key",
             key.c_str(), "-keyform", "DER", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  // Gives openssl time to start listening; this wait is not in the measured time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto _ : state) {
    bool ok = false;
    state.SetIterationTime(seconds_of("curl -sS -k -o /dev/null https://127.0.0.1:" + std::to_string(port) + "/blob",
                                      &ok));
    if (!ok) state.SkipWithError("curl against s_server failed");
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_BaselineOpensslServer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
