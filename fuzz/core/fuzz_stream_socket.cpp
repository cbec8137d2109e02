// A phone made of fuzz bytes opening a media-stream socket, over a real
// loopback connection: accept_stream_handshake runs here while the phone
// runs on a thread of its own (it must read the PC's reply, with its fresh
// nonce, before it can prove itself).
//
// The first byte picks the phone. Raw: the rest arrives as it is. Otherwise
// it sends a hello for the live grant, an expired one, an untrusted phone's
// or an unknown stream id, reads the reply, and sends its proof; the input
// may change a byte of the preamble, of the proof, or cut either short.
// After a handshake the rest of the input goes out as sealed records: media
// frames of chosen fields, frames of any shape, or bytes outside any record.
//
// The handshake completes exactly when a sound hello for the live grant of a
// trusted phone is followed by its sound proof; the media frames the phone
// sealed then come out of the PC's record reader as they were sent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <openssl/crypto.h>

#include "core/stream/media_record.h"
#include "core/stream/stream_handshake.h"
#include "core/stream/stream_registry.h"
#include "core/stream/stream_socket.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"
#include "fuzz/fuzz_input.h"
#include "platform/tcp_socket.h"

using namespace velkrin;
using namespace velkrin::stream;

namespace {

using velkrin::fuzzing::fail;

using Input = velkrin::fuzzing::FuzzInput;

StreamId id_of(std::uint8_t b) {
  StreamId id{};
  id.fill(b);
  return id;
}

StreamKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, kStreamKeySize> k{};
  k.fill(b);
  return StreamKey(k);
}

constexpr std::uint8_t kLive = 0x11, kExpired = 0x22, kUntrusted = 0x33, kUnknown = 0x44;

struct Fixture {
  platform::TcpListener listener;
  StreamRegistry registry;
  StreamPeerCheck trusted = [](std::string_view peer) { return peer != "untrusted"; };

  Fixture() {
    auto l = platform::TcpListener::bind("127.0.0.1", 0);
    if (!l) fail("no listener");
    listener = std::move(*l);
    const auto now = identity::steady_clock().now();
    for (auto [id, peer, expiry] : {std::tuple{kLive, "phone", now + std::chrono::hours(24)},
                                    std::tuple{kExpired, "phone", now - std::chrono::seconds(1)},
                                    std::tuple{kUntrusted, "untrusted", now + std::chrono::hours(24)}}) {
      StreamGrantRecord g;
      g.peer = peer;
      g.expiry = expiry;
      g.stream_id = id_of(id);
      g.key = key_of(id);
      registry.insert(std::move(g));
    }
  }
};

// What the phone did, for the checks once both sides are done.
struct PhoneRun {
  bool sound = false;                       // a sound hello and proof for the live grant
  std::vector<MediaFrameRecord> sent;       // media frames sealed after the handshake, in order
  bool damaged = false;                     // something not a media frame was sealed or sent
};

void phone(platform::TcpSocket sock, Input in, PhoneRun& run) {
  const std::uint8_t kind = in.byte();
  if (kind % 4 == 0) {
    const ByteView raw = in.view(in.n);
    (void)sock.write_all(raw);
  } else {
    static const std::uint8_t kIds[] = {kLive, kLive, kExpired, kUntrusted, kUnknown};
    const std::uint8_t which = kIds[(kind >> 2) % std::size(kIds)];
    StreamNonce nonce{};
    const Bytes n = in.take(nonce.size());
    std::copy(n.begin(), n.end(), nonce.begin());
    auto hello = stream_client_hello(id_of(which), nonce);
    const std::uint8_t tamper = in.byte();
    bool touched = false;
    std::size_t hello_len = hello.size();
    if (tamper % 8 == 1) {
      hello[in.byte() % kStreamPreambleSize] ^= static_cast<std::uint8_t>(in.byte() | 1);
      touched = true;
    } else if (tamper % 8 == 2) {
      hello_len = in.byte() % hello.size();
      touched = true;
    }
    (void)sock.write_all(std::span(hello.data(), hello_len));
    std::array<std::uint8_t, kStreamReplySize> reply{};
    std::size_t got = 0;
    if (hello_len == hello.size()) {
      while (got < reply.size()) {
        auto r = sock.read_some(std::span(reply).subspan(got));
        if (!r || *r == 0) break;
        got += *r;
      }
    }
    if (got == reply.size()) {
      auto finish = stream_client_finish(id_of(which), key_of(which), nonce, reply);
      if (finish) {
        auto proof = finish->client_proof;
        std::size_t proof_len = proof.size();
        if (tamper % 8 == 3) {
          proof[in.byte() % proof.size()] ^= static_cast<std::uint8_t>(in.byte() | 1);
          touched = true;
        } else if (tamper % 8 == 4) {
          proof_len = in.byte() % proof.size();
          touched = true;
        }
        (void)sock.write_all(std::span(proof.data(), proof_len));
        run.sound = which == kLive && !touched;
        // The records, sealed with the phone-to-PC key. None follow a short
        // proof: their first bytes would complete it, and one time in 256
        // complete it rightly.
        wire::CipherState cipher(finish->keys.c2s.view());
        wire::RawBuffer sealed;
        for (int frames = 0; proof_len == proof.size() && in.n > 0 && frames < 32; ++frames) {
          const std::uint8_t op = in.byte();
          if (op < 0xC0) {
            MediaFrameRecord f;
            f.track = op & 1;
            f.flags = static_cast<std::uint8_t>(in.byte() % 4);
            f.pts_us = in.u64();
            f.data = in.take(in.u16() % 4096);
            const wire::Frame frame = encode_media_frame(f);
            const auto head = wire::FrameHeader{frame.type, frame.flags, 0, static_cast<std::uint32_t>(frame.payload.size())}.bytes();
            const ByteView parts[] = {ByteView(head), ByteView(frame.payload)};
            if (!wire::seal_records(cipher, parts, sealed)) break;
            if (!run.damaged) run.sent.push_back(std::move(f));
          } else if (op < 0xF8) {
            const ByteView raw = in.view(in.u16() % 2048);
            if (!wire::seal_records(cipher, std::span<const ByteView>(&raw, 1), sealed)) break;
            run.damaged = true;
          } else {
            const ByteView junk = in.view(1 + in.byte() % 64);
            const std::size_t at = sealed.size();
            sealed.resize(at + junk.size());
            if (!junk.empty()) std::memcpy(sealed.data() + at, junk.data(), junk.size());
            run.damaged = true;
          }
        }
        (void)sock.write_all(ByteView(sealed.data(), sealed.size()));
      }
    }
  }
  // The phone says no more, then reads whatever comes until the PC closes.
  sock.shutdown_send();
  std::array<std::uint8_t, 4096> sink{};
  for (;;) {
    auto r = sock.read_some(sink);
    if (!r || *r == 0) break;
  }
}

// The phone's thread, started once: a thread of its own for every input
// costs more than the input (the sanitizer sets each one up).
class PhoneThread {
 public:
  PhoneThread() : thread_([this] { loop(); }) {}
  ~PhoneThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void start(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      job_ = std::move(job);
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || job_; });
      if (stop_) return;
      lock.unlock();
      job_();
      // The crypto library's state for this thread (its error queue) is let
      // go after every input: the thread outlives the run's last input, and
      // a run that ends with it held reads it as leaked.
      OPENSSL_thread_stop();
      lock.lock();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;  // guarded by mutex_
  bool stop_ = false;          // guarded by mutex_
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  auto client = platform::TcpSocket::connect("127.0.0.1", fixture.listener.port());
  if (!client) fail("no connection");
  auto server = fixture.listener.accept();
  if (!server) fail("no accept");
  // Bounds a phone that stops early: never reached while the phone runs.
  // Its small writes go out at once, as the PC's do.
  (void)client->set_recv_timeout(std::chrono::seconds(20));
  (void)client->set_nodelay(true);

  static PhoneThread phone_thread;
  PhoneRun run;
  auto sock = std::make_shared<platform::TcpSocket>(std::move(*client));
  phone_thread.start([sock, in = Input{data, size}, &run] { phone(std::move(*sock), in, run); });
  StreamHandshakeOptions options;
  options.recv_timeout = std::chrono::seconds(20);
  auto conn = accept_stream_handshake(std::move(*server), fixture.registry, fixture.trusted, options);
  std::vector<MediaFrameRecord> received;
  bool opened = conn.has_value();
  if (conn) {
    const StreamConnection c = std::move(*conn);  // closed at the end of this block
    for (;;) {
      auto rec = read_media_record(*c.reader);
      if (!rec) break;
      if (auto* f = std::get_if<MediaFrameRecord>(&*rec)) received.push_back(std::move(*f));
    }
  }
  phone_thread.wait();

  if (opened != run.sound) fail(opened ? "a stream opened without a sound hello and proof" : "a sound handshake refused");
  if (opened) {
    // Every media frame sealed before anything else arrives, as it was sent.
    if (received.size() < run.sent.size()) fail("media frames lost");
    for (std::size_t i = 0; i < run.sent.size(); ++i)
      if (!(received[i] == run.sent[i])) fail("a media frame changed on the way");
  }
  return 0;
}
