// Receive throughput: one large file sent by a phone-side initiator (Offer,
// 256 KiB Data slices, a ChunkHash per 4 MiB chunk, FileEnd) through a real
// session on 127.0.0.1 into an inbox under TMPDIR, up to the FileDone and the
// host's FileReceived; beside it the single-core ceilings of the record AEAD
// and of BLAKE3, which every received byte passes once and twice. The phone
// pings every 5 ms between its Data frames and a thread of its own times the
// Pongs: a Ping waits behind the Data already sent, as it would for a phone.
// Each round trip is also split at the socket calls that carried it (see
// trace below): "ping_program" is the PC's part, from the Ping reaching the
// PC's socket to its Pong written; the rest is the phone's queue and socket
// send buffer, which on loopback (64 KiB segments) its system keeps at a few
// MiB, and the way back.
//
// The resume record's cost is counted from the bytes actually written to it
// and to its temporary sibling ("sidecar_bytes_per_GiB"): it must stay the
// same per GiB whatever the file's size. The 16 GiB run keeps its partial
// file sparse (the data writes only extend the file), so that it needs
// neither 16 GiB of disk nor of memory; the session, the hashing and the
// resume record work as in the 1 GiB run, which writes its data for real.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_session.h"
#include "bench/ceilings.h"
#include "core/crypto/aead.h"
#include "core/crypto/blake3.h"
#include "core/crypto/random.h"
#include "core/wire/byte_stream.h"
#include "core/wire/control_messages.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"
#include "core/wire/transfer_messages.h"

namespace {

std::atomic<std::uint64_t> g_sidecar_bytes{0};
std::atomic<bool> g_sparse_partial{false};

enum class Target { other, record, partial };

Target target_of(int fd) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0) return Target::other;
  const std::string_view path(target, static_cast<std::size_t>(n));
  if (path.find("/.velkrin-partial/") == std::string_view::npos) return Target::other;
  if (path.ends_with(".tmp") || path.ends_with(".json")) return Target::record;
  if (path.ends_with(".part")) return Target::partial;
  return Target::other;
}

}  // namespace

// Every write() of this program passes here, so the resume record's writes
// are counted where they happen, without a hook in the receiver.
extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  const Target t = target_of(fd);
  if (t == Target::partial && g_sparse_partial.load()) {
    // The receiver writes at the end of its partial file: extend it instead.
    const off_t end = ::lseek(fd, static_cast<off_t>(count), SEEK_CUR);
    if (end < 0 || ::ftruncate(fd, end) != 0) return -1;
    return static_cast<ssize_t>(count);
  }
  const ssize_t r = ::syscall(SYS_write, fd, buf, count);
  if (r > 0 && t == Target::record) g_sidecar_bytes.fetch_add(static_cast<std::uint64_t>(r));
  return r;
}

namespace {

// Where each Ping's time goes, from the socket calls of both ends (one
// process, one clock): the phone's sendmsg calls and the PC's recv and
// sendmsg calls on the session's connection, each with the position its
// stream reached. A Ping's record ends at a known position of the phone's
// stream and its Pong's at a known position of the PC's, so the calls that
// carried them are found without looking into the bytes.
namespace trace {

using Clock = std::chrono::steady_clock;

struct Call {
  Clock::time_point start, end;
  std::uint64_t stream_end = 0;    // bytes of this direction up to the end of this call
  std::uint32_t phone_unsent = 0;  // phone calls: the phone's sent bytes its system has not sent on yet
  std::uint32_t pc_unread = 0;     // phone calls and PC receives: bytes in the PC's receive buffer
  // Phone calls and PC receives: bytes of the phone's stream that had
  // reached the PC (in its receive buffer or read) by the end of the call.
  // On loopback the phone's system sends within one of these calls (the
  // phone's sendmsg, or the PC's recv opening the window), so the first of
  // them to pass a record's end tells when the record reached the PC.
  std::uint64_t arrived = 0;
};

enum Side : std::int8_t { unknown = 0, phone = 1, pc = 2, other = 3 };

std::atomic<bool> on{false};
std::atomic<int> phone_port{0};
std::atomic<int> phone_fd{-1};
std::atomic<int> pc_fd{-1};
std::array<std::atomic<std::int8_t>, 4096> sides{};
std::mutex mutex;
std::vector<Call> phone_sends, pc_recvs, pc_sends;           // guarded by mutex
std::uint64_t phone_sent = 0, pc_received = 0, pc_sent = 0;  // guarded by mutex
std::uint64_t arrived = 0;                                   // guarded by mutex

int port_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

// The phone's end is the accepted one, the PC's the one connected to it.
Side side_of(int fd) {
  if (!on.load(std::memory_order_relaxed) || fd < 0 || fd >= static_cast<int>(sides.size())) return other;
  std::int8_t s = sides[fd].load(std::memory_order_relaxed);
  if (s != unknown) return static_cast<Side>(s);
  const int port = phone_port.load();
  s = port_of(fd, false) == port ? phone : port_of(fd, true) == port ? pc : other;
  if (s == phone) phone_fd = fd;
  if (s == pc) pc_fd = fd;
  sides[fd].store(s, std::memory_order_relaxed);
  return static_cast<Side>(s);
}

// Traces the session whose phone end has this local port, from its next call.
void start(int port) {
  std::lock_guard lock(mutex);
  for (auto& s : sides) s.store(unknown);
  phone_sends.clear();
  pc_recvs.clear();
  pc_sends.clear();
  phone_sent = pc_received = pc_sent = arrived = 0;
  phone_port = port;
  phone_fd = pc_fd = -1;
  on = true;
}

void record(Side side, bool sent, Clock::time_point start, std::size_t n, int fd) {
  Call c{start, Clock::now()};
  int unsent = 0, unread = 0;
  if (side == phone) (void)::ioctl(fd, SIOCOUTQNSD, &unsent);
  if (const int pc = pc_fd.load(); pc >= 0 && (side == phone || !sent)) (void)::ioctl(pc, SIOCINQ, &unread);
  c.phone_unsent = static_cast<std::uint32_t>(std::max(0, unsent));
  c.pc_unread = static_cast<std::uint32_t>(std::max(0, unread));
  std::lock_guard lock(mutex);
  if (side == phone) {
    c.stream_end = phone_sent += n;
    c.arrived = arrived = std::max(arrived, c.stream_end - std::min<std::uint64_t>(c.stream_end, c.phone_unsent));
    phone_sends.push_back(c);
  } else if (sent) {
    c.stream_end = pc_sent += n;
    pc_sends.push_back(c);
  } else {
    c.stream_end = pc_received += n;
    c.arrived = arrived = std::max(arrived, c.stream_end + c.pc_unread);
    pc_recvs.push_back(c);
  }
}

}  // namespace trace
}  // namespace

// Both ends' socket calls pass here (the platform's sockets write with
// sendmsg and read with recv).
extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  const trace::Side side = trace::side_of(fd);
  const auto start = trace::Clock::now();
  const ssize_t r = ::syscall(SYS_sendmsg, fd, msg, flags);
  if (r > 0 && (side == trace::phone || side == trace::pc)) {
    trace::record(side, true, start, static_cast<std::size_t>(r), fd);
  }
  return r;
}

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
  const auto start = trace::Clock::now();
  const ssize_t r = ::syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
  if (r > 0 && (flags & MSG_PEEK) == 0 && trace::side_of(fd) == trace::pc) {
    trace::record(trace::pc, false, start, static_cast<std::size_t>(r), fd);
  }
  return r;
}

namespace {

using namespace velkrin;
namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::size_t kSlice = wire::kDataSliceMax;
// The phone seals each frame and its writer's thread sends it, as the PC's own file sender does.
constexpr auto kBehind = wire::WriteTiming::behind;
constexpr std::size_t kRecordPiece = 65519;  // the largest plaintext of one record

void BM_AeadCeilingRecord(benchmark::State& state) { bench::seal_ceiling(state, kRecordPiece); }
BENCHMARK(BM_AeadCeilingRecord)->UseRealTime();

// The folder's own ceiling: 1 GiB written sequentially in 1 MiB blocks to a
// new file in the folder the inbox will be in, then fsync'd (what
// `dd bs=1M conv=fsync` measures), as the receiver also flushes before FileDone.
void BM_FsyncWriteCeiling1GiB(benchmark::State& state) {
  const fs::path path = fs::temp_directory_path() / "velkrin-receive-bench-ceiling";
  const Bytes block = crypto::random_bytes(1 << 20);
  const bench::CeilingClock clock;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot create the ceiling file");
      break;
    }
    for (std::uint64_t done = 0; done < kGiB; done += block.size()) {
      if (::syscall(SYS_write, fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        state.SkipWithError("write failed");
        break;
      }
      bytes += block.size();
    }
    (void)::fsync(fd);
    ::close(fd);
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  ::unlink(path.c_str());
  clock.record("fsync_write", static_cast<double>(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FsyncWriteCeiling1GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Blake3Ceiling256KiB(benchmark::State& state) { bench::blake3_ceiling(state, kSlice); }
BENCHMARK(BM_Blake3Ceiling256KiB)->UseRealTime();

// A running session over loopback (bench_session.h) of a phone that is not
// paired: receiving files needs no pairing.
struct LoopbackSession {
  fs::path dir;
  bench::BenchSession loop;

  bool start() {
    std::string tmpl = (fs::temp_directory_path() / "velkrin-receive-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    dir = tmpl;
    loop.config = bench::bench_pc_config("bench PC", dir / "inbox");
    loop.phone_name = "bench phone";
    return loop.start();
  }

  ~LoopbackSession() {
    if (loop.accepted) {
      loop.close();
      while (loop.events().recv()) {
      }
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

using Clock = std::chrono::steady_clock;

// The bytes a frame of n bytes (header included) takes on the wire: its
// records' length prefixes and tags around its plaintext.
std::uint64_t sealed_size(std::size_t n) {
  const std::size_t records = (n + wire::kRecordMaxPlaintext - 1) / wire::kRecordMaxPlaintext;
  return n + records * (2 + wire::kRecordTagLen);
}
std::uint64_t sealed_size(const wire::Frame& f) { return sealed_size(wire::kFrameHeaderLen + f.payload.size()); }

// One Ping: when the phone handed it to its writer and where its record
// ends in the phone's stream, and when its Pong came back and where that
// ends in the PC's.
struct PingTrace {
  Clock::time_point sent, answered;
  std::uint64_t phone_stream_end = 0, pc_stream_end = 0;
};

// The phone's Pings during one file, sent from the sending thread between
// Data frames, and a thread reading what the PC sends back: the Pongs (timed)
// up to the first other frame, the FileDone. Both keep count of the bytes
// their stream has carried (from_pc: up to the first frame read here).
class PingedTransfer {
 public:
  PingedTransfer(wire::RecordReader& reader, std::uint64_t& to_pc, std::uint64_t& from_pc)
      : to_pc_(to_pc), reading_([this, &reader, &from_pc] {
          while (auto f = wire::read_frame(reader)) {
            from_pc += sealed_size(*f);
            if (f->type == wire::frame_type_byte(wire::FrameType::Pong)) {
              auto p = wire::decode_ping_body(f->payload);
              std::lock_guard lock(mutex_);
              if (auto it = p ? sent_.find(p->n) : sent_.end(); it != sent_.end()) {
                it->second.answered = Clock::now();
                it->second.pc_stream_end = from_pc;
                answered_.push_back(it->second);
                sent_.erase(it);
              }
              continue;
            }
            last_ = std::move(*f);
            return;
          }
        }) {}
  ~PingedTransfer() {
    if (reading_.joinable()) reading_.join();
  }

  // A frame the sending thread sent, counted in the phone's stream.
  void sent(std::size_t frame_bytes) { to_pc_ += sealed_size(frame_bytes); }

  // A Ping when 5 ms have passed since the last.
  bool maybe_ping(wire::RecordWriter& writer) {
    const auto now = Clock::now();
    if (now - last_ping_ < std::chrono::milliseconds(5)) return true;
    last_ping_ = now;
    const wire::Frame ping = wire::encode_ping(++pings_);
    to_pc_ += sealed_size(ping);
    {
      std::lock_guard lock(mutex_);
      sent_[pings_] = PingTrace{now, {}, to_pc_, 0};
    }
    return static_cast<bool>(wire::send_frame(writer, ping, kBehind));
  }

  // The frame that ended the reading (the FileDone), once the PC sent it.
  std::optional<wire::Frame> finish(std::vector<PingTrace>& pings) {
    reading_.join();
    pings.insert(pings.end(), answered_.begin(), answered_.end());
    return std::move(last_);
  }

 private:
  std::uint64_t& to_pc_;  // the sending thread's
  std::mutex mutex_;
  std::map<std::uint64_t, PingTrace> sent_;  // guarded by mutex_
  std::vector<PingTrace> answered_;          // guarded by mutex_ until the reader ends
  std::optional<wire::Frame> last_;
  std::uint64_t pings_ = 0;
  Clock::time_point last_ping_{};
  std::thread reading_;
};

// The p50 and p99 of one leg of the Pings' road, in milliseconds.
void report_leg(benchmark::State& state, const std::string& name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
  state.counters[name + "_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Splits each Ping's round trip at the socket calls that carried it and its
// Pong: in the phone's writer queue (handed over → its sendmsg began); in the
// phone's socket (→ it reached the PC: the phone's send buffer); in the PC's
// socket (→ the PC's recv took its last byte: the receive buffer); in the PC
// after that (→ the sendmsg of the Pong returned: the read-ahead, the reader,
// the Pong's write); back to the phone's reader. "ping_program" is the whole
// of the program's part, from the Ping reaching the PC to its Pong written.
// Also the bytes waiting ahead of a Ping in the phone's send buffer and in
// the PC's receive buffer as it was sent. Nothing when the traced streams do
// not add up to what the phone and the PC sent.
void report_ping_legs(benchmark::State& state, const std::vector<PingTrace>& pings, std::uint64_t to_pc,
                      std::uint64_t from_pc) {
  std::lock_guard lock(trace::mutex);
  if (trace::phone_sent != to_pc || trace::pc_received != to_pc || trace::pc_sent != from_pc) {
    state.counters["ping_trace_mismatch"] = 1;
    return;
  }
  // The first call whose count reached end.
  const auto first_reaching = [](const std::vector<trace::Call>& calls, std::uint64_t end, auto count) {
    return std::lower_bound(calls.begin(), calls.end(), end,
                            [&](const trace::Call& c, std::uint64_t e) { return c.*count < e; });
  };
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> queue, phone_socket, pc_socket, pc_reader, program, back;
  double unsent = 0, unread = 0;
  for (const PingTrace& p : pings) {
    const std::uint64_t end = p.phone_stream_end;
    const auto out = first_reaching(trace::phone_sends, end, &trace::Call::stream_end);
    const auto in = first_reaching(trace::pc_recvs, end, &trace::Call::stream_end);
    const auto pong = first_reaching(trace::pc_sends, p.pc_stream_end, &trace::Call::stream_end);
    if (out == trace::phone_sends.end() || in == trace::pc_recvs.end() || pong == trace::pc_sends.end()) continue;
    Clock::time_point reached = in->end;
    if (auto by_phone = first_reaching(trace::phone_sends, end, &trace::Call::arrived);
        by_phone != trace::phone_sends.end())
      reached = std::min(reached, by_phone->end);
    if (auto by_pc = first_reaching(trace::pc_recvs, end, &trace::Call::arrived); by_pc != trace::pc_recvs.end())
      reached = std::min(reached, by_pc->end);
    reached = std::max(reached, out->start);
    queue.push_back(ms(out->start - p.sent));
    phone_socket.push_back(ms(reached - out->start));
    pc_socket.push_back(ms(in->end - reached));
    pc_reader.push_back(ms(pong->end - in->end));
    program.push_back(ms(pong->end - reached));
    // The phone may have read the Pong before the PC's sendmsg returned.
    back.push_back(std::max(0.0, ms(p.answered - pong->end)));
    unsent += out->phone_unsent;
    unread += out->pc_unread;
  }
  report_leg(state, "ping_phone_queue", queue);
  report_leg(state, "ping_phone_socket", phone_socket);
  report_leg(state, "ping_pc_socket", pc_socket);
  report_leg(state, "ping_pc_reader", pc_reader);
  report_leg(state, "ping_program", program);
  report_leg(state, "ping_back", back);
  if (!queue.empty()) {
    state.counters["phone_unsent_KiB"] = unsent / static_cast<double>(queue.size()) / 1024;
    state.counters["pc_unread_KiB"] = unread / static_cast<double>(queue.size()) / 1024;
  }
}

// phone_unsent_limit: when not 0, the phone's socket keeps no more than this
// many bytes it has not sent yet (TCP_NOTSENT_LOWAT), as a phone's app may
// choose so that what it sends next does not wait behind its own file data.
void BM_ReceiveOverLoopback(benchmark::State& state, std::uint64_t gib, bool sparse, int phone_unsent_limit) {
  const std::uint64_t size = gib * kGiB;
  // One random chunk repeated: the receiver hashes every byte either way.
  const Bytes chunk = crypto::random_bytes(wire::kChunkSize);
  const wire::Hash32 chunk_hash = crypto::blake3(chunk);
  crypto::Blake3 whole;
  for (std::uint64_t i = 0; i < size / wire::kChunkSize; ++i) whole.update(chunk);
  const wire::Hash32 file_hash = whole.finish();
  g_sparse_partial = sparse;

  LoopbackSession s;
  if (!s.start()) {
    state.SkipWithError("session setup failed");
    return;
  }
  const auto phone_port = dynamic_cast<wire::SocketStream&>(s.loop.writer->stream()).socket().local_port();
  if (!phone_port) return state.SkipWithError("no port");
  trace::start(*phone_port);
  std::uint64_t to_pc = 0, from_pc = 0;  // the bytes each stream carried
  std::uint64_t sidecar_bytes = 0;
  std::uint8_t tag = 0;
  double seconds = 0;
  std::vector<PingTrace> pings;
  bench::reset_peak_rss();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    wire::FileMeta meta;
    meta.file_id.fill(++tag);
    meta.name = "big.bin";
    meta.size = size;
    const std::uint64_t sidecar_before = g_sidecar_bytes.load();
    const wire::Frame offer = wire::encode_offer(wire::TransferId{tag}, std::span(&meta, 1));
    if (!wire::send_frame(*s.loop.writer, offer)) {
      state.SkipWithError("offer");
      break;
    }
    to_pc += sealed_size(offer);
    if (phone_unsent_limit != 0 && tag == 1) {
      // The phone's socket is known from the Offer's write.
      if (::setsockopt(trace::phone_fd.load(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &phone_unsent_limit,
                       sizeof phone_unsent_limit) != 0) {
        state.SkipWithError("TCP_NOTSENT_LOWAT");
        break;
      }
    }
    auto accept = wire::read_frame(*s.loop.reader);
    if (!accept || accept->type != 0x21) {
      state.SkipWithError("no Accept");
      break;
    }
    from_pc += sealed_size(*accept);
    std::uint8_t head[24];
    std::memcpy(head, meta.file_id.data(), 16);
    PingedTransfer pinged(*s.loop.reader, to_pc, from_pc);
    for (std::uint64_t off = 0; off < size; off += kSlice) {
      for (int b = 0; b < 8; ++b) head[16 + b] = static_cast<std::uint8_t>(off >> (56 - 8 * b));
      const ByteView parts[] = {ByteView(head, sizeof head), ByteView(chunk).subspan(off % wire::kChunkSize, kSlice)};
      if (!wire::send_frame_parts(*s.loop.writer, 0x23, 0, parts, kBehind)) break;
      pinged.sent(wire::kFrameHeaderLen + sizeof head + kSlice);
      if ((off + kSlice) % wire::kChunkSize == 0) {
        const wire::Frame hash = wire::encode_chunk_hash({meta.file_id, off / wire::kChunkSize, chunk_hash});
        (void)wire::send_frame(*s.loop.writer, hash, kBehind);
        pinged.sent(wire::kFrameHeaderLen + hash.payload.size());
      }
      if (!pinged.maybe_ping(*s.loop.writer)) break;
    }
    const wire::Frame end = wire::encode_file_end({meta.file_id, size, file_hash});
    (void)wire::send_frame(*s.loop.writer, end, kBehind);
    pinged.sent(wire::kFrameHeaderLen + end.payload.size());
    auto done = pinged.finish(pings);
    bool ok = done && done->type == 0x26;
    if (ok) {
      auto result = wire::decode_file_result_body(done->payload);
      ok = result && result->code == wire::ErrorCode::Ok;
    }
    if (!ok) {
      state.SkipWithError("FileDone missing or not a success");
      break;
    }
    std::optional<session::SessionEvent> e;
    while (s.loop.events().recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(60), e) ==
           session::RecvStatus::item) {
      if (auto* r = std::get_if<session::FileReceived>(&*e)) {
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        std::error_code ec;
        fs::remove(r->path, ec);
        state.ResumeTiming();
        break;
      }
    }
    sidecar_bytes += g_sidecar_bytes.load() - sidecar_before;
  }
  g_sparse_partial = false;
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["MB"] = benchmark::Counter(static_cast<double>(size) / 1e6 * n, benchmark::Counter::kIsRate);
  state.counters["sidecar_bytes_per_GiB"] = n > 0 ? static_cast<double>(sidecar_bytes) / n / static_cast<double>(gib) : 0;
  state.counters["VmHWM_MiB"] = bench::peak_rss_mib();
  // Whatever the PC sent after the last FileDone (nothing) is not in from_pc.
  trace::on = false;
  std::vector<Clock::duration> rtts;
  for (const PingTrace& p : pings) rtts.push_back(p.answered - p.sent);
  bench::report_round_trips(state, std::move(rtts));
  report_ping_legs(state, pings, to_pc, from_pc);
  struct statfs where {};
  if (::statfs(fs::temp_directory_path().c_str(), &where) == 0)
    state.counters["tmpfs"] = where.f_type == 0x01021994 ? 1 : 0;  // TMPFS_MAGIC
  if (!sparse && seconds > 0) {
    const double rate = n * static_cast<double>(size) / seconds;
    bench::report_against(state, "aead", rate);
    bench::report_against(state, "fsync_write", rate);
  }
}
BENCHMARK_CAPTURE(BM_ReceiveOverLoopback, one_GiB, 1, false, 0)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The same from a phone that keeps its own send queue short: its Pings then
// wait behind little more than what the PC holds.
BENCHMARK_CAPTURE(BM_ReceiveOverLoopback, one_GiB_phone_short_send_queue, 1, false, 128 * 1024)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReceiveOverLoopback, sixteen_GiB_sparse, 16, true, 0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Many small files against one large file of the same total: the cost per
// file (an Offer and its Accept, the FileDone, a flush and a rename each).
// Every file goes as a phone sends one at a time: Offer, Accept, Data, one
// ChunkHash per chunk, FileEnd; the next Offer follows without waiting for
// the FileDone (it comes when the file is flushed and moved), and every
// FileDone must be a success.
struct DoneCount {
  std::uint32_t ok = 0;
  bool failed = false;
};

// Counts a FileDone; false for any other frame.
bool count_done(const wire::Frame& f, DoneCount& done) {
  if (f.type != 0x26) return false;
  auto result = wire::decode_file_result_body(f.payload);
  if (result && result->code == wire::ErrorCode::Ok) {
    ++done.ok;
  } else {
    done.failed = true;
  }
  return true;
}

// The next frame that is not a FileDone (those are counted).
std::optional<wire::Frame> next_but_done(LoopbackSession& s, DoneCount& done) {
  for (;;) {
    auto f = wire::read_frame(*s.loop.reader);
    if (!f) return std::nullopt;
    if (!count_done(*f, done)) return std::move(*f);
  }
}

wire::FileMeta small_meta(std::uint8_t round, std::uint32_t n, std::uint64_t size) {
  wire::FileMeta meta;
  meta.file_id.fill(round);
  for (int b = 0; b < 4; ++b) meta.file_id[12 + b] = static_cast<std::uint8_t>(n >> (24 - 8 * b));
  meta.name = "small-" + std::to_string(round) + "-" + std::to_string(n) + ".bin";
  meta.size = size;
  return meta;
}

// One Offer of files [first, first + count) and the PC's Accept of each.
bool offer(LoopbackSession& s, std::uint8_t round, std::uint32_t first, std::uint32_t count, std::uint64_t size,
           DoneCount& done) {
  std::vector<wire::FileMeta> metas;
  for (std::uint32_t n = first; n < first + count; ++n) metas.push_back(small_meta(round, n, size));
  wire::TransferId transfer{};
  std::copy(metas.front().file_id.begin(), metas.front().file_id.end(), transfer.begin());
  if (!wire::send_frame(*s.loop.writer, wire::encode_offer(transfer, metas))) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto accept = next_but_done(s, done);
    if (!accept || accept->type != 0x21) return false;
  }
  return true;
}

// The Data, ChunkHash and FileEnd frames of one accepted file, written behind
// as the PC's own sender writes them.
bool stream_file(LoopbackSession& s, std::uint8_t round, std::uint32_t n, ByteView content) {
  const wire::FileMeta meta = small_meta(round, n, content.size());
  std::uint8_t head[24];
  std::memcpy(head, meta.file_id.data(), 16);
  for (std::uint64_t chunk = 0; chunk * wire::kChunkSize < content.size(); ++chunk) {
    const std::uint64_t from = chunk * wire::kChunkSize;
    const std::uint64_t to = std::min<std::uint64_t>(content.size(), from + wire::kChunkSize);
    for (std::uint64_t off = from; off < to; off += kSlice) {
      for (int b = 0; b < 8; ++b) head[16 + b] = static_cast<std::uint8_t>(off >> (56 - 8 * b));
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, to - off));
      const ByteView parts[] = {ByteView(head, sizeof head), content.subspan(off, len)};
      if (!wire::send_frame_parts(*s.loop.writer, 0x23, 0, parts, kBehind)) return false;
    }
    const auto hash = crypto::blake3(content.subspan(from, to - from));
    if (!wire::send_frame(*s.loop.writer, wire::encode_chunk_hash({meta.file_id, chunk, hash}), kBehind)) return false;
  }
  return static_cast<bool>(wire::send_frame(
      *s.loop.writer, wire::encode_file_end({meta.file_id, meta.size, crypto::blake3(content)}), kBehind));
}

// Takes the FileReceived events of n files and removes the files.
bool collect_received(LoopbackSession& s, std::uint32_t n) {
  std::optional<session::SessionEvent> e;
  while (n > 0 && s.loop.events().recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(60), e) ==
                      session::RecvStatus::item) {
    if (auto* r = std::get_if<session::FileReceived>(&*e)) {
      std::error_code ec;
      fs::remove(r->path, ec);
      --n;
    }
  }
  return n == 0;
}

constexpr std::uint64_t kSmallFile = 100 * 1000;
constexpr std::uint32_t kSmallFiles = 1000;

// The times of many-file rounds: each from its first Offer to its last
// FileDone, and the tail from the last FileEnd sent to the last FileDone
// read, the time finishing still took after the phone had sent everything
// (near zero when finishing keeps up with receiving).
struct ManyFileRounds {
  double seconds = 0;
  double tail_ms = 0;

  // One round's end, once all its FileDones are in; its FileReceived events
  // are taken outside the time.
  void end(benchmark::State& state, LoopbackSession& s, std::uint32_t files, Clock::time_point start,
           Clock::time_point sent_all) {
    const auto all_done = Clock::now();
    seconds += std::chrono::duration<double>(all_done - start).count();
    tail_ms += std::chrono::duration<double, std::milli>(all_done - sent_all).count();
    state.PauseTiming();
    if (!collect_received(s, files)) state.SkipWithError("FileReceived missing");
    state.ResumeTiming();
  }

  void report(benchmark::State& state, std::uint32_t files, std::uint64_t size) const {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(size * files);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["finish_tail_ms"] = tail_ms / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    if (seconds <= 0) return;
    bench::report_per_file_cost(state, files, bytes / seconds);
  }
};

// files of the same total size, offered per_offer at a time: one Offer and
// its Accepts, then the files' data.
void BM_ReceiveManySmallFiles(benchmark::State& state, std::uint32_t files, std::uint32_t per_offer) {
  const std::uint64_t size = kSmallFile * kSmallFiles / files;
  const Bytes content = crypto::random_bytes(size);
  LoopbackSession s;
  if (!s.start()) return state.SkipWithError("session setup failed");
  std::uint8_t round = 0;
  ManyFileRounds rounds;
  for (auto _ : state) {
    ++round;
    const auto t0 = std::chrono::steady_clock::now();
    DoneCount done;
    for (std::uint32_t first = 0; first < files; first += per_offer) {
      const std::uint32_t count = std::min(per_offer, files - first);
      bool sent = offer(s, round, first, count, size, done);
      for (std::uint32_t n = first; sent && n < first + count; ++n) sent = stream_file(s, round, n, content);
      if (!sent) {
        state.SkipWithError("a file was not received");
        return;
      }
    }
    const auto sent_all = std::chrono::steady_clock::now();
    while (done.ok < files && !done.failed) {
      auto f = wire::read_frame(*s.loop.reader);
      if (!f || !count_done(*f, done)) break;
    }
    if (done.ok != files) {
      state.SkipWithError("FileDone missing or not a success");
      return;
    }
    rounds.end(state, s, files, t0, sent_all);
  }
  rounds.report(state, files, size);
}
BENCHMARK_CAPTURE(BM_ReceiveManySmallFiles, one_100MB_file, 1, 1)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Each file offered alone: every file waits a round trip for its Accept.
BENCHMARK_CAPTURE(BM_ReceiveManySmallFiles, thousand_100KB_files, kSmallFiles, 1)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Offered as the PC's batch sender offers them, 256 at a time.
BENCHMARK_CAPTURE(BM_ReceiveManySmallFiles, thousand_100KB_files_offered_256_at_a_time, kSmallFiles, 256)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A phone sending a selection of files to this PC, which takes batches (it
// says so in its Hello): the files go as the PC's own batch sender sends
// them to such a phone, mirrored. One Offer holds them all (up to 10000);
// each file is streamed once its Accept is in, and the phone waits for
// FileDones while 256 files or 64 MiB are streamed and not yet confirmed.
constexpr std::uint32_t kBatchOfferMax = 10000;
constexpr std::uint32_t kFilesInFlight = 256;
constexpr std::uint64_t kBytesInFlight = 64ull << 20;

// What the phone has heard of one batch: which files were accepted, and
// the FileDones.
struct BatchAnswers {
  std::vector<bool> accepted;
  DoneCount done;
  bool refused = false;

  // Reads one frame of the PC's: false when it is none of the answers.
  bool read_one(LoopbackSession& s) {
    auto f = wire::read_frame(*s.loop.reader);
    if (!f) return false;
    if (count_done(*f, done)) return true;
    if (f->type != 0x21) {
      refused = true;
      return false;
    }
    auto accept = wire::decode_accept_body(f->payload);
    if (!accept) return false;
    std::uint32_t n = 0;
    for (int b = 0; b < 4; ++b) n = (n << 8) | accept->file_id[12 + b];
    if (n >= accepted.size()) return false;
    accepted[n] = true;
    return true;
  }
};

void BM_ReceiveBatchOffer(benchmark::State& state, std::uint32_t files) {
  const std::uint64_t size = kSmallFile * kSmallFiles / files;
  const Bytes content = crypto::random_bytes(size);
  LoopbackSession s;
  if (!s.start()) return state.SkipWithError("session setup failed");
  std::uint8_t round = 0;
  ManyFileRounds rounds;
  for (auto _ : state) {
    ++round;
    const auto t0 = std::chrono::steady_clock::now();
    BatchAnswers answers;
    answers.accepted.assign(files, false);
    for (std::uint32_t first = 0; first < files; first += kBatchOfferMax) {
      const std::uint32_t count = std::min(kBatchOfferMax, files - first);
      std::vector<wire::FileMeta> metas;
      for (std::uint32_t n = first; n < first + count; ++n) metas.push_back(small_meta(round, n, size));
      wire::TransferId transfer{};
      std::copy(metas.front().file_id.begin(), metas.front().file_id.end(), transfer.begin());
      bool ok = static_cast<bool>(wire::send_frame(*s.loop.writer, wire::encode_offer(transfer, metas)));
      for (std::uint32_t n = first; ok && n < first + count; ++n) {
        // The window: streamed files not yet confirmed.
        const auto in_flight = [&] { return n - answers.done.ok; };
        while (ok && (in_flight() >= kFilesInFlight || (in_flight() > 0 && in_flight() * size >= kBytesInFlight))) {
          ok = answers.read_one(s);
        }
        while (ok && !answers.accepted[n]) ok = answers.read_one(s);
        ok = ok && stream_file(s, round, n, content);
      }
      if (!ok || answers.done.failed) {
        state.SkipWithError("a file was not received");
        return;
      }
    }
    const auto sent_all = std::chrono::steady_clock::now();
    while (answers.done.ok < files && !answers.done.failed && answers.read_one(s)) {
    }
    if (answers.done.ok != files) {
      state.SkipWithError("FileDone missing or not a success");
      return;
    }
    rounds.end(state, s, files, t0, sent_all);
  }
  rounds.report(state, files, size);
}
BENCHMARK_CAPTURE(BM_ReceiveBatchOffer, thousand_100KB_files_as_a_phone_offers_them, kSmallFiles)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
