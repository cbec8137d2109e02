// Two endpoints on 127.0.0.1 sharing transport keys: one answers Pings with
// Pongs and echoes extension frames, the other talks to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/wire/core_message.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"

namespace velkrin::wire {
namespace {

const Bytes kToServer(32, 0x11);
const Bytes kToClient(32, 0x22);

struct Tcp {
  int listener = -1;
  std::uint16_t port = 0;
  Tcp() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Tcp() { ::close(listener); }
  int connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
};

// Both halves of one endpoint over two handles of one socket.
struct Endpoint {
  std::unique_ptr<RecordWriter> writer;
  std::unique_ptr<RecordReader> reader;
  Endpoint(int fd, const Bytes& send_key, const Bytes& recv_key) {
    auto read_half = std::make_unique<SocketStream>(fd);
    auto write_half = read_half->duplicate();
    EXPECT_TRUE(write_half);
    writer = std::make_unique<RecordWriter>(std::move(*write_half), send_key);
    reader = std::make_unique<RecordReader>(std::move(read_half), recv_key);
  }
};

// The answering side: the core of a connection loop.
std::optional<ProtocolError> serve(Endpoint& ep) {
  for (;;) {
    auto frame = read_frame(*ep.reader);
    if (!frame) return frame.error();
    auto msg = decode_core_message(*frame);
    if (!msg) {
      (void)send_frame(*ep.writer, encode_error_msg(error_with_message(msg.error().code(), msg.error().display())));
      return msg.error();
    }
    if (auto* ping = std::get_if<Ping>(&*msg)) {
      if (auto s = send_frame(*ep.writer, encode_pong(ping->n)); !s) return s.error();
    } else if (std::holds_alternative<Extension>(*msg)) {
      if (auto s = send_frame(*ep.writer, *frame); !s) return s.error();
    } else if (std::holds_alternative<Close>(*msg)) {
      (void)send_frame(*ep.writer, encode_close());
      return std::nullopt;
    }
  }
}

// A listener whose one connection serve() answers on its own thread.
struct Server {
  Tcp tcp;
  std::optional<ProtocolError> end;  // what ended serve(); set once finish() returns
  std::jthread thread{[this] {
    const int fd = ::accept(tcp.listener, nullptr, nullptr);
    Endpoint ep(fd, kToClient, kToServer);
    end = serve(ep);
  }};
  int connect() const { return tcp.connect(); }
  const std::optional<ProtocolError>& finish() {
    thread.join();
    return end;
  }
};

TEST(Loopback, FramesBothWaysOverTcp) {
  Server server;
  Endpoint client(server.connect(), kToServer, kToClient);

  ASSERT_TRUE(send_frame(*client.writer, encode_ping(42)));
  auto pong = read_frame(*client.reader);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, encode_pong(42));

  // A 1 MiB extension frame travels in 17 records and comes back whole.
  Frame big{Bytes(kFrameMax), 0xA3, kFlagCbor};
  for (std::size_t i = 0; i < big.payload.size(); ++i) big.payload[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
  ASSERT_TRUE(send_frame(*client.writer, big));
  auto echo = read_frame(*client.reader);
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, big);

  // Two frames in one record, as another implementation may send them.
  Bytes two;
  write_frame_header(encode_ping(1), two);
  write_frame_header(encode_ping(2), two);
  ASSERT_TRUE(client.writer->write_records({ByteView(two)}));
  EXPECT_EQ(read_frame(*client.reader)->payload, encode_pong(1).payload);
  EXPECT_EQ(read_frame(*client.reader)->payload, encode_pong(2).payload);

  ASSERT_TRUE(send_frame(*client.writer, encode_close()));
  EXPECT_EQ(*read_frame(*client.reader), encode_close());
  const auto& end = server.finish();
  EXPECT_FALSE(end) << end->debug();
}

TEST(Loopback, WrongKeyEndsTheReaderWithACryptoError) {
  Server server;
  Endpoint client(server.connect(), kToClient /* not the server's receive key */, kToServer);
  ASSERT_TRUE(send_frame(*client.writer, encode_ping(1)));
  const auto& end = server.finish();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, ProtocolError::crypto("record authentication failed"));
}

TEST(Loopback, PeerClosingIsClosed) {
  Server server;
  {
    Endpoint client(server.connect(), kToServer, kToClient);
    ASSERT_TRUE(send_frame(*client.writer, encode_ping(1)));
    ASSERT_TRUE(read_frame(*client.reader));
  }  // both handles closed
  const auto& end = server.finish();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->is_closed());
}

}  // namespace
}  // namespace velkrin::wire
