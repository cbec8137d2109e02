// A test host for the end-to-end tests: the real connection listener on
// 127.0.0.1 with a stand-in session responder and the real stream-socket
// handshake, followed by a small stream runner that reports what it reads.
//
//   stream_host [--sniff-timeout-ms N] [--no-stream-handler]
//
// Output, one JSON object per line:
//   {"event":"ready","port":P}
//   {"event":"session","bytes":hex,"error":text|null}   the responder's result
//   {"event":"stream_refused","code":c,"error":text}
//   {"event":"stream_open","peer":id,"stream_id":hex}
//   {"event":"config"|"frame"|"ping"|"pong"|"stats"|"control"|"ignored",...}
//   {"event":"stream_end","code":c,"error":text}
//   {"event":"grant","payload":hex} / {"event":"decoded",...}   answers to commands
// The responder first writes the line "VELKRIN-TEST-SESSION\n", then reads up
// to 8 bytes with the socket's receive time-out. The runner answers each Ping
// with a Pong and each media config with a stats record asking for a key frame.
//
// Commands on standard input, one JSON object per line:
//   {"cmd":"grant","peer":id,"ttl_ms":N,"req_id":k}   a fresh grant in the table
//   {"cmd":"decode","type":t,"flags":f,"payload":hex}  decode_stream_msg
//   {"cmd":"quit"}  (or end of input)
// Trusted phones: "PHONE-TRUSTED"; "PHONE-REVOKED" is revoked and
// "PHONE-MANUAL" lacks auto-accept.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/encoding/encoding.h"
#include "core/stream/annexb.h"
#include "core/stream/h264_sps.h"
#include "core/stream/media_record.h"
#include "core/stream/stream_control.h"
#include "core/stream/stream_registry.h"
#include "core/stream/stream_socket.h"
#include "host/listener/listener.h"

namespace {

using namespace velkrin;
using namespace velkrin::stream;
using json = nlohmann::json;

// Accepts connections on a thread of its own while the main thread reads commands, and prints what
// both sides see as JSON lines through one lock. The two sides meet in the grant registry: the
// grant command puts a record there, and the stream handler looks for it during the handshake. A
// connection that passes goes to run_stream, which reports the records and answers some of them; a
// session goes to the small responder in main. At the end the order is stop request, join, wait
// for connections in flight, then exit without destructors.
std::mutex g_out;

// The line is written and flushed in one step under the lock, so lines from several threads do not
// mix and a reader on a pipe sees them at once. dump() with its default settings throws on text
// that is not valid UTF-8, which is why raw bytes go in as hex.
void emit(const json& j) {
  std::lock_guard lock(g_out);
  std::fputs((j.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Fills the configuration slot of ListenerContext; the session responder receives it but reads
// nothing from it.
struct Config {
  std::string name = "stream-host";
};
// An empty stream member is how --no-stream-handler shows itself to the listener.
struct Handlers {
  host::StreamSocketHandler stream;
};
// bytes holds the hex of whatever arrived, also when error is set. error stays empty only if all 8
// bytes came in.
struct Outcome {
  std::string bytes;
  std::optional<std::string> error;
};

// Carries no "event" key; the caller adds the one that fits.
json error_json(const wire::ProtocolError& e) { return json{{"code", e.numeric_code()}, {"error", e.display()}}; }

// The config bytes are reported as length and SHA-256, so a test can compare them without the line
// growing with the data. Only H.264 is looked into; for another codec "sps" stays null and there
// is no "nal_types".
json config_event(const MediaConfigRecord& c) {
  json j{{"event", "config"}, {"track", c.track}, {"codec", codec_wire_name(c.codec)},
         {"config_len", c.config.size()}, {"config_sha256", encoding::hex_encode(crypto::sha256(c.config))}};
  if (c.width) j["width"] = *c.width;
  if (c.height) j["height"] = *c.height;
  if (c.fps) j["fps"] = *c.fps;
  // Set before parsing, so the key is there in every case. The null also serves below as the mark
  // that no SPS has been parsed yet.
  j["sps"] = nullptr;
  if (c.codec == Codec::h264) {
    if (auto units = split_annexb(c.config, false)) {
      json types = json::array();
      for (const auto& u : *units) {
        types.push_back(u.type);
        // The first SPS that parses wins. If one fails to parse, "sps" is still null and the next
        // one gets its turn. The codec string is taken on its own, so it can appear even beside a
        // null "sps".
        if (u.type == kH264NalSps && j["sps"].is_null()) {
          if (auto sps = parse_h264_sps(u.bytes)) {
            j["sps"] = json{{"width", sps->width}, {"height", sps->height}, {"profile", sps->profile_idc},
                            {"level", sps->level_idc}};
          }
          if (auto cs = codec_string_from_sps(u.bytes)) j["codec_string"] = *cs;
        }
      }
      j["nal_types"] = types;
    } else {
      // A failed split does not suppress the event: it goes out with the hash and this error in
      // place of "nal_types".
      j["annexb_error"] = units.error().display();
    }
  }
  return j;
}

json frame_event(const MediaFrameRecord& f) {
  json j{{"event", "frame"}, {"track", f.track}, {"flags", f.flags}, {"pts", f.pts_us}, {"size", f.data.size()},
         {"sha256", encoding::hex_encode(crypto::sha256(f.data))}};
  // The codec is not known here, so every video frame with data is split as Annex B, whatever the
  // config said. An empty frame gets neither "nal_types" nor "annexb_error".
  if (f.track == kTrackVideo && !f.data.empty()) {
    if (auto units = split_annexb(f.data, false)) {
      json types = json::array();
      for (const auto& u : *units) types.push_back(u.type);
      j["nal_types"] = types;
    } else {
      j["annexb_error"] = units.error().display();
    }
  }
  return j;
}

// Reads records until the stream ends; reports each one.
void run_stream(StreamConnection conn) {
  emit({{"event", "stream_open"}, {"peer", conn.peer}, {"stream_id", encoding::hex_encode(conn.stream_id)}});
  // Timestamp of the latest frame, sent back in the stats that answer a config. It is 0 for a
  // config before the first frame; after a frame with pts 40000 a second config is answered with
  // 40000.
  std::uint64_t last_pts = 0;
  for (;;) {
    // A failed read is the normal way out when the peer just goes away, so it is reported as the
    // end of the stream with the reader's code and text.
    auto rec = read_media_record(*conn.reader);
    if (!rec) {
      json j = error_json(rec.error());
      j["event"] = "stream_end";
      emit(j);
      return;
    }
    bool end = false;
    // Filled by the visitor and sent after it, so the event for a record is already printed when
    // the peer receives the answer to it.
    std::optional<wire::Frame> answer;
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, MediaConfigRecord>) {
            emit(config_event(r));
            // The values are positional and must follow the field order of the stats record:
            // last_pts comes first, and true is the key frame request.
            answer = encode_media_stats({last_pts, 0, 0, 0, 0, true, std::nullopt, 1u});
          } else if constexpr (std::is_same_v<T, MediaFrameRecord>) {
            last_pts = r.pts_us;
            emit(frame_event(r));
          } else if constexpr (std::is_same_v<T, MediaStatsRecord>) {
            emit({{"event", "stats"}, {"rx_pts_us", r.rx_pts_us}, {"keyframe", r.keyframe}});
          } else if constexpr (std::is_same_v<T, MediaControlRecord>) {
            emit({{"event", "control"}, {"op", media_op_name(r.op)}, {"reason", r.reason.value_or("")}});
            // Other control operations are reported and reading goes on.
            end = r.op == MediaOp::end;
          } else if constexpr (std::is_same_v<T, wire::Ping>) {
            emit({{"event", "ping"}, {"n", r.n}});
            answer = wire::encode_pong(r.n);
          } else if constexpr (std::is_same_v<T, wire::Pong>) {
            emit({{"event", "pong"}, {"n", r.n}});
          } else if constexpr (std::is_same_v<T, wire::Close>) {
            end = true;
          } else {
            // Takes every alternative not named above, and needs it to have a type member; a new
            // record kind without one fails to compile here.
            emit({{"event", "ignored"}, {"type", r.type}});
          }
        },
        *rec);
    if (answer) {
      // A failed write ends the stream just as a failed read does, with the writer's error in
      // "stream_end".
      if (auto w = wire::send_frame(*conn.writer, *answer); !w) {
        json j = error_json(w.error());
        j["event"] = "stream_end";
        emit(j);
        return;
      }
    }
    if (end) {
      // Code 0 marks an orderly end, told apart by the text: "closed" for a Close, which has no
      // event of its own, and "end" for the control operation.
      emit({{"event", "stream_end"}, {"code", 0}, {"error", std::holds_alternative<wire::Close>(*rec) ? "closed" : "end"}});
      return;
    }
  }
}

// The result has two layers. An empty outer one means the frame type is not a stream message
// ("family" false); an error in the inner one means it is, but the body did not decode ("family"
// true with code and error). Only past both is there a message to print.
json decoded_event(const wire::Frame& f) {
  auto r = decode_stream_msg(f);
  if (!r) return {{"event", "decoded"}, {"family", false}};
  if (!*r) {
    json j = error_json(r->error());
    j["event"] = "decoded";
    j["family"] = true;
    return j;
  }
  json j{{"event", "decoded"}, {"family", true}};
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        const auto codecs = [](const std::vector<Codec>& l) {
          json a = json::array();
          for (Codec c : l) a.push_back(codec_wire_name(c));
          return a;
        };
        if constexpr (std::is_same_v<T, StreamOpen>) {
          j["msg"] = {{"open", {{"req_id", m.req_id}, {"kind", stream_kind_name(m.kind)},
                                {"video", {{"codecs", codecs(m.video.codecs)}, {"width", m.video.width},
                                           {"height", m.video.height}, {"fps", m.video.fps}}}}}};
          // Written first so that a request without audio shows an explicit null instead of a
          // missing key.
          j["msg"]["open"]["audio"] = nullptr;
          if (m.audio)
            j["msg"]["open"]["audio"] = {{"codecs", codecs(m.audio->codecs)}, {"rate", m.audio->rate},
                                         {"channels", m.audio->channels}};
        } else if constexpr (std::is_same_v<T, StreamGrant>) {
          // Only the two ids are printed; the key, port and lifetime of a decoded grant do not
          // appear in the output.
          j["msg"] = {{"grant", {{"req_id", m.req_id}, {"stream_id", encoding::hex_encode(m.stream_id)}}}};
        } else if constexpr (std::is_same_v<T, StreamRefusal>) {
          j["msg"] = {{"refusal", {{"req_id", m.req_id},
                                   {"code", m.code == StreamRefusalCode::unknown ? "unknown" : refusal_code_name(m.code)}}}};
        } else {
          // What remains is the close message. A missing reason and an empty one both print as "".
          j["msg"] = {{"close", {{"stream_id", encoding::hex_encode(m.stream_id)}, {"reason", m.reason.value_or("")}}}};
        }
      },
      **r);
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds sniff_timeout = host::kSniffTimeout;
  bool stream_handler = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The option needs a value after it; as the last argument it falls through to the
    // unknown-argument exit with status 2.
    if (a == "--sniff-timeout-ms" && i + 1 < argc) {
      sniff_timeout = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (a == "--no-stream-handler") {
      stream_handler = false;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }

  auto registry = std::make_shared<StreamRegistry>();
  // Built in place because a mutex cannot be moved. The shared pointer lets the trust check hold
  // on to both the list and its lock from whichever thread calls it.
  auto trust = std::make_shared<std::pair<std::mutex, identity::TrustStore>>();
  // The columns are device id, revoked and auto-accept.
  for (const auto& [id, revoked, auto_accept] : {std::tuple{"PHONE-TRUSTED", false, true},
                                                 std::tuple{"PHONE-REVOKED", true, true},
                                                 std::tuple{"PHONE-MANUAL", false, false}}) {
    identity::TrustedDevice d;
    d.device_id = id;
    d.revoked = revoked;
    d.auto_accept = auto_accept;
    trust->second.devices.push_back(d);
  }
  StreamPeerCheck peer_trusted = [trust](std::string_view peer) {
    std::lock_guard lock(trust->first);
    return is_stream_peer_trusted(trust->second.devices, peer);
  };

  // Port 0 lets the system pick a free port, so several test hosts can run side by side.
  auto bound = platform::TcpListener::bind("127.0.0.1", 0);
  if (!bound) {
    std::fprintf(stderr, "bind: %s\n", bound.error().message().c_str());
    return 1;
  }
  // Read before the listener is moved into the context; the ready line, the grants and the stop
  // request all need it.
  const std::uint16_t port = bound->port();

  using Context = host::ListenerContext<Config, Handlers, Outcome>;
  using Seams = Context::Seams;
  Context ctx;
  ctx.listener = std::move(*bound);
  ctx.sniff.timeout = sniff_timeout;
  // Taken before the context moves into the listener thread, since afterwards these two pointers
  // are the main thread's only hold on it.
  auto stop = ctx.stop;
  auto in_flight = ctx.in_flight;
  ctx.accept_session = std::make_shared<const Seams::AcceptSession>([](platform::TcpSocket s, Config, Handlers) {
    static constexpr std::string_view kLine = "VELKRIN-TEST-SESSION\n";
    (void)s.write_all(as_bytes(kLine));
    std::array<std::uint8_t, 8> buf{};
    std::size_t got = 0;
    Outcome o;
    // A read may return fewer bytes than asked for, so the loop goes on until 8 are there. Three
    // bytes followed by a close give six hex digits and the error "closed".
    while (got < buf.size()) {
      auto n = s.read_some(std::span(buf).subspan(got));
      if (!n) {
        o.error = n.error().message();
        break;
      }
      if (*n == 0) {
        o.error = "closed";
        break;
      }
      got += *n;
    }
    // Cut to the bytes received, so the zeros the buffer started with are not taken for input.
    o.bytes = encoding::hex_encode(ByteView(buf.data(), got));
    return o;
  });
  ctx.on_session = std::make_shared<const Seams::OnSession>([](Outcome o) {
    emit({{"event", "session"}, {"bytes", o.bytes}, {"error", o.error ? json(*o.error) : json(nullptr)}});
  });
  // Captures by value: the copied shared pointers keep the registry and trust list alive for as
  // long as a handler exists.
  ctx.handler_set_source = std::make_shared<const Seams::HandlerSetSource>([=] {
    Handlers h;
    if (stream_handler) {
      h.stream = [registry, peer_trusted](platform::TcpSocket s) {
        auto conn = accept_stream_handshake(std::move(s), *registry, peer_trusted);
        if (!conn) {
          json j = error_json(conn.error());
          j["event"] = "stream_refused";
          emit(j);
          return;
        }
        run_stream(std::move(*conn));
      };
    }
    return h;
  });
  ctx.stream_handler_of = std::make_shared<const Seams::StreamHandlerOf>([](const Handlers& h) { return h.stream; });
  // The lambda has to be mutable, or the captured context could not be moved on into accept_loop.
  std::thread listener([c = std::move(ctx)]() mutable { host::accept_loop(std::move(c)); });

  emit({{"event", "ready"}, {"port", port}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // With exceptions turned off, bad JSON comes back as a discarded value. contains() is false
    // for anything but an object, so a bare number or array is answered with "bad_command" too.
    const json cmd = json::parse(line, nullptr, false);
    if (cmd.is_discarded() || !cmd.contains("cmd")) {
      emit({{"event", "bad_command"}});
      continue;
    }
    const std::string name = cmd["cmd"];
    if (name == "quit") break;
    if (name == "grant") {
      StreamGrantRecord rec;
      rec.peer = cmd.value("peer", "PHONE-TRUSTED");
      crypto::random_bytes(rec.stream_id);
      crypto::random_bytes(rec.key.mut());
      const long ttl_ms = cmd.value("ttl_ms", 60000L);
      // A zero or negative ttl_ms gives a record that has already run out: -1000 puts the expiry
      // one second in the past.
      rec.expiry = std::chrono::steady_clock::now() + std::chrono::milliseconds(ttl_ms);
      StreamGrant g;
      g.req_id = cmd.value("req_id", 1ULL);
      g.stream_id = rec.stream_id;
      g.key = rec.key;
      g.port = port;
      // Rounds up to whole seconds, so the announced lifetime is not shorter than the one in the
      // table: 1500 gives (1500 + 999) / 1000 = 2, 1000 gives 1, and a negative value counts as 0.
      g.ttl_s = static_cast<std::uint32_t>((std::max(ttl_ms, 0L) + 999) / 1000);
      g.video_codec = Codec::h264;
      // Inserted before the grant is printed, so a client that connects as soon as it reads the
      // line finds the record. The id and key were copied into g first, because rec is moved away
      // here.
      registry->insert(std::move(rec));
      const wire::Frame f = encode_stream_grant(g);
      emit({{"event", "grant"}, {"type", f.type}, {"flags", f.flags}, {"payload", encoding::hex_encode(f.payload)}});
    } else if (name == "decode") {
      // Hex that does not decode is treated as an empty payload, so the answer is then that for an
      // empty body.
      auto payload = encoding::hex_decode(cmd.value("payload", ""));
      const wire::Frame f{payload.value_or(Bytes{}), cmd.value("type", std::uint8_t{0}),
                          cmd.value("flags", std::uint8_t{0})};
      emit(decoded_event(f));
    } else {
      emit({{"event", "bad_command"}});
    }
  }

  // The join comes before the wait: once accept_loop has returned it adds no more connections to
  // those being waited for.
  host::request_listener_stop(*stop, "127.0.0.1", port);
  listener.join();
  const bool drained = host::wait_in_flight_drained(*in_flight);
  emit({{"event", "stopped"}, {"drained", drained}});
  // Stream runners may still be reading on detached threads: leave without
  // tearing down what they use.
  std::fflush(stdout);
  // _Exit runs no destructors and need not flush stdio, hence the flush before it. The status is 0
  // even when "drained" was false.
  std::_Exit(0);
}
