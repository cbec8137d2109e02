// Two endpoints on 127.0.0.1 sharing transport keys: one answers Pings with
// Pongs and echoes extension frames, the other talks to it.
#include <gtest/gtest.h>

#include <thread>

#include "core/wire/core_message.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"
#include "platform/tcp_socket.h"

namespace velkrin::wire {
namespace {

const Bytes kToServer(32, 0x11);
const Bytes kToClient(32, 0x22);

struct Tcp {
  platform::TcpListener listener;
  Tcp() {
    auto l = platform::TcpListener::bind("127.0.0.1", 0, 1);
    EXPECT_TRUE(l);
    if (l) listener = std::move(*l);
  }
  platform::TcpSocket connect() const {
    auto s = platform::TcpSocket::connect("127.0.0.1", listener.port());
    EXPECT_TRUE(s);
    return s ? std::move(*s) : platform::TcpSocket();
  }
};

// Both halves of one endpoint over two handles of one socket.
struct Endpoint {
  std::unique_ptr<RecordWriter> writer;
  std::unique_ptr<RecordReader> reader;
  Endpoint(platform::TcpSocket socket, const Bytes& send_key, const Bytes& recv_key) {
    auto read_half = std::make_unique<SocketStream>(std::move(socket));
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
    auto accepted = tcp.listener.accept();
    EXPECT_TRUE(accepted);
    Endpoint ep(accepted ? std::move(*accepted) : platform::TcpSocket(), kToClient, kToServer);
    end = serve(ep);
  }};
  platform::TcpSocket connect() const { return tcp.connect(); }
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
