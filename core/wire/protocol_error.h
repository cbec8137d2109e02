#pragma once
// The error value of the protocol core: numeric codes that both ends of a
// connection understand, and the five kinds of failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/cbor/cbor.h"

namespace velkrin::wire {

enum class ErrorCode : std::uint16_t {
  Ok = 0,
  VersionUnsupported = 100,
  MalformedFrame = 101,
  FrameTooLarge = 102,
  UnexpectedMessage = 103,
  UnknownMessageType = 104,
  HandshakeFailed = 200,
  UnknownPeer = 201,
  Revoked = 202,
  PairingFailed = 203,
  PinAttemptsExceeded = 204,
  PairingExpired = 205,
  KeyMismatch = 206,
  RejectedByUser = 300,
  NoSpace = 301,
  ChunkHashMismatch = 302,
  FileHashMismatch = 303,
  ResumeMismatch = 304,
  Cancelled = 305,
  FileTooLarge = 306,
  Io = 307,
  UnknownFile = 308,
  BadOffset = 309,
  ClipboardTooLarge = 400,
  UnsupportedMime = 401,
  Internal = 500,
  Busy = 501,
  RateLimited = 502,
};

// The table of codes that may be represented; anything else is refused where read.
std::optional<ErrorCode> error_code_from(std::uint64_t value);
std::string_view error_code_name(ErrorCode code);

// The words that open a message when the phone or the user interface must
// tell a failure apart, in table order.
inline constexpr std::string_view kTransferReasons[] = {
    "path_escapes_inbox", "symlink_in_path", "not_a_directory",   "path_changing",  "partial_unsafe",
    "no_free_name",       "no_space",        "permission_denied", "io_error",       "source_unreadable",
    "bad_name",           "stream_unsupported", "duplicate",      "duplicate_destination", "store_failed",
    "peer_store_failed",  "store_ack_timeout", "no_window",       "qr_expired",
};

struct ProtocolErr {  // raised by the PC
  ErrorCode code;
  std::string msg;
};
struct RemoteErr {  // reported by the phone
  ErrorCode code;
  std::string msg;
};
struct CryptoErr {
  std::string text;
};
struct IoErr {
  std::error_code ec;
};
struct ClosedErr {};

class ProtocolError {
 public:
  using Variant = std::variant<ProtocolErr, RemoteErr, CryptoErr, IoErr, ClosedErr>;

  // Implicit from any variant kind, so `return ProtocolErr{...}` reads naturally.
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, ProtocolError> && std::is_constructible_v<Variant, T>)
  ProtocolError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT
  static ProtocolError remote(ErrorCode code, std::string msg) { return RemoteErr{code, std::move(msg)}; }
  static ProtocolError crypto(std::string text) { return CryptoErr{std::move(text)}; }
  static ProtocolError io(std::error_code ec) { return IoErr{ec}; }
  static ProtocolError io_errno(int err) { return IoErr{std::error_code(err, std::generic_category())}; }
  static ProtocolError closed() { return ClosedErr{}; }

  const Variant& variant() const { return v_; }
  bool is_protocol() const { return std::holds_alternative<ProtocolErr>(v_); }
  bool is_remote() const { return std::holds_alternative<RemoteErr>(v_); }
  bool is_crypto() const { return std::holds_alternative<CryptoErr>(v_); }
  bool is_io() const { return std::holds_alternative<IoErr>(v_); }
  bool is_closed() const { return std::holds_alternative<ClosedErr>(v_); }

  // Protocol and Remote give their own code; Crypto 200, Io 307, Closed 500.
  ErrorCode code() const;
  std::uint16_t numeric_code() const { return static_cast<std::uint16_t>(code()); }
  // The message of Protocol and Remote; empty for the others.
  std::string_view message() const;
  // "protocol error MalformedFrame: ...", "peer reported error ...",
  // "crypto failure: ...", "i/o: ...", "connection closed".
  std::string display() const;
  // The debug form, naming the variant and its fields.
  std::string debug() const;
  // The leading reason word, if any (see kTransferReasons).
  std::optional<std::string_view> reason() const;
  // The message without its reason word (or the display text, for Crypto and Closed).
  std::string detail() const;

  bool operator==(const ProtocolError&) const;

 private:
  Variant v_;
};

inline bool operator==(const ProtocolErr& a, const ProtocolErr& b) { return a.code == b.code && a.msg == b.msg; }
inline bool operator==(const RemoteErr& a, const RemoteErr& b) { return a.code == b.code && a.msg == b.msg; }
inline bool operator==(const CryptoErr& a, const CryptoErr& b) { return a.text == b.text; }
inline bool operator==(const IoErr& a, const IoErr& b) { return a.ec == b.ec; }
inline bool operator==(const ClosedErr&, const ClosedErr&) { return true; }

// The constructor behind every refusal of the core.
ProtocolError error_new(ErrorCode code, std::string_view msg);
ProtocolError error_new(std::uint16_t code, std::string_view msg);
std::uint16_t error_code_of(const ProtocolError& e);
// A frame or payload that does not parse: MalformedFrame with msg.
inline ProtocolError malformed_frame(std::string_view msg) { return error_new(ErrorCode::MalformedFrame, msg); }

// The reason word at the start of msg: a table word directly followed by ": ".
std::optional<std::string_view> reason_word_of(std::string_view msg);
// The word for a failed I/O operation: permission_denied, no_space or io_error.
std::string_view reason_word_for_io(std::error_code ec);
// A failed local file operation as a 307 error: "<word>: <detail>".
ProtocolError io_failure(std::error_code ec, std::string_view detail);

// The body of an Error frame.
struct ErrorMsg {
  ErrorCode code = ErrorCode::Ok;
  std::string msg;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> reopens;
  bool operator==(const ErrorMsg&) const = default;
};

// Reads an error code from a CBOR body: an unsigned integer of 16 bits that is
// one of the table's codes; otherwise the decoder's failure ("unknown error
// code N" for a number outside the table).
cbor::Result<ErrorCode> decode_error_code(cbor::Decoder& d);
// So that an ErrorCode can be a field of a map table (cbor::required).
cbor::Status read_value(cbor::Decoder& d, ErrorCode& out);

// A body that does not decode: 101 "cbor: " and the decoder's description.
ProtocolError cbor_failure(const cbor::Error& e);

ErrorMsg error_with_reason(ErrorCode code, std::string_view reason, std::string_view msg);
ErrorMsg error_with_message(ErrorCode code, std::string_view msg);

}  // namespace velkrin::wire
