#pragma once
// Boost.Asio and Boost.Beast as the HTTPS server uses them, with the known
// faults of Debian's Boost 1.74 (Asio 1.18) dealt with once, here. Only the
// HTTPS translation units include this header: each one costs about a minute
// to compile, so keep their number small.
//
// - <utility> first: Asio 1.18 uses std::exchange and friends without
//   including it, which g++ 12 no longer includes for it.
// - A parser's body limit is never set to boost::none (1.74 then treats the
//   body as limited to nothing in places): use unlimited_body().
// - The read buffer is reserved to at least 256 KiB (kReadBufferReserve):
//   with the default growth an upload is read in tiny steps.
// - Beast does not answer "Expect: 100-continue" by itself: continue_response()
//   is the interim reply the connection sends before it reads such a body.
// Completion handlers and strands only; no coroutines (g++ 12 has bugs there,
// and 1.74 lacks as_tuple).
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <limits>

namespace velkrin::host::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

inline constexpr std::size_t kReadBufferReserve = 256 * 1024;

template <typename Parser>
void unlimited_body(Parser& parser) {
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

inline http::response<http::empty_body> continue_response() {
  return http::response<http::empty_body>(http::status::continue_, 11);
}

}  // namespace velkrin::host::net
