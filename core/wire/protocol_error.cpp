/*
 * Turns failures into codes, texts and reason words, and numbers read from CBOR back into codes. A
 * ProtocolError holds one of five kinds; code, display and debug visit it with one overload per
 * kind, so a new kind does not compile until all three handle it. A reason word travels as a
 * prefix of the message: io_failure writes "word: detail", and reason and detail take it apart
 * again through reason_word_of.
 */
#include "core/wire/protocol_error.h"

#include <fmt/format.h>

#include "platform/file.h"

namespace velkrin::wire {

std::optional<ErrorCode> error_code_from(std::uint64_t v) {
  // These ranges repeat the values of the enum and must change with it. The test runs on the full
  // 64-bit value before the cast; otherwise 65536 would wrap to 0 and pass as Ok.
  const bool known = v == 0 || (v >= 100 && v <= 104) || (v >= 200 && v <= 206) || (v >= 300 && v <= 309) ||
                     v == 400 || v == 401 || (v >= 500 && v <= 502);
  if (!known) return std::nullopt;
  return static_cast<ErrorCode>(v);
}

std::string_view error_code_name(ErrorCode code) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out
  // one missing here.
  switch (code) {
    case ErrorCode::Ok: return "Ok";
    case ErrorCode::VersionUnsupported: return "VersionUnsupported";
    case ErrorCode::MalformedFrame: return "MalformedFrame";
    case ErrorCode::FrameTooLarge: return "FrameTooLarge";
    case ErrorCode::UnexpectedMessage: return "UnexpectedMessage";
    case ErrorCode::UnknownMessageType: return "UnknownMessageType";
    case ErrorCode::HandshakeFailed: return "HandshakeFailed";
    case ErrorCode::UnknownPeer: return "UnknownPeer";
    case ErrorCode::Revoked: return "Revoked";
    case ErrorCode::PairingFailed: return "PairingFailed";
    case ErrorCode::PinAttemptsExceeded: return "PinAttemptsExceeded";
    case ErrorCode::PairingExpired: return "PairingExpired";
    case ErrorCode::KeyMismatch: return "KeyMismatch";
    case ErrorCode::RejectedByUser: return "RejectedByUser";
    case ErrorCode::NoSpace: return "NoSpace";
    case ErrorCode::ChunkHashMismatch: return "ChunkHashMismatch";
    case ErrorCode::FileHashMismatch: return "FileHashMismatch";
    case ErrorCode::ResumeMismatch: return "ResumeMismatch";
    case ErrorCode::Cancelled: return "Cancelled";
    case ErrorCode::FileTooLarge: return "FileTooLarge";
    case ErrorCode::Io: return "Io";
    case ErrorCode::UnknownFile: return "UnknownFile";
    case ErrorCode::BadOffset: return "BadOffset";
    case ErrorCode::ClipboardTooLarge: return "ClipboardTooLarge";
    case ErrorCode::UnsupportedMime: return "UnsupportedMime";
    case ErrorCode::Internal: return "Internal";
    case ErrorCode::Busy: return "Busy";
    case ErrorCode::RateLimited: return "RateLimited";
  }
  // Reached by a value that matches no enumerator, which the numeric error_new can produce because
  // it casts without asking the table.
  return "Unknown";
}

ErrorCode ProtocolError::code() const {
  struct {
    ErrorCode operator()(const ProtocolErr& e) const { return e.code; }
    ErrorCode operator()(const RemoteErr& e) const { return e.code; }
    ErrorCode operator()(const CryptoErr&) const { return ErrorCode::HandshakeFailed; }
    ErrorCode operator()(const IoErr&) const { return ErrorCode::Io; }
    ErrorCode operator()(const ClosedErr&) const { return ErrorCode::Internal; }
  } visitor;
  return std::visit(visitor, v_);
}

// The view points into the string held by this error, so it must not outlive the error or an
// assignment to it.
std::string_view ProtocolError::message() const {
  if (auto* p = std::get_if<ProtocolErr>(&v_)) return p->msg;
  if (auto* r = std::get_if<RemoteErr>(&v_)) return r->msg;
  return {};
}

std::string ProtocolError::display() const {
  struct {
    std::string operator()(const ProtocolErr& e) const {
      return "protocol error " + std::string(error_code_name(e.code)) + ": " + e.msg;
    }
    std::string operator()(const RemoteErr& e) const {
      return "peer reported error " + std::string(error_code_name(e.code)) + ": " + e.msg;
    }
    std::string operator()(const CryptoErr& e) const { return "crypto failure: " + e.text; }
    std::string operator()(const IoErr& e) const { return "i/o: " + e.ec.message(); }
    std::string operator()(const ClosedErr&) const { return "connection closed"; }
  } visitor;
  return std::visit(visitor, v_);
}

std::string ProtocolError::debug() const {
  struct {
    std::string operator()(const ProtocolErr& e) const {
      return "Protocol { code: " + std::string(error_code_name(e.code)) + ", msg: \"" + e.msg + "\" }";
    }
    std::string operator()(const RemoteErr& e) const {
      return "Remote { code: " + std::string(error_code_name(e.code)) + ", msg: \"" + e.msg + "\" }";
    }
    std::string operator()(const CryptoErr& e) const { return "Crypto(\"" + e.text + "\")"; }
    std::string operator()(const IoErr& e) const { return "Io(" + e.ec.message() + ")"; }
    std::string operator()(const ClosedErr&) const { return "Closed"; }
  } visitor;
  return std::visit(visitor, v_);
}

// The result is the table's own word, not a piece of msg, so it stays valid after msg is gone.
// Because ": " must follow directly, the order of the table does not matter:
// "duplicate_destination: a.txt" does not match "duplicate", whose next character would be '_'.
std::optional<std::string_view> reason_word_of(std::string_view msg) {
  for (std::string_view word : kTransferReasons) {
    // The size test comes first and keeps both index reads in range: "no_space" has 8 characters,
    // so msg needs at least 10.
    if (msg.size() >= word.size() + 2 && msg.substr(0, word.size()) == word && msg[word.size()] == ':' &&
        msg[word.size() + 1] == ' ') {
      return word;
    }
  }
  return std::nullopt;
}

std::string_view reason_word_for_io(std::error_code ec) {
  // Comparing with std::errc matches by error condition, so a code of another category that maps
  // to the same condition counts too.
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return "permission_denied";
  if (platform::is_no_space(ec)) return "no_space";  // the disk or the user's quota
  return "io_error";
}

std::optional<std::string_view> ProtocolError::reason() const {
  // An IoErr has no message to search, so its word is derived from the error code and there always
  // is one.
  if (auto* io = std::get_if<IoErr>(&v_)) return reason_word_for_io(io->ec);
  if (is_protocol() || is_remote()) return reason_word_of(message());
  return std::nullopt;
}

std::string ProtocolError::detail() const {
  if (auto* io = std::get_if<IoErr>(&v_)) return io->ec.message();
  if (is_protocol() || is_remote()) {
    const std::string_view msg = message();
    // Cuts the word and the two characters ": " after it. For "no_space: write: disk full" that is
    // 8 + 2 = 10 characters, which leaves "write: disk full".
    if (auto word = reason_word_of(msg)) return std::string(msg.substr(word->size() + 2));
    return std::string(msg);
  }
  return display();
}

// The variant compares the kind first, so a local and a remote error with the same code and text
// are not equal.
bool ProtocolError::operator==(const ProtocolError& o) const { return v_ == o.v_; }

ProtocolError error_new(ErrorCode code, std::string_view msg) { return ProtocolErr{code, std::string(msg)}; }

ProtocolError error_new(std::uint16_t code, std::string_view msg) {
  return ProtocolErr{static_cast<ErrorCode>(code), std::string(msg)};
}

std::uint16_t error_code_of(const ProtocolError& e) { return e.numeric_code(); }

// The result is a ProtocolErr and not an IoErr: ec survives only as its word, but the caller's
// detail is kept, for which an IoErr has no field. reason() later finds the word in the text.
ProtocolError io_failure(std::error_code ec, std::string_view detail) {
  std::string msg(reason_word_for_io(ec));
  msg += ": ";
  msg += detail;
  return error_new(ErrorCode::Io, msg);
}

cbor::Result<ErrorCode> decode_error_code(cbor::Decoder& d) {
  // A number above 16 bits already fails in the decoder. One that fits but is not in the table,
  // such as 105, gets the "unknown error code 105" text below.
  auto v = d.read_uint(UINT16_MAX);
  if (!v) return std::unexpected(v.error());
  auto code = error_code_from(*v);
  if (!code) return cbor::fail(fmt::format("unknown error code {}", *v));
  return *code;
}

cbor::Status read_value(cbor::Decoder& d, ErrorCode& out) {
  auto code = decode_error_code(d);
  if (!code) return std::unexpected(code.error());
  // Set only on success; after a failure out keeps its earlier value.
  out = *code;
  return {};
}

ProtocolError cbor_failure(const cbor::Error& e) { return error_new(ErrorCode::MalformedFrame, "cbor: " + e.what); }

// The reason goes into its own field and msg stays without a prefix, unlike in io_failure.
ErrorMsg error_with_reason(ErrorCode code, std::string_view reason, std::string_view msg) {
  return ErrorMsg{code, std::string(msg), std::string(reason), std::nullopt};
}

ErrorMsg error_with_message(ErrorCode code, std::string_view msg) {
  return ErrorMsg{code, std::string(msg), std::nullopt, std::nullopt};
}

}  // namespace velkrin::wire
