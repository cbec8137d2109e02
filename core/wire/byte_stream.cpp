/*
 * Fills buffers of a fixed size from a stream that may deliver fewer bytes per call, and puts a
 * platform socket behind that stream interface. An early end travels as an error code of its own
 * category, which the second exact read tells apart from system errors to choose Closed or Io.
 */
#include "core/wire/byte_stream.h"

#include <algorithm>
#include <climits>

namespace velkrin::wire {

namespace {

class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "stream"; }
  std::string message(int) const override { return "unexpected end of file"; }
};

}  // namespace

const std::error_category& stream_category() {
  // Error categories compare by address, so is_unexpected_eof relies on every call giving this one
  // object.
  static const StreamCategory category;
  return category;
}

std::error_code recv_exact(ByteStream& stream, MutableByteView buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const std::size_t want = std::min<std::size_t>(buf.size() - got, INT_MAX);
    auto n = stream.read_some(buf.subspan(got, want));
    if (!n) return n.error();
    // Zero bytes would leave got unchanged and the loop repeating, so the end of the stream has to
    // leave here.
    if (*n == 0) return make_error_code(StreamErrc::unexpected_eof);
    got += *n;
  }
  return {};
}

std::expected<void, ProtocolError> read_exact_or_closed(ByteStream& stream, MutableByteView buf) {
  const std::error_code ec = recv_exact(stream, buf);
  if (!ec) return {};
  if (is_unexpected_eof(ec)) return std::unexpected(ProtocolError::closed());
  return std::unexpected(ProtocolError::io(ec));
}

std::expected<std::unique_ptr<SocketStream>, std::error_code> SocketStream::duplicate() const {
  auto twin = socket_.dup();
  if (!twin) return std::unexpected(twin.error());
  return std::make_unique<SocketStream>(std::move(*twin));
}

std::expected<std::size_t, std::error_code> SocketStream::read_some(MutableByteView buf) {
  return socket_.read_some(buf);
}

std::error_code SocketStream::write_all(ByteView data) {
  auto r = socket_.write_all(data);
  return r ? std::error_code{} : r.error();
}

void SocketStream::shutdown() { socket_.shutdown_both(); }

}  // namespace velkrin::wire
